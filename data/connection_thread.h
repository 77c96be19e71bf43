#pragma once

#include "data/common/error.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

// A thread of their own for Qt SQL connections, which belong to the thread
// that opens them: each job given to run() runs there, one after the other,
// while the thread that gave it waits with its messages going through, as it
// waits for the pathology client's worker (odbc::runOffThread). Unlike that
// worker, this thread lives as long as the object, so that a connection is
// opened, used and closed on one thread.
class ConnectionThread {
public:
    ConnectionThread();
    // Runs nothing more and waits for the thread's end: a job still running
    // ends first.
    ~ConnectionThread();
    ConnectionThread(const ConnectionThread &) = delete;
    ConnectionThread &operator=(const ConnectionThread &) = delete;

    // Runs `work` on the thread and returns what it returns; an exception it
    // throws (our Error) is thrown here. Meanwhile this thread calls
    // `whileWaiting`, when set, every few milliseconds, and runs at once what
    // the work passes to toWaitingThread(). `work` may use what this thread
    // holds: the wait lasts until it ends (the engines bound their own
    // waits). Called on the thread itself, `work` runs at once.
    template <typename Work>
    std::invoke_result_t<Work> run(Work work, const std::function<void()> &whileWaiting)
    {
        using Result = std::invoke_result_t<Work>;
        if (isCurrent())
            return work();
        // Shared: the job still holds it when the result is in.
        auto task = std::make_shared<std::packaged_task<Result()>>(std::move(work));
        std::future<Result> result = task->get_future();
        post([task] { (*task)(); });
        waitFor(
            [&result] {
                return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
            },
            whileWaiting);
        return result.get();
    }

    // Inside a job: `call` runs on the thread that waits for the job, and
    // this returns once it ran there (an Error it throws is thrown here).
    // `call` must not give this thread a job: the thread waits for `call`.
    // Elsewhere `call` runs at once.
    void toWaitingThread(const std::function<void()> &call);

    // Whether the calling thread is this one.
    bool isCurrent() const { return std::this_thread::get_id() == m_thread.get_id(); }

private:
    // A call of a job to the waiting thread, on the job's stack.
    struct Call {
        const std::function<void()> *call;
        bool done = false;
        std::optional<Error> error;
    };

    void post(std::function<void()> job);
    void waitFor(const std::function<bool()> &done, const std::function<void()> &whileWaiting);
    void runWaitingThreadCalls();
    void loop();

    std::mutex m_mutex;                 // the fields below but m_thread
    std::condition_variable m_jobReady; // for the thread: a job, or the end
    std::condition_variable m_wake;     // for the waiting thread: a job ended, or a call
    std::deque<std::function<void()>> m_jobs;
    std::condition_variable m_callDone; // for the thread: a call ran
    std::deque<Call *> m_waitingThreadCalls;
    bool m_stopping = false;
    std::thread m_thread; // last: started once the fields above exist
};
