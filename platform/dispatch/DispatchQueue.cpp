#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/dispatch/DelayedWork.hpp"
#include "platform/dispatch/DispatchWorkItem.hpp"
#include "platform/foundation/Fatal.hpp"

// Optimised builds of the executor comparison inside these headers raise a
// false -Wnull-dereference with g++ 12.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#pragma GCC diagnostic pop

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace asio = boost::asio;

namespace platform {
namespace {

// The worker threads behind every queue without a target.
//
// A block goes to the thread that went idle last: its cache still holds what
// the last blocks touched, and a steady load keeps running on as few threads
// as it needs instead of visiting every thread in turn (waking the thread
// that has slept longest, as one shared condition would, spreads a request's
// few blocks over every core). A thread is woken only for a block that no
// thread already on its way will take. Blocks that wait (on a lock, a file,
// a `sync`) hold their own threads only: the others stay free to run.
class WorkerPool {
public:
    explicit WorkerPool(unsigned threads) : coming_(threads) {
        idle_.reserve(threads);
        for (unsigned i = 0; i < threads; ++i) std::thread([this] { run(); }).detach();
    }

    void post(DispatchBlock block) {
        std::unique_lock<std::mutex> lock(m_);
        blocks_.push_back(std::move(block));
        // With none idle every thread runs a block: the first to finish takes it.
        if (blocks_.size() <= coming_ || idle_.empty()) return;
        Idle* worker = idle_.back();
        idle_.pop_back();
        worker->woken = true;
        ++coming_;
        lock.unlock();
        worker->cv.notify_one();
    }

private:
    struct Idle {
        std::condition_variable cv;
        bool woken = false;
    };

    void run() {
        Idle self;
        DispatchBlock block;
        std::unique_lock<std::mutex> lock(m_);
        --coming_; // started
        for (;;) {
            if (!blocks_.empty()) {
                blocks_.pop_front(block);
                lock.unlock();
                block();
                block = nullptr; // what it holds goes before the lock is taken again
                lock.lock();
                continue;
            }
            self.woken = false;
            idle_.push_back(&self); // room reserved for every thread: cannot throw
            self.cv.wait(lock, [&] { return self.woken; });
            --coming_; // woken
        }
    }

    std::mutex m_;
    DispatchBlockRing blocks_;
    std::vector<Idle*> idle_; // the last to go idle at the back
    std::size_t coming_;      // threads started or woken that have not looked at the blocks yet
};

// Never destroyed: blocks may still be queued while the process exits.
WorkerPool& pool() {
    static auto* p = new WorkerPool(std::max(8u, 2 * std::thread::hardware_concurrency()));
    return *p;
}

// One thread runs every delayed block's timer; on expiry the block is queued.
class TimerThread {
public:
    TimerThread() : guard_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) { thread_.detach(); }
    asio::io_context& io() { return io_; }

private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::thread thread_;
};

TimerThread& timers() {
    static TimerThread* t = new TimerThread();
    return *t;
}

// Set on the pump's own thread.
thread_local bool tlsOnPump = false;

// The main queue's own pump, used until a host event loop takes over.
class MainPump {
public:
    MainPump() {
        std::thread([this] { run(); }).detach();
    }
    void post(std::function<void()> fn) {
        std::function<void(std::function<void()>)> host;
        {
            std::lock_guard<std::mutex> g(m_);
            host = host_;
            if (!host) {
                jobs_.push_back(std::move(fn));
                cv_.notify_one();
                return;
            }
        }
        host(std::move(fn));
    }
    void setHost(std::function<void(std::function<void()>)> host) {
        std::deque<std::function<void()>> moved;
        {
            std::lock_guard<std::mutex> g(m_);
            host_ = host;
            hosted_.store(true);
            moved.swap(jobs_);
            mainThread_.store(std::this_thread::get_id());
        }
        for (auto& job : moved) host(std::move(job));
    }
    bool isMainThread() const { return mainThread_.load() == std::this_thread::get_id(); }
    bool handedOver() const { return hosted_.load(); }

private:
    void run() {
        tlsOnPump = true;
        {
            std::lock_guard<std::mutex> g(m_);
            if (!host_) mainThread_.store(std::this_thread::get_id());
        }
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock<std::mutex> g(m_);
                cv_.wait(g, [this] { return !jobs_.empty(); });
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            job();
        }
    }
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
    std::function<void(std::function<void()>)> host_;
    std::atomic<std::thread::id> mainThread_{};
    std::atomic<bool> hosted_{false};
};

MainPump& mainPump() {
    static MainPump* p = new MainPump();
    return *p;
}

// The chain of queues whose blocks run on this thread, innermost first.
struct Scope {
    const DispatchQueue* queue;
    Scope* outer;
};
thread_local Scope* tlsScope = nullptr;

// A caller waiting in `sync` for the block this thread runs: it still holds
// the turns of its own queues (and of those of a sync it runs for in turn).
struct SyncWaiter {
    Scope* scopes;
    SyncWaiter* outer;
};
thread_local SyncWaiter* tlsSyncWaiter = nullptr;

// True when one of `scopes` runs a block of `queue` or of a queue that targets it.
bool runsIn(const Scope* scopes, const DispatchQueue* queue) {
    for (const Scope* s = scopes; s; s = s->outer) {
        for (const DispatchQueue* q = s->queue; q; q = q->target().get()) {
            if (q == queue) return true;
        }
    }
    return false;
}

// The same for this thread or a caller waiting in sync for it.
bool heldHere(const DispatchQueue* queue) {
    if (runsIn(tlsScope, queue)) return true;
    for (const SyncWaiter* waiter = tlsSyncWaiter; waiter; waiter = waiter->outer) {
        if (runsIn(waiter->scopes, queue)) return true;
    }
    return false;
}

class ScopeGuard {
public:
    explicit ScopeGuard(const DispatchQueue* q) : scope_{q, tlsScope} { tlsScope = &scope_; }
    ~ScopeGuard() { tlsScope = scope_.outer; }

private:
    Scope scope_;
};

constexpr int kDrainBatch = 32;

} // namespace

struct DispatchQueue::Impl {
    std::string label;
    Kind kind;
    DispatchQueuePtr target;
    bool isMain = false;

    std::mutex m;
    DispatchBlockRing items;
    bool scheduled = false; // a turn is queued below or running
    // Blocks taken over from `items` by the turn in progress, still to run in
    // order before anything in `items`. Only the holder of the turn touches
    // it, without the lock; it is empty whenever no turn is held.
    DispatchBlockRing running;

    static void drain(const std::shared_ptr<DispatchQueue>& q);
    // Answers whether blocks had been queued while the turn was held.
    static bool release(const std::shared_ptr<DispatchQueue>& q, bool next = false);
};

DispatchQueue::DispatchQueue(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DispatchQueue::~DispatchQueue() = default;

std::shared_ptr<DispatchQueue> DispatchQueue::make(std::string label, Kind kind, std::shared_ptr<DispatchQueue> target) {
    auto impl = std::make_unique<Impl>();
    impl->label = std::move(label);
    impl->kind = kind;
    impl->target = std::move(target);
    return std::shared_ptr<DispatchQueue>(new DispatchQueue(std::move(impl)));
}

const std::shared_ptr<DispatchQueue>& DispatchQueue::main() {
    static const std::shared_ptr<DispatchQueue>* q = [] {
        auto queue = make("main-thread", Kind::serial);
        queue->impl_->isMain = true;
        mainPump();
        return new std::shared_ptr<DispatchQueue>(std::move(queue));
    }();
    return *q;
}

const std::shared_ptr<DispatchQueue>& DispatchQueue::global() {
    static const auto* q = new std::shared_ptr<DispatchQueue>(make("global", Kind::concurrent));
    return *q;
}

void DispatchQueue::setMainHost(std::function<void(std::function<void()>)> post) {
    main();
    mainPump().setHost(std::move(post));
}

bool DispatchQueue::isMainThread() {
    main();
    return mainPump().isMainThread();
}

const std::string& DispatchQueue::label() const { return impl_->label; }
DispatchQueue::Kind DispatchQueue::kind() const { return impl_->kind; }
const std::shared_ptr<DispatchQueue>& DispatchQueue::target() const { return impl_->target; }

namespace {

// Submits `fn` where the queue's blocks run: its target, the main pump/host, or the pool.
void submitBelow(DispatchQueue::Impl& impl, DispatchBlock fn) {
    if (impl.target) {
        impl.target->async(std::move(fn));
    } else if (impl.isMain) {
        // The pump and a host take copyable functions.
        mainPump().post([fn = std::make_shared<DispatchBlock>(std::move(fn))] { (*fn)(); });
    } else {
        pool().post(std::move(fn));
    }
}

} // namespace

// Drains a batch of a serial queue, then yields its place below so other
// queues sharing the target or the pool are not starved. Blocks are taken
// over from `items` all at once into `running`, so the lock that producers
// take is taken once per handful of blocks, not once per block.
void DispatchQueue::Impl::drain(const std::shared_ptr<DispatchQueue>& q) {
    Impl& impl = *q->impl_;
    ScopeGuard scope(q.get());
    bool handedOver = false;
    for (int i = 0; i < kDrainBatch; ++i) {
        // On the pump every turn is the main queue's (or one of a queue that
        // targets it): once a host has taken over, the rest moves to its
        // thread, a queue above main keeping its place at the head of main.
        if (tlsOnPump && mainPump().handedOver()) {
            handedOver = true;
            break;
        }
        if (impl.running.empty()) {
            std::lock_guard<std::mutex> g(impl.m);
            if (impl.items.empty()) {
                impl.scheduled = false;
                return;
            }
            impl.items.swap(impl.running);
        }
        DispatchBlock item;
        impl.running.pop_front(item);
        item();
    }
    release(q, handedOver);
}

// Gives up a serial queue's turn: what was queued meanwhile is drained below.
// With `next`, the queue's turn continues as the very next block of its
// (serial) target, as it would have inside the block that held the turn.
// The caller holds the turn of the queue, and with `next` that of its target.
bool DispatchQueue::Impl::release(const std::shared_ptr<DispatchQueue>& q, bool next) {
    Impl& impl = *q->impl_;
    if (impl.running.empty()) {
        std::lock_guard<std::mutex> g(impl.m);
        if (impl.items.empty()) {
            impl.scheduled = false;
            return false;
        }
    }
    if (next && impl.target && impl.target->isSerial()) {
        // Ahead of everything the target holds, also of what its own drain
        // has already taken over.
        impl.target->impl_->running.push_front([q] { drain(q); });
        return true;
    }
    submitBelow(impl, [q] { drain(q); });
    return true;
}

void DispatchQueue::async(DispatchBlock work) {
    if (impl_->kind == Kind::concurrent) {
        submitBelow(*impl_, [self = shared_from_this(), work = std::move(work)]() mutable {
            ScopeGuard scope(self.get());
            work();
        });
        return;
    }
    {
        std::lock_guard<std::mutex> g(impl_->m);
        impl_->items.push_back(std::move(work));
        if (impl_->scheduled) return;
        impl_->scheduled = true;
    }
    submitBelow(*impl_, [self = shared_from_this()] { Impl::drain(self); });
}

bool DispatchQueue::runIfIdle(const std::function<void()>& work, bool* queuedMeanwhile) {
    // Take the turn of this queue and of every serial queue below it, top
    // down; stop at the first that is busy and give back what was taken.
    std::vector<std::shared_ptr<DispatchQueue>> taken;
    bool idle = true;
    for (auto q = shared_from_this(); q; q = q->impl_->target) {
        Impl& impl = *q->impl_;
        if (impl.isMain) {
            idle = false; // its blocks belong to the main thread
            break;
        }
        if (impl.kind == Kind::concurrent) continue;
        std::lock_guard<std::mutex> g(impl.m);
        if (impl.scheduled) {
            idle = false;
            break;
        }
        impl.scheduled = true;
        taken.push_back(q);
    }
    // Top down: each queue's turn goes ahead of its target's other blocks,
    // whose turn this thread still holds. The lowest queue taken does not hold
    // its target's turn (it is busy, or there is none): what was queued on it
    // meanwhile goes to that target as an ordinary block, so the target
    // schedules it even if its own turn ends right now. Given back also when
    // `work` throws, so that the queues are not left taken for good.
    if (queuedMeanwhile) *queuedMeanwhile = false;
    struct GiveBack {
        std::vector<std::shared_ptr<DispatchQueue>>& taken;
        bool* queuedMeanwhile;
        ~GiveBack() {
            for (std::size_t i = 0; i < taken.size(); ++i) {
                bool queued = Impl::release(taken[i], i + 1 < taken.size());
                if (queued && queuedMeanwhile) *queuedMeanwhile = true;
            }
        }
    } giveBack{taken, queuedMeanwhile};
    if (idle) {
        ScopeGuard scope(this);
        work();
    }
    return idle;
}

void DispatchQueue::async(const std::shared_ptr<DispatchWorkItem>& item) {
    async([item] { item->perform(); });
}

void DispatchQueue::asyncAfter(std::chrono::nanoseconds delay, std::function<void()> work) {
    auto self = shared_from_this();
    auto timer = std::make_shared<asio::steady_timer>(timers().io());
    timer->expires_after(std::max(delay, std::chrono::nanoseconds(0)));
    timer->async_wait([self, timer, work = std::move(work)](const boost::system::error_code&) mutable {
        self->async(std::move(work));
    });
}

void DispatchQueue::asyncAfter(std::chrono::nanoseconds delay, const std::shared_ptr<DispatchWorkItem>& item) {
    asyncAfter(delay, [item] { item->perform(); });
}

namespace {

// Clamped before converting: a retry back-off can grow past what nanoseconds
// hold (about 292 years), and NaN must not become an arbitrary delay.
std::chrono::nanoseconds delayOf(double seconds) {
    constexpr double kLongest = 100.0 * 365 * 24 * 3600;
    if (!(seconds > 0.0)) seconds = 0.0;
    seconds = std::min(seconds, kLongest);
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
}

} // namespace

void DispatchQueue::after(double seconds, std::function<void()> work) {
    asyncAfter(delayOf(seconds), std::move(work));
}

std::function<void()> afterUnlessStopped(const DispatchQueuePtr& queue, double seconds, std::function<void()> work) {
    // The work is taken once, by the timer or by a stop, whichever comes first.
    struct Pending {
        std::mutex m;
        std::function<void()> work;
        std::function<void()> take() {
            std::lock_guard<std::mutex> g(m);
            return std::exchange(work, nullptr);
        }
    };
    auto pending = std::make_shared<Pending>();
    pending->work = std::move(work);
    auto timer = std::make_shared<asio::steady_timer>(timers().io());
    timer->expires_after(delayOf(seconds));
    timer->async_wait([queue, timer, pending](const boost::system::error_code&) {
        if (auto w = pending->take()) queue->async(std::move(w));
    });
    return [pending, weakTimer = std::weak_ptr<asio::steady_timer>(timer)] {
        if (!pending->take()) return; // already run, or already stopped
        // The timer belongs to the timer thread: stopped there, its wait ends
        // at once and lets go of the timer and the queue.
        asio::post(timers().io(), [weakTimer] {
            if (auto t = weakTimer.lock()) t->cancel();
        });
    };
}

void DispatchQueue::syncRun(const std::function<void()>& work) {
    // The block runs as a block of every queue below this one: if the caller
    // holds the turn of any serial queue on that chain, it can never start.
    // So can it never start if a caller waiting in sync for this thread holds
    // such a turn.
    for (const DispatchQueue* q = this; q; q = q->impl_->target.get()) {
        if (q->isSerial() && (q->isCurrent() || heldHere(q))) {
            fatalError("dispatch sync on the current serial queue would deadlock: " + impl_->label);
        }
    }
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    SyncWaiter caller{tlsScope, tlsSyncWaiter};
    async([&] {
        struct Waiting {
            SyncWaiter* before = tlsSyncWaiter;
            explicit Waiting(SyncWaiter* w) { tlsSyncWaiter = w; }
            ~Waiting() { tlsSyncWaiter = before; }
        };
        {
            Waiting waiting(&caller);
            work();
        }
        std::lock_guard<std::mutex> g(m);
        done = true;
        cv.notify_one();
    });
    std::unique_lock<std::mutex> g(m);
    cv.wait(g, [&] { return done; });
}

bool DispatchQueue::isCurrent() const {
    if (runsIn(tlsScope, this)) return true;
    if (impl_->isMain && tlsScope == nullptr) {
        // A host event loop runs main-queue blocks outside any scope of ours.
        return mainPump().isMainThread();
    }
    return false;
}

DispatchQueue* DispatchQueue::current() { return tlsScope ? const_cast<DispatchQueue*>(tlsScope->queue) : nullptr; }

void dispatchPreconditionOnQueue(const DispatchQueue& queue) {
    if (!queue.isCurrent()) fatalError("BUG: code expected to run on queue " + queue.label() + " ran elsewhere");
}

void dispatchPreconditionNotOnQueue(const DispatchQueue& queue) {
    if (queue.isCurrent()) fatalError("BUG: code ran on queue " + queue.label() + " where it must not");
}

} // namespace platform
