/*
 * Finds, awaits and ends sessions on the PostgreSQL test server by polling pg_stat_activity, and
 * holds a lock until another session runs into it. Conditions arrive as SQL text and are pasted in
 * parentheses, so an OR inside one cannot widen the rest of the query. ServerLock runs on its own
 * thread with its own connection and builds on the polling functions to find its victim. Its
 * start() returns once the lock is held, and finish() joins the thread before the outcome is read.
 */
#include "tests/support/server_sessions.h"

#include "tests/support/test_connection.h"

#include <future>
#include <QDeadlineTimer>
#include <QThread>
#include <QVariant>
#include <QVariantList>
#include <QVector>
#include <thread>
#include <utility>

namespace tooltest {

using testsupport::TestConnection;

int terminateSessions(const QString &database, const QString &where)
{
    const TestConnection server = TestConnection::postgres(database);
    const QString condition = QStringLiteral("datname = current_database() AND pid <> "
                                             "pg_backend_pid() AND (%1)")
                                  .arg(where);
    // The pids are fixed before anything is ended, and the wait below is for these pids rather
    // than for `where`: a client that reconnects at once gets a new pid and does not prolong it.
    const QVector<QVariantList> pids =
        server.rows(QStringLiteral("SELECT pid FROM pg_stat_activity WHERE ") + condition);
    QStringList list;
    for (const QVariantList &row : pids) {
        server.exec(QStringLiteral("SELECT pg_terminate_backend(?)"), {row[0]});
        list << row[0].toString();
    }
    // pg_terminate_backend only signals.
    if (!list.isEmpty() &&
        !waitForNoSession(database, QStringLiteral("pid IN (%1)").arg(list.join(QLatin1Char(',')))))
        qFatal("server sessions: the sessions %s did not end",
               qPrintable(list.join(QLatin1Char(','))));
    return int(list.size());
}

// The query runs at least once, even with a timeout of 0. The polling sleeps in the calling
// thread, so that thread's event loop does not turn meanwhile.
int waitForSession(const QString &database, const QString &where, int timeoutMs)
{
    const TestConnection server = TestConnection::postgres(database);
    const QDeadlineTimer deadline(timeoutMs);
    do {
        const QVariant pid = server.scalar(QStringLiteral("SELECT pid FROM pg_stat_activity WHERE "
                                                          "datname = current_database() AND pid <> "
                                                          "pg_backend_pid() AND (%1) LIMIT 1")
                                               .arg(where));
        if (!pid.isNull())
            return pid.toInt();
        QThread::msleep(10);
    } while (!deadline.hasExpired());
    return 0;
}

// The count does not leave out this function's own connection, so `where` must not match it, or
// zero is never reached.
bool waitForNoSession(const QString &database, const QString &where, int timeoutMs)
{
    const TestConnection server = TestConnection::postgres(database);
    const QDeadlineTimer deadline(timeoutMs);
    do {
        if (server
                .scalar(QStringLiteral("SELECT count(*) FROM pg_stat_activity WHERE datname = "
                                       "current_database() AND (%1)")
                            .arg(where))
                .toInt() == 0)
            return true;
        QThread::msleep(10);
    } while (!deadline.hasExpired());
    return false;
}

QString toolSessions()
{
    return QStringLiteral("application_name = 'correctif-facturation-patho'");
}

QString waitingOnALock()
{
    return QStringLiteral("wait_event_type = 'Lock'");
}

// Shared by the two threads without a mutex, which holds because of the order: the settings are
// written before the thread starts, and `found` is read only after the join.
struct ServerLock::State {
    QString database;
    QString lockSql;
    QString victim;
    bool terminateVictim = false;
    std::chrono::milliseconds holdAfter{};
    std::thread thread;
    // A promise is fulfilled once and gives out one future, so start() may be called only once per
    // object.
    std::promise<void> locked;
    bool found = false;
};

ServerLock::ServerLock(QString database, QString lockSql, QString victim, bool terminateVictim,
                       std::chrono::milliseconds holdAfter)
    : m_state(std::make_unique<State>())
{
    m_state->database = std::move(database);
    m_state->lockSql = std::move(lockSql);
    m_state->victim = std::move(victim);
    m_state->terminateVictim = terminateVictim;
    m_state->holdAfter = holdAfter;
}

ServerLock::~ServerLock()
{
    // The thread uses State through a bare pointer, so it must be over before the member is freed;
    // destroying a joinable std::thread would also terminate the process.
    finish();
}

void ServerLock::start()
{
    std::future<void> locked = m_state->locked.get_future();
    State *state = m_state.get();
    state->thread = std::thread([state] {
        // Opened inside the thread because a Qt SQL connection may be used only by the thread that
        // created it.
        const TestConnection lock = TestConnection::postgres(state->database);
        // The transaction keeps the lock after lockSql has run, until the ROLLBACK at the end.
        lock.exec(QStringLiteral("BEGIN"));
        lock.exec(state->lockSql);
        const int holder = lock.scalar(QStringLiteral("SELECT pg_backend_pid()")).toInt();
        state->locked.set_value();
        // Blocked by this lock, not by another one the test holds.
        const QString victim =
            QStringLiteral("(%1) AND %2 AND %3 = ANY(pg_catalog.pg_blocking_pids(pid))")
                .arg(state->victim, waitingOnALock())
                .arg(holder);
        // When no victim shows up within the default 20 seconds, pid is 0, the lock is released
        // all the same and finish() returns false.
        const int pid = waitForSession(state->database, victim);
        if (pid != 0 && state->terminateVictim)
            terminateSessions(state->database, QStringLiteral("pid = %1").arg(pid));
        else if (pid != 0)
            std::this_thread::sleep_for(state->holdAfter);
        state->found = pid != 0;
        lock.exec(QStringLiteral("ROLLBACK"));
    });
    locked.wait();
}

// Can be called again, or before start(), when it returns false. It may block for as long as the
// thread still waits for its victim.
bool ServerLock::finish()
{
    if (m_state->thread.joinable())
        m_state->thread.join();
    return m_state->found;
}

} // namespace tooltest
