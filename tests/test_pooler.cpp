#include "app/main_window.h"
#include "correction/correction_run.h"
#include "correction/journal.h"
#include "data/common/error.h"
#include "data/config/client_config.h"
#include "data/data_access.h"
#include "data/local/ads_query.h"
#include "periods/period_list.h"
#include "tests/support/admin_site.h"
#include "tests/support/correction_fixture.h"
#include "tests/support/engine_rows.h"
#include "tests/support/error_of.h"
#include "tests/support/february_data.h"
#include "tests/support/private_pooler.h"
#include "tests/support/program_run.h"
#include "tests/support/run_texts.h"
#include "tests/support/server_sessions.h"
#include "tests/support/test_connection.h"
#include "tests/support/testsupport.h"
#include "tests/support/tool_scenario.h"
#include "tests/support/window_harness.h"
#include "tools/preview_command.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTest>
#include <QThread>
#include <thread>
#include <vector>

using correctiontest::CorrectionFixture;
using correctiontest::FakeRunView;
using testsupport::PoolMode;

Q_DECLARE_METATYPE(testsupport::PoolMode)
Q_DECLARE_METATYPE(std::optional<testsupport::PoolMode>)

// Where a fault strikes a window run: as the user answers the confirmation
// (before the run's transaction), or once the access numbers are in and the
// update comes next (inside it).
enum class FaultMoment { AtTheConfirmation, BeforeTheUpdate };
Q_DECLARE_METATYPE(FaultMoment)

namespace {

// The aliases a fixture writes while it lives go through the pooler.
class Route {
public:
    explicit Route(PoolMode mode)
        : m_had(qEnvironmentVariableIsSet("CFP_TEST_PG_ROUTE")),
          m_previous(qgetenv("CFP_TEST_PG_ROUTE"))
    {
        qputenv("CFP_TEST_PG_ROUTE", mode == PoolMode::Session ? "session" : "transaction");
    }
    ~Route()
    {
        if (m_had)
            qputenv("CFP_TEST_PG_ROUTE", m_previous);
        else
            qunsetenv("CFP_TEST_PG_ROUTE");
    }
    Route(const Route &) = delete;
    Route &operator=(const Route &) = delete;

private:
    bool m_had;
    QByteArray m_previous;
};

// Other clients of the same pool, each on a thread of its own, as another
// program would use it: its own session settings (no lock wait limit,
// another search_path, a small work_mem) and a temporary "#PathoClose" of
// its own holding an access number that no search of the tests finds, all
// left on whatever server session served it.
class BusyClients {
public:
    BusyClients(const QString &database, int port, int clients)
    {
        for (int i = 0; i < clients; ++i)
            m_threads.emplace_back([this, database, port, i] { work(database, port, i); });
        // Every client has its settings on a server session before the run.
        while (m_ready.load() < clients && m_failures.load() == 0)
            QThread::msleep(5);
    }
    ~BusyClients()
    {
        m_stop = true;
        for (std::thread &thread : m_threads)
            thread.join();
    }
    BusyClients(const BusyClients &) = delete;
    BusyClients &operator=(const BusyClients &) = delete;

    int failures() const { return m_failures.load(); }
    int rounds() const { return m_rounds.load(); }

private:
    void work(const QString &database, int port, int index)
    {
        const QString name = QStringLiteral("busy_client_%1").arg(index);
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), name);
            db.setHostName(testsupport::pgHost());
            db.setPort(port);
            db.setDatabaseName(database);
            db.setUserName(testsupport::pgUser());
            if (!db.open()) {
                ++m_failures;
            } else {
                QSqlQuery query(db);
                bool first = true;
                while (!m_stop) {
                    // The table and its row in one statement text: one server
                    // session whatever the pool mode.
                    const char *ownTable =
                        "CREATE TEMP TABLE IF NOT EXISTS \"#PathoClose\" (AccessNumber varchar); "
                        "INSERT INTO \"#PathoClose\" VALUES ('X713')";
                    for (const char *sql :
                         {"SET client_min_messages = warning", "SET lock_timeout = 0",
                          "SET statement_timeout = 0", "SET search_path = nowhere",
                          "SET work_mem = '64kB'", ownTable, "SELECT pg_sleep(0.003)"}) {
                        if (!query.exec(QString::fromLatin1(sql)))
                            ++m_failures;
                    }
                    if (first)
                        ++m_ready;
                    first = false;
                    ++m_rounds;
                }
            }
        }
        QSqlDatabase::removeDatabase(name);
    }

    std::vector<std::thread> m_threads;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_ready{0};
    std::atomic<int> m_failures{0};
    std::atomic<int> m_rounds{0};
};

QString runCatching(CorrectionRun &run, FakeRunView &view)
{
    return testsupport::errorOf([&] { run.correctBilling(view); });
}

int poolerPort(PoolMode mode)
{
    const int port = testsupport::pgbouncerPort(mode);
    if (port == 0 && testsupport::everythingRequired())
        qFatal("PgBouncer absent under ./test");
    return port;
}

// Waits until the replica has replayed everything the server wrote so far.
// Under a whole ./test, whose suites create hundreds of databases, the
// replay lags by minutes at times; a failure says where it stood.
bool replicaCaughtUp()
{
    const QString lsn = testsupport::TestConnection::postgres(QStringLiteral("postgres"))
                            .scalar(QStringLiteral("SELECT pg_current_wal_lsn()::text"))
                            .toString();
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), QStringLiteral("replica"));
    db.setHostName(testsupport::replicaHost());
    db.setPort(testsupport::replicaPort());
    db.setDatabaseName(QStringLiteral("postgres"));
    db.setUserName(testsupport::pgUser());
    bool caughtUp = false;
    QString state;
    QElapsedTimer waited;
    waited.start();
    while (!caughtUp && waited.elapsed() < 240000) {
        if (!db.isOpen() && !db.open()) {
            state = db.lastError().text();
        } else {
            QSqlQuery query(db);
            caughtUp = query.exec(QStringLiteral("SELECT pg_last_wal_replay_lsn() >= '%1'::pg_lsn, "
                                                 "pg_last_wal_replay_lsn()::text")
                                      .arg(lsn)) &&
                       query.next() && query.value(0).toBool();
            state = query.isValid() ? QStringLiteral("replayed up to ") + query.value(1).toString()
                                    : query.lastError().text();
        }
        if (!caughtUp)
            QThread::msleep(20);
    }
    if (!caughtUp)
        qWarning("replica: not at %s after %lld ms: %s", qPrintable(lsn), waited.elapsed(),
                 qPrintable(state));
    db.close();
    db = QSqlDatabase();
    QSqlDatabase::removeDatabase(QStringLiteral("replica"));
    return caughtUp;
}

// The department alias's section on the replica of `database`.
QString replicaSection(const QString &database)
{
    return QStringLiteral("[alias.BM]\nengine=postgresql\nhost=%1\nport=%2\ndbname=%3\nuser=%4\n\n")
        .arg(testsupport::replicaHost())
        .arg(testsupport::replicaPort())
        .arg(database, testsupport::pgUser());
}

// The department alias pointed at the replica of its database.
void pointDepartementAtReplica(CorrectionFixture &fixture)
{
    fixture.site().writeClientIni(
        {{QStringLiteral("alias.BM"),
          replicaSection(clientconfig::resolveAlias(QStringLiteral("BM")).database)}});
}

void ordinaryScenario(CorrectionFixture &fixture)
{
    fixture.site().addPeriods(february::kPeriods);
    fixture.site().addSoldItems(february::kSold);
    fixture.site().pathology().addRequests(february::kRequests);
    fixture.site().pathology().addStains(february::kStains);
    fixture.selectPeriod(QStringLiteral("2402"));
}

// February's preview on the fixture's connections, with SVendus' key.
preview::Outcome previewOutcome(CorrectionFixture &fixture)
{
    PeriodList periods(fixture.data().AdvantageGeneral);
    periods.Periodes.open();
    preview::selectPeriod(periods, QStringLiteral("2402"));
    CorrectionRun run(fixture.data(), periods.Periodes);
    return preview::previewRun(run, periods, true);
}

// "periodeIntegre|Requisition" of the items a preview lists, in its order;
// `streamed`: as the exports receive them, one at a time, in the same
// order.
QStringList previewedItems(CorrectionFixture &fixture, bool streamed = false)
{
    PeriodList periods(fixture.data().AdvantageGeneral);
    periods.Periodes.open();
    preview::selectPeriod(periods, QStringLiteral("2402"));
    CorrectionRun run(fixture.data(), periods.Periodes);
    QStringList items;
    const auto add = [&items](const preview::Item &item) {
        items << item.periodeIntegre + QLatin1Char('|') + item.requisition;
    };
    if (streamed) {
        preview::previewRun(
            run, periods, true, {}, false,
            [&add](const preview::Item &item, const preview::Outcome &) { add(item); });
        return items;
    }
    const preview::Outcome outcome = preview::previewRun(run, periods, false);
    for (const preview::Item &item : outcome.items)
        add(item);
    return items;
}

constexpr auto kPreparedStatementNames =
    "SELECT COALESCE(string_agg(name, ',' ORDER BY name), '') FROM "
    "pg_catalog.pg_prepared_statements";

// What a client sees of the server session that serves it: the settings
// the tool bounds its statements with and the prepared statements the session
// holds.
QStringList sessionState(QSqlQuery &query)
{
    QStringList state;
    for (const char *sql : {"SHOW lock_timeout", "SHOW statement_timeout", "SHOW TimeZone",
                            "SHOW DateStyle", "SHOW work_mem", kPreparedStatementNames}) {
        if (!query.exec(QString::fromLatin1(sql)) || !query.next())
            return {QStringLiteral("failed: ") + QString::fromLatin1(sql)};
        state << QString::fromLatin1(sql) + QStringLiteral(" = ") + query.value(0).toString();
    }
    return state;
}

// The state of every server session of `database`'s pool behind `port`,
// each held by a client of its own in a transaction so that the two
// clients are served by the pool's two server sessions; `first` runs on
// each before its state is read.
QList<QStringList> pooledSessionStates(const QString &database, int port,
                                       const QStringList &first = {})
{
    QList<QStringList> states;
    QStringList pids;
    const QStringList names = {QStringLiteral("pool_probe_0"), QStringLiteral("pool_probe_1")};
    {
        std::vector<QSqlDatabase> clients;
        std::vector<std::unique_ptr<QSqlQuery>> queries;
        for (const QString &name : names) {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), name);
            db.setHostName(testsupport::pgHost());
            db.setPort(port);
            db.setDatabaseName(database);
            db.setUserName(testsupport::pgUser());
            if (!db.open())
                qFatal("pool probe: %s", qPrintable(db.lastError().text()));
            clients.push_back(db);
            queries.push_back(std::make_unique<QSqlQuery>(db));
            QSqlQuery &query = *queries.back();
            if (!query.exec(QStringLiteral("BEGIN")) ||
                !query.exec(QStringLiteral("SELECT pg_backend_pid()")) || !query.next())
                qFatal("pool probe: %s", qPrintable(query.lastError().text()));
            pids << query.value(0).toString();
            for (const QString &sql : first) {
                if (!query.exec(sql))
                    qFatal("pool probe: %s", qPrintable(query.lastError().text()));
            }
            states << sessionState(query);
        }
        for (const std::unique_ptr<QSqlQuery> &query : queries)
            query->exec(QStringLiteral("ROLLBACK"));
        queries.clear();
        for (QSqlDatabase &db : clients)
            db.close();
    }
    for (const QString &name : names)
        QSqlDatabase::removeDatabase(name);
    if (pids.first() == pids.last())
        qFatal("pool probe: both clients on one server session");
    return states;
}

// What a fresh session of `database` on the server sees, as the same driver opens it.
QStringList freshSessionState(const QString &database)
{
    QStringList state;
    const QString name = QStringLiteral("fresh_probe");
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), name);
        db.setHostName(testsupport::pgHost());
        db.setPort(testsupport::pgPort());
        db.setDatabaseName(database);
        db.setUserName(testsupport::pgUser());
        if (!db.open())
            qFatal("fresh probe: %s", qPrintable(db.lastError().text()));
        QSqlQuery query(db);
        state = sessionState(query);
        query = QSqlQuery();
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
    return state;
}

// The window's runs on a site as the window opens it (tooltest::ToolScenario),
// each run compared with the tool's own preview taken just before it.

// Run `run`'s own work: a request closed in February, whose unbilled items
// the run stamps (one of a later period too, as the update has always done),
// and decoys it must leave: an item billed already, an item of a request
// closed in March, and one of X713, which only the other clients'
// "#PathoClose" holds.
QStringList addRunWork(tooltest::ToolScenario &scenario, int run)
{
    const QString n = QStringLiteral("%1").arg(run, 3, 10, QLatin1Char('0'));
    const QString closed = QStringLiteral("R") + n;
    const QString later = QStringLiteral("S") + n;
    scenario.site().pathology().addRequests(
        {QStringLiteral("%1|%2|14|2024-02-%3 10:00:00.000")
             .arg(closed)
             .arg(1000 + 2 * run)
             .arg(1 + run % 28, 2, 10, QLatin1Char('0')),
         QStringLiteral("%1|%2|14|2024-03-05 10:00:00.000").arg(later).arg(1001 + 2 * run)});
    scenario.site().addSoldItems({QStringLiteral("012402f%1|%2|").arg(n, closed),
                                  QStringLiteral("012403g%1|%2|").arg(n, closed),
                                  QStringLiteral("012402h%1|%2|2024-01-31").arg(n, closed),
                                  QStringLiteral("012402i%1|%2|").arg(n, later),
                                  QStringLiteral("012402j%1|X713|").arg(n)});
    return {QStringLiteral("012402f%1|%2").arg(n, closed),
            QStringLiteral("012403g%1|%2").arg(n, closed)};
}

// February's own items, which the first run of a fresh scenario stamps.
const QStringList kFebruaryStamped{QStringLiteral("012402a|A001"), QStringLiteral("012402b|A001"),
                                   QStringLiteral("012402e|C001")};

// What `cfp-admin preview` announces for February on the scenario's
// configuration, from its CSV: each item as "key|Requisition|periodeIntegre"
// and as "periodeIntegre|Requisition", sorted. In a process of its own, as
// an administrator runs it beside the window (the pathology connection's
// name is the process's one).
struct Announced {
    QStringList items;
    QStringList sold;
    QString failure; // the command's exit and outputs when it did not list
};

Announced previewOfFebruary(const tooltest::ToolScenario &scenario)
{
    const testsupport::ProgramRun preview =
        scenario.admin({QStringLiteral("preview"), QStringLiteral("--periode"),
                        QStringLiteral("2402"), QStringLiteral("--csv"), QStringLiteral("-")});
    Announced announced;
    QStringList lines = preview.out.split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
    if (preview.exitCode != 0 || lines.isEmpty()) {
        announced.failure = preview.describe();
        return announced;
    }
    // Key columns, Requisition, periodeIntegre, DateFacturation, Recherche.
    const qsizetype keys = lines.takeFirst().split(QLatin1Char(';')).size() - 4;
    for (const QString &line : std::as_const(lines)) {
        const QStringList fields = line.split(QLatin1Char(';'));
        const QString requisition = fields.value(keys);
        const QString periodeIntegre = fields.value(keys + 1);
        announced.items << (fields.mid(0, keys) + QStringList{requisition, periodeIntegre})
                               .join(QLatin1Char('|'));
        announced.sold << periodeIntegre + QLatin1Char('|') + requisition;
    }
    announced.items.sort();
    announced.sold.sort();
    return announced;
}

// Items (the preview's or the journal's) as "key|Requisition|periodeIntegre",
// sorted.
template <typename Items> QStringList itemRows(const Items &items)
{
    QStringList rows;
    for (const auto &item : items)
        rows << item.key.join(QLatin1Char('|')) + QLatin1Char('|') + item.requisition +
                    QLatin1Char('|') + item.periodeIntegre;
    rows.sort();
    return rows;
}

// The same items as "periodeIntegre|Requisition", sorted.
QStringList soldRows(const QVector<preview::Item> &items)
{
    QStringList rows;
    for (const preview::Item &item : items)
        rows << item.periodeIntegre + QLatin1Char('|') + item.requisition;
    rows.sort();
    return rows;
}

// Which searches found each item, as "Requisition|bits", sorted.
QStringList foundBy(const QVector<preview::Item> &items)
{
    QStringList rows;
    for (const preview::Item &item : items)
        rows << item.requisition + QLatin1Char('|') + QString::number(int(item.foundBy));
    rows.sort();
    return rows;
}

// The sold items (SiteFixture::soldItems) that `after` dates and `before`
// did not, as "periodeIntegre|Requisition", each checked to carry February's
// billing date.
QStringList newlyStamped(const QStringList &before, const QStringList &after)
{
    QStringList rows;
    for (const QString &row : after) {
        if (before.contains(row))
            continue;
        const QStringList fields = row.split(QLatin1Char('|'));
        if (fields.value(2) != QLatin1String("2024-02-29"))
            return {QStringLiteral("dated otherwise: ") + row};
        rows << fields[0] + QLatin1Char('|') + fields[1];
    }
    rows.sort();
    return rows;
}

// The journal as the department alias reaches it: its runs, the last one's
// items, and the chain's verification.
struct JournalState {
    qsizetype runs = 0;
    QStringList lastItems;
    bool intact = false;
    QString finding;
};

JournalState journalState()
{
    DataAccess data;
    TAdsConnection &departement = data.AdvantageDepartement;
    JournalState state;
    const std::optional<journal::Journal> trace = journal::find(departement);
    if (!trace)
        return state;
    const QList<journal::Run> runs = journal::runs(departement, *trace);
    state.runs = runs.size();
    if (!runs.isEmpty()) {
        const auto last = std::max_element(
            runs.cbegin(), runs.cend(),
            [](const journal::Run &a, const journal::Run &b) { return a.id < b.id; });
        state.lastItems = itemRows(journal::items(departement, *trace, last->id));
    }
    const journal::Verification verification = journal::verify(departement, *trace);
    state.intact = verification.intact;
    state.finding = verification.finding;
    return state;
}

// The replica's message for the department alias on `host`:`port`.
QString readOnlyMessage(const QString &host, int port, const QString &clientIni)
{
    return QStringLiteral("La base \"BM\" est sur le serveur PostgreSQL « %1:%2 », serveur en "
                          "lecture seule (réplique) : rien ne peut y être écrit. Indiquez dans la "
                          "section [alias.BM] de %3 (clés host et port, ou service) le serveur "
                          "principal, qui accepte les écritures.")
        .arg(host)
        .arg(port)
        .arg(clientIni);
}

const QString kLost = QStringLiteral("a été interrompue (serveur arrêté ou basculé, ou connexion "
                                     "coupée par un intermédiaire)");

// What a program on Qt's PostgreSQL driver leaves on the server sessions it
// used: its named statements, "qpsqlpstmt_" and a hexadecimal count.
QStringList foreignNamedStatements()
{
    QStringList statements;
    for (int i = 1; i <= 64; ++i)
        statements << QStringLiteral("PREPARE qpsqlpstmt_%1 AS SELECT 1").arg(i, 0, 16);
    return statements;
}

// The settings record written by cfp-admin, as the administrator does.
testsupport::ProgramRun writeSettings(const QString &configIntegPassword)
{
    return testsupport::runProgram(
        QStringLiteral(CFP_ADMIN_EXE),
        {QStringLiteral("write-settings"), QStringLiteral("--pathologie"), QStringLiteral("2"),
         QStringLiteral("--patho-user"), QStringLiteral("patho"), QStringLiteral("--patho-alias"),
         QStringLiteral("srv:Base")},
        (configIntegPassword + QStringLiteral("\nPatho-Secret\n")).toUtf8());
}

// The lines of check's steps on the general and department databases.
QStringList databaseSteps(const QString &checkOutput)
{
    QStringList steps;
    for (const QString &line : checkOutput.split(QLatin1Char('\n'))) {
        if (line.startsWith(QStringLiteral("Alias ")) ||
            line.startsWith(QStringLiteral("Table ")) ||
            line.contains(QStringLiteral("base du département")) ||
            line.startsWith(QStringLiteral("Enregistrement des réglages")) ||
            line.startsWith(QStringLiteral("Journal ")) ||
            line.startsWith(QStringLiteral("Chaîne du journal")))
            steps << line.section(QStringLiteral(" : "), 0, 0) + QStringLiteral(" : ") +
                         line.section(QStringLiteral(" : "), 1, 1).section(QLatin1Char(' '), 0, 0);
    }
    return steps;
}

} // namespace

class TestPooler : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase_data() { testsupport::addEngineRows(); }
    void init() { CFP_REQUIRE_ENGINE(); }
    void runsStampOnlyWhatTheirSearchesFound_data();
    void runsStampOnlyWhatTheirSearchesFound();
    void runKeepsItsOwnLockBound();
    void poolerDropsTheConnectionMidRun();
    void replicaRefusedBeforeTheFirstSearch();
    void windowTellsAReplicaAtStart();
    void previewOnReplicaGivesThePrimaryFigures();
    void undoOnReplicaRefusedBeforeItsPlan();
    void explainEveryUnbilledRefusedOnReplica();
    void checkTellsWhatServesTheRuns_data();
    void checkTellsWhatServesTheRuns();
    void bothCandidateFormsReadTheSameRows_data();
    void bothCandidateFormsReadTheSameRows();
    void runLeavesNothingOnTheServerSessions();
    void windowRunsStampWhatThePreviewAnnounced();
    void windowRunWithItsSessionEnded_data();
    void windowRunWithItsSessionEnded();
    void windowRunDuringAFailover_data();
    void windowRunDuringAFailover();
    void journalReadOnReplica();
    void checkOnReplicaTellsTheReplica();
    void adminToolLeavesNothingOnTheServerSessions();
    void checkAfterAFailedRunTellsEveryFailure();
};

void TestPooler::runsStampOnlyWhatTheirSearchesFound_data()
{
    QTest::addColumn<PoolMode>("mode");
    QTest::addColumn<int>("runs");
    // Session pooling gives each client a server connection for its whole
    // session: one of the pool's two is the run's.
    QTest::addColumn<int>("otherClients");
    QTest::newRow("session pooling") << PoolMode::Session << 10 << 1;
    QTest::newRow("transaction pooling") << PoolMode::Transaction << 50 << 2;
}

// Each run adds one unbilled item of A001, which February's search finds,
// and one of X713, which no search finds but the other clients' own
// "#PathoClose" holds: every run stamps its item alone, journaled.
void TestPooler::runsStampOnlyWhatTheirSearchesFound()
{
    CFP_SERVER_ONLY();
    QFETCH(PoolMode, mode);
    QFETCH(int, runs);
    QFETCH(int, otherClients);
    const int port = poolerPort(mode);
    CFP_SKIP_UNLESS(port > 0, QStringLiteral("needs PgBouncer (run through ./test)"));
    const Route route(mode);
    CorrectionFixture fixture(sqldialect::Engine::Postgresql);
    fixture.site().addPeriods(february::kPeriods);
    fixture.site().pathology().addRequests(february::kRequests);
    journal::create(fixture.data().AdvantageDepartement);
    const QString database = clientconfig::resolveAlias(QStringLiteral("BM")).database;
    const BusyClients others(database, port, otherClients);
    QCOMPARE(others.failures(), 0);

    QStringList expected;
    for (int i = 0; i < runs; ++i) {
        const QString found = QStringLiteral("0124%1|A001|").arg(i, 3, 10, QLatin1Char('0'));
        const QString foreign = QStringLiteral("0124%1|X713|").arg(i, 3, 10, QLatin1Char('0'));
        fixture.site().addSoldItems({found, foreign});
        fixture.selectPeriod(QStringLiteral("2402"));
        FakeRunView view;
        const QString message = runCatching(fixture.run(), view);
        QVERIFY2(message.isEmpty(), qPrintable(QStringLiteral("run %1: %2").arg(i).arg(message)));
        QCOMPARE(view.adjustedTexts, QStringList{runtext::adjusted(1)});
        expected << found + QStringLiteral("2024-02-29") << foreign;
    }
    QVERIFY(others.rounds() > runs);
    QCOMPARE(others.failures(), 0);
    std::sort(expected.begin(), expected.end());
    QCOMPARE(fixture.site().soldItems(), expected);

    TAdsConnection &departement = fixture.data().AdvantageDepartement;
    const journal::Journal trace = *journal::find(departement);
    const QList<journal::Run> recorded = journal::runs(departement, trace);
    QCOMPARE(recorded.size(), runs);
    for (const journal::Run &run : recorded) {
        const QList<journal::Item> items = journal::items(departement, trace, run.id);
        QCOMPARE(items.size(), 1);
        QCOMPARE(items.first().requisition, QStringLiteral("A001"));
    }
    const journal::Verification verification = journal::verify(departement, trace);
    QVERIFY2(verification.intact, qPrintable(verification.finding));
}

// Through transaction pooling, with server sessions that other clients left
// without any lock wait limit, the run's update still gives up at the
// alias's own limit.
void TestPooler::runKeepsItsOwnLockBound()
{
    CFP_SERVER_ONLY();
    const int port = poolerPort(PoolMode::Transaction);
    CFP_SKIP_UNLESS(port > 0, QStringLiteral("needs PgBouncer (run through ./test)"));
    const Route route(PoolMode::Transaction);
    CorrectionFixture fixture(sqldialect::Engine::Postgresql);
    ordinaryScenario(fixture);
    const QString ini = fixture.site().config().filePath(QStringLiteral("client.ini"));
    const clientconfig::AliasTarget target = clientconfig::resolveAlias(QStringLiteral("BM"));
    fixture.site().writeClientIni(
        {{QStringLiteral("alias.BM"),
          QStringLiteral("[alias.BM]\nengine=postgresql\nhost=%1\nport=%2\ndbname=%3\nuser=%4\n"
                         "lock_timeout_ms=500\n\n")
              .arg(testsupport::pgHost())
              .arg(port)
              .arg(target.database, testsupport::pgUser())}});
    const BusyClients others(target.database, port, 2);

    const testsupport::TestConnection holder =
        testsupport::TestConnection::postgres(target.database);
    QVERIFY(holder.tryExec(QStringLiteral("BEGIN")));
    QVERIFY(holder.tryExec(
        QStringLiteral("SELECT 1 FROM SVendus WHERE periodeIntegre = '012402b' FOR UPDATE")));
    FakeRunView view;
    QElapsedTimer clock;
    clock.start();
    const QString message = runCatching(fixture.run(), view);
    const qint64 elapsed = clock.elapsed();
    QVERIFY(holder.tryExec(QStringLiteral("ROLLBACK")));

    QVERIFY2(message.contains(QStringLiteral("après le délai d'attente des verrous de 500 ms (clé "
                                             "lock_timeout_ms de la section [alias.BM] de %1)")
                                  .arg(ini)),
             qPrintable(message));
    // Far above the limit: only a wait under another program's setting fails this.
    QVERIFY2(elapsed < 30000, qPrintable(QString::number(elapsed)));
    QCOMPARE(fixture.site().soldItems(), [] {
        QStringList before = february::kSold;
        before.sort();
        return before;
    }());

    FakeRunView next;
    QCOMPARE(runCatching(fixture.run(), next), QString());
    QCOMPARE(fixture.site().soldItems(), february::kSoldAfter);
}

// The server session that serves the run ends during the transfer: the
// pooler drops the connection; nothing is written, one message says so,
// and the next run completes.
void TestPooler::poolerDropsTheConnectionMidRun()
{
    CFP_SERVER_ONLY();
    const int port = poolerPort(PoolMode::Transaction);
    CFP_SKIP_UNLESS(port > 0, QStringLiteral("needs PgBouncer (run through ./test)"));
    const Route route(PoolMode::Transaction);
    CorrectionFixture fixture(sqldialect::Engine::Postgresql);
    ordinaryScenario(fixture);
    fixture.run().setRefreshInterval(std::chrono::milliseconds(0));

    FakeRunView view;
    bool broken = false;
    view.onGaugeProgress = [&](int progress) {
        if (progress != 1 || broken)
            return;
        broken = true;
        fixture.terminateDepartementSession();
    };
    const QString message = runCatching(fixture.run(), view);

    QVERIFY(broken);
    QVERIFY2(message.contains(QStringLiteral("a été interrompue (serveur arrêté ou basculé, ou "
                                             "connexion coupée par un intermédiaire)")),
             qPrintable(message));
    QVERIFY2(!message.contains(QStringLiteral("FATAL")), qPrintable(message));
    QVERIFY(view.adjustedTexts.isEmpty());
    QStringList before = february::kSold;
    before.sort();
    QCOMPARE(fixture.site().soldItems(), before);

    FakeRunView next;
    QCOMPARE(runCatching(fixture.run(), next), QString());
    QCOMPARE(next.adjustedTexts, QStringList{runtext::adjusted(3)});
    QCOMPARE(fixture.site().soldItems(), february::kSoldAfter);
}

void TestPooler::replicaRefusedBeforeTheFirstSearch()
{
    CFP_SERVER_ONLY();
    CFP_SKIP_UNLESS(testsupport::replicaPort() > 0,
                    QStringLiteral("needs the replica (run through ./test)"));
    CorrectionFixture fixture(sqldialect::Engine::Postgresql);
    ordinaryScenario(fixture);
    QVERIFY(replicaCaughtUp());
    pointDepartementAtReplica(fixture);

    FakeRunView view;
    const QString message = runCatching(fixture.run(), view);

    QCOMPARE(message,
             readOnlyMessage(testsupport::replicaHost(), testsupport::replicaPort(),
                             fixture.site().config().filePath(QStringLiteral("client.ini"))));
    // No search ran, and no question was asked.
    QCOMPARE(view.statuses, QStringList{});
    QCOMPARE(view.confirmations, QStringList{});
    QCOMPARE(view.enabledChanges, (QVector<bool>{false, true}));
}

void TestPooler::windowTellsAReplicaAtStart()
{
    CFP_SERVER_ONLY();
    CFP_SKIP_UNLESS(testsupport::replicaPort() > 0,
                    QStringLiteral("needs the replica (run through ./test)"));
    const tooltest::ToolScenario scenario(sqldialect::Engine::Postgresql);
    const QStringList before = scenario.site().soldItems();
    QVERIFY(replicaCaughtUp());
    scenario.site().writeClientIni(
        {{QStringLiteral("alias.BM"), replicaSection(scenario.departementTarget().database)}});

    tooltest::WindowHarness harness;
    harness.start();
    const QStringList boxes = harness.errorBoxes();
    QCOMPARE(boxes, QStringList{readOnlyMessage(
                        testsupport::replicaHost(), testsupport::replicaPort(),
                        scenario.site().config().filePath(QStringLiteral("client.ini")))});
    // Then a run is refused again, before any search: the first search's
    // status never shows.
    QVERIFY(harness.select(QStringLiteral("2402")));
    const tooltest::LabelHook searched(tooltest::child<QLabel>(harness.window(), "fcLabel3"),
                                       runtext::kOpening, [] {});
    harness.run();
    QCOMPARE(harness.errorBoxes().size(), 2);
    QCOMPARE(harness.errorBoxes().last(), boxes.first());
    QVERIFY(!searched.fired());
    QCOMPARE(harness.confirmations(), 0);
    QCOMPARE(scenario.site().soldItems(), before);
}

void TestPooler::previewOnReplicaGivesThePrimaryFigures()
{
    CFP_SERVER_ONLY();
    CFP_SKIP_UNLESS(testsupport::replicaPort() > 0,
                    QStringLiteral("needs the replica (run through ./test)"));
    CorrectionFixture fixture(sqldialect::Engine::Postgresql);
    ordinaryScenario(fixture);
    const preview::Outcome onPrimary = previewOutcome(fixture);
    QCOMPARE(soldRows(onPrimary.items), kFebruaryStamped);
    const QStringList listed = previewedItems(fixture);
    QCOMPARE(previewedItems(fixture, true), listed);

    QVERIFY(replicaCaughtUp());
    pointDepartementAtReplica(fixture);
    fixture.data().AdvantageDepartement.disconnect();
    const preview::Outcome onReplica = previewOutcome(fixture);
    // Every figure the report prints, and each item with its key and the
    // searches that found it.
    QCOMPARE(preview::report(onReplica), preview::report(onPrimary));
    QCOMPARE(itemRows(onReplica.items), itemRows(onPrimary.items));
    QCOMPARE(foundBy(onReplica.items), foundBy(onPrimary.items));
    QCOMPARE(onReplica.stampedByPeriode, onPrimary.stampedByPeriode);
    QCOMPARE(onReplica.keyColumns, onPrimary.keyColumns);
    QCOMPARE(previewedItems(fixture), listed);
    // The exports' read, the access numbers written into its text there.
    QCOMPARE(previewedItems(fixture, true), listed);
}

void TestPooler::undoOnReplicaRefusedBeforeItsPlan()
{
    CFP_SERVER_ONLY();
    CFP_SKIP_UNLESS(testsupport::replicaPort() > 0,
                    QStringLiteral("needs the replica (run through ./test)"));
    CorrectionFixture fixture(sqldialect::Engine::Postgresql);
    ordinaryScenario(fixture);
    journal::create(fixture.data().AdvantageDepartement);
    FakeRunView view;
    QCOMPARE(runCatching(fixture.run(), view), QString());
    QCOMPARE(fixture.site().soldItems(), february::kSoldAfter);
    QVERIFY(replicaCaughtUp());
    pointDepartementAtReplica(fixture);

    const testsupport::ProgramRun undo = testsupport::runProgram(
        QStringLiteral(CFP_ADMIN_EXE),
        {QStringLiteral("undo"), QStringLiteral("1"), QStringLiteral("--yes")});

    QVERIFY2(undo.exitCode != 0, qPrintable(undo.describe()));
    QVERIFY2(undo.err.contains(QStringLiteral("serveur en lecture seule (réplique)")),
             qPrintable(undo.describe()));
    // Refused before its plan: no line of it was printed.
    QVERIFY2(!undo.out.contains(QStringLiteral("seront remises à vide")),
             qPrintable(undo.describe()));
    QCOMPARE(fixture.site().soldItems(), february::kSoldAfter);
}

// Its report reads "#PathoClose" itself, which a replica cannot hold.
void TestPooler::explainEveryUnbilledRefusedOnReplica()
{
    CFP_SERVER_ONLY();
    CFP_SKIP_UNLESS(testsupport::replicaPort() > 0,
                    QStringLiteral("needs the replica (run through ./test)"));
    const tooltest::ToolScenario scenario(sqldialect::Engine::Postgresql);
    QVERIFY(replicaCaughtUp());
    scenario.site().writeClientIni(
        {{QStringLiteral("alias.BM"), replicaSection(scenario.departementTarget().database)}});
    const QString report = scenario.site().config().filePath(QStringLiteral("explain.csv"));

    const testsupport::ProgramRun explain = scenario.admin(
        {QStringLiteral("explain"), QStringLiteral("--tous"), QStringLiteral("--periode"),
         QStringLiteral("2402"), QStringLiteral("--csv"), report});

    QVERIFY2(explain.exitCode != 0, qPrintable(explain.describe()));
    QVERIFY2(explain.err.contains(QStringLiteral("serveur en lecture seule (réplique)")),
             qPrintable(explain.describe()));
    QVERIFY(!QFile::exists(report));
}

void TestPooler::checkTellsWhatServesTheRuns_data()
{
    QTest::addColumn<std::optional<PoolMode>>("mode"); // none: straight to the server
    QTest::addColumn<QString>("expected");
    const QString own = QStringLiteral("Sessions du serveur de la base du département : correct "
                                       "(chaque connexion a sa session du serveur : connexion "
                                       "directe ou regroupeur en mode session)");
    QTest::newRow("straight to the server") << std::optional<PoolMode>() << own;
    QTest::newRow("session pooling") << std::optional<PoolMode>(PoolMode::Session) << own;
    QTest::newRow("transaction pooling")
        << std::optional<PoolMode>(PoolMode::Transaction)
        << QStringLiteral("Sessions du serveur de la base du département : correct (un "
                          "regroupeur de connexions en mode transaction (PgBouncer) : une session "
                          "du serveur sert tour à tour plusieurs clients, ce que l'outil prend en "
                          "charge)");
}

void TestPooler::checkTellsWhatServesTheRuns()
{
    CFP_SERVER_ONLY();
    QFETCH(std::optional<PoolMode>, mode);
    QFETCH(QString, expected);
    std::optional<Route> route;
    if (mode) {
        CFP_SKIP_UNLESS(poolerPort(*mode) > 0,
                        QStringLiteral("needs PgBouncer (run through ./test)"));
        route.emplace(*mode);
    }
    CorrectionFixture fixture(sqldialect::Engine::Postgresql);
    ordinaryScenario(fixture);

    const testsupport::ProgramRun check =
        testsupport::runProgram(QStringLiteral(CFP_ADMIN_EXE), {QStringLiteral("check")});

    QVERIFY2(check.out.split(QLatin1Char('\n')).contains(expected), qPrintable(check.describe()));
}

void TestPooler::bothCandidateFormsReadTheSameRows_data()
{
    QTest::addColumn<QStringList>("accessNumbers");
    QTest::addColumn<QStringList>("requisitions"); // unbilled sold items
    QTest::newRow("plain numbers, some sold, one twice")
        << QStringList{QStringLiteral("A001"), QStringLiteral("A002"), QStringLiteral("A001")}
        << QStringList{QStringLiteral("A001"), QStringLiteral("A003"), QStringLiteral("A002")};
    QTest::newRow("what an array's text must escape")
        << QStringList{QStringLiteral("A\"01"), QStringLiteral("A\\02"), QStringLiteral("A,03"),
                       QStringLiteral("{A04}"), QStringLiteral("NULL"),  QStringLiteral("")}
        << QStringList{QStringLiteral("A\"01"), QStringLiteral("A\\02"), QStringLiteral("A,03"),
                       QStringLiteral("{A04}"), QStringLiteral("NULL"),  QStringLiteral(""),
                       QStringLiteral("A03")};
    QTest::newRow("blanks around a number are part of it")
        << QStringList{QStringLiteral(" A01"), QStringLiteral("A02 ")}
        << QStringList{QStringLiteral("A01"), QStringLiteral(" A01"), QStringLiteral("A02"),
                       QStringLiteral("A02 ")};
}

// The update's condition over "#PathoClose" and over the same numbers as one
// array (a replica's preview) select the same rows.
void TestPooler::bothCandidateFormsReadTheSameRows()
{
    CFP_SERVER_ONLY();
    QFETCH(QStringList, accessNumbers);
    QFETCH(QStringList, requisitions);
    CorrectionFixture fixture(sqldialect::Engine::Postgresql);
    fixture.site().addPeriods(february::kPeriods);
    const testsupport::TestConnection departement = fixture.site().departement();
    for (qsizetype i = 0; i < requisitions.size(); ++i) {
        departement.exec(QStringLiteral("INSERT INTO SVendus (periodeIntegre, Requisition) "
                                        "VALUES (?, ?)"),
                         {QStringLiteral("012402%1").arg(i), requisitions[i]});
    }
    TAdsConnection &connection = fixture.data().AdvantageDepartement;
    // The searches as data sets: their rows as the pathology client gives them.
    QStringList values;
    QVariantList bound;
    for (const QString &number : std::as_const(accessNumbers)) {
        values << QStringLiteral("(CAST(:n%1 AS varchar))").arg(values.size());
        bound << number;
    }
    TAdsQuery first(connection);
    first.setSQL(QStringLiteral("SELECT v.x AS \"AccessNumber\" FROM (VALUES %1) v(x)")
                     .arg(values.join(QStringLiteral(", "))));
    first.prepare();
    for (qsizetype i = 0; i < bound.size(); ++i)
        first.setParam(QStringLiteral("n%1").arg(i), bound[i]);
    first.open();
    TAdsQuery second(connection);
    second.setSQL(QStringLiteral("SELECT 'none' AS \"AccessNumber\" WHERE false"));
    second.open();

    CorrectionRun &run = fixture.run();
    run.InitPathoClose();
    run.PathoClose.open();
    for (const QString &number : std::as_const(accessNumbers))
        run.PathoClose.appendRecord({QStringLiteral("AccessNumber")}, QVariantList{number});
    run.PathoClose.close();

    const auto select = [&](const QString &predicate, const QVariantMap &parameters) {
        TAdsQuery query(connection);
        query.setSQL(QStringLiteral("select periodeIntegre, Requisition\nfrom SVendus\n") +
                     predicate);
        query.prepare();
        for (auto it = parameters.cbegin(); it != parameters.cend(); ++it)
            query.setParam(it.key(), it.value());
        query.open();
        QStringList rows;
        for (int row = 0; row < query.recordCount(); ++row) {
            rows << query.valueAt(row, 0).toString() + QLatin1Char('|') +
                        query.valueAt(row, 1).toString();
        }
        rows.sort();
        return rows;
    };
    const QStringList overTable = select(CorrectionRun::updatePredicate(), {});
    const QStringList overArray =
        select(CorrectionRun::listedUpdatePredicate(),
               {{QString::fromLatin1(CorrectionRun::kAccessNumbersParameter),
                 CorrectionRun::accessNumberArray(first, second)}});
    QVERIFY(!overTable.isEmpty());
    QVERIFY(overTable.size() < requisitions.size());
    QCOMPARE(overArray, overTable);
    run.discardTransfer();
}

// Through transaction pooling with other clients busy, each of 50 runs in
// the window stamps exactly what the preview announced just before it, and
// its journal records exactly those items, the chain intact after each.
void TestPooler::windowRunsStampWhatThePreviewAnnounced()
{
    CFP_SERVER_ONLY();
    const int port = poolerPort(PoolMode::Transaction);
    CFP_SKIP_UNLESS(port > 0, QStringLiteral("needs PgBouncer (run through ./test)"));
    const Route route(PoolMode::Transaction);
    tooltest::ToolScenario scenario(sqldialect::Engine::Postgresql);
    const testsupport::ProgramRun create =
        scenario.admin({QStringLiteral("journal"), QStringLiteral("create")});
    QVERIFY2(create.exitCode == 0, qPrintable(create.describe()));
    const BusyClients others(scenario.departementTarget().database, port, 2);
    QCOMPARE(others.failures(), 0);

    tooltest::WindowHarness harness;
    QVERIFY(harness.start());
    QCOMPARE(harness.errorBoxes(), QStringList());
    QVERIFY(harness.select(QStringLiteral("2402")));
    const tooltest::DialogUser user;
    constexpr int kRuns = 50;
    for (int i = 0; i < kRuns; ++i) {
        QStringList expected = addRunWork(scenario, i);
        if (i == 0)
            expected += kFebruaryStamped;
        expected.sort();
        const QStringList before = scenario.site().soldItems();
        const Announced announced = previewOfFebruary(scenario);
        QVERIFY2(announced.failure.isEmpty(), qPrintable(announced.failure));
        QCOMPARE(announced.sold, expected);

        harness.run();

        const QString at = QStringLiteral("run %1").arg(i);
        QVERIFY2(user.confirmations() == i + 1, qPrintable(at));
        QVERIFY2(harness.errorBoxes().isEmpty(),
                 qPrintable(at + QStringLiteral(": ") + harness.errorBoxes().join(u'\n')));
        QCOMPARE(harness.label("fcLabel3"), runtext::kDone);
        QCOMPARE(harness.label("fcLabel4"), runtext::adjusted(int(expected.size())));
        QCOMPARE(newlyStamped(before, scenario.site().soldItems()), expected);
        JournalState journal;
        QVERIFY_THROWS_NO_EXCEPTION(journal = journalState());
        QCOMPARE(journal.runs, qsizetype(i + 1));
        QCOMPARE(journal.lastItems, announced.items);
        QVERIFY2(journal.intact, qPrintable(at + QStringLiteral(": ") + journal.finding));
    }
    QVERIFY(others.rounds() > kRuns);
    QCOMPARE(others.failures(), 0);
}

void TestPooler::windowRunWithItsSessionEnded_data()
{
    QTest::addColumn<std::optional<PoolMode>>("mode"); // none: straight to the server
    QTest::addColumn<FaultMoment>("moment");
    QTest::addColumn<bool>("completes");
    const std::optional<PoolMode> straight;
    const std::optional<PoolMode> transaction(PoolMode::Transaction);
    const std::optional<PoolMode> session(PoolMode::Session);
    // Nothing of the run is on the server yet: its transaction begins on a
    // connection made again, once.
    QTest::newRow("straight, ended at the confirmation")
        << straight << FaultMoment::AtTheConfirmation << true;
    QTest::newRow("session pooling, ended at the confirmation")
        << session << FaultMoment::AtTheConfirmation << true;
    QTest::newRow("transaction pooling, ended at the confirmation")
        << transaction << FaultMoment::AtTheConfirmation << true;
    // The transfer is in the run's transaction, which the server rolls back.
    QTest::newRow("straight, ended before the update")
        << straight << FaultMoment::BeforeTheUpdate << false;
    QTest::newRow("session pooling, ended before the update")
        << session << FaultMoment::BeforeTheUpdate << false;
    QTest::newRow("transaction pooling, ended before the update")
        << transaction << FaultMoment::BeforeTheUpdate << false;
}

// The department server ends the run's server session between the
// confirmation and the update: the run is whole or nothing, a failed run says
// so in one French message, and the next run stamps what the preview
// announced.
void TestPooler::windowRunWithItsSessionEnded()
{
    CFP_SERVER_ONLY();
    QFETCH(std::optional<PoolMode>, mode);
    QFETCH(FaultMoment, moment);
    QFETCH(bool, completes);
    std::optional<Route> route;
    if (mode) {
        CFP_SKIP_UNLESS(poolerPort(*mode) > 0,
                        QStringLiteral("needs PgBouncer (run through ./test)"));
        route.emplace(*mode);
    }
    tooltest::ToolScenario scenario(sqldialect::Engine::Postgresql);
    const testsupport::ProgramRun create =
        scenario.admin({QStringLiteral("journal"), QStringLiteral("create")});
    QVERIFY2(create.exitCode == 0, qPrintable(create.describe()));
    const QString database = scenario.departementTarget().database;
    QStringList expected = addRunWork(scenario, 0) + kFebruaryStamped;
    expected.sort();
    const Announced announced = previewOfFebruary(scenario);
    QVERIFY2(announced.failure.isEmpty(), qPrintable(announced.failure));
    QCOMPARE(announced.sold, expected);

    tooltest::WindowHarness harness;
    QVERIFY(harness.start());
    QVERIFY(harness.select(QStringLiteral("2402")));
    // Every server session of the department database: straight, the
    // window's; behind a pooler, those of its pool, whichever serves the run.
    int ended = 0;
    const auto endSessions = [&] {
        ended = tooltest::terminateSessions(database, QStringLiteral("backend_type = 'client "
                                                                     "backend'"));
    };
    std::optional<tooltest::DialogUser> user;
    std::optional<tooltest::LabelHook> hook;
    if (moment == FaultMoment::AtTheConfirmation) {
        user.emplace(endSessions);
    } else {
        user.emplace();
        hook.emplace(tooltest::child<QLabel>(harness.window(), "fcLabel3"), runtext::kUpdate,
                     endSessions);
    }
    const QStringList before = scenario.site().soldItems();
    harness.run();

    QCOMPARE(user->confirmations(), 1);
    QVERIFY(ended > 0);
    const QStringList boxes = harness.errorBoxes();
    JournalState journal;
    QVERIFY_THROWS_NO_EXCEPTION(journal = journalState());
    QVERIFY2(journal.intact, qPrintable(journal.finding));
    if (completes) {
        QVERIFY2(boxes.isEmpty(), qPrintable(boxes.join(u'\n')));
        QCOMPARE(newlyStamped(before, scenario.site().soldItems()), expected);
        QCOMPARE(journal.runs, qsizetype(1));
        QCOMPARE(journal.lastItems, announced.items);
    } else {
        QCOMPARE(boxes.size(), 1);
        QVERIFY2(boxes.first().contains(kLost), qPrintable(boxes.first()));
        for (const char *raw : {"FATAL", "terminating", "server closed"})
            QVERIFY2(!boxes.first().contains(QLatin1String(raw)), qPrintable(boxes.first()));
        QCOMPARE(scenario.site().soldItems(), before);
        QCOMPARE(journal.runs, qsizetype(0));
    }

    // The next run, with work of its own.
    QStringList next = addRunWork(scenario, 1);
    if (!completes)
        next += expected;
    next.sort();
    const Announced nextAnnounced = previewOfFebruary(scenario);
    QVERIFY2(nextAnnounced.failure.isEmpty(), qPrintable(nextAnnounced.failure));
    QCOMPARE(nextAnnounced.sold, next);
    const QStringList beforeNext = scenario.site().soldItems();
    hook.reset();
    harness.run();
    QVERIFY2(harness.errorBoxes() == boxes, qPrintable(harness.errorBoxes().join(u'\n')));
    QCOMPARE(harness.label("fcLabel3"), runtext::kDone);
    QCOMPARE(newlyStamped(beforeNext, scenario.site().soldItems()), next);
    JournalState after;
    QVERIFY_THROWS_NO_EXCEPTION(after = journalState());
    QCOMPARE(after.runs, journal.runs + 1);
    QCOMPARE(after.lastItems, nextAnnounced.items);
    QVERIFY2(after.intact, qPrintable(after.finding));
}

void TestPooler::windowRunDuringAFailover_data()
{
    QTest::addColumn<FaultMoment>("moment");
    QTest::addColumn<bool>("lost"); // the run's connection cut, rather than its writes refused
    // The pooler keeps the window's connection; the run's transaction
    // begins on the replica, which refuses its first write.
    QTest::newRow("failed over at the confirmation") << FaultMoment::AtTheConfirmation << false;
    // The run's server connection goes with the old primary.
    QTest::newRow("failed over before the update") << FaultMoment::BeforeTheUpdate << true;
}

// The window's department alias goes through a PgBouncer of the test's own,
// which fails over to the replica during a run: nothing is written, one
// French message says what happened, the next run is refused before its
// searches while the pool serves the replica, and once it serves a primary
// again the next run stamps what the preview announced.
void TestPooler::windowRunDuringAFailover()
{
    CFP_SERVER_ONLY();
    QFETCH(FaultMoment, moment);
    QFETCH(bool, lost);
    CFP_SKIP_UNLESS(testsupport::replicaPort() > 0,
                    QStringLiteral("needs the replica (run through ./test)"));
    testsupport::PrivatePooler pooler;
    CFP_SKIP_UNLESS(pooler.started(), QStringLiteral("needs PgBouncer (run through ./test)"));
    tooltest::ToolScenario scenario(sqldialect::Engine::Postgresql);
    const testsupport::ProgramRun create =
        scenario.admin({QStringLiteral("journal"), QStringLiteral("create")});
    QVERIFY2(create.exitCode == 0, qPrintable(create.describe()));
    const QString database = scenario.departementTarget().database;
    scenario.site().writeClientIni(
        {{QStringLiteral("alias.BM"), pooler.aliasSection(QStringLiteral("BM"), database)}});
    QStringList expected = addRunWork(scenario, 0) + kFebruaryStamped;
    expected.sort();
    const Announced first = previewOfFebruary(scenario);
    QVERIFY2(first.failure.isEmpty(), qPrintable(first.failure));
    QCOMPARE(first.sold, expected);
    QVERIFY(replicaCaughtUp());

    tooltest::WindowHarness harness;
    QVERIFY(harness.start());
    QVERIFY(harness.select(QStringLiteral("2402")));
    const auto failOver = [&] {
        pooler.repoint(testsupport::replicaHost(), testsupport::replicaPort(), database);
    };
    std::optional<tooltest::DialogUser> user;
    std::optional<tooltest::LabelHook> hook;
    if (moment == FaultMoment::AtTheConfirmation) {
        user.emplace(failOver);
    } else {
        user.emplace();
        hook.emplace(tooltest::child<QLabel>(harness.window(), "fcLabel3"), runtext::kUpdate,
                     failOver);
    }
    const QStringList before = scenario.site().soldItems();
    harness.run();

    QCOMPARE(user->confirmations(), 1);
    const QString readOnly =
        readOnlyMessage(QStringLiteral("127.0.0.1"), pooler.port(),
                        scenario.site().config().filePath(QStringLiteral("client.ini")));
    QStringList boxes = harness.errorBoxes();
    QCOMPARE(boxes.size(), 1);
    if (lost)
        QVERIFY2(boxes.first().contains(kLost), qPrintable(boxes.first()));
    else
        QCOMPARE(boxes.first(), readOnly);
    for (const char *raw : {"FATAL", "terminating", "read-only", "ERROR"})
        QVERIFY2(!boxes.first().contains(QLatin1String(raw)), qPrintable(boxes.first()));
    QCOMPARE(scenario.site().soldItems(), before);

    // While the pool serves the replica: refused before any search.
    hook.reset();
    const tooltest::LabelHook searched(tooltest::child<QLabel>(harness.window(), "fcLabel3"),
                                       runtext::kOpening, [] {});
    harness.run();
    boxes = harness.errorBoxes();
    QCOMPARE(boxes.size(), 2);
    QCOMPARE(boxes.last(), readOnly);
    QVERIFY(!searched.fired());
    QCOMPARE(user->confirmations(), 1);
    QCOMPARE(scenario.site().soldItems(), before);

    // The pool on a primary again (the promoted server, here the first).
    pooler.repoint(testsupport::pgHost(), testsupport::pgPort(), database);
    const Announced announced = previewOfFebruary(scenario);
    QVERIFY2(announced.failure.isEmpty(), qPrintable(announced.failure));
    QCOMPARE(announced.sold, expected);
    harness.run();
    QVERIFY2(harness.errorBoxes() == boxes, qPrintable(harness.errorBoxes().join(u'\n')));
    QCOMPARE(harness.label("fcLabel3"), runtext::kDone);
    QCOMPARE(newlyStamped(before, scenario.site().soldItems()), expected);
    JournalState journal;
    QVERIFY_THROWS_NO_EXCEPTION(journal = journalState());
    QCOMPARE(journal.runs, qsizetype(1));
    QCOMPARE(journal.lastItems, announced.items);
    QVERIFY2(journal.intact, qPrintable(journal.finding));
}

// The journal's readers only read: on the replica they show what the
// primary holds.
void TestPooler::journalReadOnReplica()
{
    CFP_SERVER_ONLY();
    CFP_SKIP_UNLESS(testsupport::replicaPort() > 0,
                    QStringLiteral("needs the replica (run through ./test)"));
    CorrectionFixture fixture(sqldialect::Engine::Postgresql);
    ordinaryScenario(fixture);
    journal::create(fixture.data().AdvantageDepartement);
    FakeRunView view;
    QCOMPARE(runCatching(fixture.run(), view), QString());
    const auto admin = [](const QStringList &arguments) {
        return testsupport::runProgram(QStringLiteral(CFP_ADMIN_EXE),
                                       QStringList{QStringLiteral("journal")} + arguments);
    };
    const QStringList commands[] = {{QStringLiteral("list")},
                                    {QStringLiteral("show"), QStringLiteral("1")},
                                    {QStringLiteral("verify")}};
    QStringList onPrimary;
    for (const QStringList &command : commands) {
        const testsupport::ProgramRun run = admin(command);
        QVERIFY2(run.exitCode == 0, qPrintable(run.describe()));
        onPrimary << run.out;
    }
    QVERIFY2(onPrimary.last().contains(QStringLiteral("Chaîne du journal intacte")),
             qPrintable(onPrimary.last()));
    QVERIFY(replicaCaughtUp());
    pointDepartementAtReplica(fixture);

    for (qsizetype i = 0; i < onPrimary.size(); ++i) {
        const testsupport::ProgramRun run = admin(commands[i]);
        QVERIFY2(run.exitCode == 0, qPrintable(run.describe()));
        QCOMPARE(run.out, onPrimary[i]);
    }
}

void TestPooler::checkOnReplicaTellsTheReplica()
{
    CFP_SERVER_ONLY();
    CFP_SKIP_UNLESS(testsupport::replicaPort() > 0,
                    QStringLiteral("needs the replica (run through ./test)"));
    CorrectionFixture fixture(sqldialect::Engine::Postgresql);
    ordinaryScenario(fixture);
    QVERIFY(replicaCaughtUp());
    pointDepartementAtReplica(fixture);

    const testsupport::ProgramRun check =
        testsupport::runProgram(QStringLiteral(CFP_ADMIN_EXE), {QStringLiteral("check")});

    QVERIFY2(check.exitCode != 0, qPrintable(check.describe()));
    // The failed step, then why on the lines after it.
    const QString write = QStringLiteral("Écriture dans la base du département : ÉCHEC");
    const qsizetype at = check.out.indexOf(write);
    QVERIFY2(at >= 0, qPrintable(check.describe()));
    QVERIFY2(check.out.indexOf(
                 readOnlyMessage(testsupport::replicaHost(), testsupport::replicaPort(),
                                 fixture.site().config().filePath(QStringLiteral("client.ini"))),
                 at) > at,
             qPrintable(check.describe()));
    QVERIFY2(!check.all().contains(QStringLiteral("read-only")), qPrintable(check.describe()));
}

int main(int argc, char **argv)
{
    testsupport::prepareProcess();
    QApplication app(argc, argv);
    TestPooler test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_pooler.moc"

// The window's start and a journaled run through transaction pooling leave
// nothing on the pool's server sessions: the next client of the pool sees
// the server's own bounds, zone and date style, and no prepared statement.
void TestPooler::runLeavesNothingOnTheServerSessions()
{
    CFP_SERVER_ONLY();
    const int port = poolerPort(PoolMode::Transaction);
    CFP_SKIP_UNLESS(port > 0, QStringLiteral("needs PgBouncer (run through ./test)"));
    const Route route(PoolMode::Transaction);
    CorrectionFixture fixture(sqldialect::Engine::Postgresql);
    ordinaryScenario(fixture);
    journal::create(fixture.data().AdvantageDepartement);
    FakeRunView view;
    QCOMPARE(runCatching(fixture.run(), view), QString());
    QCOMPARE(fixture.site().soldItems(), february::kSoldAfter);

    for (const QString &alias : {QStringLiteral("BM"), QStringLiteral("Data")}) {
        const QString database = clientconfig::resolveAlias(alias).database;
        const QStringList fresh = freshSessionState(database);
        for (const QStringList &pooled : pooledSessionStates(database, port))
            QCOMPARE(pooled, fresh);
    }
}

// The administrator's commands through transaction pooling, on server
// sessions where another Qt program left its named statements: the settings
// record written then replaced, a run and check work, and leave each server
// session as they found it.
void TestPooler::adminToolLeavesNothingOnTheServerSessions()
{
    CFP_SERVER_ONLY();
    const int port = poolerPort(PoolMode::Transaction);
    CFP_SKIP_UNLESS(port > 0, QStringLiteral("needs PgBouncer (run through ./test)"));
    const Route route(PoolMode::Transaction);
    CorrectionFixture fixture(sqldialect::Engine::Postgresql);
    ordinaryScenario(fixture);
    journal::create(fixture.data().AdvantageDepartement);
    const QStringList databases{clientconfig::resolveAlias(QStringLiteral("BM")).database,
                                clientconfig::resolveAlias(QStringLiteral("Data")).database};
    QList<QList<QStringList>> found;
    for (const QString &database : databases) {
        QList<QStringList> states = pooledSessionStates(database, port, foreignNamedStatements());
        const QStringList fresh = freshSessionState(database);
        for (const QStringList &state : std::as_const(states))
            QCOMPARE(state.mid(0, state.size() - 1), fresh.mid(0, fresh.size() - 1));
        std::sort(states.begin(), states.end());
        found << states;
    }

    const QString password = QStringLiteral("Tab1e-Secrete");
    admintest::adminWriteDeployment(password, QStringLiteral("Defaut-Secret"));
    for (const char *outcome : {"créé", "remplacé"}) {
        const testsupport::ProgramRun settings = writeSettings(password);
        QVERIFY2(settings.exitCode == 0 && settings.err.isEmpty(), qPrintable(settings.describe()));
        QVERIFY2(settings.out.contains(QString::fromUtf8(outcome)),
                 qPrintable(settings.describe()));
    }
    FakeRunView view;
    QCOMPARE(runCatching(fixture.run(), view), QString());
    QCOMPARE(fixture.site().soldItems(), february::kSoldAfter);
    fixture.data().AdvantageDepartement.disconnect();
    const testsupport::ProgramRun check =
        testsupport::runProgram(QStringLiteral(CFP_ADMIN_EXE), {QStringLiteral("check")});
    QVERIFY2(check.err.isEmpty(), qPrintable(check.describe()));
    QVERIFY2(!databaseSteps(check.out).join(QLatin1Char('\n')).contains(QStringLiteral("ÉCHEC")),
             qPrintable(check.describe()));

    for (qsizetype d = 0; d < databases.size(); ++d) {
        QList<QStringList> states = pooledSessionStates(databases[d], port);
        std::sort(states.begin(), states.end());
        QCOMPARE(states, found[d]);
    }
}

// After a run that the pooler's dropped connection failed, on server sessions
// holding another Qt program's named statements: check passes every step on
// the databases, with nothing on its error output; then a statement that
// fails makes its verdict a failure.
void TestPooler::checkAfterAFailedRunTellsEveryFailure()
{
    CFP_SERVER_ONLY();
    const int port = poolerPort(PoolMode::Transaction);
    CFP_SKIP_UNLESS(port > 0, QStringLiteral("needs PgBouncer (run through ./test)"));
    const Route route(PoolMode::Transaction);
    CorrectionFixture fixture(sqldialect::Engine::Postgresql);
    ordinaryScenario(fixture);
    journal::create(fixture.data().AdvantageDepartement);
    for (const QString &alias : {QStringLiteral("BM"), QStringLiteral("Data")})
        pooledSessionStates(clientconfig::resolveAlias(alias).database, port,
                            foreignNamedStatements());
    const QString password = QStringLiteral("Tab1e-Secrete");
    admintest::adminWriteDeployment(password, QStringLiteral("Defaut-Secret"));
    const testsupport::ProgramRun settings = writeSettings(password);
    QVERIFY2(settings.exitCode == 0, qPrintable(settings.describe()));
    fixture.run().setRefreshInterval(std::chrono::milliseconds(0));
    FakeRunView view;
    bool broken = false;
    view.onGaugeProgress = [&](int progress) {
        if (progress != 1 || broken)
            return;
        broken = true;
        fixture.terminateDepartementSession();
    };
    QVERIFY(runCatching(fixture.run(), view).contains(QStringLiteral("a été interrompue")));
    QVERIFY(broken);
    fixture.data().AdvantageDepartement.disconnect();

    const auto check = [] {
        return testsupport::runProgram(QStringLiteral(CFP_ADMIN_EXE), {QStringLiteral("check")});
    };
    const testsupport::ProgramRun afterTheRun = check();
    QVERIFY2(afterTheRun.err.isEmpty(), qPrintable(afterTheRun.describe()));
    const QStringList steps = databaseSteps(afterTheRun.out);
    QVERIFY2(steps.size() == 8, qPrintable(afterTheRun.describe()));
    QVERIFY2(!steps.join(QLatin1Char('\n')).contains(QStringLiteral("ÉCHEC")),
             qPrintable(afterTheRun.describe()));

    fixture.site().departement().exec(QStringLiteral("DROP TABLE SVendus"));
    const testsupport::ProgramRun failing = check();
    QCOMPARE(failing.exitCode, 1);
    QVERIFY2(databaseSteps(failing.out)
                 .contains(QStringLiteral("Écriture dans la base du département : ÉCHEC")),
             qPrintable(failing.describe()));
    QVERIFY2(!failing.out.contains(QStringLiteral("tout est correct")),
             qPrintable(failing.describe()));
}
