#pragma once

#include "data/common/error.h"
#include "data/patho/odbc_statement.h"

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <QString>
#include <thread>
#include <type_traits>
#include <utility>

namespace odbc {

// How long the calling thread waits for the worker between two calls of
// its wait callback: short enough for a smooth repaint.
inline constexpr std::chrono::milliseconds kWaitSlice{10};
// How long a statement cancelled at its limit is given to return: a driver
// that honours SQLCancel answers within milliseconds; one that ignores it
// is left to finish alone.
inline constexpr std::chrono::milliseconds kCancelGrace{5000};

// How long a worker may keep the calling thread waiting on the server, shared
// by both threads (a worker given up on keeps it until it returns; make it
// with std::make_shared). The clock starts with the watch and again at the
// start and the end of each call the worker makes through call(), and at
// each progress(). Once it passes the limit, the statement in call, if there
// is one, is cancelled (SQLCancel is made to be called from another thread
// while the statement works; it runs on a thread of its own, since a driver
// may reach the server for it) and the calling thread gives up on the
// worker: at once when no statement is in call (a connection cannot be
// cancelled), kCancelGrace later otherwise. Either way with the message given.
class CallWatch : public std::enable_shared_from_this<CallWatch> {
public:
    CallWatch(std::chrono::milliseconds limit, QString timeoutMessage);

    // On the worker: one call that may wait on the server, on a statement
    // (which may then be cancelled) or on a connection. Throws the watch's
    // Error when the call was cancelled, or failed past the limit or with
    // the driver's own timeout (HYT00, HYT01).
    SQLRETURN call(SQLSMALLINT handleType, SQLHANDLE handle, const std::function<SQLRETURN()> &run);
    // On the worker: rows keep coming, the clock starts again.
    void progress();

    // On the calling thread, at each slice: cancels an overdue statement;
    // true once the worker is to be given up on.
    bool giveUp();
    // Whether the limit was reached, on either side.
    bool ranOut() const;
    Error timeoutError() const { return Error(m_message); }

private:
    using Clock = std::chrono::steady_clock;
    void cancel();

    const std::chrono::milliseconds m_limit;
    const QString m_message;
    mutable std::mutex m_mutex; // the fields below but m_statement
    Clock::time_point m_since;
    bool m_inStatement = false;
    bool m_cancelled = false;
    Clock::time_point m_cancelledAt;
    bool m_ranOut = false;
    // The statement in call, valid while m_statementMutex is held; the
    // worker frees it only after call() has taken the mutex back.
    std::mutex m_statementMutex;
    SQLHSTMT m_statement = SQL_NULL_HSTMT;
};

// Runs `work` on a thread of its own and returns what it returns; an
// exception it throws (our Error) is thrown here. Meanwhile the calling
// thread calls `whileWaiting`, when set, every few milliseconds, so that a
// window lets its messages through; it must not touch what `work` uses.
// With a watch, the wait ends with the watch's Error once it gives up on the
// worker, which then ends alone: `work` owns its inputs (copies, or shared
// ownership of the handles it uses), and what it returns goes with it.
template <typename Work>
std::invoke_result_t<Work> runOffThread(Work work, const std::function<void()> &whileWaiting,
                                        const std::shared_ptr<CallWatch> &watch = {})
{
    using Result = std::invoke_result_t<Work>;
    auto task = std::make_shared<std::packaged_task<Result()>>(std::move(work));
    std::future<Result> result = task->get_future();
    // Detached: std::async's future would wait for a worker given up on.
    std::thread([task] { (*task)(); }).detach();
    while (result.wait_for(kWaitSlice) != std::future_status::ready) {
        if (whileWaiting)
            whileWaiting();
        if (watch && watch->giveUp() &&
            result.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
            throw watch->timeoutError();
    }
    return result.get();
}

} // namespace odbc
