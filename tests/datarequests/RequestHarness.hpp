#pragma once
// Drives data and stream requests without a session: the test plays the
// session delegate (chunks, response heads, the end of the task) on the
// request's own queues.
#include "net/requests/DataRequest.hpp"
#include "net/requests/DataStreamRequest.hpp"
#include "platform/dispatch/DispatchQueue.hpp"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace harness {

inline platform::Data bytes(std::string_view s) {
    return platform::Data(s.begin(), s.end());
}

struct Queues {
    platform::DispatchQueuePtr root = platform::DispatchQueue::make("test.root");
    platform::DispatchQueuePtr serialization = platform::DispatchQueue::serial("test.serialization", root);
};

// Runs `work` on `queue` and waits for it.
inline void onQueue(const platform::DispatchQueuePtr& queue, std::function<void()> work) {
    std::promise<void> done;
    queue->async([&] {
        work();
        done.set_value();
    });
    done.get_future().wait();
}

// Waits until every item queued so far on `queue` has run.
inline void drain(const platform::DispatchQueuePtr& queue) {
    onQueue(queue, [] {});
}

// Counts down to zero and lets a test wait for it.
class Latch {
public:
    explicit Latch(int count) : count_(count) {}
    void countDown() {
        std::lock_guard guard(lock_);
        if (--count_ <= 0) changed_.notify_all();
    }
    bool wait(std::chrono::seconds timeout = std::chrono::seconds(10)) {
        std::unique_lock guard(lock_);
        return changed_.wait_for(guard, timeout, [&] { return count_ <= 0; });
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    int count_;
};

// A thread-safe list of what handlers saw.
template <class T>
class Log {
public:
    void add(T value) {
        std::lock_guard guard(lock_);
        items_.push_back(std::move(value));
    }
    std::vector<T> items() const {
        std::lock_guard guard(lock_);
        return items_;
    }

private:
    mutable std::mutex lock_;
    std::vector<T> items_;
};

inline std::shared_ptr<dz::DataStreamRequest> makeStream(const Queues& q, bool autoCancel = false,
                                                          std::weak_ptr<dz::RequestDelegate> delegate = {}) {
    return std::make_shared<dz::DataStreamRequest>(platform::UUID(), nullptr, autoCancel, q.root, q.serialization,
                                                   nullptr, nullptr, std::move(delegate));
}

inline std::shared_ptr<dz::DataRequest> makeData(const Queues& q, std::weak_ptr<dz::RequestDelegate> delegate = {}) {
    return std::make_shared<dz::DataRequest>(platform::UUID(), nullptr, q.root, q.serialization, nullptr, nullptr,
                                             std::move(delegate));
}

} // namespace harness
