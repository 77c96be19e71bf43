/*
 * Breaks the billing correction in the middle of its work and checks that it either finishes or
 * writes nothing, with one error box. The faults are ended server sessions, killed processes,
 * locks held by others, refused updates and servers that do not answer. A typical test builds a
 * scenario, drives a window or a child process to a known status text, injects the fault there,
 * then compares the sold items, labels and boxes with fixed February or March results. Where the
 * fault can be lifted, the same window or command then runs again and must succeed. Shared helpers
 * hold the checks for a failed run and for the run after it; since a failed check returns from the
 * helper alone, callers test currentTestFailed() before going on.
 */
#include "app/main_window.h"
#include "app/message_dialogs.h"
#include "correction/correction_run.h"
#include "correction/journal.h"
#include "data/common/sql_dialect.h"
#include "data/config/client_config.h"
#include "data/local/ads_connection.h"
#include "tests/support/child_tool.h"
#include "tests/support/correction_fixture.h"
#include "tests/support/engine_rows.h"
#include "tests/support/february_data.h"
#include "tests/support/journal_versions.h"
#include "tests/support/program_run.h"
#include "tests/support/run_texts.h"
#include "tests/support/secret_search.h"
#include "tests/support/server_sessions.h"
#include "tests/support/silent_server.h"
#include "tests/support/test_connection.h"
#include "tests/support/testsupport.h"
#include "tests/support/tool_scenario.h"
#include "tests/support/window_harness.h"

#include <chrono>
#include <memory>
#include <optional>
#include <QApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonArray>
#include <QLabel>
#include <QProcess>
#include <QProgressBar>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

using testsupport::TestConnection;
using tooltest::ChildTool;
using tooltest::ServerLock;
using tooltest::shownSecret;
using tooltest::ToolScenario;
using tooltest::WindowHarness;

using runtext::adjusted;
using runtext::found;
using runtext::kAdjustedAtStart;
using runtext::kDone;
using runtext::kOpening;
using runtext::kOpening2;
using runtext::kStart;
using runtext::kTransfer;
using runtext::kUpdate;

namespace {

// Sold items read as number|request|billing date, with the last part empty while unbilled. These
// references alias shared February lists, so a change to that data moves the expectations here
// too.
const QStringList &kBefore = february::kSold;
const QStringList &kAfter2402 = february::kSoldAfter;
// The March run on fresh data: B001 as well.
const QStringList kAfter2403{
    QStringLiteral("012401c|A001|2024-01-31"), QStringLiteral("012402a|A001|2024-03-31"),
    QStringLiteral("012402b|A001|2024-03-31"), QStringLiteral("012402d|B001|2024-03-31"),
    QStringLiteral("012402e|C001|2024-03-31")};
const QStringList &kFound2402 = february::kFound;
// March also finds B001, which February leaves out. That difference gives the counts used below:
// February finds 2 requests and adjusts 3 items (012402a, 012402b, 012402e), March finds 3 and
// adjusts 4, with 012402d added.
const QStringList kFound2403{QStringLiteral("A001"), QStringLiteral("B001"),
                             QStringLiteral("C001")};

// Gives the widget itself, since a LabelHook needs an object to watch; tests that just read the
// text go through harness.label(). The result is null if the window has no such child.
QLabel *statusLabel(WindowHarness &harness)
{
    return harness.window().findChild<QLabel *>(QStringLiteral("fcLabel3"));
}

// Searches what the child printed first, then the texts it showed, and names a secret by its
// index, so a failure message does not itself print the secret. An empty result means nothing was
// found, which is why callers compare with QString().
QString printedSecret(const ChildTool &child, const ToolScenario &scenario)
{
    const QVector<int> printed = tooltest::secretsIn(child.output(), scenario.secrets());
    if (!printed.isEmpty())
        return QStringLiteral("secret #%1 is printed").arg(printed.first());
    const int shown = tooltest::firstSecretIn(child.shownTexts(), scenario.secrets());
    return shown < 0 ? QString() : QStringLiteral("secret #%1 is shown").arg(shown);
}

// The child reports its message boxes as JSON events, with the icon as a number. Filtering on
// Critical leaves confirmations and other boxes out, so an empty list means the child raised no
// error.
QStringList errorBoxesOf(const ChildTool &child)
{
    QStringList texts;
    for (const QJsonObject &event : child.events()) {
        if (event.value(QStringLiteral("event")).toString() == QLatin1String("box") &&
            event.value(QStringLiteral("icon")).toInt() == int(QMessageBox::Critical))
            texts << event.value(QStringLiteral("text")).toString();
    }
    return texts;
}

// Sorted, because rows read from a table come in no promised order while the expected lists are in
// ascending order. Anything that is not an array gives an empty list.
QStringList stringsOf(const QJsonValue &array)
{
    QStringList result;
    for (const auto &value : array.toArray())
        result << value.toString();
    result.sort();
    return result;
}

// client.ini with `lines` added at the top of the section `header`
// ("[alias.BM]"); with `replacement`, the section in its place.
void editSection(const ToolScenario &scenario, const QString &header, const QString &lines,
                 const QString &replacement = {})
{
    // A failed QVERIFY here leaves this helper but not the test, so the configuration would stay
    // unedited while the caller goes on. Callers therefore look at currentTestFailed() before they
    // start the window.
    const QString file = scenario.site().config().filePath(QStringLiteral("client.ini"));
    QString ini = QString::fromUtf8(testsupport::readAll(file));
    // The header must stand alone at the end of its line. Without this check a misspelt section
    // would replace nothing, and the test would run with the default settings.
    QVERIFY(ini.contains(header + QLatin1Char('\n')));
    if (replacement.isEmpty()) {
        ini.replace(header + QLatin1Char('\n'), header + QLatin1Char('\n') + lines);
    } else {
        // The header is escaped because its brackets and dot mean something in a pattern. The
        // match then runs up to the next "[", taken as the start of the following section, so a
        // section whose values contain "[" would be cut short there. The replacement has to bring
        // its own header and trailing line break.
        ini.replace(
            QRegularExpression(QRegularExpression::escape(header) + QStringLiteral("[^\\[]*")),
            replacement);
    }
    scenario.site().config().writeClientIni(ini);
}

} // namespace

// Each slot runs once per engine row added in initTestCase_data(). Tests that suit both engines
// fetch the engine as global data; the others build a scenario for one engine and leave the
// remaining rows through a macro at their start.
class TestReliability : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase_data() { testsupport::addEngineRows(); }
    void initTestCase();
    void init();

    // Faults survived
    void departementSessionEndsAsTheTransferStarts();
    void departementSessionEndsAfterTheFirstAppend();
    void departementSessionEndsWhileTheUpdateWaits();
    void pathologySessionEnds_data();
    void pathologySessionEnds();
    void killedDuringTheUpdate_data();
    void killedDuringTheUpdate();
    void killedDuringAJournalWrite_data();
    void killedDuringAJournalWrite();
    void anotherProgramLocksTheSqliteDatabase_data();
    void anotherProgramLocksTheSqliteDatabase();
    void twoInstancesAtOnce_data();
    void twoInstancesAtOnce();
    void runAfterAFailedRunStartsClean();
    void waitsEndInTheErrorBox_data();
    void waitsEndInTheErrorBox();
    void lockWaitsShareOneTimeout();

private:
    // Created once and kept for the whole test case, while init() empties it, so messages from one
    // test or data row are not counted against the next.
    std::unique_ptr<tooltest::MessageLog> m_log;
    // Working directory handed to the child processes. It belongs to the test object, so it
    // outlives every child, as these are locals of the test functions.
    QTemporaryDir m_temp;
};

// After a failed run: one error box, the window enabled with the grid
// focused, nothing written and no secret shown.
static void verifyFailedRun(WindowHarness &harness, const ToolScenario &scenario,
                            const QStringList &before, const QString &status)
{
    const QStringList boxes = harness.errorBoxes();
    // Exactly one box: none would mean the failure went unreported, two that the same failure was
    // reported twice. The harness collects boxes over its lifetime, so this check suits just the
    // first failed run of a window.
    QCOMPARE(boxes.size(), 1);
    QVERIFY(!boxes.first().trimmed().isEmpty());
    // The status label stays at the step that failed, which shows where the run stopped and not
    // merely that it did.
    QCOMPARE(harness.label("fcLabel3"), status);
    QVERIFY(harness.window().isEnabled());
    // Focus may arrive with later events, after run() has returned, so this check retries while
    // the event loop turns instead of looking once.
    QTRY_VERIFY(harness.gridHasFocus());
    QCOMPARE(scenario.site().soldItems(), before);
    QCOMPARE(shownSecret(harness, scenario), QString());
}

// The February run that follows: it starts afresh and gives the right counts.
static void verifyNextRunSucceeds(WindowHarness &harness, const ToolScenario &scenario)
{
    // The box of the earlier failure is still in the list, so the check is that the number does
    // not grow.
    const qsizetype boxes = harness.errorBoxes().size();
    harness.run();
    QCOMPARE(harness.errorBoxes().size(), boxes);
    QCOMPARE(harness.label("fcLabel3"), kDone);
    QCOMPARE(harness.label("fcLabel2"), found(2));
    QCOMPARE(harness.label("fcLabel4"), adjusted(3));
    // What can be read of the temporary table after a run depends on the engine: on PostgreSQL it
    // goes with the run's transaction. The harness is therefore told which engine it is.
    harness.verifyPathoCloseAfterRun(scenario.site().isPostgres(), kFound2402);
    QCOMPARE(scenario.site().soldItems(), kAfter2402);
    QCOMPARE(shownSecret(harness, scenario), QString());
}

void TestReliability::initTestCase()
{
    QVERIFY(m_temp.isValid());
    m_log = std::make_unique<tooltest::MessageLog>();
}

void TestReliability::init()
{
    CFP_REQUIRE_ENGINE();
    tooltest::MessageLog::clear();
}

namespace {

// The February run on PostgreSQL whose department session the test ends once.
struct DepartementSessionEnd {
    // Member order matters. The database name is taken from the scenario, so the scenario must be
    // built first; the window is built after both and destroyed before them, while its databases
    // still exist.
    ToolScenario scenario{sqldialect::Engine::Postgresql};
    QString database = scenario.departementTarget().database;
    WindowHarness harness;
    int ended = 0;

    bool start() { return harness.start() && harness.select(QStringLiteral("2402")); }
    void endSession()
    {
        // Callers may come here more than once: a signal connected for the first run is still
        // connected during the second. Once a session has been ended the guard turns further calls
        // into nothing, so the following run keeps its session. While the count is still 0, a
        // later call tries again.
        if (ended == 0)
            ended = tooltest::terminateSessions(database, tooltest::toolSessions());
    }
    // The run stopped at `status` with nothing written; the next one starts
    // afresh and succeeds.
    void verifyFailedThenNextSucceeds(const QString &status)
    {
        // One session and no more. With 0 the run would have failed for another reason; with 2
        // something besides the run's own department session would have been cut.
        QCOMPARE(ended, 1);
        verifyFailedRun(harness, scenario, kBefore, status);
        if (QTest::currentTestFailed())
            return;
        // The label with the number of adjusted items still has its starting text, so the failed
        // run did not announce a result for work that was rolled back.
        QCOMPARE(harness.label("fcLabel4"), kAdjustedAtStart);
        verifyNextRunSucceeds(harness, scenario);
    }
};

} // namespace

// Before anything is transferred the reset of the temporary table meets the
// ended session, swallows it as it swallows every error of its first step,
// and the table is created on a new session: the run goes on.
void TestReliability::departementSessionEndsAsTheTransferStarts()
{
    CFP_SERVER_ONLY();
    DepartementSessionEnd run;
    QVERIFY(run.start());
    // Acts when the status label reaches the transfer text, from inside run(). The hook is a local
    // and captures run by reference, so it has to be declared after run to be destroyed before it.
    tooltest::LabelHook hook(statusLabel(run.harness), kTransfer, [&] { run.endSession(); });
    run.harness.run();

    // Without these two checks the test would also pass if the hook never acted, since the results
    // expected below are those of an undisturbed run.
    QVERIFY(hook.fired());
    QCOMPARE(run.ended, 1);
    // Joining the boxes into one string makes a failure print their texts; an empty string stands
    // for no box at all.
    QCOMPARE(run.harness.errorBoxes().join(QLatin1Char('\n')), QString());
    QCOMPARE(run.harness.label("fcLabel3"), kDone);
    QCOMPARE(run.harness.label("fcLabel4"), adjusted(3));
    run.harness.verifyPathoCloseAfterRun(run.scenario.site().isPostgres(), kFound2402);
    QCOMPARE(run.scenario.site().soldItems(), kAfter2402);
    QCOMPARE(shownSecret(run.harness, run.scenario), QString());
}

void TestReliability::departementSessionEndsAfterTheFirstAppend()
{
    CFP_SERVER_ONLY();
    DepartementSessionEnd run;
    QVERIFY(run.start());
    // The test needs to see the gauge at exactly 1. With an interval of zero, elapsed time holds
    // no refresh back, so a fast transfer does not jump past that value unseen.
    run.harness.window().correctionRun().setRefreshInterval(std::chrono::milliseconds(0));
    auto *gauge = run.harness.window().findChild<QProgressBar *>(QStringLiteral("GaugeOperation"));
    QVERIFY(gauge);
    // Sender and receiver live in the same thread, so the lambda runs directly inside the
    // transfer, after the first step and before the next. The connection outlasts the first run,
    // and the second run's gauge passes 1 again; endSession() ignores that call.
    connect(gauge, &QProgressBar::valueChanged, this, [&](int value) {
        if (value == 1)
            run.endSession();
    });
    run.harness.run();

    run.verifyFailedThenNextSucceeds(kTransfer);
}

void TestReliability::departementSessionEndsWhileTheUpdateWaits()
{
    CFP_SERVER_ONLY();
    DepartementSessionEnd run;
    QVERIFY(run.start());
    // The update is one statement: it waits for the locked row with the
    // other rows changed but not committed.
    ServerLock lock(run.database,
                    QStringLiteral("SELECT 1 FROM SVendus WHERE periodeIntegre = '012402b' FOR "
                                   "UPDATE"),
                    tooltest::toolSessions(), /*terminateVictim=*/true);
    // The row must be locked before the run starts, or the update could pass it. The holder then
    // works beside run(), which blocks this thread until the run has ended.
    lock.start();
    run.harness.run();
    // The holder reports whether it ended the session it was waiting for. Turned into 1 or 0, the
    // answer fits the same check as the session count used by the other two tests.
    run.ended = lock.finish() ? 1 : 0;

    run.verifyFailedThenNextSucceeds(kUpdate);
}

void TestReliability::pathologySessionEnds_data()
{
    // The table named here decides which search is stopped: subrequests_VN holds up the first,
    // Stains the second. The status column is the text the label must keep after the failure.
    QTest::addColumn<QString>("lockedTable"); // empty: ended between the two searches
    QTest::addColumn<QString>("status");
    QTest::newRow("the session ends while the first search waits for its rows")
        << "subrequests_VN" << kOpening;
    QTest::newRow("the session ends while the second search waits for its rows")
        << "Stains" << kOpening2;
    QTest::newRow("the session ends between the two searches") << "" << kOpening2;
}

void TestReliability::pathologySessionEnds()
{
    QFETCH(QString, lockedTable);
    QFETCH(QString, status);
    CFP_SERVER_ONLY();
    ToolScenario scenario(sqldialect::Engine::Postgresql);
    const QString database = scenario.pathologyDatabaseName();
    // Sessions are picked by login name within the pathology database, so the department session
    // of the same run is left alone. The name goes through sqlLiteral() because it becomes part of
    // a condition sent as SQL text.
    const QString login = QStringLiteral("usename = %1")
                              .arg(testsupport::sqlLiteral(scenario.site().pathology().user()));
    WindowHarness harness;
    QVERIFY(harness.start());
    QVERIFY(harness.select(QStringLiteral("2402")));

    int ended = 0;
    // Just one of these two is set. Both are declared outside the branches because they must stay
    // alive through run(), and both report through the same counter.
    std::unique_ptr<tooltest::LabelHook> hook;
    std::unique_ptr<ServerLock> lock;
    if (lockedTable.isEmpty()) {
        hook = std::make_unique<tooltest::LabelHook>(statusLabel(harness), kOpening2, [&] {
            ended = tooltest::terminateSessions(database, login);
        });
    } else {
        // ACCESS EXCLUSIVE is the one PostgreSQL table lock that also holds up a plain SELECT.
        // Under any weaker mode the search would read its rows without waiting, and there would be
        // no waiting session to end.
        lock = std::make_unique<ServerLock>(
            database, QStringLiteral("LOCK TABLE %1 IN ACCESS EXCLUSIVE MODE").arg(lockedTable),
            login, /*terminateVictim=*/true);
        lock->start();
    }
    harness.run();
    if (lock)
        ended = lock->finish() ? 1 : 0;

    QCOMPARE(ended, 1);
    // The run failed while still searching, so it did not get as far as asking the user to confirm
    // the update.
    QCOMPARE(harness.confirmations(), 0);
    // Starts as true so that the check passes only if the harness really sets it to false. An
    // empty row list alone would not tell a missing table from an empty one.
    bool created = true;
    QCOMPARE(harness.pathoCloseRows(&created), QStringList{});
    QVERIFY2(!created, "nothing is written, not even the temporary table");
    verifyFailedRun(harness, scenario, kBefore, status);
    if (QTest::currentTestFailed())
        return;
    verifyNextRunSucceeds(harness, scenario);
}

void TestReliability::killedDuringTheUpdate_data()
{
    QTest::addColumn<testsupport::CaseEngine>("caseEngine");
    // Says what becomes of the server session left behind by the kill. It stays empty for SQLite,
    // which has no such session: there the next program to open the file rolls the change back.
    QTest::addColumn<QString>("afterwards");
    QTest::addColumn<bool>("withJournal");
    QTest::newRow("killed once the update has written part of the database file")
        << testsupport::kSqliteCase << "" << false;
    QTest::newRow("with the journal, killed once the update has written part of the "
                  "database file")
        << testsupport::kSqliteCase << "" << true;
    QTest::newRow("killed while the update waits for a row lock, the server then "
                  "ends the orphaned session")
        << testsupport::kServerCase << "terminate" << false;
    QTest::newRow("killed while the update waits for a row lock, the lock then "
                  "released")
        << testsupport::kServerCase << "release" << false;
    QTest::newRow("with the journal, killed while the run waits for a row lock, "
                  "the server then ends the orphaned session")
        << testsupport::kServerCase << "terminate" << true;
    QTest::newRow("with the journal, killed while the run waits for a row lock, "
                  "the lock then released")
        << testsupport::kServerCase << "release" << true;
}

void TestReliability::killedDuringTheUpdate()
{
    QFETCH_GLOBAL(sqldialect::Engine, engine);
    CFP_FETCH_CASE_ENGINE();
    QFETCH(QString, afterwards);
    QFETCH(bool, withJournal);
    const bool sqlite = engine == sqldialect::Engine::Sqlite;
    // The ordinary rows are left out, so the counts below concern only the rows generated here.
    ToolScenario scenario(engine, /*ordinaryData=*/false);
    QStringList numbers;
    QStringList requests;
    // Builds requests K000 to K049. For i = 7 the number is K007 and the request reads
    // "K007|8|14|2024-02-10 10:00:00.000", a date within the February period.
    for (int i = 0; i < 50; ++i) {
        numbers << QStringLiteral("K%1").arg(i, 3, 10, QLatin1Char('0'));
        requests << numbers.last() + QStringLiteral("|%1|14|2024-02-10 10:00:00.000").arg(i + 1);
    }
    scenario.site().pathology().addRequests(requests);
    // Enough rows that the update outgrows the page cache the run gives it
    // and writes to the file before it commits (about 40 bytes of page an
    // updated row: 2.4 times the cache); one in 51 does not match.
    const int rows = sqlite ? CorrectionRun::kUpdateMemoryMegabytes * 60000 : 20000;
    // The request numbers are shared out over the rows together with NOPE, for which no request
    // exists. Those rows must stay undated, so an update that touched too much would show.
    scenario.addManySold(rows, numbers + QStringList{QStringLiteral("NOPE")});
    QStringList last;
    // Twenty more items, 012402z00 to 012402z19, all for K049 and all undated. They are added
    // after the bulk so that the update has work behind it when it meets them: on SQLite the slow
    // trigger picks them by prefix, on PostgreSQL the last one is the locked row.
    for (int i = 0; i < 20; ++i)
        last << QStringLiteral("012402z%1|K049|").arg(i, 2, 10, QLatin1Char('0'));
    scenario.site().addSoldItems(last);
    const TestConnection departement = scenario.site().departement();
    const int matching =
        departement
            .scalar(QStringLiteral("SELECT count(*) FROM SVendus WHERE Requisition <> 'NOPE'"))
            .toInt();
    // With no matching row, "none stamped" and "all stamped" would be the same number and the
    // check on atomicity below would prove nothing.
    QVERIFY(matching > 0);
    const clientconfig::AliasTarget target = scenario.departementTarget();
    if (withJournal) {
        // SVendus has its key (NoVente): the journal names rows by it.
        TAdsConnection bm;
        bm.AliasName = QStringLiteral("BM");
        journal::create(bm);
    }
    if (sqlite) {
        // The last items take far longer to update than the kill takes to
        // come (a join of 1500 rows three times over, for each), so that it
        // lands while the statement is open: a trigger that only reads.
        departement.exec(QStringLiteral("CREATE TABLE Lent (x integer)"));
        // Fills the table with 1 to 1500. The triple join then has 1500 × 1500 × 1500 =
        // 3,375,000,000 combinations to count for each updated item of the last twenty, and leaves
        // the data as it was.
        departement.exec(QStringLiteral("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 "
                                        "FROM c WHERE x < 1500) INSERT INTO Lent SELECT x FROM c"));
        departement.exec(QStringLiteral("CREATE TRIGGER Lent AFTER UPDATE ON SVendus WHEN "
                                        "NEW.periodeIntegre LIKE '012402z%' BEGIN SELECT count(*) "
                                        "FROM Lent a, Lent b, Lent c; END"));
    }

    // The tool runs in a process of its own, because only a real kill leaves a transaction open
    // with nobody to end it.
    ChildTool child(m_temp.path());
    QVERIFY(child.start());
    child.send(QStringLiteral("select 2402"));
    QVERIFY(child.waitFor(QStringLiteral("selected")).value(QStringLiteral("ok")).toBool());
    // Optional because just the server cases open this connection. It is declared here so that its
    // transaction lasts until the kill and the branch that follows it.
    std::optional<TestConnection> lock;
    if (!sqlite) {
        lock.emplace(TestConnection::postgres(target.database));
        lock->exec(QStringLiteral("BEGIN"));
        lock->exec(QStringLiteral("SELECT 1 FROM SVendus WHERE periodeIntegre = '012402z19' FOR "
                                  "UPDATE"));
    }
    // This is SQLite's own rollback journal, a file beside the database, and has nothing to do
    // with the CfpJournal tables that withJournal creates.
    const QString journal = target.path + QStringLiteral("-journal");
    // Taken after the setup has written its rows and before the run starts, so a later change of
    // this time comes from the child.
    const QDateTime unchangedSince = sqlite ? QFileInfo(target.path).lastModified() : QDateTime();
    child.send(QStringLiteral("run"));
    QVERIFY(!child.waitFor(QStringLiteral("status"), kUpdate).isEmpty());

    if (sqlite) {
        const QDeadlineTimer deadline(120000);
        bool written = false;
        while (!deadline.hasExpired() && !written) {
            // Both signs are needed. A rollback journal with content shows that a write
            // transaction is open; the changed time shows that pages have already gone into the
            // database file, so there is something to roll back. A new QFileInfo each time round
            // reads the current state and not a remembered one.
            written = QFileInfo(journal).size() > 0 &&
                      QFileInfo(target.path).lastModified() != unchangedSince;
            if (!written)
                QThread::usleep(200);
        }
        // Killed before the checks, so the child is stopped at once whether or not the write was
        // seen. Checking first would give the update time to finish.
        child.kill();
        QVERIFY2(written, "the update never wrote to the database file");
        // In SQLite's default mode a commit removes the rollback journal. If it still has content
        // after the kill, the transaction was not committed and the next reader has real recovery
        // to do.
        QVERIFY2(QFileInfo(journal).size() > 0,
                 "the kill must land while the update is still open (hot journal)");
    } else {
        // Waits for a tool session that is blocked on a lock, which proves the update has reached
        // the locked row. Killing on the status text alone could come before the statement was
        // sent. A pid of 0 means no such session turned up.
        const int pid = tooltest::waitForSession(target.database, tooltest::toolSessions() +
                                                                      QStringLiteral(" AND ") +
                                                                      tooltest::waitingOnALock());
        QVERIFY2(pid != 0, "the update never waited for the locked row");
        child.kill();
        const QString session = QStringLiteral("pid = %1").arg(pid);
        // The order differs on purpose. To force a rollback the orphaned session is ended while
        // the row is still locked; if the lock went first, the update could finish and commit.
        if (afterwards == QLatin1String("terminate")) {
            QCOMPARE(tooltest::terminateSessions(target.database, session), 1);
            lock->exec(QStringLiteral("ROLLBACK"));
        } else {
            // Here the server session, which has not noticed that its client is gone, gets the row
            // and carries on. It may commit or roll back, so the test waits until the session has
            // disappeared before it counts.
            lock->exec(QStringLiteral("ROLLBACK"));
            QVERIFY(tooltest::waitForNoSession(target.database, session));
        }
    }

    // From this process: a SQLite reader rolls the hot journal back first.
    const TestConnection after = scenario.site().departement();
    // 2024-02-29 is the last day of the selected month, the date a completed February run writes.
    // Counting it separately from the undated rows makes a partly applied update visible.
    const int stamped =
        after
            .scalar(QStringLiteral("SELECT count(*) FROM SVendus WHERE Requisition <> 'NOPE' AND "
                                   "DateFacturation = '2024-02-29'"))
            .toInt();
    const int unbilled = after
                             .scalar(QStringLiteral("SELECT count(*) FROM SVendus WHERE "
                                                    "Requisition <> 'NOPE' AND DateFacturation IS "
                                                    "NULL"))
                             .toInt();
    // All or nothing: with 1000 matching items, 0 or 1000 would pass and 400 would fail. The next
    // check adds that every matching item is either stamped or undated, so no third date has
    // slipped in.
    QVERIFY2(stamped == 0 || stamped == matching,
             qPrintable(QStringLiteral("%1 of %2 items stamped").arg(stamped).arg(matching)));
    QCOMPARE(stamped + unbilled, matching);
    QCOMPARE(after
                 .scalar(QStringLiteral("SELECT count(*) FROM SVendus WHERE Requisition = 'NOPE' "
                                        "AND DateFacturation IS NOT NULL"))
                 .toInt(),
             0);
    // Only a released lock lets the abandoned statement complete. In the SQLite cases and after a
    // terminated session the rollback is certain, so a single stamped item is a failure.
    if (afterwards != QLatin1String("release"))
        QCOMPARE(stamped, 0);
    if (withJournal) {
        // The run and its journal rows together, or none of them.
        const int runs = after.scalar(QStringLiteral("SELECT count(*) FROM CfpJournalRun")).toInt();
        const int items =
            after.scalar(QStringLiteral("SELECT count(*) FROM CfpJournalItem")).toInt();
        // One run row if the update was committed, none otherwise, and one item row for each
        // stamped item. A run row without its items, or stamped items without a run row, would
        // mean the two were not written in one transaction.
        QCOMPARE(runs, stamped == 0 ? 0 : 1);
        QCOMPARE(items, stamped);
        // And the chain holds, with the run or without it.
        TAdsConnection bm;
        bm.AliasName = QStringLiteral("BM");
        const journal::Verification chain = journal::verify(bm, *journal::find(bm));
        QVERIFY2(chain.intact, qPrintable(chain.finding));
        // After the schema's event and the workstation's key.
        QCOMPARE(chain.head.events, runs + 2);
    }
    QCOMPARE(printedSecret(child, scenario), QString());
}

void TestReliability::killedDuringAJournalWrite_data()
{
    QTest::addColumn<bool>("upgrade"); // else an undo
    QTest::newRow("cfp-admin killed during an undo") << false;
    QTest::newRow("cfp-admin killed during the upgrade that chains a schema-1 journal") << true;
}

// The undo, or the upgrade, is killed with its transaction open and some of
// its rows written: afterwards nothing of it is there, the chain verifies,
// and the same command then goes through.
void TestReliability::killedDuringAJournalWrite()
{
    QFETCH_GLOBAL(sqldialect::Engine, engine);
    QFETCH(bool, upgrade);
    const bool sqlite = engine == sqldialect::Engine::Sqlite;
    correctiontest::CorrectionFixture fixture(engine);
    fixture.site().addPeriods(february::kPeriods);
    fixture.site().addSoldItems(february::kSold);
    fixture.site().pathology().addRequests(february::kRequests);
    fixture.site().pathology().addStains(february::kStains);
    // February is selected here because this test calls the correction directly, with a fake view
    // in place of the window.
    fixture.selectPeriod(QStringLiteral("2402"));
    const testsupport::TestConnection departement = fixture.site().departement();
    TAdsConnection bm;
    bm.AliasName = QStringLiteral("BM");
    journal::create(bm);
    // The journal is set back before the correction runs, so run 1 is written in the old layout
    // and the upgrade has real rows to convert.
    if (upgrade) {
        // Schema 1: without the chain's columns and what came after.
        testsupport::journalAtSchema(departement, 1);
    }
    correctiontest::FakeRunView view;
    fixture.run().correctBilling(view);
    // The three item rows are needed twice: the count proves that the undo has something to
    // restore, and the key of the last one names the row to lock on PostgreSQL.
    const QList<journal::Item> items = journal::items(bm, *journal::find(bm), 1);
    QCOMPARE(items.size(), 3);
    // Closes this process's journal connection while the other program writes. bm is next used
    // after the child is gone, so what it then reads is the state the kill left behind.
    bm.disconnect();
    const QStringList sold = fixture.site().soldItems();
    QCOMPARE(sold, kAfter2402);
    const clientconfig::AliasTarget target = clientconfig::resolveAlias(QStringLiteral("BM"));

    // What keeps the write open once it has begun: on SQLite a trigger on
    // the item rows (the undo marks them, the upgrade gives them their
    // digest) that takes minutes; on PostgreSQL a lock on the last item
    // (the undo has restored and marked the others) or on the item table
    // (the upgrade has altered the other two tables).
    std::optional<testsupport::TestConnection> lock;
    if (sqlite) {
        departement.exec(QStringLiteral("CREATE TABLE Lent (x integer)"));
        departement.exec(QStringLiteral("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 "
                                        "FROM c WHERE x < 1500) INSERT INTO Lent SELECT x FROM c"));
        // This trigger has no WHEN condition, so the very first item row updated sets off the long
        // count. A handful of rows is enough here, where the billing update needed a large table.
        departement.exec(QStringLiteral("CREATE TRIGGER Lent AFTER UPDATE ON CfpJournalItem "
                                        "BEGIN SELECT count(*) FROM Lent a, Lent b, Lent c; END"));
    } else {
        lock.emplace(testsupport::TestConnection::alias(QStringLiteral("BM")));
        lock->exec(QStringLiteral("BEGIN"));
        // ACCESS SHARE is the weakest table lock and conflicts with ACCESS EXCLUSIVE alone, the
        // one ALTER TABLE generally takes. The upgrade can therefore still read the item table and
        // stops when it wants to alter it. The undo is stopped by a row lock instead, so it can
        // change the other items first.
        lock->exec(upgrade ? QStringLiteral("LOCK TABLE CfpJournalItem IN ACCESS SHARE MODE")
                           : QStringLiteral("SELECT 1 FROM CfpJournalItem WHERE RunId = 1 AND "
                                            "Key1 = '%1' FOR UPDATE")
                                 .arg(items.last().key.first()));
    }
    // Kept in a variable because exactly the same command is run a second time at the end, to show
    // that the killed attempt left nothing in its way.
    const QStringList command =
        upgrade ? QStringList{QStringLiteral("journal"), QStringLiteral("create"),
                              QStringLiteral("--upgrade")}
                : QStringList{QStringLiteral("undo"), QStringLiteral("1"), QStringLiteral("--yes")};
    QProcess child;
    child.start(testsupport::adminProgram(), command);
    QVERIFY(child.waitForStarted());
    if (sqlite) {
        const QString rollback = target.path + QStringLiteral("-journal");
        const QDeadlineTimer deadline(120000);
        bool writing = false;
        while (!writing && !deadline.hasExpired() && child.state() == QProcess::Running) {
            // Content in the rollback journal is enough as a sign here. The few changed rows can
            // stay in memory until the commit, so the database file itself need not have been
            // touched yet.
            writing = QFileInfo(rollback).size() > 0;
            if (!writing)
                QThread::usleep(200);
        }
        child.kill();
        // Waits until the process is really gone, because its file locks last as long as it does
        // and would hold up the statement that drops the trigger.
        child.waitForFinished();
        // If the child stopped by itself before writing, its error output is the useful
        // explanation, so it becomes the failure message.
        QVERIFY2(writing, qPrintable(QString::fromUtf8(child.readAllStandardError())));
        // This connection rolls the hot journal back first.
        departement.exec(QStringLiteral("DROP TRIGGER Lent"));
    } else {
        const int pid = tooltest::waitForSession(target.database, tooltest::toolSessions() +
                                                                      QStringLiteral(" AND ") +
                                                                      tooltest::waitingOnALock());
        QVERIFY2(pid != 0, "the write never waited for the lock");
        child.kill();
        child.waitForFinished();
        // The lock is released only after the program is dead. The waiting statement may then
        // still succeed, but the commit would have had to come from the killed program, so the
        // whole transaction is rolled back once the server notices. The wait that follows keeps
        // the checks from reading before that.
        lock->exec(QStringLiteral("ROLLBACK"));
        QVERIFY(tooltest::waitForNoSession(target.database, QStringLiteral("pid = %1").arg(pid)));
    }

    // The undo would have put the earlier billing dates back. Finding the corrected items
    // unchanged shows that the rows it had already restored were rolled back with the rest.
    QCOMPARE(fixture.site().soldItems(), sold);
    const journal::Journal trace = *journal::find(bm);
    // Still at schema 1, the journal has no chain to verify, so the version number is the proof
    // here. After a killed undo the chain exists and can be checked directly.
    if (upgrade) {
        QCOMPARE(trace.schemaVersion, 1);
    } else {
        // Run 1 must not be marked as undone, or the second attempt would find its work apparently
        // finished while the items still carry the corrected dates.
        QVERIFY(!journal::run(bm, trace, 1).undo);
        const journal::Verification chain = journal::verify(bm, trace);
        QVERIFY2(chain.intact, qPrintable(chain.finding));
        // The schema's event, the workstation's key, the run.
        QCOMPARE(chain.head.events, 3);
    }
    // Closed again for the same reason as before the first attempt: another process is about to
    // write to this database.
    bm.disconnect();
    const testsupport::ProgramRun again = testsupport::runAdmin(command);
    QVERIFY2(again.exitCode == 0, qPrintable(again.describe()));
    const journal::Verification chain = journal::verify(bm, *journal::find(bm));
    QVERIFY2(chain.intact, qPrintable(chain.finding));
    // The completed undo adds one event to the three counted after the kill, which makes 4. The
    // upgraded journal must have 3. A higher number in either case would mean that the killed
    // attempt had left an event behind.
    QCOMPARE(chain.head.events, upgrade ? 3 : 4);
}

void TestReliability::anotherProgramLocksTheSqliteDatabase_data()
{
    // An immediate lock keeps other writers out but still lets them read, so the run gets as far
    // as its update. An exclusive lock stops readers as well, so the same run fails at its first
    // step; this is why the expected status differs.
    QTest::addColumn<QString>("mode");
    QTest::addColumn<bool>("releasedWhileWaiting");
    QTest::addColumn<QString>("status");
    QTest::newRow("another program holds a write lock: the update waits, then fails with a "
                  "clear message")
        << "immediate" << false << kUpdate;
    QTest::newRow("another program holds an exclusive lock: the search waits, then fails "
                  "with a clear message")
        << "exclusive" << false << kStart;
    QTest::newRow("the write lock is released while the update waits: the update goes "
                  "through")
        << "immediate" << true << kDone;
}

void TestReliability::anotherProgramLocksTheSqliteDatabase()
{
    QFETCH(QString, mode);
    QFETCH(bool, releasedWhileWaiting);
    QFETCH(QString, status);
    CFP_ONLY_ON(sqldialect::Engine::Sqlite);
    // The release is sent from the window's event loop while the update is waiting. Without the
    // wait handlers the loop does not turn during that wait, so the hook could not act.
    if (releasedWhileWaiting && !TAdsConnection::callsBackOnSqlite())
        QSKIP("built without the SQLite wait handlers: the update's lock wait cannot be seen");
    ToolScenario scenario(sqldialect::Engine::Sqlite);
    // Held throughout, the lock outlasts the short wait; released, it is
    // waited for as long as it takes.
    if (!releasedWhileWaiting)
        testsupport::setBusyTimeout(scenario.site().config(), testsupport::kShortLockWaitMs);
    // The window is started and the period chosen before the lock is taken. With an exclusive lock
    // already in place these steps could fail first, and the test would not reach the run.
    WindowHarness harness;
    QVERIFY(harness.start());
    QVERIFY(harness.select(QStringLiteral("2402")));

    ChildTool holder(m_temp.path());
    QVERIFY(holder.startLockHolder(scenario.departementTarget().path, mode));
    std::unique_ptr<tooltest::LabelHook> hook;
    if (releasedWhileWaiting) {
        // Released once the window has had a few turns from the update's
        // lock wait.
        hook = std::make_unique<tooltest::LabelHook>(
            statusLabel(harness), kUpdate, [&] { holder.send(QStringLiteral("release")); },
            /*passes=*/5);
    }
    harness.run();

    if (releasedWhileWaiting) {
        // The expected result is that of an ordinary run, so the hook must be shown to have acted
        // while the update waited.
        QVERIFY2(hook->fired(), "the update never waited for the lock");
        QCOMPARE(harness.errorBoxes().join(QLatin1Char('\n')), QString());
        QCOMPARE(harness.label("fcLabel3"), status);
        QCOMPARE(harness.label("fcLabel4"), adjusted(3));
        QCOMPARE(scenario.site().soldItems(), kAfter2402);
        QVERIFY(!holder.waitFor(QStringLiteral("released")).isEmpty());
        QCOMPARE(shownSecret(harness, scenario), QString());
        return;
    }
    const QStringList boxes = harness.errorBoxes();
    QCOMPARE(boxes.size(), 1);
    QVERIFY2(boxes.first().contains(QStringLiteral("la base de données est occupée, un autre "
                                                   "programme la verrouille encore après le délai "
                                                   "d'attente")),
             qPrintable(boxes.first()));
    // The test reads the database once the other program lets it go.
    holder.send(QStringLiteral("release"));
    // The confirmation is awaited before any check reads the sold items; an exclusive lock still
    // in place would make that read fail and hide the state being tested.
    QVERIFY(!holder.waitFor(QStringLiteral("released")).isEmpty());
    QVERIFY(holder.waitForExit());
    verifyFailedRun(harness, scenario, kBefore, status);
    if (QTest::currentTestFailed())
        return;
    verifyNextRunSucceeds(harness, scenario);
}

void TestReliability::twoInstancesAtOnce_data()
{
    QTest::addColumn<bool>("firstUpdatesFirst");
    QTest::newRow("the February instance updates first: as the two runs in that order") << true;
    QTest::newRow("the March instance updates first: as the two runs in that order") << false;
}

void TestReliability::twoInstancesAtOnce()
{
    QFETCH(bool, firstUpdatesFirst);
    CFP_SERVER_ONLY();
    // Both programs work on this one database at the same time, each with a temporary table of the
    // same name. The test checks that the tables stay separate and that the updates add up as if
    // the runs had followed one another.
    ToolScenario scenario(sqldialect::Engine::Postgresql);

    // The February instance, in a process of its own, stops with its
    // "#PathoClose" filled, just before its update.
    ChildTool february(m_temp.path());
    QVERIFY(february.start());
    february.send(QStringLiteral("select 2402"));
    QVERIFY(february.waitFor(QStringLiteral("selected")).value(QStringLiteral("ok")).toBool());
    // The child is told to stop when its status reaches the update. By then its search is over and
    // its table filled, but no item has changed, so the two updates can be put in either order.
    february.send(QStringLiteral("pause ") + kUpdate);
    february.send(QStringLiteral("run"));
    // March starts only after February has reported that it is paused. Otherwise the order of the
    // two updates would depend on which process was faster.
    QVERIFY(!february.waitFor(QStringLiteral("paused")).isEmpty());

    WindowHarness march;
    QVERIFY(march.start());
    QVERIFY(march.select(QStringLiteral("2403")));
    QStringList februaryRows;
    QStringList marchRows;
    QString februaryAdjusted;
    // The steps keep this order: the rows are read while February is paused, because its table may
    // be gone after the run, then the child is let go, then its final state is awaited. When this
    // returns, February's update is done.
    const auto finishFebruary = [&] {
        february.send(QStringLiteral("pathoclose"));
        februaryRows =
            stringsOf(february.waitFor(QStringLiteral("pathoclose")).value(QStringLiteral("rows")));
        february.send(QStringLiteral("go"));
        februaryAdjusted =
            february.waitFor(QStringLiteral("state")).value(QStringLiteral("fcLabel4")).toString();
    };
    std::unique_ptr<tooltest::LabelHook> hook;
    // February finishes inside March's own run, just as March is about to update, so March works
    // from a search made before February's changes.
    if (firstUpdatesFirst) {
        // Both tables exist now; the February update runs before the March one.
        hook = std::make_unique<tooltest::LabelHook>(statusLabel(march), kUpdate, [&] {
            // March's rows are read here because its transaction is still open; after run() the
            // table no longer exists on PostgreSQL.
            marchRows = march.pathoCloseRows();
            finishFebruary();
        });
    }
    march.run();
    // In the other order March completes first while February stays paused with its search
    // results, and February then updates items that March has already dated.
    if (!firstUpdatesFirst) {
        marchRows = march.pathoCloseRows();
        finishFebruary();
    }

    QCOMPARE(februaryRows, kFound2402);
    // Read after its run, March's table is gone on PostgreSQL with the run's
    // transaction.
    QCOMPARE(marchRows,
             firstUpdatesFirst || !scenario.site().isPostgres() ? kFound2403 : QStringList());
    QCOMPARE(march.errorBoxes().join(QLatin1Char('\n')), QString());
    QCOMPARE(errorBoxesOf(february).join(QLatin1Char('\n')), QString());
    // February dates three items, leaving just 012402d for March, so index 3 is the one entry that
    // differs from the February result. In the other order March dates all four and February finds
    // none left: 3 + 1 and 4 + 0 both come to four items, each dated once.
    if (firstUpdatesFirst) {
        QCOMPARE(februaryAdjusted, adjusted(3));
        QCOMPARE(march.label("fcLabel4"), adjusted(1));
        QStringList expected = kAfter2402;
        expected.replace(3, QStringLiteral("012402d|B001|2024-03-31"));
        QCOMPARE(scenario.site().soldItems(), expected);
    } else {
        QCOMPARE(march.label("fcLabel4"), adjusted(4));
        QCOMPARE(februaryAdjusted, adjusted(0));
        QCOMPARE(scenario.site().soldItems(), kAfter2403);
    }
    february.send(QStringLiteral("quit"));
    QVERIFY(february.waitForExit());
    QCOMPARE(shownSecret(march, scenario), QString());
    QCOMPARE(printedSecret(february, scenario), QString());
}

void TestReliability::runAfterAFailedRunStartsClean()
{
    QFETCH_GLOBAL(sqldialect::Engine, engine);
    ToolScenario scenario(engine);
    const TestConnection departement = scenario.site().departement();
    // The engine refuses one item in the middle of the update.
    if (scenario.site().isPostgres()) {
        departement.exec(QStringLiteral("CREATE FUNCTION refus() RETURNS trigger LANGUAGE plpgsql "
                                        "AS $$BEGIN RAISE EXCEPTION 'refus de test'; END$$"));
        departement.exec(QStringLiteral("CREATE TRIGGER refus BEFORE UPDATE ON SVendus FOR EACH "
                                        "ROW WHEN (OLD.periodeIntegre = '012402b') EXECUTE "
                                        "FUNCTION refus()"));
    } else {
        // In SQLite, RAISE(ABORT) takes back the changes of the current statement and reports the
        // error but leaves the transaction open. Ending that transaction is left to the run.
        departement.exec(QStringLiteral("CREATE TRIGGER refus BEFORE UPDATE ON SVendus WHEN "
                                        "OLD.periodeIntegre = '012402b' BEGIN SELECT "
                                        "RAISE(ABORT, 'refus de test'); END"));
    }
    WindowHarness harness;
    QVERIFY(harness.start());
    QVERIFY(harness.select(QStringLiteral("2402")));
    harness.run();

    QCOMPARE(harness.errorBoxes().size(), 1);
    // The engine's own text must reach the user, so the box is searched for the trigger's message.
    QVERIFY2(harness.errorBoxes().first().contains(QStringLiteral("refus de test")),
             qPrintable(harness.errorBoxes().first()));
    // 012402a comes before the refused item: the statement took it back.
    verifyFailedRun(harness, scenario, kBefore, kUpdate);
    if (QTest::currentTestFailed())
        return;
    // The search had succeeded before the update failed, so the temporary table is checked against
    // the usual February result.
    harness.verifyPathoCloseAfterRun(scenario.site().isPostgres(), kFound2402);

    // PostgreSQL names a trigger within its table and needs the ON clause; SQLite does not accept
    // one.
    departement.exec(scenario.site().isPostgres() ? QStringLiteral("DROP TRIGGER refus ON SVendus")
                                                  : QStringLiteral("DROP TRIGGER refus"));
    // March is chosen for the second run because its result differs from February's. Rows left in
    // the temporary table by the failed run would show in the number found or in the list of
    // requests.
    QVERIFY(harness.select(QStringLiteral("2403")));
    harness.run();
    QCOMPARE(harness.errorBoxes().size(), 1);
    QCOMPARE(harness.label("fcLabel3"), kDone);
    QCOMPARE(harness.label("fcLabel2"), found(3));
    QCOMPARE(harness.label("fcLabel4"), adjusted(4));
    harness.verifyPathoCloseAfterRun(scenario.site().isPostgres(), kFound2403);
    QCOMPARE(scenario.site().soldItems(), kAfter2403);
    QCOMPARE(shownSecret(harness, scenario), QString());
}

void TestReliability::waitsEndInTheErrorBox_data()
{
    QTest::addColumn<testsupport::CaseEngine>("caseEngine");
    // The name picks the branch that sets up the wait. Names beginning with "row lock" are met at
    // the update, and one ending in "journal" also creates the journal first.
    QTest::addColumn<QString>("wait");
    QTest::addColumn<QString>("status");
    QTest::newRow("the pathology server takes the connection and never "
                  "answers (psqlODBC)")
        << testsupport::kEveryEngine << "silent pathology" << kOpening;
    QTest::newRow("another program holds the pathology file as the SQLite ODBC driver "
                  "connects, beyond the login timeout that driver ignores")
        << testsupport::kSqliteCase << "held pathology file" << kOpening;
    QTest::newRow("a table lock holds the first search beyond its query timeout")
        << testsupport::kServerCase << "pathology table lock" << kOpening;
    QTest::newRow("another session holds a candidate row beyond the lock timeout")
        << testsupport::kServerCase << "row lock" << kUpdate;
    QTest::newRow("with the journal, another session holds a candidate row beyond the "
                  "lock timeout")
        << testsupport::kServerCase << "row lock, journal" << kUpdate;
}

void TestReliability::waitsEndInTheErrorBox()
{
    QFETCH_GLOBAL(sqldialect::Engine, engine);
    CFP_FETCH_CASE_ENGINE();
    QFETCH(QString, wait);
    QFETCH(QString, status);
    ToolScenario scenario(engine);
    // The messages quote the full path of the settings file, so the expected texts are built from
    // the same path the tool uses.
    const QString ini = scenario.site().config().filePath(QStringLiteral("client.ini"));
    const QString pathology =
        QStringLiteral("le serveur de pathologie « %1 »").arg(scenario.defaultRecord().pathoAlias);
    const bool rowLock = wait.startsWith(QLatin1String("row lock"));
    // At most one of these three holds up the run. They are declared before the window so that
    // they are destroyed after it, and they stay in place until the test releases them.
    std::unique_ptr<testsupport::SilentServer> silent;
    std::unique_ptr<ChildTool> fileHolder;
    std::unique_ptr<TestConnection> holder; // held until the test lets go
    QString expected;
    if (wait == QLatin1String("silent pathology")) {
        silent = std::make_unique<testsupport::SilentServer>();
        // The whole section is replaced, since the connection itself has to lead to the silent
        // server. The 2 passed here is the login timeout in seconds that the expected text quotes
        // as "2 s".
        editSection(scenario, QStringLiteral("[pathology.sqlserver]"), {},
                    silent->pathologySection(QStringLiteral("PostgreSQL Unicode"), 2));
        expected = QStringLiteral("Connexion à la base de pathologie \"DatabaseMLQV\" impossible : "
                                  "%1 n'a pas répondu dans le délai de connexion de 2 s (clé "
                                  "login_timeout_s de la section [pathology.sqlserver] de %2)")
                       .arg(pathology, ini);
    } else if (wait == QLatin1String("held pathology file")) {
        // The driver's own lock wait far above the tool's limit.
        editSection(scenario, QStringLiteral("[pathology.sqlserver]"), {},
                    QStringLiteral("[pathology.sqlserver]\nconnection=\"Driver=SQLite3;"
                                   "Database=${remote};Timeout=600000\"\nlogin_timeout_s=1\n\n"));
        fileHolder = std::make_unique<ChildTool>(m_temp.path());
        // The lock is taken by another process before the window starts. The driver's own wait is
        // set to 600000 against a login timeout of 1 s, so an answer within the test's patience
        // has to come from the tool's limit.
        QVERIFY(fileHolder->startLockHolder(scenario.site().pathology().remote(),
                                            QStringLiteral("exclusive")));
        expected = QStringLiteral("Connexion à la base de pathologie \"DatabaseMLQV\" impossible : "
                                  "%1 n'a pas répondu dans le délai de connexion de 1 s (clé "
                                  "login_timeout_s de la section [pathology.sqlserver] de %2)")
                       .arg(pathology, ini);
    } else if (wait == QLatin1String("pathology table lock")) {
        // One line is added and the rest of the section kept, because here the connection works
        // and only the search has to run out of time.
        editSection(scenario, QStringLiteral("[pathology.sqlserver]"),
                    QStringLiteral("query_timeout_s=1\n"));
        holder = std::make_unique<TestConnection>(
            TestConnection::postgres(scenario.pathologyDatabaseName()));
        // A table lock lasts as long as its transaction, so BEGIN must come first; the ROLLBACK
        // near the end is what lets the next run through.
        QVERIFY(holder->tryExec(QStringLiteral("BEGIN")));
        QVERIFY(
            holder->tryExec(QStringLiteral("LOCK TABLE subrequests_VN IN ACCESS EXCLUSIVE MODE")));
        expected = QStringLiteral("Exécution de la requête de pathologie impossible : %1 n'a pas "
                                  "répondu dans le délai de 1 s (clé query_timeout_s de la section "
                                  "[pathology.sqlserver] de %2) ; la requête a été annulée")
                       .arg(pathology, ini);
    } else {
        // With a journal the message opens with a sentence saying that update and journal were
        // both cancelled. The common part is appended to it below, so without a journal it stands
        // alone.
        if (wait.endsWith(QLatin1String("journal"))) {
            TAdsConnection bm;
            bm.AliasName = QStringLiteral("BM");
            journal::create(bm);
            expected = QStringLiteral("La mise à jour des dates de facturation et son journal ont "
                                      "été annulés, rien n'a été écrit : ");
        }
        editSection(scenario, QStringLiteral("[alias.BM]"),
                    QStringLiteral("lock_timeout_ms=1000\n"));
        const clientconfig::AliasTarget target = scenario.departementTarget();
        holder = std::make_unique<TestConnection>(TestConnection::postgres(target.database));
        QVERIFY(holder->tryExec(QStringLiteral("BEGIN")));
        QVERIFY(holder->tryExec(
            QStringLiteral("SELECT 1 FROM SVendus WHERE periodeIntegre = '012402b' FOR UPDATE")));
        expected += QStringLiteral("Exécution de la requête impossible : une autre session "
                                   "verrouille encore les lignes ou la table demandées de la base "
                                   "\"BM\" sur le serveur PostgreSQL « %1:%2 » après le délai "
                                   "d'attente des verrous de 1000 ms (clé lock_timeout_ms de la "
                                   "section [alias.BM] de %3) ; la requête a été annulée")
                        .arg(target.host)
                        .arg(target.port)
                        .arg(ini);
    }
    // Catches a failed editSection(), whose check could not end this function. Without the short
    // timeout the run might wait far longer than the test expects.
    if (QTest::currentTestFailed())
        return;
    WindowHarness harness;
    QVERIFY(harness.start());
    QVERIFY(harness.select(QStringLiteral("2402")));
    harness.run();

    const QStringList boxes = harness.errorBoxes();
    QCOMPARE(boxes.size(), 1);
    // Only the beginning is compared, which leaves room for detail added after the tool's own
    // sentence.
    QVERIFY2(boxes.first().startsWith(expected), qPrintable(boxes.first()));
    // The row lock is met at the update, after the user has agreed to it. The other waits end
    // during the search, before there is anything to confirm.
    QCOMPARE(harness.confirmations(), rowLock ? 1 : 0);
    verifyFailedRun(harness, scenario, kBefore, status);
    if (QTest::currentTestFailed())
        return;
    // The journal's run entry shares the transaction of the update it describes, so a cancelled
    // update must leave no entry.
    if (wait.endsWith(QLatin1String("journal"))) {
        QCOMPARE(scenario.site()
                     .departement()
                     .scalar(QStringLiteral("SELECT count(*) FROM CfpJournalRun"))
                     .toInt(),
                 0);
    }
    // Once let go, the next run goes through; the window closes as ever.
    if (holder)
        QVERIFY(holder->tryExec(QStringLiteral("ROLLBACK")));
    // Waits for both the confirmation and the exit, so that the pathology file is free before the
    // next run opens it.
    if (fileHolder) {
        fileHolder->send(QStringLiteral("release"));
        QVERIFY(!fileHolder->waitFor(QStringLiteral("released")).isEmpty());
        QVERIFY(fileHolder->waitForExit());
    }
    // The silent server cannot be let go and the settings still point to it, so a second run there
    // would just time out again.
    if (!silent)
        verifyNextRunSucceeds(harness, scenario);
    QVERIFY(harness.window().close());
}

// Two sessions hold what the journaled run locks, one after the other: the
// journal's head, then a candidate row, each less than lock_timeout_ms once
// the run waits for it, both together more. Waits bounded per statement
// would let the run through; it gives up when its waits reach the value.
void TestReliability::lockWaitsShareOneTimeout()
{
    CFP_SERVER_ONLY();
    using std::chrono::milliseconds;
    // The holders keep their locks for 1200 ms and 1600 ms. Each is below 2000, but the sum is
    // 2800. The first wait uses 1200 ms and leaves 800, so the run should give up on the second at
    // about 2000 ms.
    constexpr int kTimeoutMs = 2000;
    ToolScenario scenario(sqldialect::Engine::Postgresql);
    const QString ini = scenario.site().config().filePath(QStringLiteral("client.ini"));
    {
        TAdsConnection bm;
        bm.AliasName = QStringLiteral("BM");
        journal::create(bm);
    }
    editSection(scenario, QStringLiteral("[alias.BM]"),
                QStringLiteral("lock_timeout_ms=%1\n").arg(kTimeoutMs));
    if (QTest::currentTestFailed())
        return;
    const clientconfig::AliasTarget target = scenario.departementTarget();
    // Here the victim is not terminated: the holder lets go by itself after its delay, so the run
    // can fail only through its own timeout.
    ServerLock head(target.database, QStringLiteral("SELECT 1 FROM CfpJournal FOR UPDATE"),
                    tooltest::toolSessions(), /*terminateVictim=*/false, milliseconds(1200));
    ServerLock row(target.database,
                   QStringLiteral("SELECT 1 FROM SVendus WHERE periodeIntegre = '012402b' FOR "
                                  "UPDATE"),
                   tooltest::toolSessions(), /*terminateVictim=*/false, milliseconds(1600));
    // Both locks are in place before the window exists. If the second were taken later, the run
    // could reach the row first and pass without a second wait.
    head.start();
    row.start();
    WindowHarness harness;
    QVERIFY(harness.start());
    QVERIFY(harness.select(QStringLiteral("2402")));
    QElapsedTimer clock;
    clock.start();
    harness.run();
    // Read before the holders are finished, because waiting for them would add their remaining
    // time to the figure checked below.
    const qint64 elapsed = clock.elapsed();
    QVERIFY(head.finish());
    QVERIFY(row.finish());

    const QStringList boxes = harness.errorBoxes();
    const QStringList expected{
        QStringLiteral("La mise à jour des dates de facturation et son journal ont été "
                       "annulés, rien n'a été écrit : Exécution de la requête impossible : "
                       "une autre session verrouille encore les lignes ou la table "
                       "demandées de la base \"BM\" sur le serveur PostgreSQL « %1:%2 » "
                       "après le délai d'attente des verrous de %3 ms (clé lock_timeout_ms "
                       "de la section [alias.BM] de %4) ; la requête a été annulée.")
            .arg(target.host)
            .arg(target.port)
            .arg(kTimeoutMs)
            .arg(ini)};
    // Here the whole text is compared, full stop included, so a second box or any added detail
    // fails as well.
    QVERIFY2(boxes == expected, qPrintable(boxes.join(QLatin1Char('\n'))));
    // Not before the waits reach the value; well before the second holder
    // lets go, 1.6 s after the first.
    QVERIFY2(elapsed >= kTimeoutMs && elapsed < kTimeoutMs + 1000,
             qPrintable(QString::number(elapsed)));
    // The status is the update step although the first wait was for the journal's head: taking
    // that lock belongs to the same step.
    verifyFailedRun(harness, scenario, kBefore, kUpdate);
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(scenario.site()
                 .departement()
                 .scalar(QStringLiteral("SELECT count(*) FROM CfpJournalRun"))
                 .toInt(),
             0);
    // A run of its own gets the whole value again.
    verifyNextRunSucceeds(harness, scenario);
    QVERIFY(harness.window().close());
}

int main(int argc, char **argv)
{
    // Runs before the QApplication is created, so what it prepares is in place when Qt starts up.
    testsupport::prepareProcess();
    QApplication app(argc, argv);
    // Created after the application and therefore destroyed before it, which Qt needs for anything
    // that still uses windows or the event system.
    TestReliability test;
    // Returns the number of failed checks as the exit code, so 0 means that everything passed.
    return QTest::qExec(&test, argc, argv);
}

#include "test_reliability.moc"
