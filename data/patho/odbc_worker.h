#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <type_traits>
#include <utility>

namespace odbc {

// How long the calling thread waits for the worker between two calls of
// its wait callback: short enough for a smooth repaint.
inline constexpr std::chrono::milliseconds kWaitSlice{10};

// Runs `work` on a thread of its own and returns what it returns; an
// exception it throws (our Error) is thrown here. Meanwhile the calling
// thread calls `whileWaiting`, when set, every few milliseconds, so that a
// window lets its messages through; it must not touch what `work` uses.
// `work` owns copies of its inputs: the threads share nothing else, and the
// ODBC handles it uses are used by the calling thread only before and after.
template <typename Work>
std::invoke_result_t<Work> runOffThread(Work work, const std::function<void()> &whileWaiting)
{
    auto result = std::async(std::launch::async, std::move(work));
    if (whileWaiting) {
        while (result.wait_for(kWaitSlice) != std::future_status::ready)
            whileWaiting();
    }
    return result.get();
}

} // namespace odbc
