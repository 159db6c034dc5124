#pragma once
// Small helpers for tests that run coroutines: waiting for a task with a
// bound, and a gate a coroutine's callback can open for the test thread.
#include "platform/concurrency/Task.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace asynctest {

inline constexpr auto kPatience = std::chrono::seconds(20);

// The task's value; a task that does not end in time fails the test and
// would hang it, so the process stops with a clear message instead.
template <class T>
T await(const platform::Task<T>& task) {
    if (!task.waitFor(kPatience)) {
        ADD_FAILURE() << "task did not end in time";
        std::abort();
    }
    return task.wait();
}

// Opens once; waiting for it is bounded.
class Gate {
public:
    // Notifies under the lock: a waiter may destroy the gate as soon as it
    // has seen it open.
    void open() {
        std::lock_guard guard(lock_);
        open_ = true;
        changed_.notify_all();
    }
    bool wait(std::chrono::milliseconds timeout = kPatience) {
        std::unique_lock guard(lock_);
        return changed_.wait_for(guard, timeout, [&] { return open_; });
    }
    bool isOpen() {
        std::lock_guard guard(lock_);
        return open_;
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool open_ = false;
};

} // namespace asynctest
