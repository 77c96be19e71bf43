#include "data/connection_thread.h"

#include "data/patho/odbc_worker.h"

ConnectionThread::ConnectionThread() : m_thread([this] { loop(); }) {}

ConnectionThread::~ConnectionThread()
{
    {
        const std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_jobReady.notify_all();
    m_thread.join();
}

void ConnectionThread::post(std::function<void()> job)
{
    {
        const std::lock_guard lock(m_mutex);
        m_jobs.push_back(std::move(job));
    }
    m_jobReady.notify_all();
}

void ConnectionThread::loop()
{
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(m_mutex);
            m_jobReady.wait(lock, [this] { return m_stopping || !m_jobs.empty(); });
            if (m_jobs.empty())
                return;
            job = std::move(m_jobs.front());
            m_jobs.pop_front();
        }
        job();
        job = {};
        // Under the mutex: the waiting thread checks its job, then sleeps.
        const std::lock_guard lock(m_mutex);
        m_wake.notify_all();
    }
}

void ConnectionThread::waitFor(const std::function<bool()> &done,
                               const std::function<void()> &whileWaiting)
{
    for (;;) {
        runWaitingThreadCalls();
        if (done())
            return;
        if (whileWaiting)
            whileWaiting();
        std::unique_lock lock(m_mutex);
        if (!m_waitingThreadCalls.empty())
            continue;
        // The job's end or a call wakes this thread at once; otherwise it
        // lets its messages through once a slice.
        m_wake.wait_for(lock, odbc::kWaitSlice,
                        [&] { return !m_waitingThreadCalls.empty() || done(); });
    }
}

void ConnectionThread::runWaitingThreadCalls()
{
    std::unique_lock lock(m_mutex);
    while (!m_waitingThreadCalls.empty()) {
        Call *pending = m_waitingThreadCalls.front();
        m_waitingThreadCalls.pop_front();
        lock.unlock();
        std::optional<Error> error;
        try {
            (*pending->call)();
        } catch (const Error &failure) {
            // It belongs to the job that asked.
            error = failure;
        }
        lock.lock();
        pending->error = std::move(error);
        pending->done = true;
        // `pending` is the job's: past this lock it may be gone.
        m_callDone.notify_all();
    }
}

void ConnectionThread::toWaitingThread(const std::function<void()> &call)
{
    if (!isCurrent()) {
        call();
        return;
    }
    Call pending{&call, false, std::nullopt};
    std::unique_lock lock(m_mutex);
    m_waitingThreadCalls.push_back(&pending);
    m_wake.notify_all();
    m_callDone.wait(lock, [&pending] { return pending.done; });
    if (pending.error)
        throw *pending.error;
}
