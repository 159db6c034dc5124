// Connections under the tasks: kept-alive connections that a server ends
// after taking a request, and the idle and whole-task limits.
#include "Support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <limits>
#include <random>
#include <string>
#include <thread>

#include <unistd.h>

using namespace testsupport;
using namespace std::chrono_literals;

namespace {

using Connections = PeerTest;

struct Outcome {
    std::string body;
    long code = 0;
};

// Runs one task of `f`'s session to its end and gives what it came to; the
// recorder's body and error are emptied for the next one.
template <class R>
Outcome run(BasicSessionFixture<R>& f, const std::shared_ptr<URLSessionTask>& task) {
    const int before = f.recorder->count("complete");
    task->resume();
    Outcome out;
    auto completions = [](const std::vector<std::string>& events) {
        return std::count_if(events.begin(), events.end(), [](const auto& e) { return e.rfind("complete", 0) == 0; });
    };
    if (!f.recorder->waitUntil([&](const auto& events) { return completions(events) > before; }, 30s)) {
        ADD_FAILURE() << "the task never completed";
        return out;
    }
    std::lock_guard lock(f.recorder->mutex_);
    out.body.assign(f.recorder->body.begin(), f.recorder->body.end());
    out.code = codeOf(f.recorder->error);
    f.recorder->body.clear();
    f.recorder->response.reset();
    f.recorder->error.reset();
    return out;
}

URLRequest posting(const std::string& url) {
    auto r = requestFor(url);
    r.setHTTPMethod("POST");
    r.setValue("application/octet-stream", "Content-Type");
    return r;
}

} // namespace

// The request timeout is the longest silence, the resource timeout the
// longest task: a body that keeps coming slowly outlives the first, a silent
// one does not, and no pace outlives the second.
TEST_F(Connections, TheRequestTimeoutLimitsSilenceAndTheResourceTimeoutTheWholeTask) {
    const struct {
        const char* name;
        const char* path;
        double request, resource;
        long code;
    } cases[] = {
        {"a byte every 1.5 s within a 2.5 s idle limit", "/drip/4/1500", 2.5, 60, 0},
        {"silent for 3 s with a 1.5 s idle limit", "/drip/1/3000", 1.5, 60, URLError::timedOut},
        {"steady bytes past the whole-task limit", "/drip/30/200", 60, 2, URLError::timedOut},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto config = URLSessionConfiguration::ephemeral();
        config.timeoutIntervalForRequest = c.request;
        config.timeoutIntervalForResource = c.resource;
        SessionFixture f(config);
        auto out = run(f, f.session->dataTask(requestFor(fault("connections") + c.path)));
        EXPECT_EQ(out.code, c.code);
    }
}

// Limits as large as their type holds stand for "no limit" and let a task
// through like any other; none of them may overflow on its way to the wire.
TEST_F(Connections, LimitsAsLargeAsTheirTypeHoldsLetATaskThrough) {
    const double forever = std::numeric_limits<double>::infinity();
    const struct {
        const char* name;
        int perHost;
        double request, resource;
    } cases[] = {
        {"connections per host", std::numeric_limits<int>::max(), 60, 604800},
        {"request timeout", 6, 1e300, 604800},
        {"infinite timeouts", 6, forever, forever},
        {"resource timeout", 6, 60, std::numeric_limits<double>::max()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto config = URLSessionConfiguration::ephemeral();
        config.httpMaximumConnectionsPerHost = c.perHost;
        config.timeoutIntervalForRequest = c.request;
        config.timeoutIntervalForResource = c.resource;
        SessionFixture f(config);
        auto out = run(f, f.session->dataTask(requestFor(peer("nginx_http") + "/1k.bin")));
        EXPECT_EQ(out.code, 0);
        EXPECT_EQ(out.body.size(), 1024u);
    }
}

// A session request timeout that is no length of time (zero, negative, not a
// number) leaves the standard one in force: an answer that takes a moment
// arrives, instead of every task failing the instant it waits for a byte.
TEST_F(Connections, ASessionRequestTimeoutThatIsNoLengthOfTimeKeepsTheStandardOne) {
    const double cases[] = {0, -1, -std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()};
    for (double limit : cases) {
        SCOPED_TRACE(limit);
        auto config = URLSessionConfiguration::ephemeral();
        config.timeoutIntervalForRequest = limit;
        SessionFixture f(config);
        auto out = run(f, f.session->dataTask(requestFor(peer("httpbin") + "/delay/1")));
        EXPECT_EQ(out.code, 0);
    }
}

// The idle limit counts the peer's silence, not the caller's: a task its
// caller suspends for longer than the limit, before the answer or in the
// middle of the body, takes up where it stopped once resumed.
TEST_F(Connections, ATaskSuspendedPastItsRequestTimeoutCarriesOnWhenResumed) {
    const struct {
        const char* name;
        bool afterFirstByte; // else at once, before anything was heard
    } cases[] = {{"before the answer", false}, {"in the middle of the body", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto config = URLSessionConfiguration::ephemeral();
        config.timeoutIntervalForRequest = 1;
        std::atomic<bool> once{false};
        std::promise<void> suspended;
        SessionFixture f(config);
        auto task = f.session->dataTask(requestFor(fault("connections") + "/drip/4/100"));
        auto suspend = [&] {
            if (once.exchange(true)) return;
            task->suspend();
            suspended.set_value();
        };
        if (c.afterFirstByte) f.recorder->onData = [&](std::int64_t) { suspend(); };
        task->resume();
        if (!c.afterFirstByte) suspend();
        ASSERT_EQ(suspended.get_future().wait_for(20s), std::future_status::ready);
        ASSERT_TRUE(f.recorder->settle(*f.session));
        // Suspended for half as long again as the limit; nothing may end it meanwhile.
        std::this_thread::sleep_for(1500ms);
        EXPECT_EQ(f.recorder->count("complete"), 0);
        EXPECT_EQ(task->state(), URLSessionTask::State::suspended);
        task->resume();
        ASSERT_TRUE(f.recorder->waitForCompletion());
        EXPECT_EQ(f.recorder->events().back(), "complete");
        EXPECT_EQ(task->countOfBytesReceived(), 4);
    }
}

// Peers that fall silent before any answer: one whose backlog is full, so
// the connection is never made, and one that takes the connection and then
// reads nothing more, so that once the body fills what the two ends can hold
// the upload is silent. The request timeout ends both as it ends a silent
// answer.
TEST_F(Connections, TheRequestTimeoutEndsATaskWhosePeerFallsSilentBeforeAnswering) {
    const struct {
        const char* name;
        bool backlogFull;
    } cases[] = {{"while connecting", true}, {"while the body is sent", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int port = 0;
        const int listener = listenOnLoopback(0, port); // never accepted: the kernel holds what fits
        std::vector<int> fillers;
        for (int i = 0; c.backlogFull && i < 4; ++i) {
            // Connections nobody accepts fill the queue; later handshakes go unanswered.
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(static_cast<std::uint16_t>(port));
            ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
            fillers.push_back(fd);
        }
        auto config = URLSessionConfiguration::ephemeral();
        config.timeoutIntervalForRequest = 1;
        SessionFixture f(config);
        const auto start = std::chrono::steady_clock::now();
        auto task = f.session->uploadTask(posting("http://127.0.0.1:" + std::to_string(port) + "/"),
                                          Data(64u << 20, 'b'));
        auto out = run(f, task);
        EXPECT_EQ(out.code, URLError::timedOut);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
        // Where it stopped: before the first byte, or partway through the body.
        if (c.backlogFull)
            EXPECT_EQ(task->countOfBytesSent(), 0);
        else
            EXPECT_GT(task->countOfBytesSent(), 0);
        for (int fd : fillers) ::close(fd);
        ::close(listener);
    }
}

// A kept-alive connection that ends after taking the next request, before any
// answer: the server may have acted on it. An idempotent request is sent
// again on a new connection; any other fails as a lost connection and is never
// sent twice.
TEST_F(Connections, ARequestLostOnAReusedConnectionIsSentAgainOnlyWhenIdempotent) {
    const struct {
        const char* method;
        bool withBody;
        long code;
        const char* arrivals;
    } cases[] = {
        {"GET", false, 0, "2"},
        {"PUT", true, 0, "2"},
        {"DELETE", false, 0, "2"},
        {"POST", true, URLError::networkConnectionLost, "1"},
        {"POST", false, URLError::networkConnectionLost, "1"},
        {"PATCH", true, URLError::networkConnectionLost, "1"},
    };
    // The peer keeps its counts for as long as it runs, across test processes
    // and repeats of this test in one process: every key is used once.
    static int serial = 0;
    static const std::string prefix = std::to_string(::getpid()) + "-" + std::to_string(std::random_device{}());
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + (c.withBody ? " with a body" : ""));
        SessionFixture f;
        const std::string base = fault("connections") + "/drop-later/";
        const std::string key = "lost-" + prefix + "-" + std::to_string(++serial);
        auto first = run(f, f.session->dataTask(requestFor(base + key + "a")));
        EXPECT_EQ(first.code, 0);
        auto request = posting(base + key + "b");
        request.setHTTPMethod(c.method);
        auto second = run(f, c.withBody ? f.session->uploadTask(request, dataFromString("payload"))
                                        : f.session->dataTask(request));
        EXPECT_EQ(second.code, c.code);
        auto counted = run(f, f.session->dataTask(requestFor(fault("connections") + "/count/" + key + "b")));
        EXPECT_EQ(counted.body, c.arrivals);
    }
}

namespace {
// Counts the transactions that opened a connection of their own.
struct CountingConnections : Recorder {
    std::atomic<int> fresh{0};
    void didFinishCollectingMetrics(URLSession& s, const TaskPtr& t, const URLSessionTaskMetrics& m) override {
        for (const auto& tm : m.transactionMetrics) fresh += tm.isReusedConnection ? 0 : 1;
        Recorder::didFinishCollectingMetrics(s, t, m);
    }
};
} // namespace

// A session allowed many connections to a host carries its tasks on more than
// one transfer thread. Together they open no more connections to the host than
// the session allows (each thread's connections are its own, so each may only
// have a share), every task ends once, and the session's word that it became
// invalid, when its tasks end or are cancelled, comes once and after them all.
TEST_F(Connections, ASessionAllowedManyConnectionsKeepsToItsLimitAcrossItsTransferThreads) {
    const struct {
        const char* name;
        bool cancel; // the session is invalidated and its tasks cancelled
    } cases[] = {{"the tasks end, then the session", false}, {"the session ends with its tasks", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        constexpr int limit = 64, tasks = 2 * limit;
        auto config = URLSessionConfiguration::ephemeral();
        config.httpMaximumConnectionsPerHost = limit;
        BasicSessionFixture<CountingConnections> f(config);
        // Each answer takes a while, so the tasks press on the limit together.
        std::vector<std::shared_ptr<URLSessionTask>> all;
        for (int i = 0; i < tasks; ++i) all.push_back(f.session->dataTask(requestFor(fault("connections") + "/drip/2/100")));
        for (auto& t : all) t->resume();
        if (c.cancel) {
            std::this_thread::sleep_for(50ms);
            f.session->invalidateAndCancel();
        } else {
            f.session->finishTasksAndInvalidate();
        }
        ASSERT_TRUE(f.recorder->waitFor("invalid", 30s));
        std::this_thread::sleep_for(100ms); // anything wrongly heard after it
        auto events = f.recorder->events();
        EXPECT_EQ(events.back(), "invalid");
        EXPECT_EQ(std::count(events.begin(), events.end(), "invalid"), 1);
        EXPECT_EQ(f.recorder->count("metrics"), tasks);
        EXPECT_EQ(f.recorder->count("complete"), tasks);
        if (!c.cancel) {
            EXPECT_EQ(std::count(events.begin(), events.end(), "complete"), tasks); // each ended well
        }
        EXPECT_LE(f.recorder->fresh.load(), limit);
        f.session.reset();
    }
}

// Tasks one after another in a session allowed many connections stay on one
// transfer thread, and so on the connection the first one opened.
TEST_F(Connections, TasksOneAfterAnotherInASessionAllowedManyConnectionsShareOneConnection) {
    auto config = URLSessionConfiguration::ephemeral();
    config.httpMaximumConnectionsPerHost = 128;
    BasicSessionFixture<CountingConnections> f(config);
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(run(f, f.session->dataTask(requestFor(peer("nginx_http") + "/1k.bin"))).code, 0);
    }
    EXPECT_EQ(f.recorder->fresh.load(), 1);
}

// The transfer threads of a session allowed many connections take turns on
// its one delegate queue. Whoever else holds that queue (here the caller, now
// and then for a while, or for as long as the tasks take), every task's events
// still reach the delegate once each, in their order, and the session's end
// after them all.
TEST_F(Connections, TasksOfSeveralTransferThreadsKeepTheirOrderWhileOthersHoldTheDelegateQueue) {
    const struct {
        const char* name;
        int holds;                      // operations the caller puts on the delegate queue
        std::chrono::milliseconds hold; // how long each keeps it
    } cases[] = {{"held now and then", 12, 15ms}, {"held while every task runs", 1, 600ms}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        constexpr int tasks = 96;
        auto config = URLSessionConfiguration::ephemeral();
        config.httpMaximumConnectionsPerHost = 64;
        auto delegate = std::make_shared<Tally>();
        auto queue = delegateQueue();
        auto session = URLSession::make(config, delegate, queue);
        std::atomic<int> holdsDone{0};
        std::vector<std::uint64_t> ids;
        for (int i = 0; i < tasks; ++i) {
            // Small answers that come at once, and drips that take a while.
            auto url = i % 2 ? peer("nginx_http") + "/1k.bin" : fault("connections") + "/drip/4/25";
            auto task = session->dataTask(requestFor(url));
            ids.push_back(task->taskIdentifier());
            task->resume();
        }
        for (int i = 0; i < c.holds; ++i) {
            queue->addOperation([&holdsDone, hold = c.hold] {
                std::this_thread::sleep_for(hold);
                ++holdsDone;
            });
            std::this_thread::sleep_for(c.hold * 2);
        }
        session->finishTasksAndInvalidate();
        {
            std::unique_lock lock(delegate->mutex);
            ASSERT_TRUE(delegate->cv.wait_for(lock, 30s, [&] { return delegate->invalid; }));
        }
        std::this_thread::sleep_for(100ms); // anything wrongly heard after it
        std::lock_guard lock(delegate->mutex);
        EXPECT_EQ(holdsDone.load(), c.holds);
        EXPECT_FALSE(delegate->heardAfterInvalid);
        EXPECT_EQ(delegate->done, tasks);
        for (std::size_t i = 0; i < ids.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(delegate->order[ids[i]], "rdmc");
            EXPECT_EQ(delegate->bytes[ids[i]], i % 2 ? 1024 : 4);
        }
    }
}
