// What a delegate may do to its own task and session from inside each
// callback: cancel, pause and go on, end the session, let go of it, start
// another task. Whatever it does, every task ends exactly once, nothing is
// heard of a task after its end, a task started from inside runs to its own
// end, the session's last word is that it became invalid, and the session
// then goes away.
#include "Support.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

using namespace testsupport;
using namespace std::chrono_literals;

namespace {

enum class Site { response, data, redirect, trust, bodySent, wrote, finished, willCache, metrics, completion, wsOpen, wsClose, wsSent, wsReceived };
enum class Action {
    cancel,
    suspendResume,
    invalidateAndCancel,
    finishTasksAndInvalidate,
    dropSession,
    invalidateAndDrop,
    finishAndDrop,
    newTask,
};

// The table is indexed by the enumerator's value, so its names must stay in exactly the order of
// Site: Site::trust is 3 and names[3] is "trust". A new Site needs its name at the same place.
const char* nameOf(Site s) {
    static const char* names[] = {"response", "data",     "redirect", "trust",   "bodySent",
                                  "wrote",    "finished", "willCache", "metrics", "completion",
                                  "wsOpen",   "wsClose",  "wsSent",    "wsReceived"};
    return names[static_cast<int>(s)];
}
// Indexed like nameOf(Site): the table must follow the order of Action, so Action::newTask, the
// eighth, reads names[7], "newTask".
const char* nameOf(Action a) {
    static const char* names[] = {"cancel",     "suspendResume",     "invalidateAndCancel", "finishTasksAndInvalidate",
                                  "dropSession", "invalidateAndDrop", "finishAndDrop",       "newTask"};
    return names[static_cast<int>(a)];
}

// Acts once, at `site` of the first task, then answers every question as a
// plain delegate would. Records each task's events and the session's end.
class Actor : public URLSessionDelegate {
public:
    // `late`: questions are answered from another thread, after the callback returned.
    Actor(Site site, Action action, std::string extraURL, bool late)
        : site_(site), action_(action), extraURL_(std::move(extraURL)), late_(late) {}
    // With late answering, answer() leaves one joinable thread per held completion. A std::thread
    // still joinable when destroyed calls std::terminate, so each is joined before the vector
    // goes.
    ~Actor() override {
        for (auto& t : answerers_) t.join();
    }

    // After the test's own local `session` leaves its scope, this is the test's reference. The
    // three dropping actions move it into a local in at(), so it is released from inside the
    // callback.
    std::shared_ptr<URLSession> held; // the caller's reference, dropped by some actions
    // at() compares the calling task against this, so only the test's task can set off the action;
    // a task made by newTask never does.
    std::shared_ptr<URLSessionTask> first;

    // A null task tells note() to set invalid_ instead of adding a per-task entry; the event still
    // goes into all_.
    void didBecomeInvalid(URLSession&, const ErrorPtr&) override { note(nullptr, "invalid"); }
    void didReceiveChallenge(URLSession& s, const TaskPtr& task, const URLAuthenticationChallenge& c,
                             ChallengeCompletion done) override {
        note(task, "challenge");
        at(Site::trust, s, task);
        // The challenge completion is given at once or from an answerer thread, per late_; the
        // action in at() has already run by then.
        answer([c, done] { answerWithPeersCA(c, done); });
    }
    void didSendBodyData(URLSession& s, const TaskPtr& task, std::int64_t, std::int64_t, std::int64_t) override {
        note(task, "sent");
        at(Site::bodySent, s, task);
    }
    void willPerformHTTPRedirection(URLSession& s, const TaskPtr& task, const std::shared_ptr<const HTTPURLResponse>&,
                                    const URLRequest& next, RedirectCompletion done) override {
        note(task, "redirect");
        at(Site::redirect, s, task);
        answer([done, next] { done(next); });
    }
    void didFinishCollectingMetrics(URLSession& s, const TaskPtr& task, const URLSessionTaskMetrics&) override {
        note(task, "metrics");
        at(Site::metrics, s, task);
    }
    void didCompleteWithError(URLSession& s, const TaskPtr& task, const ErrorPtr&) override {
        note(task, "complete");
        at(Site::completion, s, task);
    }
    void didReceiveResponse(URLSession& s, const DataTaskPtr& task, const std::shared_ptr<const URLResponse>&,
                            ResponseCompletion done) override {
        note(task, "response");
        // Reached before the disposition is given, so the action meets a task still waiting to be
        // allowed.
        at(Site::response, s, task); // with the disposition still to give
        answer([done] { done(URLSessionResponseDisposition::allow); });
    }
    void didReceiveData(URLSession& s, const DataTaskPtr& task, const Data&) override {
        note(task, "data");
        at(Site::data, s, task);
    }
    void willCacheResponse(URLSession& s, const DataTaskPtr& task, const CachedURLResponse& proposed,
                           CacheCompletion done) override {
        note(task, "will-cache");
        at(Site::willCache, s, task);
        answer([done, proposed] { done(proposed); });
    }
    void didWriteData(URLSession& s, const DownloadTaskPtr& task, std::int64_t, std::int64_t, std::int64_t) override {
        note(task, "write");
        at(Site::wrote, s, task);
    }
    void didFinishDownloadingTo(URLSession& s, const DownloadTaskPtr& task, const URL&) override {
        note(task, "finished");
        at(Site::finished, s, task);
    }
    void didOpenWithProtocol(URLSession& s, const WebSocketTaskPtr& task, const std::optional<std::string>&) override {
        note(task, "open");
        at(Site::wsOpen, s, task);
        // The echo server closes at this word; the read that hears it is ours.
        // Their completions are sites too, reached on other threads.
        std::weak_ptr<URLSession> weak = s.shared_from_this();
        auto in = [this, weak, task](Site site) {
            if (auto session = weak.lock()) at(site, *session, task);
        };
        // Both completions go through `in`, which makes wsSent and wsReceived sites reached from
        // those completions' threads, not from a delegate method.
        task->sendMessage(WebSocketMessage(std::string("close:1000")), [in](ErrorPtr) { in(Site::wsSent); });
        task->receiveMessage([in](std::optional<WebSocketMessage>, ErrorPtr) { in(Site::wsReceived); });
    }
    void didCloseWithCode(URLSession& s, const WebSocketTaskPtr& task, URLSessionWebSocketTask::CloseCode,
                          const std::optional<Data>&) override {
        note(task, "close");
        at(Site::wsClose, s, task);
    }

    // Waits until every task made so far has ended (and, with `invalid`, the session too).
    bool waitUntilSettled(bool invalid, std::chrono::seconds limit = 30s) {
        std::unique_lock lock(mutex_);
        // acted_ is required because before any event byTask_ is empty and the loop would pass at
        // once. A task added by newTask has an empty entry and holds the wait until its
        // "complete".
        return cv_.wait_for(lock, limit, [&] {
            if (invalid && !invalid_) return false;
            if (!acted_) return false;
            for (const auto& [task, events] : byTask_)
                if (std::count(events.begin(), events.end(), "complete") == 0) return false;
            return true;
        });
    }
    // Returns a copy taken under the lock, so the caller may read it while callbacks keep writing;
    // the accessors below do the same.
    std::map<const URLSessionTask*, std::vector<std::string>> byTask() const {
        std::lock_guard lock(mutex_);
        return byTask_;
    }
    std::vector<std::string> sessionEvents() const {
        std::lock_guard lock(mutex_);
        return all_;
    }
    std::shared_ptr<URLSessionTask> extra() const {
        std::lock_guard lock(mutex_);
        return extra_;
    }
    bool acted() const {
        std::lock_guard lock(mutex_);
        return acted_;
    }
    bool invalidated() const {
        std::lock_guard lock(mutex_);
        return invalidatedByAction_;
    }

private:
    // Not late: the completion runs inside the callback. Late: it runs on a new thread, which may
    // start before or after the callback returns, and is kept for joining in the destructor.
    void answer(std::function<void()> give) {
        if (!late_) return give();
        std::lock_guard lock(mutex_);
        answerers_.emplace_back(std::move(give));
    }

    // The lock is released before notify_all, so a woken waiter can take mutex_ at once.
    void note(const TaskPtr& task, const std::string& event) {
        {
            std::lock_guard lock(mutex_);
            if (task) byTask_[task.get()].push_back(event);
            if (!task) invalid_ = true;
            all_.push_back(event);
        }
        cv_.notify_all();
    }

    void at(Site site, URLSession& s, const TaskPtr& task) {
        {
            std::lock_guard lock(mutex_);
            // Acts only at the chosen site, for the test's task, and only while no action has been
            // taken.
            if (site != site_ || acted_ || task != first) return;
        }
        std::shared_ptr<URLSession> dropped;
        std::shared_ptr<URLSessionTask> made;
        // The action runs without mutex_ held: cancel or invalidate may call back into note() or
        // at() on this thread, and std::mutex is not recursive.
        switch (action_) {
        case Action::cancel: task->cancel(); break;
        case Action::suspendResume:
            task->suspend();
            task->resume();
            break;
        case Action::invalidateAndCancel: s.invalidateAndCancel(); break;
        case Action::finishTasksAndInvalidate: s.finishTasksAndInvalidate(); break;
        // Nothing to call here; the reference is let go further down, with the other dropping
        // actions.
        case Action::dropSession: break;
        case Action::invalidateAndDrop: s.invalidateAndCancel(); break;
        case Action::finishAndDrop: s.finishTasksAndInvalidate(); break;
        case Action::newTask:
            // Made and resumed before any invalidation is asked for, so the test expects it to run
            // to success.
            made = s.dataTask(requestFor(extraURL_));
            made->resume();
            break;
        }
        {
            std::lock_guard lock(mutex_);
            acted_ = true;
            // Tells the test whether it must invalidate the session itself after the first wait.
            invalidatedByAction_ = action_ == Action::invalidateAndCancel || action_ == Action::finishTasksAndInvalidate ||
                                   action_ == Action::invalidateAndDrop || action_ == Action::finishAndDrop;
            // Swapped into `dropped` under the lock, so the release itself happens at the end of
            // the function with mutex_ no longer held.
            if (action_ == Action::dropSession || action_ == Action::invalidateAndDrop || action_ == Action::finishAndDrop)
                dropped.swap(held);
            if (made) {
                extra_ = made;
                // operator[] inserts an empty event list, so waitUntilSettled waits for this task
                // from here, even before its first callback.
                byTask_[made.get()]; // waited for from now on
            }
        }
        cv_.notify_all();
        // `dropped` goes here, outside the lock, on the delegate's thread.
    }

    const Site site_;
    const Action action_;
    const std::string extraURL_;
    const bool late_;
    std::vector<std::thread> answerers_;
    // mutable so the const accessors can lock it.
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::map<const URLSessionTask*, std::vector<std::string>> byTask_;
    std::vector<std::string> all_;
    std::shared_ptr<URLSessionTask> extra_;
    bool acted_ = false;
    // Set by didBecomeInvalid, whatever invalidated the session; invalidatedByAction_ says only
    // whether the action asked for it.
    bool invalid_ = false;
    bool invalidatedByAction_ = false;
};

enum class TaskKind { data, upload, download, webSocket };

struct Case {
    Site site;
    TaskKind kind;
    const char* peer;
    const char* path;
};

// peer() turns the case's peer name into a base URL, and the path is appended to it.
std::shared_ptr<URLSessionTask> makeTask(URLSession& s, const Case& c) {
    auto request = requestFor(peer(c.peer) + c.path);
    switch (c.kind) {
    case TaskKind::data: return s.dataTask(request);
    case TaskKind::upload:
        request.setHTTPMethod("POST");
        // A POST body of 1 << 20 = 1,048,576 bytes, so that sending it reports progress to
        // didSendBodyData.
        return s.uploadTask(request, Data(1 << 20, 'x'));
    case TaskKind::download: return s.downloadTask(request);
    case TaskKind::webSocket: return s.webSocketTask(request);
    }
    return nullptr;
}

using Reentrancy = PeerTest;

// 16 sites times 8 actions, each with and without late answers, make 256 runs, each with a fresh
// Actor and session.
TEST_F(Reentrancy, EveryActionFromInsideEveryCallbackEndsEachTaskOnceAndTheSessionLast) {
    // The data site comes twice on a data task: /4m.bin reports several chunks, so the action
    // lands mid-body, while /1k.bin arrives in one piece with its response.
    const std::vector<Case> sites = {
        {Site::response, TaskKind::data, "nginx_http", "/1k.bin"},
        {Site::data, TaskKind::data, "nginx_http", "/4m.bin"},
        {Site::data, TaskKind::data, "nginx_http", "/1k.bin"}, // whole with its response
        {Site::data, TaskKind::upload, "httpbin", "/post"},
        {Site::redirect, TaskKind::data, "httpbin", "/redirect/2"},
        {Site::trust, TaskKind::data, "nginx_https", "/1k.bin"},
        {Site::bodySent, TaskKind::upload, "httpbin", "/post"},
        {Site::wrote, TaskKind::download, "nginx_http", "/4m.bin"},
        {Site::finished, TaskKind::download, "nginx_http", "/1k.bin"},
        {Site::willCache, TaskKind::data, "nginx_http", "/1k.bin"},
        {Site::metrics, TaskKind::data, "nginx_http", "/1k.bin"},
        {Site::completion, TaskKind::data, "nginx_http", "/1k.bin"},
        {Site::wsOpen, TaskKind::webSocket, "ws", "/"},
        {Site::wsClose, TaskKind::webSocket, "ws", "/"},
        {Site::wsSent, TaskKind::webSocket, "ws", "/"},
        {Site::wsReceived, TaskKind::webSocket, "ws", "/"},
    };
    const Action actions[] = {Action::cancel,     Action::suspendResume,     Action::invalidateAndCancel,
                              Action::finishTasksAndInvalidate, Action::dropSession, Action::invalidateAndDrop,
                              Action::finishAndDrop, Action::newTask};
    for (bool late : {false, true})
    for (const auto& c : sites) {
        for (Action action : actions) {
            SCOPED_TRACE(std::string(nameOf(c.site)) + " / " + nameOf(action) + (late ? " / answered late" : ""));
            // The actor outlives the session's teardown, since the test holds it until the checks
            // below.
            auto actor = std::make_shared<Actor>(c.site, action, peer("nginx_http") + "/1k.bin", late);
            auto config = URLSessionConfiguration::ephemeral();
            // The session gets a cache of its own.
            config.urlCache = std::make_shared<URLCache>();
            std::weak_ptr<URLSession> weak;
            {
                // `first` and `held` are set before resume, so an action at the earliest site
                // already finds its task and the reference to drop; the block's end then leaves
                // `held` as the test's reference.
                auto session = URLSession::make(config, actor, delegateQueue());
                weak = session;
                actor->first = makeTask(*session, c);
                actor->held = session;
                actor->first->resume();
            }
            // First every task must end; invalidation is waited for separately, since some actions
            // never ask for it.
            ASSERT_TRUE(actor->waitUntilSettled(false)) << "a task never ended";
            if (!actor->invalidated()) {
                // Locked through the weak pointer, so the test takes no reference beyond this
                // line.
                if (auto s = weak.lock()) s->finishTasksAndInvalidate();
            }
            ASSERT_TRUE(actor->waitUntilSettled(true)) << "the session never became invalid";
            // Read before `first` is reset below.
            const long firstCode = codeOf(actor->first->error());
            // With the test's last references dropped, the session must expire within 10 seconds,
            // polled every millisecond.
            actor->held.reset();
            actor->first.reset();
            auto deadline = std::chrono::steady_clock::now() + 10s;
            while (!weak.expired() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
            EXPECT_TRUE(weak.expired()) << "the session outlived its end";

            auto events = actor->sessionEvents();
            ASSERT_FALSE(events.empty());
            // The session's last event must be its invalidation, and it must come exactly once.
            EXPECT_EQ(events.back(), "invalid");
            EXPECT_EQ(std::count(events.begin(), events.end(), "invalid"), 1);
            // Every task, the one added by newTask included, ends with one "complete" and exactly
            // one "metrics" before it.
            for (const auto& [task, seen] : actor->byTask()) {
                ASSERT_FALSE(seen.empty());
                EXPECT_EQ(seen.back(), "complete") << ::testing::PrintToString(seen);
                EXPECT_EQ(std::count(seen.begin(), seen.end(), "complete"), 1) << ::testing::PrintToString(seen);
                EXPECT_EQ(std::count(seen.begin(), seen.end(), "metrics"), 1) << ::testing::PrintToString(seen);
            }
            if (action == Action::newTask) {
                auto extra = actor->extra();
                ASSERT_NE(extra, nullptr);
                // Started before any end was asked for, it ran to its own end.
                EXPECT_EQ(codeOf(extra->error()), 0);
                EXPECT_EQ(extra->state(), URLSessionTask::State::completed);
            }
            // Neither pausing nor a session finishing its tasks stops the task, and dropping the
            // reference alone does not either.
            if (action == Action::suspendResume || action == Action::finishTasksAndInvalidate ||
                action == Action::finishAndDrop || action == Action::dropSession) {
                // Nothing here stops the task: it ends as it would have.
                EXPECT_EQ(firstCode, 0);
            }
        }
    }
}

// A delegate that waits, from inside a callback, for a block on its own
// delegate queue would wait for itself. Whether the callback runs on the
// queue's own thread or on the transfer thread standing in for it, the wait
// stops the process with the deadlock message instead of hanging.
class WaitsOnItsQueue : public URLSessionDelegate {
public:
    explicit WaitsOnItsQueue(std::shared_ptr<OperationQueue> queue) : queue_(std::move(queue)) {}
    void didReceiveResponse(URLSession&, const DataTaskPtr&, const std::shared_ptr<const URLResponse>&,
                            ResponseCompletion done) override {
        // Blocks in sync on the delegate queue from inside a callback, before the disposition is
        // given.
        queue_->underlyingQueue()->sync([] {});
        done(URLSessionResponseDisposition::allow);
    }

private:
    std::shared_ptr<OperationQueue> queue_;
};

TEST(ReentrancyDeathTest, WaitingOnTheDelegateQueueFromInsideACallbackStopsTheProcess) {
    TESTPEERS_REQUIRE();
    // The threadsafe style runs the death statement in a freshly started copy of the test program,
    // which gtest advises when threads are running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The statement has to end the process with output that matches "would deadlock"; the
    // 30-second sleep keeps it alive long enough for the callback to do so.
    EXPECT_DEATH(
        {
            auto queue = delegateQueue();
            auto session = URLSession::make(URLSessionConfiguration::ephemeral(),
                                            std::make_shared<WaitsOnItsQueue>(queue), queue);
            session->dataTask(requestFor(peer("nginx_http") + "/1k.bin"))->resume();
            std::this_thread::sleep_for(30s); // the callback ends the process long before
        },
        "would deadlock");
}

} // namespace
