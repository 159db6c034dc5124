// Session-wide behaviour: invalidation, many tasks at once, and the rule that
// task calls never call back on the caller's thread.
#include "Support.hpp"
#include "tests/ProcessCounts.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

using namespace testsupport;
using namespace std::chrono_literals;
using Events = std::vector<std::string>;

namespace {

using Concurrency = PeerTest;
using Invalidation = PeerTest;
using TaskCalls = PeerTest;

TEST_F(Invalidation, FinishLetsRunningTasksEndThenReportsInvalidLast) {
    auto recorder = std::make_shared<Recorder>();
    auto session = URLSession::make(URLSessionConfiguration::ephemeral(), recorder, delegateQueue());
    session->dataTask(requestFor(peer("nginx_http") + "/1k.bin"))->resume();
    session->finishTasksAndInvalidate();
    ASSERT_TRUE(recorder->waitFor("invalid"));
    auto events = recorder->events();
    EXPECT_EQ(events.back(), "invalid");
    EXPECT_EQ(recorder->count("complete"), 1);
    EXPECT_EQ(recorder->error, nullptr);
    // The session lets go of its delegate right after that last callback returns.
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (session->delegate() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(session->delegate(), nullptr);

    // A task made afterwards fails instead of running. With the delegate gone
    // no event tells when, so watch the state.
    auto late = session->dataTask(requestFor(peer("nginx_http") + "/1k.bin"));
    late->resume();
    deadline = std::chrono::steady_clock::now() + 20s;
    while (late->state() != URLSessionTask::State::completed && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(late->state(), URLSessionTask::State::completed);
    EXPECT_EQ(codeOf(late->error()), URLError::cancelled);
}

// A task made after finishTasksAndInvalidate will only fail: left unresumed, it
// must not hold the session back from becoming invalid (and going away). One
// made before, and never resumed, does hold it, as a task still to run.
TEST_F(Invalidation, ATaskMadeAfterFinishIsNotWaitedFor) {
    auto recorder = std::make_shared<Recorder>();
    auto session = URLSession::make(URLSessionConfiguration::ephemeral(), recorder, delegateQueue());
    auto running = session->dataTask(requestFor(peer("nginx_http") + "/1k.bin"));
    session->finishTasksAndInvalidate();
    auto late = session->downloadTask(requestFor(peer("nginx_http") + "/1k.bin"));
    running->resume();
    ASSERT_TRUE(recorder->waitFor("invalid"));
    EXPECT_EQ(recorder->count("complete"), 1);
    EXPECT_EQ(running->state(), URLSessionTask::State::completed);
    late->resume();
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (late->state() != URLSessionTask::State::completed && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(codeOf(late->error()), URLError::cancelled);
}

// Nobody but the session itself holds it once invalidation is asked for: it goes
// away right after its last callback, on whatever thread ran that callback (the
// transfer thread when the delegate queue was idle), and nothing hangs or leaks.
TEST_F(Invalidation, ASessionNobodyHoldsGoesAwayAfterItsLastCallback) {
    for (int round = 0; round < 20; ++round) {
        auto recorder = std::make_shared<Recorder>();
        std::weak_ptr<URLSession> weak;
        {
            auto session = URLSession::make(URLSessionConfiguration::ephemeral(), recorder, delegateQueue());
            weak = session;
            session->dataTask(requestFor(peer("nginx_http") + "/1k.bin"))->resume();
            session->finishTasksAndInvalidate();
        }
        ASSERT_TRUE(recorder->waitFor("invalid"));
        auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!weak.expired() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
        EXPECT_TRUE(weak.expired()) << "round " << round;
        EXPECT_EQ(recorder->count("complete"), 1);
    }
}

// A task made while the session ends (here by its last callback) fails or is
// dropped, but is never kept by a session that has stopped: a task holds its
// session's engine, and the engine the task's pending work.
namespace {
class MakesATaskWhenInvalid : public URLSessionDelegate {
public:
    explicit MakesATaskWhenInvalid(std::string url) : url_(std::move(url)) {}
    void didBecomeInvalid(URLSession& session, const ErrorPtr&) override {
        auto task = session.dataTask(requestFor(url_));
        task->resume();
        std::lock_guard lock(mutex);
        late = task;
        invalid = true;
    }
    std::mutex mutex;
    std::weak_ptr<URLSessionTask> late;
    bool invalid = false;

private:
    std::string url_;
};
} // namespace

TEST_F(Invalidation, ATaskMadeAsTheSessionEndsIsNotKeptByIt) {
    for (int round = 0; round < 10; ++round) {
        auto delegate = std::make_shared<MakesATaskWhenInvalid>(peer("nginx_http") + "/1k.bin");
        {
            auto session = URLSession::make(URLSessionConfiguration::ephemeral(), delegate, delegateQueue());
            session->finishTasksAndInvalidate();
        }
        auto invalid = [&] {
            std::lock_guard lock(delegate->mutex);
            return delegate->invalid;
        };
        auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!invalid() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
        ASSERT_TRUE(invalid());
        std::weak_ptr<URLSessionTask> late;
        {
            std::lock_guard lock(delegate->mutex);
            late = delegate->late;
        }
        deadline = std::chrono::steady_clock::now() + 5s;
        while (!late.expired() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
        EXPECT_TRUE(late.expired()) << "round " << round;
    }
}

// A task that outlives its session can never run: resumed or cancelled, it
// ends at once as cancelled instead of waiting as running (or canceling) for
// a transfer that will never come, and later calls change nothing.
TEST_F(Invalidation, ATaskWhoseSessionHasGoneEndsAsCancelled) {
    enum class Call { resume, cancel, resumeThenSuspend };
    using TaskMaker = std::function<std::shared_ptr<URLSessionTask>(URLSession&)>;
    const std::vector<std::pair<const char*, TaskMaker>> kinds{
        {"data", [&](URLSession& s) { return s.dataTask(requestFor(peer("nginx_http") + "/1k.bin")); }},
        {"download", [&](URLSession& s) { return s.downloadTask(requestFor(peer("nginx_http") + "/1k.bin")); }},
        {"web socket", [&](URLSession& s) { return s.webSocketTask(requestFor(peer("ws"))); }},
    };
    for (const auto& [name, makeTask] : kinds) {
        for (const auto call : {Call::resume, Call::cancel, Call::resumeThenSuspend}) {
            SCOPED_TRACE(std::string(name) + " " + std::to_string(static_cast<int>(call)));
            auto recorder = std::make_shared<Recorder>();
            auto session = URLSession::make(URLSessionConfiguration::ephemeral(), recorder, delegateQueue());
            session->finishTasksAndInvalidate();
            ASSERT_TRUE(recorder->waitFor("invalid"));
            auto task = makeTask(*session);
            std::weak_ptr<URLSession> gone = session;
            session.reset();
            auto deadline = std::chrono::steady_clock::now() + 10s;
            while (!gone.expired() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
            ASSERT_TRUE(gone.expired());
            std::this_thread::sleep_for(50ms); // the transfer thread has ended and its engine gone

            if (call == Call::cancel)
                task->cancel();
            else
                task->resume();
            if (call == Call::resumeThenSuspend) task->suspend();
            EXPECT_EQ(task->state(), URLSessionTask::State::completed);
            EXPECT_EQ(codeOf(task->error()), URLError::cancelled);
            task->resume();
            task->cancel();
            EXPECT_EQ(task->state(), URLSessionTask::State::completed);
            EXPECT_EQ(codeOf(task->error()), URLError::cancelled);
        }
    }
}

// A task call made on one thread while another drops the session's last
// reference either reaches the session in time (and the task fails as one made
// after invalidation) or finds it gone: either way the task ends as cancelled,
// and is never left running (or canceling) for a transfer or a socket that
// will never come.
TEST_F(Invalidation, ATaskCalledAsTheSessionGoesEndsAsCancelled) {
    using TaskMaker = std::function<std::shared_ptr<URLSessionTask>(URLSession&)>;
    using Call = std::function<void(URLSessionTask&)>;
    const TaskMaker download = [&](URLSession& s) { return s.downloadTask(requestFor(peer("nginx_http") + "/1k.bin")); };
    const TaskMaker socket = [&](URLSession& s) { return s.webSocketTask(requestFor(peer("ws"))); };
    const Call resume = [](URLSessionTask& t) { t.resume(); };
    const Call cancel = [](URLSessionTask& t) { t.cancel(); };
    const struct {
        const char* name;
        TaskMaker make;
        Call call;
    } cases[] = {
        {"download resume", download, resume},
        {"download cancel", download, cancel},
        {"download resume data",
         download,
         [](URLSessionTask& t) {
             static_cast<URLSessionDownloadTask&>(t).cancelByProducingResumeData([](std::optional<Data>) {});
         }},
        {"web socket resume", socket, resume},
        {"web socket cancel", socket, cancel},
        {"web socket close",
         socket,
         [](URLSessionTask& t) {
             static_cast<URLSessionWebSocketTask&>(t).cancelWithCloseCode(URLSessionWebSocketTask::CloseCode::goingAway,
                                                                          std::nullopt);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (int round = 0; round < 60; ++round) {
            auto recorder = std::make_shared<Recorder>();
            auto session = URLSession::make(URLSessionConfiguration::ephemeral(), recorder, delegateQueue());
            session->finishTasksAndInvalidate();
            ASSERT_TRUE(recorder->waitFor("invalid"));
            auto deadline = std::chrono::steady_clock::now() + 10s;
            while (session.use_count() > 1 && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(1ms);
            ASSERT_EQ(session.use_count(), 1) << "round " << round;
            auto task = c.make(*session);
            std::atomic<int> ready{0};
            std::thread dropper([&] {
                ++ready;
                while (ready.load() < 2) {}
                session.reset();
            });
            ++ready;
            while (ready.load() < 2) {}
            auto start = std::chrono::steady_clock::now() + std::chrono::microseconds(round * 20);
            while (std::chrono::steady_clock::now() < start) {}
            c.call(*task);
            dropper.join();
            deadline = std::chrono::steady_clock::now() + 10s;
            while (task->state() != URLSessionTask::State::completed && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(1ms);
            ASSERT_EQ(task->state(), URLSessionTask::State::completed) << "round " << round;
            ASSERT_EQ(codeOf(task->error()), URLError::cancelled) << "round " << round;
        }
    }
}

// Resume data asked for while the session goes away, and after it has gone,
// is answered once for every call: with nothing, later, and never on the
// caller's thread (which holds its own lock around the call).
TEST_F(Invalidation, ResumeDataAskedAsTheSessionGoesIsAnsweredOnceElsewhere) {
    constexpr int kTasks = 400;
    constexpr int kAfterGone = 20; // the last ones are asked once the session is surely gone
    auto recorder = std::make_shared<Recorder>();
    auto session = URLSession::make(URLSessionConfiguration::ephemeral(), recorder, delegateQueue());
    session->finishTasksAndInvalidate();
    ASSERT_TRUE(recorder->waitFor("invalid"));
    // Made after invalidation: they hold nothing back and only fail when resumed.
    std::vector<std::shared_ptr<URLSessionDownloadTask>> tasks;
    for (int i = 0; i < kTasks; ++i) tasks.push_back(session->downloadTask(requestFor(peer("nginx_http") + "/1k.bin")));
    struct Tally {
        std::vector<std::atomic<int>> answers = std::vector<std::atomic<int>>(kTasks);
        std::atomic<int> withData{0};
        std::atomic<int> onCaller{0};
    };
    auto tally = std::make_shared<Tally>(); // outlives a late answer
    auto& answers = tally->answers;
    std::mutex requestLock; // stands for the library's request lock held around task calls
    const auto caller = std::this_thread::get_id();
    auto ask = [&](int i) {
        std::lock_guard lock(requestLock);
        tasks[i]->cancelByProducingResumeData([tally, caller, i](std::optional<Data> d) {
            if (std::this_thread::get_id() == caller) ++tally->onCaller;
            if (d) ++tally->withData;
            ++tally->answers[i];
        });
    };
    std::thread dropper([&] {
        std::this_thread::sleep_for(2ms);
        session.reset();
    });
    for (int i = 0; i < kTasks - kAfterGone; ++i) {
        ask(i);
        if (i % 8 == 0) std::this_thread::sleep_for(100us);
    }
    dropper.join();
    std::this_thread::sleep_for(300ms); // the transfer thread has ended and its engine gone
    for (int i = kTasks - kAfterGone; i < kTasks; ++i) ask(i);
    auto allAnswered = [&] {
        for (auto& a : answers)
            if (a.load() == 0) return false;
        return true;
    };
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!allAnswered() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(50ms); // room for a second answer
    int unanswered = 0, twice = 0;
    for (auto& a : answers) {
        unanswered += a.load() == 0;
        twice += a.load() > 1;
    }
    EXPECT_EQ(unanswered, 0);
    EXPECT_EQ(twice, 0);
    EXPECT_EQ(tally->onCaller.load(), 0);
    EXPECT_EQ(tally->withData.load(), 0);
}

// A process that exits while a session is still winding down waits for it: the
// session's last steps (curl and TLS clean-up on its own threads) would else run
// while the libraries' exit clean-up frees the same memory.
namespace {
class SlowToEnd : public URLSessionDelegate {
public:
    explicit SlowToEnd(std::string marker) : marker_(std::move(marker)) {}
    ~SlowToEnd() override {
        if (FILE* f = std::fopen(marker_.c_str(), "w")) std::fclose(f);
    }
    void didBecomeInvalid(URLSession&, const ErrorPtr&) override { std::this_thread::sleep_for(300ms); }

private:
    std::string marker_;
};
} // namespace

TEST(InvalidationAtExit, ExitWaitsForASessionWindingDown) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The death test's child runs this body again from the top: the name must
    // come out the same there.
    const std::string marker = testing::TempDir() + "dz-session-wound-down";
    std::remove(marker.c_str());
    EXPECT_EXIT(
        {
            auto session = URLSession::make(URLSessionConfiguration::ephemeral(), std::make_shared<SlowToEnd>(marker),
                                            delegateQueue());
            session->dataTask(requestFor("http://127.0.0.1:9/"))->resume(); // refused: ends at once
            session->finishTasksAndInvalidate();
            session.reset();
            std::exit(0);
        },
        testing::ExitedWithCode(0), "");
    FILE* f = std::fopen(marker.c_str(), "r");
    EXPECT_NE(f, nullptr) << "the process ended before its session had wound down";
    if (f) std::fclose(f);
    std::remove(marker.c_str());
}

TEST_F(Invalidation, InvalidateAndCancelEndsEveryTaskOnceBeforeInvalid) {
    auto recorder = std::make_shared<Recorder>();
    auto session = URLSession::make(URLSessionConfiguration::ephemeral(), recorder, delegateQueue());
    std::vector<std::shared_ptr<URLSessionTask>> tasks;
    for (int i = 0; i < 3; ++i) {
        tasks.push_back(session->dataTask(requestFor(peer("nginx_http") + "/slow/4m.bin")));
        tasks.back()->resume();
    }
    auto neverResumed = session->downloadTask(requestFor(peer("nginx_http") + "/1k.bin"));
    ASSERT_TRUE(recorder->waitFor("data"));
    session->invalidateAndCancel();
    ASSERT_TRUE(recorder->waitFor("invalid"));
    auto events = recorder->events();
    EXPECT_EQ(events.back(), "invalid");
    EXPECT_EQ(recorder->count("complete -999"), 4);
    EXPECT_EQ(recorder->count("metrics"), 4);
    EXPECT_EQ(neverResumed->state(), URLSessionTask::State::completed);
}


TEST_F(Concurrency, ManyTasksEachGetMetricsThenCompletionExactlyOnce) {
    auto tally = std::make_shared<Tally>();
    auto session = URLSession::make(URLSessionConfiguration::ephemeral(), tally, delegateQueue());
    constexpr int kTasks = 200;
    std::vector<std::shared_ptr<URLSessionTask>> tasks;
    std::vector<std::thread> starters;
    std::mutex tasksMutex;
    for (int s = 0; s < 4; ++s) {
        starters.emplace_back([&] {
            for (int i = 0; i < kTasks / 4; ++i) {
                auto task = session->dataTask(requestFor(peer("nginx_http") + "/1k.bin"));
                task->resume();
                if (i % 10 == 0) task->cancel();
                std::lock_guard lock(tasksMutex);
                tasks.push_back(task);
            }
        });
    }
    for (auto& t : starters) t.join();
    {
        std::unique_lock lock(tally->mutex);
        ASSERT_TRUE(tally->cv.wait_for(lock, 60s, [&] { return tally->done == kTasks; }));
    }
    session->finishTasksAndInvalidate();
    {
        std::unique_lock lock(tally->mutex);
        ASSERT_TRUE(tally->cv.wait_for(lock, 10s, [&] { return tally->invalid; }));
        EXPECT_EQ(tally->order.size(), static_cast<std::size_t>(kTasks));
        for (const auto& [id, seq] : tally->order) {
            EXPECT_TRUE(seq == "rdmc" || seq.ends_with("me")) << id << ": " << seq;
            if (seq == "rdmc") {
                EXPECT_EQ(tally->bytes[id], 1024);
            }
        }
        EXPECT_EQ(tally->threads.count(std::this_thread::get_id()), 0u);
    }
    std::set<std::uint64_t> ids;
    for (const auto& t : tasks) ids.insert(t->taskIdentifier());
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(kTasks));
}

// A delegate slower than the network must not make the session buffer the
// whole body: the transfer pauses until the delegate catches up.
TEST_F(Concurrency, ASlowDelegateStillReceivesEveryByteInOrder) {
    SessionFixture f;
    std::atomic<int> chunks{0};
    f.recorder->onData = [&](std::int64_t) {
        if (chunks.fetch_add(1) % 16 == 0) std::this_thread::sleep_for(2ms);
    };
    f.session->dataTask(requestFor(peer("nginx_http") + "/4m.bin"))->resume();
    ASSERT_TRUE(f.recorder->waitForCompletion(60s));
    EXPECT_EQ(f.recorder->events().back(), "complete");
    Data expected;
    {
        std::ifstream in(peer("static_dir") + "/4m.bin", std::ios::binary);
        expected.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    EXPECT_TRUE(f.recorder->body == expected);
}

// The transfer thread sleeps up to a second when it has nothing to do; a task
// call then has to wake it. Calls made while it sleeps, from several threads at
// once and after pauses of different lengths (it may be on its way to sleep or
// asleep), are each taken up at once, never a sleep later.
TEST_F(TaskCalls, CallsToASleepingTransferThreadAreTakenUpAtOnce) {
    SessionFixture f;
    ASSERT_TRUE(f.recorder->settle(*f.session));
    int late = 0; // rounds with a call that waited most of a sleep
    for (int round = 0; round < 12; ++round) {
        std::this_thread::sleep_for(std::chrono::milliseconds(round % 4 * 20));
        std::vector<std::thread> callers;
        std::atomic<long> slowest{0};
        for (int c = 0; c < 3; ++c) {
            callers.emplace_back([&] {
                const auto start = std::chrono::steady_clock::now();
                const bool settled = f.recorder->settle(*f.session);
                const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - start).count();
                long seen = slowest.load();
                while (seen < took && !slowest.compare_exchange_weak(seen, took)) {
                }
                EXPECT_TRUE(settled);
            });
        }
        for (auto& t : callers) t.join();
        // A missed wake shows as the rest of the loop's sleep of a second.
        if (slowest.load() >= 700) ++late;
    }
    // One late round can be a busy machine; missed wakes make most rounds late.
    EXPECT_LE(late, 2);
}

TEST_F(TaskCalls, NeverCallBackOnTheCallersThread) {
    SessionFixture f;
    std::mutex requestLock; // stands for the library's request lock held around task calls
    std::thread::id caller = std::this_thread::get_id();
    std::atomic<bool> onCaller{false};
    f.recorder->onResponse = [&](auto, auto done) {
        onCaller = onCaller || std::this_thread::get_id() == caller;
        done(URLSessionResponseDisposition::allow);
    };
    auto task = f.session->dataTask(requestFor(peer("nginx_http") + "/1k.bin"));
    {
        std::lock_guard lock(requestLock);
        task->resume();
        task->suspend();
        task->resume();
        task->cancel();
    }
    ASSERT_TRUE(f.recorder->waitForCompletion());
    EXPECT_FALSE(onCaller);
    EXPECT_EQ(f.recorder->count("complete"), 1);
}

} // namespace

namespace {
using testcounts::Holdings;
using testcounts::OwnTemporaryFolder;

// One session's life: a data task, a download, an upload from a file, a download
// cancelled outright, one cancelled with resume data, resumed and cancelled again;
// the session then ends by finishing its tasks or by cancelling them.
void liveOneSession(const std::string& bodyFile, bool cancelAtEnd) {
    auto recorder = std::make_shared<Recorder>();
    std::weak_ptr<URLSession> weak;
    {
        auto session = URLSession::make(URLSessionConfiguration::ephemeral(), recorder, delegateQueue());
        weak = session;
        auto run = [&](const std::shared_ptr<URLSessionTask>& task) {
            int before = recorder->count("complete");
            task->resume();
            EXPECT_TRUE(recorder->waitUntil(
                [&](const Events& e) { return std::count_if(e.begin(), e.end(), [](const std::string& s) {
                                                  return s.rfind("complete", 0) == 0;
                                              }) > before; },
                20s));
        };
        run(session->dataTask(requestFor(peer("nginx_http") + "/1k.bin")));
        run(session->downloadTask(requestFor(peer("nginx_http") + "/1k.bin")));
        URLRequest upload = requestFor(peer("httpbin") + "/anything");
        upload.setHTTPMethod("PUT");
        run(session->uploadTask(upload, URL::fileURL(bodyFile)));

        auto cancelled = session->downloadTask(requestFor(peer("nginx_http") + "/slow/4m.bin"));
        std::atomic<bool> once{false};
        recorder->onData = [&](std::int64_t) {
            if (!once.exchange(true)) cancelled->cancel();
        };
        run(cancelled);

        auto paused = session->downloadTask(requestFor(peer("nginx_http") + "/slow/4m.bin"));
        std::promise<std::optional<Data>> produced;
        std::atomic<bool> asked{false};
        recorder->onData = [&](std::int64_t) {
            if (!asked.exchange(true))
                paused->cancelByProducingResumeData([&](std::optional<Data> d) { produced.set_value(d); });
        };
        run(paused);
        auto data = produced.get_future().get();
        EXPECT_TRUE(data);
        // Resumed, then cancelled outright: its partial file goes too.
        if (data) {
            auto resumed = session->downloadTaskWithResumeData(*data);
            std::atomic<bool> stopped{false};
            recorder->onData = [&](std::int64_t) {
                if (!stopped.exchange(true)) resumed->cancel();
            };
            run(resumed);
        }
        recorder->onData = nullptr;

        if (cancelAtEnd) session->invalidateAndCancel();
        else session->finishTasksAndInvalidate();
    }
    EXPECT_TRUE(recorder->waitFor("invalid"));
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!weak.expired() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(weak.expired());
}
} // namespace

TEST_F(Invalidation, SessionsUsedAndEndedGiveBackDescriptorsThreadsAndFiles) {
    OwnTemporaryFolder folder;
    const std::string bodyFile = folder.root() + "/body.bin";
    {
        std::ofstream out(bodyFile, std::ios::binary);
        out << std::string(64 * 1024, 'b');
    }
    // The first session sets up what every later one shares (pools, the timer thread).
    liveOneSession(bodyFile, false);
    const Holdings start = folder.settleTo(folder.now());
    for (int round = 0; round < 50; ++round) {
        liveOneSession(bodyFile, round % 2 == 1);
        if (HasFailure()) break;
    }
    const Holdings end = folder.settleTo(start);
    EXPECT_LE(end.fds, start.fds) << "from " << start << " to " << end;
    EXPECT_LE(end.threads, start.threads) << "from " << start << " to " << end;
    EXPECT_LE(end.files, start.files) << "from " << start << " to " << end;
}

// A session may run without a delegate: nobody is handed a finished download's
// file then, and it goes at once instead of staying in the per-user folder.
TEST_F(Invalidation, ADownloadOfASessionWithoutDelegateLeavesNoFile) {
    OwnTemporaryFolder folder;
    auto session = URLSession::make(URLSessionConfiguration::ephemeral(), nullptr, delegateQueue());
    auto task = session->downloadTask(requestFor(peer("nginx_http") + "/1k.bin"));
    task->resume();
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (task->state() != URLSessionTask::State::completed && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    ASSERT_EQ(task->state(), URLSessionTask::State::completed);
    EXPECT_EQ(task->error(), nullptr);
    session->finishTasksAndInvalidate();
    EXPECT_EQ(folder.settleTo({~std::size_t{0}, ~std::size_t{0}, 0}).files, 0u);
}

// Sessions cancelled while their tasks are in every stage: on the wire, suspended,
// waiting for the delegate's answer to a server's certificate, to a response or for
// a body stream, and a web socket open. What the delegate still holds is answered only after the session went.
TEST_F(Invalidation, SessionsCancelledWithTasksInEveryStageGiveBackDescriptorsAndThreads) {
    OwnTemporaryFolder folder;
    std::vector<std::function<void()>> lateAnswers;
    auto round = [&] {
        auto recorder = std::make_shared<Recorder>();
        std::weak_ptr<URLSession> weak;
        std::mutex held;
        recorder->onResponse = [&](const auto&, URLSessionDelegate::ResponseCompletion done) {
            std::lock_guard lock(held);
            lateAnswers.push_back([done] { done(URLSessionResponseDisposition::allow); });
        };
        recorder->onNeedStream = [&](URLSessionDelegate::StreamCompletion done) {
            std::lock_guard lock(held);
            lateAnswers.push_back([done] { done(nullptr); });
        };
        recorder->onChallenge = [&](const URLAuthenticationChallenge&, URLSessionDelegate::ChallengeCompletion done) {
            std::lock_guard lock(held);
            lateAnswers.push_back([done] { done(AuthChallengeDisposition::performDefaultHandling, std::nullopt); });
        };
        {
            auto session = URLSession::make(URLSessionConfiguration::ephemeral(), recorder, delegateQueue());
            weak = session;
            session->dataTask(requestFor(peer("nginx_http") + "/1k.bin"))->resume();
            auto suspended = session->downloadTask(requestFor(peer("nginx_http") + "/slow/4m.bin"));
            suspended->resume();
            session->downloadTask(requestFor(peer("nginx_http") + "/slow/4m.bin"))->resume();
            URLRequest streamed = requestFor(peer("httpbin") + "/anything");
            streamed.setHTTPMethod("PUT");
            session->uploadTaskWithStreamedRequest(streamed)->resume();
            auto socket = session->webSocketTask(requestFor(peer("ws")));
            socket->resume();
            EXPECT_TRUE(recorder->waitFor("response"));
            EXPECT_TRUE(recorder->waitFor("stream"));
            EXPECT_TRUE(recorder->waitFor("write"));
            // Last: the whole session waits for the answer about a server's certificate.
            session->dataTask(requestFor(peer("nginx_https") + "/1k.bin"))->resume();
            EXPECT_TRUE(recorder->waitFor("challenge"));
            suspended->suspend();
            session->invalidateAndCancel();
        }
        EXPECT_TRUE(recorder->waitFor("invalid"));
        auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!weak.expired() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
        EXPECT_TRUE(weak.expired());
        recorder->onResponse = nullptr;
        recorder->onNeedStream = nullptr;
        recorder->onChallenge = nullptr;
    };
    round();
    for (auto& answer : lateAnswers) answer();
    lateAnswers.clear();
    const Holdings start = folder.settleTo(folder.now());
    for (int i = 0; i < 30 && !HasFailure(); ++i) round();
    for (auto& answer : lateAnswers) answer();
    lateAnswers.clear();
    const Holdings end = folder.settleTo(start);
    EXPECT_LE(end.fds, start.fds) << "from " << start << " to " << end;
    EXPECT_LE(end.threads, start.threads) << "from " << start << " to " << end;
    EXPECT_LE(end.files, start.files) << "from " << start << " to " << end;
}
