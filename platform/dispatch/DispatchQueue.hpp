#pragma once
#include "platform/dispatch/DispatchBlock.hpp"

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <type_traits>

namespace platform {

class DispatchWorkItem;

// A queue of work in the style of the platform's dispatch queues.
//  - serial queues run one block at a time in FIFO order;
//  - a queue with a target runs its blocks as blocks of the target, so a serial
//    queue that targets another serial queue never runs at the same time as it,
//    and code running on it counts as running on the target too;
//  - concurrent queues run blocks on the shared worker pool in parallel.
// `async` never runs the block inline; `asyncAfter(0)` goes through the timer.
class DispatchQueue : public std::enable_shared_from_this<DispatchQueue> {
public:
    enum class Kind { serial, concurrent };
    struct Impl;

    static std::shared_ptr<DispatchQueue> make(std::string label, Kind kind = Kind::serial,
                                               std::shared_ptr<DispatchQueue> target = nullptr);
    static std::shared_ptr<DispatchQueue> serial(std::string label,
                                                 std::shared_ptr<DispatchQueue> target = nullptr) {
        return make(std::move(label), Kind::serial, std::move(target));
    }
    // The main queue: serial, label "com.apple.main-thread" is not ours to use, so it
    // is "main-thread". Pumped by a thread of its own until a host takes it over.
    static const std::shared_ptr<DispatchQueue>& main();
    // The shared concurrent queue of the worker pool.
    static const std::shared_ptr<DispatchQueue>& global();

    // Hands the main queue to a host event loop: `post` must run the function it is
    // given on the host's main thread, later, in order. Blocks already queued move over.
    static void setMainHost(std::function<void(std::function<void()>)> post);
    static bool isMainThread();

    ~DispatchQueue();
    DispatchQueue(const DispatchQueue&) = delete;
    DispatchQueue& operator=(const DispatchQueue&) = delete;

    const std::string& label() const;
    Kind kind() const;
    bool isSerial() const { return kind() == Kind::serial; }
    const std::shared_ptr<DispatchQueue>& target() const;

    void async(DispatchBlock work);
    void async(const std::shared_ptr<DispatchWorkItem>& item);
    void asyncAfter(std::chrono::nanoseconds delay, std::function<void()> work);
    void asyncAfter(std::chrono::nanoseconds delay, const std::shared_ptr<DispatchWorkItem>& item);
    // Runs `work` here and now as a block of this serial queue when neither it
    // nor a serial queue below it has a block queued or running; otherwise runs
    // nothing and answers false. Blocks queued meanwhile run after it, in order;
    // `queuedMeanwhile`, when given, tells whether there were any.
    bool runIfIdle(const std::function<void()>& work, bool* queuedMeanwhile = nullptr);
    // Delay in seconds; the library's retries and timers use it.
    void after(double seconds, std::function<void()> work);

    // Runs `work` on the queue and waits for it. Calling it from the queue itself,
    // from a queue that targets it, or from a serial queue it targets would
    // deadlock and stops the process.
    template <class F>
    auto sync(F&& work) -> std::invoke_result_t<F&> {
        using R = std::invoke_result_t<F&>;
        std::packaged_task<R()> task(std::forward<F>(work));
        auto future = task.get_future();
        syncRun([&task] { task(); });
        return future.get();
    }

    // True when the calling code runs on this queue, directly or through a queue
    // that targets it.
    bool isCurrent() const;
    // The queue whose block is running on this thread, if any.
    static DispatchQueue* current();

private:
    explicit DispatchQueue(std::unique_ptr<Impl> impl);
    void syncRun(const std::function<void()>& work);
    std::unique_ptr<Impl> impl_;
    friend struct Impl;
};

using DispatchQueuePtr = std::shared_ptr<DispatchQueue>;

// The queue that work for a caller runs on when the caller named none (gave a
// null pointer): the main queue, the default of every call that takes one.
inline DispatchQueuePtr queueOrMain(DispatchQueuePtr queue) {
    return queue ? std::move(queue) : DispatchQueue::main();
}

// Stops the process unless the caller runs on `queue` (seeing through targets).
void dispatchPreconditionOnQueue(const DispatchQueue& queue);
// Stops the process if the caller runs on `queue`.
void dispatchPreconditionNotOnQueue(const DispatchQueue& queue);

} // namespace platform
