#include "platform/dispatch/DelayedWork.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/dispatch/DispatchWorkItem.hpp"
#include "platform/dispatch/InPlaceFunction.hpp"
#include "platform/dispatch/OperationQueue.hpp"
#include "tests/ProcessCounts.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

using namespace platform;
using namespace std::chrono_literals;

namespace {

// Blocks until `n` signals arrived or the time is up.
class Countdown {
public:
    explicit Countdown(int n) : n_(n) {}
    void signal() {
        std::lock_guard<std::mutex> g(m_);
        if (--n_ <= 0) cv_.notify_all();
    }
    bool wait(std::chrono::milliseconds limit = 10s) {
        std::unique_lock<std::mutex> g(m_);
        return cv_.wait_for(g, limit, [this] { return n_ <= 0; });
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    int n_;
};

} // namespace

TEST(DispatchQueue, SerialQueueKeepsEachProducersOrder) {
    auto q = DispatchQueue::serial("test.fifo");
    constexpr int kProducers = 8, kPerProducer = 2000;
    std::vector<std::vector<int>> seen(kProducers);  // touched only on q
    Countdown done(kProducers * kPerProducer);
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            for (int i = 0; i < kPerProducer; ++i) q->async([&, p, i] { seen[p].push_back(i); done.signal(); });
        });
    }
    for (auto& t : producers) t.join();
    ASSERT_TRUE(done.wait());
    for (int p = 0; p < kProducers; ++p) {
        ASSERT_EQ(seen[p].size(), size_t(kPerProducer));
        for (int i = 0; i < kPerProducer; ++i) ASSERT_EQ(seen[p][i], i) << "producer " << p;
    }
}

// The ring behind a serial queue: first in, first out across wrap-around and
// growth, with a block put back at the front (a queue keeping its turn) coming
// out first, also when the ring is full at that moment.
TEST(DispatchBlockRing, KeepsOrderAcrossWrapGrowthAndFrontInsertion) {
    DispatchBlockRing ring;
    std::vector<int> ran;
    std::deque<int> expected; // what the ring should hold, front first
    auto push = [&](int v, bool front) {
        DispatchBlock block = [&ran, v] { ran.push_back(v); };
        if (front) {
            ring.push_front(std::move(block));
            expected.push_front(v);
        } else {
            ring.push_back(std::move(block));
            expected.push_back(v);
        }
    };
    auto popAndRun = [&](int n) {
        for (int i = 0; i < n; ++i) {
            DispatchBlock block;
            ring.pop_front(block);
            block();
            ASSERT_EQ(ran.back(), expected.front());
            expected.pop_front();
        }
    };
    int next = 0;
    // Steps: (pushed at the back, pushed at the front, taken). The first two
    // move the head around the sixteen initial slots; the third fills them
    // exactly and grows the ring with a front insertion; later ones grow it
    // with back insertions while the head is not at slot zero.
    const std::vector<std::tuple<int, int, int>> steps = {
        {10, 0, 7}, {10, 1, 10}, {12, 1, 3}, {0, 1, 0}, {40, 2, 20}, {100, 3, 100}};
    for (const auto& [back, front, taken] : steps) {
        for (int i = 0; i < back; ++i) push(next++, false);
        for (int i = 0; i < front; ++i) push(next++, true);
        popAndRun(taken);
        ASSERT_EQ(ring.size(), expected.size());
    }
    popAndRun(static_cast<int>(expected.size()));
    EXPECT_TRUE(ring.empty());
}

// Closures that fit in place and ones that do not, copyable and move-only:
// each runs, and what it captured is released once, when the block goes.
TEST(InPlaceFunction, RunsSmallLargeAndMoveOnlyClosuresAndReleasesTheirCaptures) {
    auto token = std::make_shared<int>(0);
    {
        std::array<char, 200> large{};
        std::vector<DispatchBlock> blocks;
        blocks.emplace_back([token] { ++*token; });
        blocks.emplace_back([token, large] { *token += 1 + large[0]; });
        blocks.emplace_back([owned = std::make_unique<int>(1), token] { *token += *owned; });
        blocks.emplace_back(std::function<void()>([token] { ++*token; }));
        EXPECT_EQ(token.use_count(), 5);
        std::vector<DispatchBlock> moved;
        for (auto& b : blocks) moved.push_back(std::move(b));
        for (auto& b : blocks) EXPECT_FALSE(b);
        for (auto& b : moved) b();
        EXPECT_EQ(*token, 4);
        EXPECT_EQ(token.use_count(), 5);
    }
    EXPECT_EQ(token.use_count(), 1);
    DispatchBlock empty;
    EXPECT_THROW(empty(), std::bad_function_call);

    // Arguments and results pass through, in place and from the heap alike.
    std::array<int, 40> offsets{};
    offsets[0] = 100;
    InPlaceFunction<int(int, std::unique_ptr<int>)> small = [](int a, std::unique_ptr<int> b) { return a + *b; };
    InPlaceFunction<int(int, std::unique_ptr<int>)> big = [offsets](int a, std::unique_ptr<int> b) {
        return a + *b + offsets[0];
    };
    EXPECT_EQ(small(1, std::make_unique<int>(2)), 3);
    EXPECT_EQ(big(1, std::make_unique<int>(2)), 103);
}

TEST(DispatchQueue, QueueWithTargetNeverOverlapsTargetAndCountsAsOnIt) {
    auto root = DispatchQueue::serial("test.root");
    auto child = DispatchQueue::serial("test.root.child", root);
    std::atomic<int> inside{0};
    std::atomic<bool> overlap{false}, childSawRoot{true}, rootSawChild{false};
    Countdown done(2000);
    auto body = [&](bool isChild) {
        if (inside.fetch_add(1) != 0) overlap = true;
        if (isChild && !root->isCurrent()) childSawRoot = false;
        if (!isChild && child->isCurrent()) rootSawChild = true;
        std::this_thread::yield();
        inside.fetch_sub(1);
        done.signal();
    };
    for (int i = 0; i < 1000; ++i) {
        root->async([&] { body(false); });
        child->async([&] { body(true); });
    }
    ASSERT_TRUE(done.wait());
    EXPECT_FALSE(overlap);
    EXPECT_TRUE(childSawRoot);
    EXPECT_FALSE(rootSawChild) << "a queue's target is not on the queue that targets it";
}

TEST(DispatchQueue, AsyncNeverRunsInline) {
    auto q = DispatchQueue::serial("test.inline");
    std::promise<bool> ranInline;
    q->async([&] {
        auto flag = std::make_shared<bool>(false);
        q->async([&, flag] { ranInline.set_value(*flag); });
        *flag = true;  // set after async returned: the block must see it
    });
    EXPECT_TRUE(ranInline.get_future().get());
}

// runIfIdle: runs here only when the queue and every serial queue below it are
// idle, counts as running on them, and what was queued meanwhile runs after, in order.
TEST(DispatchQueue, RunIfIdleRunsHereOnlyWhenTheWholeChainIsIdle) {
    struct Case {
        const char* name;
        bool busyTarget;  // a block of the target is running
        bool busyQueue;   // a block of the queue itself is running
        bool expectRun;
    };
    const Case cases[] = {
        {"idle", false, false, true},
        {"queue busy", false, true, false},
        {"target busy", true, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto root = DispatchQueue::serial("test.idle.root");
        auto q = DispatchQueue::serial("test.idle.q", root);
        std::promise<void> entered, release;
        auto releaseFuture = release.get_future().share();
        if (c.busyTarget || c.busyQueue) {
            (c.busyQueue ? q : root)->async([&, releaseFuture] {
                entered.set_value();
                releaseFuture.wait();
            });
            entered.get_future().wait();
        }
        bool ran = false, onBoth = false, queuedMeanwhile = true;
        const auto caller = std::this_thread::get_id();
        bool here = q->runIfIdle(
            [&] {
                ran = true;
                onBoth = q->isCurrent() && root->isCurrent() && std::this_thread::get_id() == caller;
            },
            &queuedMeanwhile);
        EXPECT_EQ(here, c.expectRun);
        EXPECT_EQ(ran, c.expectRun);
        EXPECT_FALSE(queuedMeanwhile);
        if (c.expectRun) {
            EXPECT_TRUE(onBoth);
        }
        if (c.busyTarget || c.busyQueue) release.set_value();
        // Either way the queues still work afterwards.
        std::promise<void> after;
        q->async([&] { after.set_value(); });
        EXPECT_EQ(after.get_future().wait_for(10s), std::future_status::ready);
    }
}

// ... and the caller learns that blocks were waiting, whichever queue of the
// chain they were queued on.
TEST(DispatchQueue, BlocksQueuedDuringRunIfIdleRunAfterItInOrder) {
    auto root = DispatchQueue::serial("test.idle.order.root");
    auto q = DispatchQueue::serial("test.idle.order", root);
    std::vector<std::string> order;  // touched only on root
    Countdown done(3);
    std::thread other;
    bool queuedMeanwhile = false;
    bool here = q->runIfIdle([&] {
        order.push_back("inline");
        q->async([&] { order.push_back("q"); done.signal(); });
        // From another thread while this block still holds the queues: must wait.
        other = std::thread([&] { root->async([&] { order.push_back("root"); done.signal(); }); });
        other.join();
        std::this_thread::sleep_for(20ms);
        order.push_back("inline end");
        done.signal();
    }, &queuedMeanwhile);
    ASSERT_TRUE(here);
    EXPECT_TRUE(queuedMeanwhile);
    ASSERT_TRUE(done.wait());
    std::promise<std::vector<std::string>> seen;
    root->async([&] { seen.set_value(order); });
    EXPECT_EQ(seen.get_future().get(), (std::vector<std::string>{"inline", "inline end", "q", "root"}));

    // Only the queue below wanted: that counts too. (The chain is idle again
    // once root's last turn has ended.)
    Countdown belowRan(1);
    bool ran = false;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!ran && std::chrono::steady_clock::now() < deadline) {
        queuedMeanwhile = false;
        ran = q->runIfIdle([&] { std::thread([&] { root->async([&] { belowRan.signal(); }); }).join(); },
                           &queuedMeanwhile);
    }
    ASSERT_TRUE(ran);
    EXPECT_TRUE(queuedMeanwhile);
    ASSERT_TRUE(belowRan.wait());
}

TEST(DispatchQueue, AnExceptionFromRunIfIdleReachesTheCallerAndLeavesTheQueuesWorking) {
    auto root = DispatchQueue::serial("test.idle.throw.root");
    auto q = DispatchQueue::serial("test.idle.throw", root);
    EXPECT_THROW(q->runIfIdle([] { throw std::runtime_error("operation failed"); }), std::runtime_error);
    for (const auto& queue : {q, root}) {
        SCOPED_TRACE(queue->label());
        std::promise<void> ran;
        queue->async([&] { ran.set_value(); });
        ASSERT_EQ(ran.get_future().wait_for(5s), std::future_status::ready);
    }
}

TEST(DispatchQueue, RunIfIdleNeverRunsMainQueueBlocksElsewhere) {
    auto onMain = DispatchQueue::serial("test.idle.main", DispatchQueue::main());
    bool ran = false;
    EXPECT_FALSE(onMain->runIfIdle([&] { ran = true; }));
    EXPECT_FALSE(ran);
}

// A runIfIdle that finds the chain busy gives back the queue it took; blocks
// queued on that queue in the meantime must still be scheduled, whatever the
// busy queue below does next.
TEST(DispatchQueue, BlocksQueuedWhileRunIfIdleGivesUpStillRun) {
    struct Case {
        const char* name;
        bool onMain;  // the busy queue below is the main queue
    };
    for (const Case c : {Case{"below main", true}, Case{"below a briefly busy queue", false}}) {
        SCOPED_TRACE(c.name);
        auto below = c.onMain ? DispatchQueue::main() : DispatchQueue::serial("test.idle.giveup.root");
        auto q = DispatchQueue::serial("test.idle.giveup", below);
        constexpr int kBlocks = 20000;
        auto ran = std::make_shared<std::atomic<int>>(0);  // blocks may outlive a failed case
        std::atomic<bool> stop{false};
        std::thread poller([&] {
            while (!stop.load()) {
                if (!c.onMain) below->async([] {});
                q->runIfIdle([] {});
            }
        });
        for (int i = 0; i < kBlocks; ++i) q->async([ran] { ran->fetch_add(1); });
        stop = true;
        poller.join();
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (ran->load() < kBlocks && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
        EXPECT_EQ(ran->load(), kBlocks);
    }
}

TEST(DispatchQueue, AsyncAfterRunsInDeadlineOrderAndZeroDelayIsNotInline) {
    auto q = DispatchQueue::serial("test.after");
    std::vector<int> order;
    Countdown done(4);
    auto start = std::chrono::steady_clock::now();
    // Deadlines far enough apart that a loaded machine pausing this thread
    // between the calls does not turn their order round.
    q->asyncAfter(600ms, [&] { order.push_back(3); done.signal(); });
    q->asyncAfter(300ms, [&] { order.push_back(2); done.signal(); });
    q->after(0.0, [&] { order.push_back(1); done.signal(); });
    bool inlineRun = true;
    q->after(0.0, [&] { done.signal(); });
    inlineRun = false;
    ASSERT_TRUE(done.wait());
    EXPECT_FALSE(inlineRun);
    ASSERT_EQ(order.size(), 3u);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 600ms);
}

TEST(DispatchQueue, HugeOrInvalidDelaysNeitherOverflowNorRunEarly) {
    auto q = DispatchQueue::serial("test.huge");
    std::atomic<int> ran{0};
    q->after(1e10, [&] { ran += 1; });           // past what nanoseconds can hold
    q->after(std::numeric_limits<double>::infinity(), [&] { ran += 1; });
    std::promise<void> soon;
    q->after(std::nan(""), [&] { soon.set_value(); });  // NaN counts as no delay
    q->after(-5.0, [&] {});
    EXPECT_EQ(soon.get_future().wait_for(5s), std::future_status::ready);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(ran.load(), 0);
}

// Stopped work lets go of what it holds (and of its queue) at once, however
// long its delay; work not stopped runs once, and a stop after it started
// changes nothing.
TEST(DispatchQueue, StoppedDelayedWorkRunsNeverAndIsFreedAtOnce) {
    struct Case {
        const char* name;
        double delay;
    };
    for (const Case c : {Case{"an hour", 3600.0}, Case{"past the longest delay", 1e300},
                         Case{"infinite", std::numeric_limits<double>::infinity()}}) {
        SCOPED_TRACE(c.name);
        auto q = DispatchQueue::serial("test.stopped");
        std::weak_ptr<DispatchQueue> weakQueue = q;
        auto held = std::make_shared<int>(0);
        std::weak_ptr<int> weakHeld = held;
        auto ran = std::make_shared<std::atomic<bool>>(false);
        auto stop = afterUnlessStopped(q, c.delay, [held, ran] { *ran = true; });
        held.reset();
        q.reset();
        EXPECT_FALSE(weakHeld.expired());
        stop();
        stop(); // a second stop is harmless
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (!(weakHeld.expired() && weakQueue.expired()) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        EXPECT_TRUE(weakHeld.expired());
        EXPECT_TRUE(weakQueue.expired());
        EXPECT_FALSE(ran->load());
    }

    auto q = DispatchQueue::serial("test.notstopped");
    std::atomic<int> runs{0};
    std::promise<void> ran;
    auto stop = afterUnlessStopped(q, 0.05, [&] {
        ++runs;
        EXPECT_TRUE(q->isCurrent());
        ran.set_value();
    });
    ASSERT_EQ(ran.get_future().wait_for(5s), std::future_status::ready);
    stop();
    std::this_thread::sleep_for(50ms);
    q->sync([] {});
    EXPECT_EQ(runs.load(), 1);
}

TEST(DispatchQueue, SyncReturnsTheResultAndRunsOnTheQueue) {
    auto q = DispatchQueue::serial("test.sync");
    auto [value, onQueue] = q->sync([&] { return std::make_pair(42, q->isCurrent()); });
    EXPECT_EQ(value, 42);
    EXPECT_TRUE(onQueue);
    EXPECT_FALSE(q->isCurrent());
}

TEST(DispatchQueue, CancelledWorkItemDoesNotRun) {
    auto q = DispatchQueue::serial("test.item");
    std::atomic<int> runs{0};
    auto cancelled = DispatchWorkItem::make([&] { runs += 100; });
    auto kept = DispatchWorkItem::make([&] { runs += 1; });
    q->asyncAfter(50ms, cancelled);
    q->asyncAfter(50ms, kept);
    cancelled->cancel();
    q->asyncAfter(100ms, [] {});
    std::this_thread::sleep_for(200ms);
    q->sync([] {});
    EXPECT_EQ(runs.load(), 1);
}

TEST(DispatchQueue, ConcurrentQueueRunsBlocksInParallel) {
    auto q = DispatchQueue::make("test.concurrent", DispatchQueue::Kind::concurrent);
    std::atomic<int> inside{0}, peak{0};
    Countdown done(8);
    for (int i = 0; i < 8; ++i) {
        q->async([&] {
            int now = ++inside;
            int seen = peak.load();
            while (now > seen && !peak.compare_exchange_weak(seen, now)) {}
            std::this_thread::sleep_for(50ms);
            --inside;
            done.signal();
        });
    }
    ASSERT_TRUE(done.wait());
    EXPECT_GT(peak.load(), 1);
}

// Blocks that wait hold their threads, not the others: seven blocks wait for
// an eighth, queued last on a queue of its own, to let them go.
TEST(DispatchQueue, BlocksThatWaitLeaveOtherThreadsToRunTheBlockTheyWaitFor) {
    constexpr int kWaiting = 7;
    std::mutex m;
    std::condition_variable cv;
    bool released = false;
    Countdown done(kWaiting);
    std::vector<DispatchQueuePtr> queues;
    for (int i = 0; i < kWaiting; ++i) {
        queues.push_back(DispatchQueue::serial("test.waiting"));
        queues.back()->async([&] {
            std::unique_lock<std::mutex> g(m);
            if (cv.wait_for(g, 10s, [&] { return released; })) done.signal();
        });
    }
    DispatchQueue::serial("test.releasing")->async([&] {
        std::lock_guard<std::mutex> g(m);
        released = true;
        cv.notify_all();
    });
    EXPECT_TRUE(done.wait(5s));
}

// A chain of blocks, each queueing the next, stays on the thread or two that
// just ran it instead of visiting every worker in turn.
TEST(DispatchQueue, AChainOfBlocksKeepsToTheThreadsThatJustRanIt) {
    constexpr int kLinks = 200;
    std::mutex m;
    std::vector<std::thread::id> seen;
    // The workers start with the first block a process queues: let them
    // all have started and gone idle.
    std::promise<void> warmed;
    DispatchQueue::global()->async([&] { warmed.set_value(); });
    warmed.get_future().wait();
    std::this_thread::sleep_for(100ms);

    std::promise<void> finished;
    std::function<void(int)> link = [&](int left) {
        {
            std::lock_guard<std::mutex> g(m);
            if (std::find(seen.begin(), seen.end(), std::this_thread::get_id()) == seen.end())
                seen.push_back(std::this_thread::get_id());
        }
        if (left == 0) finished.set_value();
        else DispatchQueue::global()->async([&link, left] { link(left - 1); });
    };
    DispatchQueue::global()->async([&] { link(kLinks); });
    finished.get_future().wait();
    std::lock_guard<std::mutex> g(m);
    // Two take turns (the next link is queued while this one still runs);
    // other work of the process may borrow a thread now and then.
    EXPECT_LE(seen.size(), 4u);
}

TEST(DispatchQueue, MainQueueRunsWithoutAHostLoop) {
    std::promise<bool> onMain;
    DispatchQueue::main()->async([&] { onMain.set_value(DispatchQueue::main()->isCurrent() && DispatchQueue::isMainThread()); });
    EXPECT_TRUE(onMain.get_future().get());
    EXPECT_FALSE(DispatchQueue::main()->isCurrent());
}

// Queues own no threads: many short-lived ones, dropped with blocks still queued or
// delayed, run every block, go away afterwards, and leave the thread count alone.
TEST(DispatchQueue, DroppedQueuesRunWhatTheyHoldThenGoAwayWithoutGrowingThreads) {
    auto warm = DispatchQueue::serial("warm");
    std::promise<void> warmed;
    warm->after(0.0, [&] { warmed.set_value(); });
    warmed.get_future().wait();
    const std::size_t threads = testcounts::threads();

    constexpr int kQueues = 500;
    Countdown ran(3 * kQueues);
    std::vector<std::weak_ptr<DispatchQueue>> gone;
    for (int i = 0; i < kQueues; ++i) {
        auto target = i % 2 ? DispatchQueue::serial("target") : nullptr;
        auto queue = DispatchQueue::serial("short-lived", target);
        queue->async([&] { std::this_thread::sleep_for(10us); ran.signal(); });
        queue->async([&] { ran.signal(); });
        queue->after(0.02, [&] { ran.signal(); });
        gone.push_back(queue);
        if (target) gone.push_back(target);
    }
    ASSERT_TRUE(ran.wait());
    auto deadline = std::chrono::steady_clock::now() + 5s;
    auto anyLeft = [&] {
        return std::any_of(gone.begin(), gone.end(), [](const auto& q) { return !q.expired(); });
    };
    while ((anyLeft() || testcounts::threads() > threads) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(anyLeft());
    EXPECT_LE(testcounts::threads(), threads);
}

TEST(OperationQueue, RunsOperationsOneAtATimeOnItsUnderlyingQueue) {
    auto root = DispatchQueue::serial("org.example.root");
    OperationQueue ops(root->label() + ".sessionDelegate", root);
    EXPECT_EQ(ops.name(), "org.example.root.sessionDelegate");
    EXPECT_EQ(ops.underlyingQueue(), root);
    std::vector<int> order;
    Countdown done(100);
    for (int i = 0; i < 100; ++i) ops.addOperation([&, i] {
        EXPECT_TRUE(root->isCurrent());
        order.push_back(i);
        done.signal();
    });
    ASSERT_TRUE(done.wait());
    for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
}

using DispatchDeathTest = ::testing::Test;

TEST(DispatchDeathTest, OnQueuePreconditionStopsTheProcessOffQueue) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto q = DispatchQueue::serial("test.precondition");
    EXPECT_DEATH(dispatchPreconditionOnQueue(*q), "expected to run on queue test.precondition");
    // Through a target: a block of the child counts as on the parent.
    auto child = DispatchQueue::serial("test.precondition.child", q);
    child->sync([&] { dispatchPreconditionOnQueue(*q); });
}

TEST(DispatchDeathTest, SyncOnTheCurrentQueueStopsInsteadOfDeadlocking) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto q = DispatchQueue::serial("test.deadlock");
    EXPECT_DEATH(q->sync([&] { q->sync([] {}); }), "would deadlock");
    // A queue whose blocks run as blocks of the current one can never start
    // its block either, serial or concurrent.
    for (auto kind : {DispatchQueue::Kind::serial, DispatchQueue::Kind::concurrent}) {
        auto child = DispatchQueue::make("test.deadlock.child", kind, q);
        EXPECT_DEATH(q->sync([&] { child->sync([] {}); }), "would deadlock");
    }
    // Nor can it start when the queue is held by a caller waiting in a sync
    // whose block, on another queue, asks for it again.
    auto other = DispatchQueue::serial("test.deadlock.other");
    EXPECT_DEATH(q->sync([&] { other->sync([&] { q->sync([] {}); }); }), "would deadlock");
    auto child = DispatchQueue::serial("test.deadlock.child", q);
    EXPECT_DEATH(child->sync([&] { other->sync([&] { q->sync([] {}); }); }), "would deadlock");
    EXPECT_DEATH(child->sync([&] { other->sync([&] { DispatchQueue::global()->sync([&] { q->sync([] {}); }); }); }),
                 "would deadlock");
}

// A host that takes the main queue over while the default pump is in the middle
// of a block (of the main queue, or of a queue targeting it): every block that
// runs after the hand-over runs on the host's thread, never on the pump's, even
// those of the turn the pump had begun. (The host is process-wide, so each case
// runs in a child process.)
TEST(DispatchDeathTest, MainQueueBlocksMoveToAHostSetWhileThePumpRunsOne) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto handOver = [](bool busyOnChild) {
        auto main = DispatchQueue::main();
        auto child = DispatchQueue::serial("test.host.child", main);
        auto busy = busyOnChild ? child : main;
        std::promise<void> entered, release;
        auto releaseFuture = release.get_future().share();
        busy->async([&entered, releaseFuture] {
            entered.set_value();
            releaseFuture.wait();
        });
        entered.get_future().wait();
        constexpr int kLater = 4;
        std::atomic<int> offHost{0};
        Countdown done(2 * kLater);
        for (int i = 0; i < kLater; ++i) {
            for (const auto& q : {child, main}) {
                q->async([&] {
                    if (!DispatchQueue::isMainThread()) offHost += 1;
                    done.signal();
                });
            }
        }
        // The host: a loop of our own on a thread of its own.
        std::mutex m;
        std::condition_variable cv;
        std::deque<std::function<void()>> jobs;
        std::promise<void> hosted;
        std::thread([&] {
            DispatchQueue::setMainHost([&](std::function<void()> f) {
                std::lock_guard<std::mutex> g(m);
                jobs.push_back(std::move(f));
                cv.notify_one();
            });
            hosted.set_value();
            for (;;) {
                std::unique_lock<std::mutex> g(m);
                cv.wait(g, [&] { return !jobs.empty(); });
                auto job = std::move(jobs.front());
                jobs.pop_front();
                g.unlock();
                job();
            }
        }).detach();
        hosted.get_future().wait();
        release.set_value();
        if (!done.wait()) {
            std::fprintf(stderr, "blocks never ran\n");
            std::_Exit(2);
        }
        if (offHost.load() != 0) {
            std::fprintf(stderr, "%d blocks ran off the host thread\n", offHost.load());
            std::_Exit(3);
        }
        std::_Exit(0);
    };
    for (bool busyOnChild : {false, true}) {
        SCOPED_TRACE(busyOnChild ? "busy block on a queue targeting main" : "busy block on main");
        EXPECT_EXIT(handOver(busyOnChild), ::testing::ExitedWithCode(0), "");
    }
}
