#pragma once
// Drives data and stream requests without a session: the test plays the
// session delegate (chunks, response heads, the end of the task) on the
// request's own queues.
#include "net/requests/DataRequest.hpp"
#include "net/requests/DataStreamRequest.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/urlsession/URLSessionTask.hpp"

#include <any>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <typeinfo>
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

// Writes down, in order, which parse reports a request gave its monitor and
// with what kind of value; the request calls it on its underlying queue.
class ParseReports final : public dz::EventMonitor {
public:
    explicit ParseReports(Log<std::string>& log) : log_(log) {}
    void requestDidParseResponse(const std::shared_ptr<dz::DataRequest>&, const std::any& record) override {
        log_.add(record.type() == typeid(dz::DataResponse<std::optional<platform::Data>, dz::DZError>) ? "parsed data"
                                                                                                      : "parsed ?");
    }
    void requestDidParseSerializedResponse(const std::shared_ptr<dz::DataRequest>&, const std::any& record) override {
        log_.add(record.type() == typeid(dz::DataResponse<std::string, dz::DZError>) ? "parsed text" : "parsed ?");
    }
    void requestDidParseStreamValue(const std::shared_ptr<dz::DataStreamRequest>&, const std::any& result) override {
        if (const auto* text = std::any_cast<platform::Result<std::string, dz::Never>>(&result))
            log_.add("stream text " + *text->success());
        else if (const auto* bytes = std::any_cast<platform::Result<platform::Data, dz::DZError>>(&result))
            log_.add(bytes->isFailure() ? "stream bytes failure" : "stream bytes");
        else
            log_.add("stream ?");
    }

private:
    Log<std::string>& log_;
};

// A data task that has already ended, as the session's tasks read once their
// last events have been handed on (the events themselves may still be on the
// way to the request).
class EndedTask final : public platform::URLSessionDataTask {
public:
    EndedTask() : URLSessionDataTask(1, platform::URLRequest(platform::URL::make("http://127.0.0.1/"))) {
        setState(State::completed);
    }
};

inline std::shared_ptr<dz::DataStreamRequest> makeStream(const Queues& q, bool autoCancel = false,
                                                          std::weak_ptr<dz::RequestDelegate> delegate = {},
                                                          std::shared_ptr<dz::EventMonitor> monitor = nullptr) {
    return std::make_shared<dz::DataStreamRequest>(platform::UUID(), nullptr, autoCancel, q.root, q.serialization,
                                                   std::move(monitor), nullptr, std::move(delegate));
}

inline std::shared_ptr<dz::DataRequest> makeData(const Queues& q, std::weak_ptr<dz::RequestDelegate> delegate = {},
                                                 std::shared_ptr<dz::EventMonitor> monitor = nullptr) {
    return std::make_shared<dz::DataRequest>(platform::UUID(), nullptr, q.root, q.serialization, std::move(monitor),
                                             nullptr, std::move(delegate));
}

} // namespace harness
