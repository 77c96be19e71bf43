/*
 * Runs jobs on a ConnectionThread and checks where they run, what they give back and how they
 * reach the thread that waits for them. run() takes the job and a second callable, called on the
 * waiting side while the job lasts; toWaitingThread() goes the other way, from inside a job to the
 * thread waiting in run(). Values and exceptions both travel back through run(), so the tests can
 * capture their locals by reference. The last test puts the same questions to DataAccess, whose
 * constructor argument chooses the thread.
 */
#include "data/common/error.h"
#include "data/connection_thread.h"
#include "data/data_access.h"
#include "tests/support/error_of.h"
#include "tests/support/testsupport.h"

#include <chrono>
#include <future>
#include <QCoreApplication>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTest>
#include <thread>

using testsupport::errorOf;

// The thread the window's general and department connections live on.
class TestConnectionThread : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void jobsRunInTurnOnOneOtherThread();
    void aQtSqlConnectionStaysOnIt();
    void errorsReachTheWaitingThread_data();
    void errorsReachTheWaitingThread();
    void waitingThreadTurnsUntilTheJobEnds();
    void callsToTheWaitingThreadRunBeforeTheJobGoesOn();
    void dataAccessKeepsItsConnectionsWhereAsked_data();
    void dataAccessKeepsItsConnectionsWhereAsked();
};

void TestConnectionThread::jobsRunInTurnOnOneOtherThread()
{
    ConnectionThread thread;
    QVERIFY(!thread.isCurrent());
    std::thread::id first;
    std::thread::id second;
    QCOMPARE(thread.run(
                 [&] {
                     // Written on the other thread and read by the test after run() has returned,
                     // hence without a lock.
                     first = std::this_thread::get_id();
                     // A job given from a job runs at once, on the same thread.
                     return thread.run(
                         [&] {
                             second = std::this_thread::get_id();
                             return 7;
                         },
                         {});
                 },
                 {}),
             7);
    // A separate, later job reports the same id: the thread lives on between jobs, as connections
    // bound to it require.
    QCOMPARE(thread.run([&] { return std::this_thread::get_id(); }, {}), first);
    QCOMPARE(second, first);
    QVERIFY(first != std::this_thread::get_id());
}

void TestConnectionThread::aQtSqlConnectionStaysOnIt()
{
    // Connection names are shared by the whole process, so this one must not be in use elsewhere
    // in it.
    const QString name = QStringLiteral("connection_thread_case");
    ConnectionThread thread;
    const QString opened = thread.run(
        [&] {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
            // An in-memory database lasts only as long as its connection. Reading the row back in
            // a later job therefore proves that the connection stayed open in between.
            db.setDatabaseName(QStringLiteral(":memory:"));
            if (!db.open())
                return db.lastError().text();
            QSqlQuery create(db);
            return create.exec(QStringLiteral("create table t (x integer)")) &&
                           create.exec(QStringLiteral("insert into t values (41)"))
                       ? QString()
                       : create.lastError().text();
        },
        {});
    QCOMPARE(opened, QString());
    // A later job finds it open on the thread that made it.
    const int read = thread.run(
        [&] {
            // With false, database() does not reopen a closed connection, which would hide a loss
            // behind an empty database.
            QSqlQuery query(QSqlDatabase::database(name, false));
            return query.exec(QStringLiteral("select x + 1 from t")) && query.next()
                       ? query.value(0).toInt()
                       : -1;
        },
        {});
    // The row holds 41 and the query adds 1; -1 would mean that the query failed or found no row.
    QCOMPARE(read, 42);
    // Qt hands it to no other thread.
    QTest::ignoreMessage(QtWarningMsg, "QSqlDatabasePrivate::database: requested database does "
                                       "not belong to the calling thread.");
    QVERIFY(!QSqlDatabase::database(name, false).isValid());
    thread.run(
        [&] {
            // The close runs on the thread that owns the connection, and its temporary handle is
            // gone before removeDatabase(), which warns while a handle is still in use.
            QSqlDatabase::database(name, false).close();
            QSqlDatabase::removeDatabase(name);
        },
        {});
    QVERIFY(!QSqlDatabase::contains(name));
}

void TestConnectionThread::errorsReachTheWaitingThread_data()
{
    QTest::addColumn<bool>("fromCall"); // thrown in a call to the waiting thread
    QTest::newRow("thrown by the job") << false;
    QTest::newRow("thrown by its call to the waiting thread") << true;
}

void TestConnectionThread::errorsReachTheWaitingThread()
{
    QFETCH(bool, fromCall);
    ConnectionThread thread;
    const QString message = QStringLiteral("Connexion à la base \"BM\" impossible : refus");
    bool wentOn = false;
    std::thread::id thrownOn;
    const QString caught = errorOf([&] {
        thread.run(
            [&] {
                if (fromCall) {
                    // Here the error crosses over twice: thrown on the waiting thread, it is
                    // raised again inside the job, leaves it and comes out of run() back on the
                    // waiting thread.
                    thread.toWaitingThread([&] {
                        thrownOn = std::this_thread::get_id();
                        throw Error(message);
                    });
                } else {
                    thrownOn = std::this_thread::get_id();
                    throw Error(message);
                }
                // Reached only if the error was swallowed on its way; the test needs it to stay
                // unreached in both rows.
                wentOn = true;
            },
            {});
    });
    QCOMPARE(caught, message);
    QVERIFY(!wentOn);
    // The ids must be equal in the row that throws from the call, and different in the row that
    // throws from the job itself.
    QCOMPARE(thrownOn == std::this_thread::get_id(), fromCall);
    // The thread serves the next job.
    QCOMPARE(thread.run([] { return 3; }, {}), 3);
}

void TestConnectionThread::waitingThreadTurnsUntilTheJobEnds()
{
    ConnectionThread thread;
    // The job waits for what only the waiting thread's turns give it: a
    // waiting thread that did not turn would leave it to its deadline.
    constexpr int kTurnsWanted = 5;
    // Touched by the waiting thread alone; the job learns of the fifth turn through the promise.
    int turns = 0;
    std::promise<void> turned;
    std::future<void> enough = turned.get_future();
    const bool released = thread.run(
        [&enough] {
            return enough.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
        },
        [&] {
            QVERIFY(!thread.isCurrent());
            // Equality and not "at least": turns may go on after the fifth until the job has
            // ended, and a second set_value() would throw.
            if (++turns == kTurnsWanted)
                turned.set_value();
        });
    QVERIFY2(released, "the waiting thread did not turn while the job waited");
    QVERIFY(turns >= kTurnsWanted);
}

void TestConnectionThread::callsToTheWaitingThreadRunBeforeTheJobGoesOn()
{
    ConnectionThread thread;
    // Both threads append to this list without a lock. That holds because the job stands still
    // during each call, which is also what the expected order shows.
    QStringList steps;
    std::thread::id calledOn;
    thread.run(
        [&] {
            steps << QStringLiteral("job");
            for (int i = 1; i <= 3; ++i) {
                thread.toWaitingThread([&, i] {
                    calledOn = std::this_thread::get_id();
                    steps << QStringLiteral("call %1").arg(i);
                });
                steps << QStringLiteral("after %1").arg(i);
            }
        },
        {});
    QCOMPARE(steps,
             (QStringList{"job", "call 1", "after 1", "call 2", "after 2", "call 3", "after 3"}));
    QCOMPARE(calledOn, std::this_thread::get_id());
    // Outside a job, a call runs at once.
    bool ran = false;
    // No job is running, so the current thread is itself the one to call, and ran is already true
    // on the next line.
    thread.toWaitingThread([&] { ran = true; });
    QVERIFY(ran);
}

void TestConnectionThread::dataAccessKeepsItsConnectionsWhereAsked_data()
{
    QTest::addColumn<bool>("ownThread");
    QTest::newRow("on the calling thread (cfp-admin, tests)") << false;
    QTest::newRow("on a thread of their own (the window)") << true;
}

void TestConnectionThread::dataAccessKeepsItsConnectionsWhereAsked()
{
    QFETCH(bool, ownThread);
    // The two rows differ only in this argument; the checks below hold for both.
    DataAccess data(ownThread ? DataAccess::Connections::OnOwnThread
                              : DataAccess::Connections::OnCallingThread);
    QCOMPARE(data.connectionsOnOwnThread(), ownThread);
    std::thread::id calledOn;
    const std::thread::id ranOn = data.onConnections([&] {
        data.toWaitingThread([&] { calledOn = std::this_thread::get_id(); });
        return std::this_thread::get_id();
    });
    // On the calling thread the ids are equal, and on a thread of its own they differ. The call
    // back lands on the test's thread either way, so code using onConnections() need not know
    // which was chosen.
    QCOMPARE(ranOn != std::this_thread::get_id(), ownThread);
    QCOMPARE(calledOn, std::this_thread::get_id());
    QCOMPARE(data.onConnections([&] { return std::this_thread::get_id(); }), ranOn);
}

int main(int argc, char **argv)
{
    // Comes before the application object is built, an order the ready-made QTEST main macros
    // leave no room for; hence the main written out here.
    testsupport::prepareProcess();
    QCoreApplication app(argc, argv);
    TestConnectionThread test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_connection_thread.moc"
