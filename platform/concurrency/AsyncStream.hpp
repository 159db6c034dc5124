#pragma once
#include "platform/concurrency/TaskContext.hpp"
#include "platform/foundation/Fatal.hpp"

#include <coroutine>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace platform {

// How many yielded values a stream keeps while nobody is waiting for them.
class BufferingPolicy {
public:
    enum class Kind { unbounded, bufferingOldest, bufferingNewest };
    static BufferingPolicy unbounded() { return BufferingPolicy(Kind::unbounded, 0); }
    // Keeps the first `limit` values; later ones are dropped while it is full.
    static BufferingPolicy bufferingOldest(std::size_t limit) { return BufferingPolicy(Kind::bufferingOldest, limit); }
    // Keeps the last `limit` values; a new one pushes out the oldest.
    static BufferingPolicy bufferingNewest(std::size_t limit) { return BufferingPolicy(Kind::bufferingNewest, limit); }

    Kind kind() const { return kind_; }
    std::size_t limit() const { return limit_; }

private:
    BufferingPolicy(Kind kind, std::size_t limit) : kind_(kind), limit_(limit) {}
    Kind kind_;
    std::size_t limit_;
};

// How a stream ended: its producer finished it, or its consumer's task was
// cancelled while reading.
enum class StreamTermination { finished, cancelled };

// A stream of values from callbacks to one asynchronous consumer. The
// producer yields through a `Continuation` from any thread; the consumer
// awaits `next()` on an iterator, which answers nothing once the stream has
// finished and every buffered value was taken. One consumer at a time.
template <class T>
class AsyncStream {
    struct Storage;

public:
    class Continuation {
    public:
        enum class YieldResult { enqueued, dropped, terminated };

        // The value goes to a waiting consumer, else into the buffer as the
        // policy allows; after the end it goes nowhere.
        YieldResult yield(T value) const { return storage_->yield(std::move(value)); }
        // Ends the stream after the values already buffered. Later calls do nothing.
        void finish() const { storage_->terminate(StreamTermination::finished); }
        // Ends the stream for a consumer that has let go of it for good: the
        // values still buffered can never be read, so they are let go now
        // rather than kept for as long as the producer keeps this continuation.
        void finishUnread() const { storage_->terminate(StreamTermination::finished, /*dropBuffered=*/true); }
        // Runs once when the stream ends, on the thread that ends it.
        void setOnTermination(std::function<void(StreamTermination)> handler) const {
            storage_->setOnTermination(std::move(handler));
        }

    private:
        friend class AsyncStream;
        explicit Continuation(std::shared_ptr<Storage> storage) : storage_(std::move(storage)) {}
        std::shared_ptr<Storage> storage_;
    };

    class Iterator {
    public:
        // Awaitable: the next value, or nothing at the end. Cancelling the
        // awaiting task ends the stream: buffered values are dropped and the
        // await answers nothing.
        auto next() const { return NextAwaiter(storage_); }

    private:
        friend class AsyncStream;
        explicit Iterator(std::shared_ptr<Storage> storage) : storage_(std::move(storage)) {}
        std::shared_ptr<Storage> storage_;
    };

    // `build` runs at once, with the stream's continuation.
    AsyncStream(BufferingPolicy policy, const std::function<void(Continuation)>& build)
        : storage_(std::make_shared<Storage>(policy)) {
        build(Continuation(storage_));
    }

    Iterator makeAsyncIterator() const { return Iterator(storage_); }

private:
    struct Waiter {
        std::coroutine_handle<> handle;
        std::optional<T>* slot;
    };

    struct Storage {
        explicit Storage(BufferingPolicy p) : policy(p) {}

        typename Continuation::YieldResult yield(T value) {
            std::coroutine_handle<> resume;
            typename Continuation::YieldResult outcome = Continuation::YieldResult::enqueued;
            // A value pushed out goes after the lock: destroying it may run
            // code of its own.
            std::optional<T> pushedOut;
            {
                std::lock_guard guard(lock);
                if (finished) return Continuation::YieldResult::terminated;
                if (waiter) {
                    *waiter->slot = std::move(value);
                    resume = waiter->handle;
                    waiter.reset();
                } else {
                    switch (policy.kind()) {
                    case BufferingPolicy::Kind::unbounded:
                        buffer.push_back(std::move(value));
                        break;
                    case BufferingPolicy::Kind::bufferingOldest:
                        if (buffer.size() < policy.limit()) {
                            buffer.push_back(std::move(value));
                        } else {
                            outcome = Continuation::YieldResult::dropped;
                        }
                        break;
                    case BufferingPolicy::Kind::bufferingNewest:
                        if (policy.limit() == 0) {
                            outcome = Continuation::YieldResult::dropped;
                            break;
                        }
                        if (buffer.size() >= policy.limit()) {
                            pushedOut.emplace(std::move(buffer.front()));
                            buffer.pop_front();
                            outcome = Continuation::YieldResult::dropped;
                        }
                        buffer.push_back(std::move(value));
                        break;
                    }
                }
            }
            if (resume) detail::resumeLater(resume);
            return outcome;
        }

        void terminate(StreamTermination how, bool dropBuffered = false) {
            std::function<void(StreamTermination)> handler;
            std::coroutine_handle<> resume;
            std::deque<T> dropped;
            {
                std::lock_guard guard(lock);
                // Values go out of the lock: destroying one may run code of
                // its own.
                if (dropBuffered || (how == StreamTermination::cancelled && !finished)) dropped.swap(buffer);
                if (finished) return;
                finished = true;
                endedAs = how;
                handler = std::move(onTermination);
                onTermination = nullptr;
                // A waiting consumer implies an empty buffer: it hears the end.
                if (waiter) {
                    resume = waiter->handle;
                    waiter.reset();
                }
            }
            if (resume) detail::resumeLater(resume);
            if (handler) handler(how);
        }

        void setOnTermination(std::function<void(StreamTermination)> handler) {
            bool already = false;
            StreamTermination how = StreamTermination::finished;
            // The handler replaced goes after the lock, like a value let go:
            // what it holds may end or feed the stream as it goes.
            std::function<void(StreamTermination)> replaced;
            {
                std::lock_guard guard(lock);
                already = finished;
                how = endedAs;
                if (!already) {
                    replaced = std::move(onTermination);
                    onTermination = std::move(handler);
                }
            }
            // A stream that has ended already tells this handler at once how.
            if (already && handler) handler(how);
        }

        std::mutex lock;
        const BufferingPolicy policy;
        std::deque<T> buffer;
        bool finished = false;
        StreamTermination endedAs = StreamTermination::finished;  // once finished
        std::optional<Waiter> waiter;
        std::function<void(StreamTermination)> onTermination;
    };

    struct Cancel {
        std::shared_ptr<Storage> storage;
        void operator()() const { storage->terminate(StreamTermination::cancelled); }
    };

    struct NextAwaiter {
        explicit NextAwaiter(std::shared_ptr<Storage> s) : storage(std::move(s)) {}
        // Moved only before it is awaited.
        NextAwaiter(NextAwaiter&& other) : storage(std::move(other.storage)) {}
        NextAwaiter& operator=(NextAwaiter&&) = delete;
        std::shared_ptr<Storage> storage;
        std::optional<T> result;
        std::optional<std::stop_callback<Cancel>> onCancel;

        bool await_ready() const noexcept { return false; }

        template <class Promise>
        bool await_suspend(std::coroutine_handle<Promise> handle) {
            // Registered before looking: a task cancelled already ends the
            // stream here, and the look below then sees the end.
            auto token = detail::stopTokenOf(handle);
            if (token.stop_possible()) onCancel.emplace(token, Cancel{storage});
            std::lock_guard guard(storage->lock);
            if (!storage->buffer.empty()) {
                result = std::move(storage->buffer.front());
                storage->buffer.pop_front();
                return false;
            }
            if (storage->finished) return false;
            if (storage->waiter) fatalError("AsyncStream: next() awaited by two consumers at once");
            storage->waiter = Waiter{handle, &result};
            return true;
        }

        std::optional<T> await_resume() {
            // Waits for a cancellation that is running right now on another thread.
            onCancel.reset();
            std::lock_guard guard(storage->lock);
            return std::move(result);
        }
    };

    std::shared_ptr<Storage> storage_;
};

} // namespace platform
