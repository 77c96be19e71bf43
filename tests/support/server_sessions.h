#pragma once

#include <chrono>
#include <memory>
#include <QString>

// Server-side faults on the test's PostgreSQL server: the tool's sessions
// found, waited for and ended, and a lock held against them.
namespace tooltest {

// Ends the sessions of `database` on the test server that match `where`
// (an SQL condition on pg_stat_activity) and waits until they are gone (a
// session that stays ends the process). Returns how many there were.
int terminateSessions(const QString &database, const QString &where);
// The pid of a session of `database` matching `where`, waiting up to
// `timeoutMs` for one to appear; 0 when none did.
int waitForSession(const QString &database, const QString &where, int timeoutMs = 20000);
// Waits until no session of `database` matches `where`.
bool waitForNoSession(const QString &database, const QString &where, int timeoutMs = 20000);
// The condition of the tool's own sessions, as the department connection names them.
QString toolSessions();
// A session blocked on a lock.
QString waitingOnALock();

// A lock taken on the test server by a connection of its own, on a thread of
// its own: it waits there for a session matching `victim` to be blocked by
// it, ends that session when `terminateVictim` or else keeps it waiting
// `holdAfter` more, then releases the lock. The test's own thread stays free
// to be blocked by the lock.
class ServerLock {
public:
    ServerLock(QString database, QString lockSql, QString victim, bool terminateVictim,
               std::chrono::milliseconds holdAfter = {});
    ~ServerLock();
    ServerLock(const ServerLock &) = delete;
    ServerLock &operator=(const ServerLock &) = delete;
    // Returns once the lock is held.
    void start();
    // Waits for the thread's end; true when a victim was found (and ended).
    bool finish();

private:
    struct State;
    std::unique_ptr<State> m_state;
};

} // namespace tooltest
