#include "correction/correction_run.h"
#include "correction/journal.h"
#include "data/common/error.h"
#include "data/config/client_config.h"
#include "data/local/ads_query.h"
#include "periods/period_list.h"
#include "tests/support/correction_fixture.h"
#include "tests/support/engine_rows.h"
#include "tests/support/error_of.h"
#include "tests/support/february_data.h"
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
// Under a whole run every suite's databases stream to it at once: it can be
// minutes behind, and only the bound of the suite's own timeout is sure.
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
    if (db.open()) {
        QElapsedTimer waited;
        waited.start();
        QSqlQuery query(db);
        while (!caughtUp && waited.elapsed() < 300000) {
            caughtUp =
                query.exec(
                    QStringLiteral("SELECT pg_last_wal_replay_lsn() >= '%1'::pg_lsn").arg(lsn)) &&
                query.next() && query.value(0).toBool();
            if (!caughtUp)
                QThread::msleep(20);
        }
        query = QSqlQuery();
        db.close();
    }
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

// What a client sees of the server session that serves it: the settings
// the tool bounds its statements with and the prepared statements the session
// holds.
QStringList sessionState(QSqlQuery &query)
{
    QStringList state;
    for (const char *sql :
         {"SHOW lock_timeout", "SHOW statement_timeout", "SHOW TimeZone", "SHOW DateStyle",
          "SELECT COUNT(*) FROM pg_catalog.pg_prepared_statements"}) {
        if (!query.exec(QString::fromLatin1(sql)) || !query.next())
            return {QStringLiteral("failed: ") + QString::fromLatin1(sql)};
        state << QString::fromLatin1(sql) + QStringLiteral(" = ") + query.value(0).toString();
    }
    return state;
}

// The state of every server session of `database`'s pool behind `port`,
// each held by a client of its own in a transaction so that the two
// clients are served by the pool's two server sessions.
QList<QStringList> pooledSessionStates(const QString &database, int port)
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

    QCOMPARE(message, QStringLiteral(
                          "La base \"BM\" est sur le serveur PostgreSQL « %1:%2 », serveur en "
                          "lecture seule (réplique) : rien ne peut y être écrit. Indiquez dans la "
                          "section [alias.BM] de %3 (clés host et port, ou service) le serveur "
                          "principal, qui accepte les écritures.")
                          .arg(testsupport::replicaHost())
                          .arg(testsupport::replicaPort())
                          .arg(fixture.site().config().filePath(QStringLiteral("client.ini"))));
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
    QCOMPARE(boxes.size(), 1);
    QVERIFY2(boxes.first().contains(QStringLiteral("serveur en lecture seule (réplique)")),
             qPrintable(boxes.first()));
    // Then a run is refused again, before any search.
    QVERIFY(harness.select(QStringLiteral("2402")));
    harness.run();
    QCOMPARE(harness.errorBoxes().size(), 2);
    QCOMPARE(harness.errorBoxes().last(), boxes.first());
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
    const QStringList onPrimary = previewedItems(fixture);
    QVERIFY(!onPrimary.isEmpty());
    QCOMPARE(previewedItems(fixture, true), onPrimary);

    QVERIFY(replicaCaughtUp());
    pointDepartementAtReplica(fixture);
    fixture.data().AdvantageDepartement.disconnect();
    QCOMPARE(previewedItems(fixture), onPrimary);
    // The exports' read, the access numbers written into its text there.
    QCOMPARE(previewedItems(fixture, true), onPrimary);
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
