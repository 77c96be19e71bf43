/*
 * Runs pathology searches on SQLite or PostgreSQL and checks both the window and the rows read.
 * Two tests drive the whole window through a harness: a lock or a fault is set up beside it, the
 * run is started, and the labels, error boxes and sold items are compared afterwards. The other
 * two leave the window out and read tables of their own through TSDQuery, on a PathoSite kept per
 * engine and reused from one data row to the next. The engine comes from global test data, so the
 * tests are repeated for its rows. The sites share one configuration folder, which has to outlive
 * them.
 */
#include "app/main_window.h"
#include "data/common/error.h"
#include "data/patho/sd_database.h"
#include "data/patho/sd_query.h"
#include "tests/support/child_tool.h"
#include "tests/support/correction_fixture.h"
#include "tests/support/engine_rows.h"
#include "tests/support/error_of.h"
#include "tests/support/february_data.h"
#include "tests/support/run_texts.h"
#include "tests/support/secret_search.h"
#include "tests/support/server_sessions.h"
#include "tests/support/test_connection.h"
#include "tests/support/testsupport.h"
#include "tests/support/tool_scenario.h"
#include "tests/support/window_harness.h"

#include <functional>
#include <future>
#include <map>
#include <memory>
#include <QApplication>
#include <QDate>
#include <QDateTime>
#include <QElapsedTimer>
#include <QLabel>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <thread>

using tooltest::ChildTool;
using tooltest::ToolScenario;
using tooltest::WindowHarness;

using runtext::found;
using runtext::kDone;
using runtext::kOpening;
using runtext::kOpening2;

namespace {

using testsupport::errorOf;

// Sold items expected once a run on 2402 has gone through. kBefore is the list expected when the
// run fails and must leave the data as it was.
const QStringList &kAfter2402 = february::kSoldAfter;
const QStringList &kBefore = february::kSold;

// The window turns seen with the search's status before the other program
// lets the pathology database go.
constexpr int kWaitingTurns = 5;
// A search that never shows its status does not keep the lock for ever.
constexpr qint64 kGiveUpMs = 60000;

// The SQLite ODBC driver's own lock wait must outlast the hold.
void lengthenSqliteOdbcTimeout(const ToolScenario &scenario)
{
    const QString path = scenario.config().filePath(QStringLiteral("client.ini"));
    QString ini = QString::fromUtf8(testsupport::readAll(path));
    // Checked first because replace() does nothing, without a word, when the text is absent.
    // QVERIFY leaves this helper alone, not the test that called it, so the caller has to look at
    // QTest::currentTestFailed().
    QVERIFY(ini.contains(QLatin1String("Timeout=2000")));
    ini.replace(QLatin1String("Timeout=2000"), QLatin1String("Timeout=30000"));
    scenario.config().writeClientIni(ini);
}

// A table of the test server locked by a connection of its own, on a thread
// of its own (a connection belongs to the thread that made it), until
// release(). The thread also sees whether a session waited for the lock.
class PgTableLock {
public:
    // Returns once the thread has the lock or has failed to get it, so locked() gives a final
    // answer from then on. The strings are taken by value and moved into the thread, which goes on
    // using them after the constructor has ended.
    PgTableLock(QString database, QString table)
    {
        std::promise<bool> locked;
        std::future<bool> isLocked = locked.get_future();
        // The future is taken before the thread starts, so release() has nothing to do later but
        // set the promise.
        std::shared_future<void> released = m_release.get_future().share();
        m_thread = std::thread([this, database = std::move(database), table = std::move(table),
                                locked = std::move(locked), released]() mutable {
            const testsupport::TestConnection lock =
                testsupport::TestConnection::postgres(database);
            // The lock lasts as long as its transaction, so BEGIN has to succeed before LOCK TABLE
            // is tried.
            const bool ok =
                lock.tryExec(QStringLiteral("BEGIN")) &&
                lock.tryExec(QStringLiteral("LOCK TABLE %1 IN ACCESS EXCLUSIVE MODE").arg(table));
            // Set on failure too: the constructor is blocked on this value.
            locked.set_value(ok);
            if (ok) {
                // A release() does not cut this wait short. The lock is held until a waiting
                // session has been seen or kGiveUpMs has passed, and after that until release() is
                // called.
                m_blocked = tooltest::waitForSession(database, tooltest::waitingOnALock(),
                                                     int(kGiveUpMs)) != 0;
                released.wait();
                // Ends the transaction and the table lock with it, which lets the waiting search
                // go on.
                lock.tryExec(QStringLiteral("COMMIT"));
            }
        });
        m_locked = isLocked.get();
    }
    // The release comes before the join, since the thread may be waiting for it and the join would
    // then never end. After blocked() the thread is no longer joinable and is left alone.
    ~PgTableLock()
    {
        release();
        if (m_thread.joinable())
            m_thread.join();
    }
    // The thread keeps a pointer to this object, so the object must stay where it was built.
    // Deleting the copies leaves it without moves as well.
    PgTableLock(const PgTableLock &) = delete;
    PgTableLock &operator=(const PgTableLock &) = delete;

    bool locked() const { return m_locked; }
    // May be called again: the timer, the end of the test, blocked() and the destructor can all
    // reach it. The flag is needed because setting a promise twice throws.
    void release()
    {
        if (!m_released) {
            m_released = true;
            m_release.set_value();
        }
    }
    // After the release: a session of the database waited for the lock.
    bool blocked()
    {
        // Release, join, then read. The join is what makes the thread's last write to m_blocked
        // visible here, so the member must not be read earlier.
        release();
        if (m_thread.joinable())
            m_thread.join();
        return m_blocked;
    }

private:
    std::promise<void> m_release;
    bool m_released = false;
    std::thread m_thread;
    bool m_locked = false;
    // Written by the thread, which starts in the constructor's body, after these initial values
    // are in place. It stays false when the lock was not obtained.
    bool m_blocked = false;
};

// A pathology database alone, reached as the SQL Server kind, with a
// connection of the test's own beside it. The sites of both engines share
// one configuration folder: configure() writes the template of its own.
class PathoSite {
public:
    PathoSite(sqldialect::Engine engine, const testsupport::ConfigFolder &config)
        : m_config(config), m_pathology(engine, config.path())
    {
    }

    // A table of the test's making, readable by the pathology login.
    void createTable(const QString &name, const QString &columns, const QStringList &rows) const
    {
        const testsupport::TestConnection &side = m_pathology.connection();
        side.exec(QStringLiteral("CREATE TABLE %1 (%2)").arg(name, columns));
        // Rows go in by batches of 500: 1024 rows make statements of 500, 500 and 24. With no rows
        // the loop does not run and the table stays empty, as an INSERT without values would be
        // refused.
        for (qsizetype i = 0; i < rows.size(); i += 500) {
            side.exec(QStringLiteral("INSERT INTO %1 VALUES ").arg(name) +
                      rows.mid(i, 500).join(QLatin1Char(',')));
        }
        // The right is given on a table that exists, so this follows the CREATE.
        m_pathology.grantRead(name);
    }

    void configure(TSDDatabase &database) const
    {
        // Written at each call, because the site of the other engine may have put its own section
        // in the shared folder since the last one.
        m_config.writeClientIni(m_pathology.clientIniSection());
        m_pathology.configure(database);
    }

private:
    // A reference, not a copy: the folder must live longer than the site.
    const testsupport::ConfigFolder &m_config;
    correctiontest::PathologyDatabase m_pathology;
};

// One turn of the window thread's event loop, as a timer sees it.
struct Turn {
    // Text of the status label at that tick, kept with the window's enabled state so that the two
    // can be judged together after the run.
    QString status;
    bool enabled;
};

} // namespace

class TestPathoWorker : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Global data: the test functions run again for the engine rows added here and read the
    // current one with QFETCH_GLOBAL.
    void initTestCase_data() { testsupport::addEngineRows(); }
    void init() { CFP_REQUIRE_ENGINE(); }
    void initTestCase()
    {
        QVERIFY(m_temp.isValid());
        m_siteConfig = std::make_unique<testsupport::ConfigFolder>();
    }
    void cleanupTestCase()
    {
        // The sites go first, as they refer to the folder.
        m_sites.clear();
        m_siteConfig.reset();
    }

    void searchWaitingOnALockKeepsTheWindowAnswering_data();
    void searchWaitingOnALockKeepsTheWindowAnswering();
    void workerErrorsReachTheErrorBox_data();
    void workerErrorsReachTheErrorBox();
    void everyRowIsReadWhateverTheBlocks_data();
    void everyRowIsReadWhateverTheBlocks();
    void valuesReadAsTheirColumnSays_data();
    void valuesReadAsTheirColumnSays();

private:
    // One site per engine for the reading cases, each with tables of its own.
    PathoSite &site(sqldialect::Engine engine)
    {
        // The first call for an engine inserts a null pointer in the map. The slot is a reference
        // to it, so filling the slot fills the map.
        std::unique_ptr<PathoSite> &slot = m_sites[engine];
        if (!slot)
            slot = std::make_unique<PathoSite>(engine, *m_siteConfig);
        return *slot;
    }
    // The counter is not reset between rows or engines, so two tables of a reused site cannot take
    // the same name. The first is probe_1.
    QString nextTable() { return QStringLiteral("probe_%1").arg(++m_tables); }

    QTemporaryDir m_temp;
    std::unique_ptr<testsupport::ConfigFolder> m_siteConfig;
    // Declared after the folder, so the sites are destroyed before it even if cleanupTestCase()
    // did not run.
    std::map<sqldialect::Engine, std::unique_ptr<PathoSite>> m_sites;
    int m_tables = 0;
};

void TestPathoWorker::searchWaitingOnALockKeepsTheWindowAnswering_data()
{
    QTest::addColumn<testsupport::CaseEngine>("caseEngine");
    QTest::addColumn<QString>("lockedTable"); // PostgreSQL: the table held
    QTest::addColumn<QString>("status");      // shown while the search waits
    QTest::newRow("another program holds the pathology file (BEGIN EXCLUSIVE)")
        << testsupport::kSqliteCase << QString() << kOpening;
    QTest::newRow("psqlODBC: the first search waits for a table lock")
        << testsupport::kServerCase << "subrequests_VN" << kOpening;
    // The first search does not meet this lock. The run stops at the second one, so the status to
    // wait for is kOpening2.
    QTest::newRow("psqlODBC: the second search waits for a table lock")
        << testsupport::kServerCase << "Stains" << kOpening2;
}

void TestPathoWorker::searchWaitingOnALockKeepsTheWindowAnswering()
{
    QFETCH_GLOBAL(sqldialect::Engine, engine);
    CFP_FETCH_CASE_ENGINE();
    QFETCH(QString, lockedTable);
    QFETCH(QString, status);
    ToolScenario scenario(engine);
    if (!scenario.isPostgres()) {
        lengthenSqliteOdbcTimeout(scenario);
        // A failed check in the helper has ended the helper only, so the test has to stop itself
        // here.
        if (QTest::currentTestFailed())
            return;
    }
    WindowHarness harness;
    QVERIFY(harness.start());
    QVERIFY(harness.select(QStringLiteral("2402")));
    auto *statusLabel = harness.window().findChild<QLabel *>(QStringLiteral("fcLabel3"));
    QVERIFY(statusLabel);

    // The lock is taken after start() and select(), which therefore finish without meeting it.
    std::unique_ptr<ChildTool> holder;
    std::unique_ptr<PgTableLock> pgLock;
    if (scenario.isPostgres()) {
        pgLock = std::make_unique<PgTableLock>(scenario.pathologyDatabaseName(), lockedTable);
        QVERIFY(pgLock->locked());
    } else {
        holder = std::make_unique<ChildTool>(m_temp.path());
        QVERIFY(
            holder->startLockHolder(scenario.pathology().remote(), QStringLiteral("exclusive")));
    }
    const auto release = [&] {
        if (pgLock)
            pgLock->release();
        else
            holder->send(QStringLiteral("release"));
    };

    // The lock goes once the window has had its turns with the search's
    // status: the search, unable to end before, waited all along them.
    QVector<Turn> turns;
    QElapsedTimer clock;
    bool closeAccepted = false;
    bool closeTried = false;
    int waitingTurns = 0;
    bool released = false;
    bool releasedByTurns = false;
    QTimer ticker;
    ticker.setInterval(10);
    // These ticks come from the event loop of the window's thread. A search that blocked this
    // thread would stop them, and the waiting turns would not be counted while the lock is held.
    connect(&ticker, &QTimer::timeout, this, [&] {
        turns.append({statusLabel->text(), harness.window().isEnabled()});
        if (!released && statusLabel->text() == status) {
            // The close is asked for once, at the first waiting turn, when the lock is certainly
            // still held.
            if (!closeTried) {
                closeTried = true;
                closeAccepted = harness.window().close();
            }
            // With kWaitingTurns at 5, the first four waiting ticks leave this false. The fifth
            // makes it true and the same tick releases the lock below. Counting then stops, so the
            // value stays true.
            releasedByTurns = ++waitingTurns == kWaitingTurns;
        }
        // The time limit releases the lock without setting releasedByTurns, so the run can end and
        // the check after it fails with the number of turns seen.
        if (!released && (releasedByTurns || clock.elapsed() > kGiveUpMs)) {
            released = true;
            release();
        }
    });
    // Started before the ticker, whose ticks read it.
    clock.start();
    ticker.start();
    harness.run();
    ticker.stop();
    // The run may have ended before any tick released the lock, for example on an early error. The
    // holder must still be let go before it is waited for below.
    if (!released)
        release();
    if (pgLock)
        QVERIFY2(pgLock->blocked(), "no session waited for the table lock");
    if (holder)
        QVERIFY(!holder->waitFor(QStringLiteral("released")).isEmpty());
    QVERIFY2(releasedByTurns, qPrintable(QStringLiteral("%1 turns with the status while the lock "
                                                        "was held")
                                             .arg(waitingTurns)));

    // While the search waited: the status text shown, the window disabled,
    // a close refused. How long a turn may wait is measured by bench/.
    for (const Turn &turn : std::as_const(turns)) {
        // Ticks taken after the release but still showing this status are judged too. Those with
        // another status are not, since the window may rightly be enabled then.
        if (turn.status == status)
            QVERIFY(!turn.enabled);
    }
    // closeAccepted starts as false, so the next check would pass without any close having been
    // tried.
    QVERIFY(closeTried);
    QVERIFY2(!closeAccepted, "a close during the search is refused");
    QVERIFY(harness.window().isVisible());

    // And the run ends as without the lock.
    QCOMPARE(harness.errorBoxes(), QStringList());
    QCOMPARE(harness.label("fcLabel3"), kDone);
    QCOMPARE(harness.label("fcLabel2"), found(2));
    QCOMPARE(harness.label("fcLabel4"), QStringLiteral("Nombre de ligne ajustée : 3"));
    QCOMPARE(scenario.soldItems(), kAfter2402);
    QVERIFY(harness.window().isEnabled());
}

void TestPathoWorker::workerErrorsReachTheErrorBox_data()
{
    QTest::addColumn<testsupport::CaseEngine>("caseEngine");
    QTest::addColumn<QString>("fault");
    // The start of the box's text and the driver's, then both on PostgreSQL.
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("driverText");
    QTest::addColumn<QString>("serverMessage");
    QTest::addColumn<QString>("serverDriverText");
    QTest::addColumn<QString>("status");
    // The fixed start of the box's text. The driver's own words are looked for separately,
    // anywhere in the box, because they differ from one engine to the other.
    const QString executing = QStringLiteral("Exécution de la requête de pathologie impossible : ");
    // SQLite refuses the text when it compiles it, the server when it runs it.
    QTest::newRow("the driver rejects the second search")
        << testsupport::kEveryEngine << "drop Stains"
        << "Préparation de la requête de pathologie impossible : "
        << "no such table" << executing << "does not exist" << kOpening2;
    const QString connecting =
        QStringLiteral("Connexion à la base de pathologie \"DatabaseMLQV\" impossible : ");
    QTest::newRow("the pathology database cannot be reached")
        << testsupport::kEveryEngine << "unreachable" << connecting << "" << connecting
        << "cfp_no_such_database" << kOpening;
    // The stem "terminat" matches both "terminating" and "terminated", and the comparison ignores
    // case.
    QTest::newRow("psqlODBC: the session ends while the first search waits")
        << testsupport::kServerCase << "terminate" << executing << "terminat" << executing
        << "terminat" << kOpening;
}

void TestPathoWorker::workerErrorsReachTheErrorBox()
{
    QFETCH_GLOBAL(sqldialect::Engine, engine);
    CFP_FETCH_CASE_ENGINE();
    QFETCH(QString, fault);
    QFETCH(QString, message);
    QFETCH(QString, driverText);
    QFETCH(QString, serverMessage);
    QFETCH(QString, serverDriverText);
    QFETCH(QString, status);
    // From here the checks use one pair of texts, whatever the engine.
    if (engine == sqldialect::Engine::Postgresql) {
        message = serverMessage;
        driverText = serverDriverText;
    }
    // The fault is put in place before the window starts, so the run meets it from the beginning.
    ToolScenario scenario(engine);
    std::unique_ptr<tooltest::ServerLock> lock;
    if (fault == QLatin1String("drop Stains")) {
        scenario.pathologySide().exec(QStringLiteral("DROP TABLE Stains"));
    } else if (fault == QLatin1String("unreachable")) {
        // A copy of the working record with the alias alone changed. For SQLite the path goes
        // through a folder of its own, since SQLite can create a missing file but not a missing
        // folder.
        tooltest::Record record = scenario.defaultRecord();
        record.pathoAlias = scenario.isPostgres()
                                ? QStringLiteral("cfp_no_such_database")
                                : scenario.config().filePath(QStringLiteral("none/patho.sqlite"));
        scenario.writeRecord(record, scenario.configIntegPassword());
        // Adds the record's password to the secrets that the error box is searched for below.
        scenario.addSecret(record.pathoPassword);
    } else {
        // Holds the table that the first search reads, then ends the session that waits for it.
        // The filter on the user name picks the pathology login's session as the victim.
        lock = std::make_unique<tooltest::ServerLock>(
            scenario.pathologyDatabaseName(),
            QStringLiteral("LOCK TABLE subrequests_VN IN ACCESS EXCLUSIVE MODE"),
            QStringLiteral("usename = '%1'").arg(scenario.pathology().user()),
            /*terminateVictim=*/true);
        lock->start();
    }
    WindowHarness harness;
    QVERIFY(harness.start());
    QVERIFY(harness.select(QStringLiteral("2402")));
    harness.run();
    if (lock)
        QVERIFY(lock->finish());

    const QStringList boxes = harness.errorBoxes();
    // Checked before first() is used: a failed comparison leaves the test, so an empty list is
    // never read.
    QCOMPARE(boxes.size(), 1);
    QVERIFY2(boxes.first().startsWith(message), qPrintable(boxes.first()));
    QVERIFY2(boxes.first().contains(driverText, Qt::CaseInsensitive), qPrintable(boxes.first()));
    QCOMPARE(tooltest::firstSecretIn(boxes, scenario.secrets()), -1);
    // The status still names the search that failed.
    QCOMPARE(harness.label("fcLabel3"), status);
    // No confirmation was asked for and, further down, the sold items are unchanged: a failed
    // search must not lead to a write.
    QCOMPARE(harness.confirmations(), 0);
    QVERIFY(harness.window().isEnabled());
    // Focus may arrive with later events, so the check is repeated for a while.
    QTRY_VERIFY(harness.gridHasFocus());
    QCOMPARE(scenario.soldItems(), kBefore);
}

// The counts are rows put in the table. The query lets through those whose index is not a multiple
// of 3, so 2500 rows inserted give 1666 read.
void TestPathoWorker::everyRowIsReadWhateverTheBlocks_data()
{
    QTest::addColumn<int>("rows");
    QTest::newRow("no row") << 0;
    QTest::newRow("one block exactly") << 1024;
    QTest::newRow("two blocks and a part") << 2500;
}

void TestPathoWorker::everyRowIsReadWhateverTheBlocks()
{
    QFETCH_GLOBAL(sqldialect::Engine, engine);
    QFETCH(int, rows);
    const PathoSite &pathology = site(engine);
    const QString table = nextTable();
    QStringList values;
    QStringList expected;
    for (int i = 0; i < rows; ++i) {
        // Padded to six digits so that the order of the texts is the order of the numbers: row 4
        // is N000004. The expected list is thus already sorted, and the digits give back
        // SubReqNumber.
        const QString number = QStringLiteral("N%1").arg(i, 6, 10, QLatin1Char('0'));
        // Row 3 gets status 10 and is filtered out, rows 4 and 5 get 14 and are expected.
        values << QStringLiteral("('%1', %2, %3)").arg(number).arg(i).arg(i % 3 ? 14 : 10);
        if (i % 3)
            expected << number;
    }
    pathology.createTable(table,
                          QStringLiteral("AccessNumber varchar(10), SubReqNumber integer, "
                                         "SubReqStatus integer"),
                          values);
    TSDDatabase database;
    pathology.configure(database);
    TSDQuery query;
    // In lower case here and in mixed case in the other reading test, so both spellings have to
    // reach the database that configure() set up.
    query.DatabaseName = QStringLiteral("databasemlqv");
    query.setSQL(QStringLiteral("select AccessNumber, SubReqNumber from %1 "
                                "where SubReqStatus = :status")
                     .arg(table));
    query.prepare();
    query.setParam(QStringLiteral("status"), 14);
    query.open();
    // The full count is expected before the loop has moved through the rows.
    QCOMPARE(query.recordCount(), int(expected.size()));
    QStringList read;
    for (query.first(); !query.eof(); query.next()) {
        read << query.value(QStringLiteral("AccessNumber")).toString();
        // Each row's values stay together across the blocks.
        QCOMPARE(query.value(QStringLiteral("SubReqNumber")).toInt(), read.last().mid(1).toInt());
    }
    // The query has no "order by", so the engine may return the rows in any order.
    read.sort();
    QCOMPARE(read, expected);
}

void TestPathoWorker::valuesReadAsTheirColumnSays_data()
{
    QTest::addColumn<testsupport::CaseEngine>("caseEngine");
    QTest::addColumn<QString>("declaration");
    QTest::addColumn<QString>("serverDeclaration"); // on PostgreSQL when it differs
    QTest::addColumn<QString>("literal");
    QTest::addColumn<QVariant>("expected");
    const QString longText(300, QLatin1Char('x'));
    // Fills the first three columns and returns the row, so that each call streams the literal and
    // the expected value after it.
    auto row = [&](const char *name, const char *declaration, const char *serverDeclaration = "",
                   testsupport::CaseEngine caseEngine = testsupport::kEveryEngine) -> QTestData & {
        return QTest::newRow(name) << caseEngine << QString::fromLatin1(declaration)
                                   << QString::fromLatin1(serverDeclaration);
    };
    row("a short text", "varchar(10)") << "'A0001'" << QVariant(QStringLiteral("A0001"));
    // PostgreSQL pads the value to ten characters while SQLite stores the three it was given. Both
    // must read as "A01".
    row("a padded fixed-width text reads without its blanks", "char(10)")
        << "'A01'" << QVariant(QStringLiteral("A01"));
    row("a null text", "varchar(10)") << "NULL" << QVariant();
    row("an integer", "integer") << "42" << QVariant(42);
    row("a null integer", "integer") << "NULL" << QVariant();
    row("a long text, read in pieces", "varchar(1000000)", "text")
        << "'" + longText + "'" << QVariant(longText);
    // SQLite keeps any length: the declared one cannot size the buffer.
    row("a text longer than its declared length is read whole", "varchar(10)", "",
        testsupport::kSqliteCase)
        << "'" + longText + "'" << QVariant(longText);
    // Expected as a double, and the type is compared too: a text such as "12.50" would not pass.
    row("a decimal, read as its text says", "numeric(10,2)") << "12.5" << QVariant(12.5);
}

void TestPathoWorker::valuesReadAsTheirColumnSays()
{
    QFETCH_GLOBAL(sqldialect::Engine, engine);
    CFP_FETCH_CASE_ENGINE();
    QFETCH(QString, declaration);
    QFETCH(QString, serverDeclaration);
    QFETCH(QString, literal);
    QFETCH(QVariant, expected);
    if (engine == sqldialect::Engine::Postgresql && !serverDeclaration.isEmpty())
        declaration = serverDeclaration;
    const PathoSite &pathology = site(engine);
    const QString table = nextTable();
    // Enough rows for a block, the probed value in the middle of one.
    QStringList values;
    // Row 700 alone has a value and its neighbours are null, so a value that slipped to another
    // row of the block would show. The literal is pasted into the SQL as it stands, which is why
    // the texts carry their own quotes.
    for (int i = 0; i < 1500; ++i)
        values
            << QStringLiteral("(%1, %2)").arg(i).arg(i == 700 ? literal : QStringLiteral("NULL"));
    pathology.createTable(table, QStringLiteral("k integer, v %1").arg(declaration), values);
    TSDDatabase database;
    pathology.configure(database);
    TSDQuery query;
    query.DatabaseName = QStringLiteral("DatabaseMLQV");
    // Sorted by k, with k counted from 0, so position 700 is the row whose k is 700.
    query.setSQL(QStringLiteral("select k, v from %1 order by k").arg(table));
    // The error is taken as text, so a query that fails to open shows its message in the test
    // report.
    QCOMPARE(errorOf([&] { query.open(); }), QString());
    QCOMPARE(query.recordCount(), 1500);
    query.moveTo(700);
    QCOMPARE(query.value(QStringLiteral("k")).toInt(), 700);
    const QVariant value = query.value(QStringLiteral("v"));
    QCOMPARE(value.isNull(), expected.isNull());
    if (!expected.isNull()) {
        // Compared before the values, because QVariant finds an int and a double of the same value
        // equal.
        QCOMPARE(value.typeId(), expected.typeId());
        QCOMPARE(value, expected);
    }
    // One step back, after a value was read: the null must not show what row 700 left behind.
    query.moveTo(699);
    QCOMPARE(query.value(QStringLiteral("k")).toInt(), 699);
    QVERIFY(query.value(QStringLiteral("v")).isNull());
}

int main(int argc, char **argv)
{
    // Called before QApplication is built, so what it prepares is there when Qt starts.
    testsupport::prepareProcess();
    QApplication app(argc, argv);
    TestPathoWorker test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_patho_worker.moc"
