/*
 * Puts a limit on how long a worker may hold up the thread that waits for it. The worker wraps
 * each slow ODBC call in call(), which publishes its start and its statement; the waiting thread
 * polls giveUp(), which past the limit has a third thread cancel that statement. No thread holds
 * both mutexes at once, so a slow SQLCancel delays the worker's return from call() but not the
 * polling.
 */
#include "data/patho/odbc_worker.h"

namespace odbc {

namespace {
// The driver's own timeout: ODBC's SQLSTATEs for an expired query or login.
bool isDriverTimeout(SQLSMALLINT handleType, SQLHANDLE handle)
{
    SQLWCHAR state[SQL_SQLSTATE_SIZE + 1] = {};
    SQLINTEGER native = 0;
    SQLSMALLINT length = 0;
    SQLWCHAR text[1] = {};
    // With a buffer length of 0 the message counts as truncated, which SQL_SUCCEEDED still
    // accepts; the SQLSTATE is filled in all the same.
    if (!SQL_SUCCEEDED(SQLGetDiagRecW(handleType, handle, 1, state, &native, text, 0, &length)))
        return false;
    const QString code = wideText(state, SQL_SQLSTATE_SIZE);
    return code == QLatin1String("HYT00") || code == QLatin1String("HYT01");
}
} // namespace

CallWatch::CallWatch(std::chrono::milliseconds limit, QString timeoutMessage)
    : m_limit(limit), m_message(std::move(timeoutMessage)), m_since(Clock::now())
{
}

SQLRETURN CallWatch::call(SQLSMALLINT handleType, SQLHANDLE handle,
                          const std::function<SQLRETURN()> &run)
{
    const bool onStatement = handleType == SQL_HANDLE_STMT;
    Clock::time_point started;
    {
        const std::lock_guard lock(m_mutex);
        // m_cancelled is never reset, so a cancelled watch refuses every later call.
        if (m_cancelled)
            throw timeoutError();
        started = m_since = Clock::now();
        m_inStatement = onStatement;
    }
    if (onStatement) {
        const std::lock_guard lock(m_statementMutex);
        m_statement = handle;
    }
    const SQLRETURN result = run();
    if (onStatement) {
        // Waits for a cancel under way: the statement stays valid for it.
        const std::lock_guard lock(m_statementMutex);
        m_statement = SQL_NULL_HSTMT;
    }
    const bool failed = !SQL_SUCCEEDED(result) && result != SQL_NO_DATA;
    bool ranOut = false;
    {
        const std::lock_guard lock(m_mutex);
        const Clock::time_point now = Clock::now();
        m_since = now;
        m_inStatement = false;
        // A cancelled call counts as timed out even if it returned success. With a limit of 30 s,
        // a failure after 31 s does too, while one after 2 s depends on its SQLSTATE.
        ranOut = m_cancelled || (failed && now - started >= m_limit);
    }
    if (!ranOut && failed)
        ranOut = isDriverTimeout(handleType, handle);
    if (ranOut) {
        {
            const std::lock_guard lock(m_mutex);
            m_ranOut = true;
        }
        throw timeoutError();
    }
    return result;
}

void CallWatch::progress()
{
    const std::lock_guard lock(m_mutex);
    m_since = Clock::now();
}

bool CallWatch::giveUp()
{
    const std::lock_guard lock(m_mutex);
    const Clock::time_point now = Clock::now();
    if (m_cancelled)
        return now - m_cancelledAt >= kCancelGrace;
    if (now - m_since < m_limit)
        return false;
    m_ranOut = true;
    if (!m_inStatement)
        return true;
    // Set under the lock before the thread starts, so the next poll counts the grace period
    // instead of cancelling again.
    m_cancelled = true;
    m_cancelledAt = now;
    // Off this thread: the driver may have to reach the server to cancel.
    std::thread([self = shared_from_this()] { self->cancel(); }).detach();
    return false;
}

void CallWatch::cancel()
{
    const std::lock_guard lock(m_statementMutex);
    // Null when the call returned before this thread got the mutex.
    if (m_statement != SQL_NULL_HSTMT)
        SQLCancel(m_statement);
}

bool CallWatch::ranOut() const
{
    const std::lock_guard lock(m_mutex);
    return m_ranOut;
}

} // namespace odbc
