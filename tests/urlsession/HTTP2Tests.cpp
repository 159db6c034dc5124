// Tasks over HTTP/2: many streams on one connection, one stream held back or
// failing while the others go on, bodies both ways, redirects, challenges,
// codings and the server giving up on streams.
#include "Support.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <random>
#include <unistd.h>

using namespace testsupport;
using namespace std::chrono_literals;
using Events = std::vector<std::string>;

namespace {

using HTTP2 = PeerTest;

Data fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Data(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Data staticFile(const std::string& name) { return fileBytes(peer("static_dir") + "/" + name); }

// The events, body and metrics of each task on its own, for sessions that run
// many tasks at once.
class PerTaskRecorder : public Recorder {
public:
    struct Log {
        Events events;
        Data body;
        std::optional<URLSessionTaskMetrics> metrics;
        ErrorPtr error;
    };

    void didReceiveResponse(URLSession& s, const DataTaskPtr& t, const std::shared_ptr<const URLResponse>& r,
                            ResponseCompletion done) override {
        auto http = std::dynamic_pointer_cast<const HTTPURLResponse>(r);
        note(t, "response " + std::to_string(http ? http->statusCode() : 0));
        Recorder::didReceiveResponse(s, t, r, std::move(done));
    }
    void didReceiveData(URLSession& s, const DataTaskPtr& t, const Data& d) override {
        if (onTaskData) onTaskData(t);
        {
            std::lock_guard lock(mutex_);
            auto& log = logs[t->taskIdentifier()];
            log.body.insert(log.body.end(), d.begin(), d.end());
            if (log.events.empty() || log.events.back() != "data") log.events.push_back("data");
        }
        Recorder::didReceiveData(s, t, d);
    }
    void didFinishCollectingMetrics(URLSession& s, const TaskPtr& t, const URLSessionTaskMetrics& m) override {
        {
            std::lock_guard lock(mutex_);
            logs[t->taskIdentifier()].metrics = m;
        }
        note(t, "metrics");
        Recorder::didFinishCollectingMetrics(s, t, m);
    }
    void didCompleteWithError(URLSession& s, const TaskPtr& t, const ErrorPtr& e) override {
        {
            std::lock_guard lock(mutex_);
            logs[t->taskIdentifier()].error = e;
        }
        note(t, e ? "complete " + std::to_string(e->code()) : "complete");
        Recorder::didCompleteWithError(s, t, e);
    }

    Log log(const TaskPtr& t) const {
        std::lock_guard lock(mutex_);
        auto it = logs.find(t->taskIdentifier());
        return it == logs.end() ? Log{} : it->second;
    }

    std::map<std::uint64_t, Log> logs;
    // Runs on the delegate queue before a task's data is recorded.
    std::function<void(const DataTaskPtr&)> onTaskData;

private:
    void note(const TaskPtr& t, std::string e) {
        std::lock_guard lock(mutex_);
        logs[t->taskIdentifier()].events.push_back(std::move(e));
    }
};
using PerTaskFixture = BasicSessionFixture<PerTaskRecorder>;

int completions(const Events& events) {
    return static_cast<int>(std::count_if(events.begin(), events.end(), [](auto& e) { return e.rfind("complete", 0) == 0; }));
}

// More tasks at once than the server lets one connection carry streams: every
// task hears response, data, metrics and completion once each, in that order,
// with its own body byte for byte, however the streams were interleaved.
TEST_F(HTTP2, ManyTasksAtOnceEachGetTheirOwnBodyAndEventsOnce) {
    const std::vector<std::string> names = {"1k.bin", "text.txt", "empty.bin", "1k.bin", "text.txt"};
    std::map<std::string, Data> expected;
    for (const auto& name : names) expected[name] = staticFile(name);
    constexpr int count = 300;
    // With one connection the tasks past the server's stream limit wait for
    // a stream to end.
    for (int connections : {6, 1}) {
        SCOPED_TRACE(std::to_string(connections) + " connections at most");
        auto config = URLSessionConfiguration::ephemeral();
        config.httpMaximumConnectionsPerHost = connections;
        PerTaskFixture f(config);
        trustPeersCA(*f.recorder);
        std::vector<std::pair<std::shared_ptr<URLSessionDataTask>, std::string>> tasks;
        for (int i = 0; i < count; ++i) {
            const auto& name = names[i % names.size()];
            tasks.emplace_back(f.session->dataTask(requestFor(peer("nginx_https_h2") + "/" + name)), name);
        }
        for (auto& [task, name] : tasks) task->resume();
        ASSERT_TRUE(f.recorder->waitUntil([](const Events& e) { return completions(e) >= count; }, 120s));
        ASSERT_TRUE(f.recorder->settle(*f.session));
        EXPECT_EQ(completions(f.recorder->events()), count);
        if (connections == 1) {
            EXPECT_EQ(f.recorder->count("challenge"), 1);
        }
        int h2 = 0;
        for (auto& [task, name] : tasks) {
            SCOPED_TRACE(std::to_string(task->taskIdentifier()) + " " + name);
            const auto log = f.recorder->log(task);
            const Events want = expected[name].empty() ? Events{"response 200", "metrics", "complete"}
                                                       : Events{"response 200", "data", "metrics", "complete"};
            EXPECT_EQ(log.events, want);
            EXPECT_TRUE(log.body == expected[name]) << log.body.size() << " of " << expected[name].size();
            ASSERT_TRUE(log.metrics);
            ASSERT_EQ(log.metrics->transactionMetrics.size(), 1u);
            h2 += log.metrics->transactionMetrics[0].networkProtocolName == "h2";
            EXPECT_EQ(task->state(), URLSessionTask::State::completed);
        }
        EXPECT_EQ(h2, count);
    }
}

// One stream held back, by its caller suspending it, by a delegate that has
// not yet answered its response, or by a delegate slower than its bytes arrive
// (a coded body, decoded here, paused past the high-water mark), must leave
// the other streams of the connection running at their pace, and lose none of
// its own bytes once let go.
TEST_F(HTTP2, AStreamHeldBackLeavesTheOthersRunningAndLosesNoBytes) {
    enum class Hold { suspended, answerAwaited, slowDelegate };
    const Data lines = staticFile("lines.txt");
    // The other stream comes at a known pace (a quarter MiB a second): it has
    // to keep moving while the held one waits.
    constexpr std::int64_t progress = 400 * 1024;
    auto waitUntil = [](auto done, std::chrono::seconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (!done() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
        return done();
    };
    for (Hold hold : {Hold::suspended, Hold::answerAwaited, Hold::slowDelegate}) {
        SCOPED_TRACE(hold == Hold::suspended ? "suspended" : hold == Hold::answerAwaited ? "answer awaited" : "slow delegate");
        PerTaskFixture f;
        trustPeersCA(*f.recorder);
        auto other = f.session->dataTask(requestFor(peer("nginx_https_h2") + "/slow/4m.bin"));
        auto held = f.session->dataTask(requestFor(peer("nginx_https_h2") + "/lines.txt"));
        other->resume();
        ASSERT_TRUE(f.recorder->waitFor("data", 30s));

        // Whether the other stream moved on while the held one waited.
        auto otherMovesOn = [&] {
            const std::int64_t from = other->countOfBytesReceived();
            return waitUntil([&] { return other->countOfBytesReceived() >= from + progress; }, 20s);
        };
        std::promise<URLSessionDelegate::ResponseCompletion> awaited;
        std::optional<bool> movedOn;
        std::atomic<bool> released{false};
        if (hold != Hold::slowDelegate) {
            // Suspended with its response, before the body goes on: the task
            // takes the call before the answer that lets the body through.
            f.recorder->onResponse = [&](const std::shared_ptr<const URLResponse>& r, auto done) {
                if (!r->url() || r->url()->path() != "/lines.txt") return done(URLSessionResponseDisposition::allow);
                if (hold == Hold::suspended) {
                    held->suspend();
                    done(URLSessionResponseDisposition::allow);
                }
                awaited.set_value(done);
            };
        } else {
            // Each delivery of the held task takes its time until the other
            // stream was measured: its bytes pile up past the high-water mark
            // and its transfer pauses. (A delegate that blocked outright could
            // be holding the transfer thread, which may run the delegate's
            // operations itself.)
            f.recorder->onTaskData = [&](const std::shared_ptr<URLSessionDataTask>& task) {
                if (task == held && !released) std::this_thread::sleep_for(50ms);
            };
        }
        held->resume();
        if (hold == Hold::suspended) {
            ASSERT_EQ(awaited.get_future().wait_for(30s), std::future_status::ready);
            ASSERT_TRUE(f.recorder->settle(*f.session));
            movedOn = otherMovesOn();
            EXPECT_EQ(held->state(), URLSessionTask::State::suspended);
            EXPECT_LT(held->countOfBytesReceived(), static_cast<std::int64_t>(lines.size()));
            held->resume();
        } else if (hold == Hold::answerAwaited) {
            auto answer = awaited.get_future();
            ASSERT_EQ(answer.wait_for(30s), std::future_status::ready);
            auto done = answer.get();
            movedOn = otherMovesOn();
            done(URLSessionResponseDisposition::allow);
        } else {
            ASSERT_TRUE(waitUntil([&] { return held->countOfBytesReceived() >= 8 << 20; }, 30s)) << held->countOfBytesReceived();
            movedOn = otherMovesOn();
            released = true;
        }
        ASSERT_TRUE(waitUntil([&] { return f.recorder->log(held).events.size() == 4; }, 60s));
        other->cancel();
        ASSERT_TRUE(f.recorder->waitUntil([](const Events& e) { return completions(e) == 2; }, 60s));
        ASSERT_TRUE(movedOn);
        EXPECT_TRUE(*movedOn) << "the other stream stalled at " << other->countOfBytesReceived();
        const auto log = f.recorder->log(held);
        EXPECT_EQ(log.events, (Events{"response 200", "data", "metrics", "complete"}));
        EXPECT_TRUE(log.body == lines) << log.body.size() << " of " << lines.size();
        ASSERT_TRUE(log.metrics);
        EXPECT_EQ(log.metrics->transactionMetrics.at(0).networkProtocolName, "h2");
        EXPECT_TRUE(log.metrics->transactionMetrics.at(0).isReusedConnection);
        EXPECT_EQ(f.recorder->log(other).events.back(), "complete " + std::to_string(URLError::cancelled));
    }
}

// Streams suspended on a shared connection and then cancelled, or all ended
// at once by invalidating the session, end once each, cancelled; the
// connection still serves a new task after the suspended ones went.
TEST_F(HTTP2, SuspendedAndInvalidatedStreamsEndOnceEach) {
    constexpr int count = 8;
    for (bool invalidate : {false, true}) {
        SCOPED_TRACE(invalidate ? "invalidated" : "suspended, then cancelled");
        auto f = std::make_unique<PerTaskFixture>();
        trustPeersCA(*f->recorder);
        std::vector<std::shared_ptr<URLSessionTask>> tasks;
        for (int i = 0; i < count; ++i) {
            auto url = peer("nginx_https_h2") + "/slow/4m.bin";
            if (i % 2) tasks.push_back(f->session->downloadTask(requestFor(url)));
            else tasks.push_back(f->session->dataTask(requestFor(url)));
        }
        for (auto& t : tasks) t->resume();
        ASSERT_TRUE(f->recorder->waitUntil([](const Events& e) {
            return std::count(e.begin(), e.end(), "data") + std::count(e.begin(), e.end(), "write") > 0;
        }, 30s));
        for (auto& t : tasks) t->suspend();
        ASSERT_TRUE(f->recorder->settle(*f->session));
        if (invalidate) {
            f->session->invalidateAndCancel();
            ASSERT_TRUE(f->recorder->waitFor("invalid", 30s));
            EXPECT_EQ(f->recorder->events().back(), "invalid");
        } else {
            for (auto& t : tasks) t->cancel();
            ASSERT_TRUE(f->recorder->waitUntil([](const Events& e) { return completions(e) == count; }, 30s));
            auto last = f->session->dataTask(requestFor(peer("nginx_https_h2") + "/1k.bin"));
            last->resume();
            ASSERT_TRUE(f->recorder->waitUntil([](const Events& e) { return completions(e) == count + 1; }, 30s));
            const auto log = f->recorder->log(last);
            EXPECT_EQ(log.events.back(), "complete");
            EXPECT_EQ(log.body.size(), 1024u);
            ASSERT_TRUE(log.metrics);
            EXPECT_TRUE(log.metrics->transactionMetrics.at(0).isReusedConnection);
        }
        ASSERT_TRUE(invalidate || f->recorder->settle(*f->session));
        for (auto& t : tasks) {
            SCOPED_TRACE(t->taskIdentifier());
            const auto log = f->recorder->log(t);
            EXPECT_EQ(std::count(log.events.begin(), log.events.end(), "metrics"), 1);
            EXPECT_EQ(log.events.back(), "complete " + std::to_string(URLError::cancelled));
            EXPECT_EQ(t->state(), URLSessionTask::State::completed);
        }
        if (invalidate) f->session.reset();
    }
}

// A stream whose response waits for the delegate's answer holds its body up
// to a limit; past it the transfer pauses and curl keeps the bytes it was
// handing over. Cancelled while the stream beside it still uses the
// connection, and then dropped with its session, it must leave none of them
// behind (the leak checker of the sanitizer build sees it).
TEST_F(HTTP2, AStreamPausedWithItsAnswerAwaitedAndCancelledBesideAnotherLeavesNothingBehind) {
    auto f = std::make_unique<PerTaskFixture>();
    trustPeersCA(*f->recorder);
    auto other = f->session->dataTask(requestFor(peer("nginx_https_h2") + "/slow/4m.bin"));
    auto held = f->session->dataTask(requestFor(peer("nginx_https_h2") + "/lines.txt"));
    // Kept unanswered (an answer dropped would let the body through): the
    // cancel ends the task.
    std::promise<URLSessionDelegate::ResponseCompletion> asked;
    f->recorder->onResponse = [&](const std::shared_ptr<const URLResponse>& r, auto done) {
        if (!r->url() || r->url()->path() != "/lines.txt") return done(URLSessionResponseDisposition::allow);
        asked.set_value(done);
    };
    other->resume();
    ASSERT_TRUE(f->recorder->waitFor("data", 30s));
    held->resume();
    auto answer = asked.get_future();
    ASSERT_EQ(answer.wait_for(30s), std::future_status::ready);
    auto unanswered = answer.get();
    // Its body arrives past the held limit (the file is ten times that).
    std::this_thread::sleep_for(300ms);
    held->cancel();
    ASSERT_TRUE(f->recorder->waitUntil([](const Events& e) { return completions(e) == 1; }, 30s));
    unanswered = nullptr; // its fallback answer comes after the end, and changes nothing
    EXPECT_EQ(other->state(), URLSessionTask::State::running);
    f->session->invalidateAndCancel();
    ASSERT_TRUE(f->recorder->waitFor("invalid", 30s));
    EXPECT_EQ(f->recorder->log(held).events.back(), "complete " + std::to_string(URLError::cancelled));
    EXPECT_EQ(f->recorder->log(other).events.back(), "complete " + std::to_string(URLError::cancelled));
    f->session.reset();
}

// A stream whose answer is slower than the request timeout fails timed out;
// the streams beside it on the same connection are untouched.
TEST_F(HTTP2, AStreamThatTimesOutLeavesItsNeighboursAlone) {
    PerTaskFixture f;
    trustPeersCA(*f.recorder);
    auto slow = requestFor(peer("httpbin_h2") + "/delay/10");
    slow.timeoutInterval = 1;
    auto warm = f.session->dataTask(requestFor(peer("httpbin_h2") + "/get"));
    warm->resume();
    ASSERT_TRUE(f.recorder->waitForCompletion(30s));
    auto timed = f.session->dataTask(slow);
    auto drip = f.session->dataTask(requestFor(peer("httpbin_h2") + "/drip?numbytes=5&duration=3&delay=0"));
    timed->resume();
    drip->resume();
    ASSERT_TRUE(f.recorder->waitUntil([](const Events& e) { return completions(e) == 3; }, 60s));
    EXPECT_EQ(codeOf(f.recorder->log(timed).error), URLError::timedOut);
    const auto log = f.recorder->log(drip);
    EXPECT_EQ(log.events.back(), "complete");
    EXPECT_EQ(log.body.size(), 5u);
    ASSERT_TRUE(log.metrics);
    EXPECT_EQ(log.metrics->transactionMetrics.at(0).networkProtocolName, "h2");
    EXPECT_TRUE(log.metrics->transactionMetrics.at(0).isReusedConnection);
}

// A server that gives up on the streams sharing a connection. One that goes
// away (GOAWAY) after the first stream of each connection leaves the streams
// opened beside it unprocessed: they are sent again on a new connection
// (a trust question each) and every task gets its answer once. One that just
// closes the connection loses every stream on it: each task ends once, its
// metrics first, with the connection lost whatever had arrived of its body.
TEST_F(HTTP2, StreamsTheServerGivesUpOnEndOnceAsItSaid) {
    struct Case {
        const char* listener;
        bool goneAway;
    };
    constexpr int count = 4;
    for (const Case& c : {Case{"h2_goaway", true}, Case{"h2_close", false}}) {
        SCOPED_TRACE(c.listener);
        // One connection at a time, so that the streams share it.
        auto config = URLSessionConfiguration::ephemeral();
        config.httpMaximumConnectionsPerHost = 1;
        PerTaskFixture f(config);
        trustPeersCA(*f.recorder);
        std::vector<std::shared_ptr<URLSessionTask>> tasks;
        for (int i = 0; i < count - 1; ++i) tasks.push_back(f.session->dataTask(requestFor(fault(c.listener) + "/" + std::to_string(i))));
        if (c.goneAway) tasks.push_back(f.session->dataTask(requestFor(fault(c.listener) + "/last")));
        else tasks.push_back(f.session->downloadTask(requestFor(fault(c.listener) + "/download")));
        for (auto& t : tasks) t->resume();
        ASSERT_TRUE(f.recorder->waitUntil([](const Events& e) { return completions(e) == count; }, 60s));
        ASSERT_TRUE(f.recorder->settle(*f.session));
        EXPECT_EQ(completions(f.recorder->events()), count);
        if (c.goneAway) {
            EXPECT_EQ(f.recorder->count("challenge"), count); // a connection for each
        }
        for (auto& t : tasks) {
            SCOPED_TRACE(t->taskIdentifier());
            const auto log = f.recorder->log(t);
            if (c.goneAway) {
                EXPECT_EQ(log.events, (Events{"response 200", "data", "metrics", "complete"}));
                EXPECT_EQ(log.body.size(), 100u);
            } else {
                ASSERT_GE(log.events.size(), 2u);
                EXPECT_EQ(log.events[log.events.size() - 2], "metrics");
                EXPECT_EQ(log.events.back(), "complete " + std::to_string(URLError::networkConnectionLost));
                EXPECT_LE(log.body.size(), 100u);
            }
        }
    }
}

// Bodies from data, a file and a stream of unknown length (which HTTP/2
// frames without chunking, and which is asked for afresh when a 307 sends it
// again) reach the server byte for byte, several at once on one connection.
TEST_F(HTTP2, UploadsFromDataFileAndStreamArriveByteExact) {
    const Data payload = randomBytes(300 * 1024 + 7, 7);
    char path[] = "/tmp/dz-h2-upload-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, payload.data(), payload.size()), static_cast<ssize_t>(payload.size()));
    close(fd);
    PerTaskFixture f;
    trustPeersCA(*f.recorder);
    f.recorder->onNeedStream = [&](auto done) { done(std::make_shared<DataInputStream>(payload)); };
    auto request = requestFor(peer("httpbin_h2") + "/anything");
    request.setHTTPMethod("PUT");
    request.setValue("application/octet-stream", "Content-Type");
    auto redirected = request;
    redirected.url = URL::make(peer("httpbin_h2") + "/redirect-to?url=/anything&status_code=307");
    const std::vector<std::pair<const char*, std::shared_ptr<URLSessionTask>>> tasks = {
        {"data", f.session->uploadTask(request, payload)},
        {"file", f.session->uploadTask(request, URL::fileURL(path))},
        {"stream", f.session->uploadTaskWithStreamedRequest(request)},
        {"stream sent again after a 307", f.session->uploadTaskWithStreamedRequest(redirected)},
    };
    for (auto& [name, task] : tasks) task->resume();
    ASSERT_TRUE(f.recorder->waitUntil([&](const Events& e) { return completions(e) == static_cast<int>(tasks.size()); }, 60s));
    ::unlink(path);
    for (auto& [name, task] : tasks) {
        SCOPED_TRACE(name);
        const auto log = f.recorder->log(task);
        EXPECT_EQ(log.events.back(), "complete");
        auto json = bodyJSON(log.body);
        ASSERT_FALSE(json.is_discarded()) << stringFromData(log.body);
        EXPECT_EQ(json["method"], "PUT");
        EXPECT_TRUE(echoedBody(json) == payload);
        EXPECT_EQ(task->countOfBytesSent(), static_cast<std::int64_t>(payload.size()));
        ASSERT_TRUE(log.metrics);
        EXPECT_EQ(log.metrics->transactionMetrics.at(0).networkProtocolName, "h2");
        EXPECT_EQ(log.metrics->transactionMetrics.at(0).countOfRequestBodyBytesSent, static_cast<std::int64_t>(payload.size()));
    }
}

// An upload suspended mid-body on an HTTP/2 stream sends no more until
// resumed, then the rest: the server gets the body whole, once.
TEST_F(HTTP2, AnUploadSuspendedMidBodyGoesOnWhenResumed) {
    const Data payload = randomBytes(4 << 20, 9);
    enum class Source { data, stream };
    for (Source source : {Source::data, Source::stream}) {
        SCOPED_TRACE(source == Source::data ? "data" : "stream");
        PerTaskFixture f;
        trustPeersCA(*f.recorder);
        f.recorder->onNeedStream = [&](auto done) { done(std::make_shared<DataInputStream>(payload)); };
        auto request = requestFor(peer("httpbin_h2") + "/anything");
        request.setHTTPMethod("POST");
        request.setValue("application/octet-stream", "Content-Type");
        auto task = source == Source::data ? f.session->uploadTask(request, payload) : f.session->uploadTaskWithStreamedRequest(request);
        std::atomic<bool> first{true};
        f.recorder->onSent = [&] {
            if (first.exchange(false)) task->suspend();
        };
        task->resume();
        ASSERT_TRUE(f.recorder->waitFor("sent", 30s));
        ASSERT_TRUE(f.recorder->settle(*f.session));
        const std::int64_t sentAtPause = task->countOfBytesSent();
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(task->state(), URLSessionTask::State::suspended);
        EXPECT_LT(task->countOfBytesSent(), static_cast<std::int64_t>(payload.size()));
        EXPECT_LE(task->countOfBytesSent() - sentAtPause, 1 << 20); // what curl had in hand
        task->resume();
        ASSERT_TRUE(f.recorder->waitForCompletion(60s));
        const auto log = f.recorder->log(task);
        EXPECT_EQ(log.events.back(), "complete");
        auto json = bodyJSON(log.body);
        ASSERT_FALSE(json.is_discarded()) << stringFromData(log.body);
        EXPECT_TRUE(echoedBody(json) == payload) << echoedBody(json).size();
        EXPECT_EQ(task->countOfBytesSent(), static_cast<std::int64_t>(payload.size()));
    }
}

// What a request goes through between its hops keeps working when the
// answers come over HTTP/2: redirects by their method and body rules,
// authentication challenges, content codings, answers without a body, cookies.
TEST_F(HTTP2, RedirectsChallengesCodingsAndCookiesWorkAsOverHTTP1) {
    struct Case {
        std::string name;
        std::function<URLRequest()> request;
        std::function<void(const Recorder&)> check;
    };
    auto redirect = [](int status, const char* method, const char* expectedMethod, bool bodyKept) {
        return Case{"redirect " + std::to_string(status),
                    [=] {
                        auto r = requestFor(peer("httpbin_h2") + "/redirect-to?url=/anything&status_code=" + std::to_string(status));
                        r.setHTTPMethod(method);
                        r.setValue("text/plain", "Content-Type");
                        r.httpBody = dataFromString("payload");
                        return r;
                    },
                    [=](const Recorder& r) {
                        EXPECT_EQ(r.count("redirect"), 1);
                        EXPECT_EQ(r.count("redirect " + std::to_string(status)), 1);
                        auto json = bodyJSON(r.body);
                        ASSERT_FALSE(json.is_discarded()) << stringFromData(r.body);
                        EXPECT_EQ(json["method"], expectedMethod);
                        EXPECT_EQ(json["data"] == "payload", bodyKept);
                        ASSERT_TRUE(r.metrics);
                        ASSERT_EQ(r.metrics->transactionMetrics.size(), 2u);
                        EXPECT_EQ(r.metrics->transactionMetrics[1].networkProtocolName, "h2");
                        EXPECT_TRUE(r.metrics->transactionMetrics[1].isReusedConnection);
                    }};
    };
    auto challenge = [](const char* path) {
        return Case{path, [=] { return requestFor(peer("httpbin_h2") + path); },
                    [](const Recorder& r) {
                        EXPECT_EQ(r.response->statusCode(), 200);
                        EXPECT_EQ(r.challenges.size(), 2u); // the server's trust, then the 401
                        EXPECT_EQ(bodyJSON(r.body)["authenticated"], true) << stringFromData(r.body);
                    }};
    };
    auto coding = [](const char* path, const char* flag) {
        return Case{path, [=] { return requestFor(peer("httpbin_h2") + path); },
                    [=](const Recorder& r) {
                        auto json = bodyJSON(r.body);
                        ASSERT_FALSE(json.is_discarded()) << r.body.size();
                        EXPECT_EQ(json[flag], true);
                    }};
    };
    const Case cases[] = {
        redirect(301, "POST", "GET", false),
        redirect(302, "POST", "GET", false),
        redirect(303, "PUT", "GET", false),
        redirect(307, "POST", "POST", true),
        redirect(308, "PUT", "PUT", true),
        challenge("/basic-auth/user/pw"),
        challenge("/digest-auth/auth/user/pw"),
        coding("/gzip", "gzipped"),
        coding("/deflate", "deflated"),
        coding("/brotli", "brotli"),
        // Answers without a body end at their head.
        {"HEAD", [] {
             auto r = requestFor(peer("httpbin_h2") + "/get");
             r.setHTTPMethod("HEAD");
             return r;
         },
         [](const Recorder& r) {
             EXPECT_EQ(r.events(), (Events{"challenge ServerTrust", "response 200", "metrics", "complete"}));
             EXPECT_GT(r.response->expectedContentLength(), 0);
         }},
        {"204", [] { return requestFor(peer("httpbin_h2") + "/status/204"); },
         [](const Recorder& r) { EXPECT_EQ(r.events(), (Events{"challenge ServerTrust", "response 204", "metrics", "complete"})); }},
        // Two Set-Cookie fields in one HTTP/2 head, each stored and sent back.
        {"cookies", [] { return requestFor(peer("httpbin_h2") + "/cookies/set?flavour=oat&size=big"); },
         [](const Recorder& r) {
             auto cookies = bodyJSON(r.body)["cookies"];
             EXPECT_EQ(cookies["flavour"], "oat") << stringFromData(r.body);
             EXPECT_EQ(cookies["size"], "big") << stringFromData(r.body);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto config = URLSessionConfiguration::ephemeral();
        config.httpCookieAcceptPolicy = HTTPCookieAcceptPolicy::always;
        SessionFixture f(config);
        f.recorder->onChallenge = [trust = [] {
            Recorder r;
            trustPeersCA(r);
            return r.onChallenge;
        }()](const URLAuthenticationChallenge& ch, auto done) {
            if (ch.protectionSpace().serverTrust()) return trust(ch, done);
            done(AuthChallengeDisposition::useCredential, URLCredential("user", "pw", URLCredentialPersistence::forSession));
        };
        f.session->dataTask(c.request())->resume();
        ASSERT_TRUE(f.recorder->waitForCompletion(30s));
        EXPECT_EQ(f.recorder->events().back(), "complete");
        c.check(*f.recorder);
    }
}

// Many bodies sent at once on one connection share its flow-control window:
// each reaches the server whole.
TEST_F(HTTP2, ManyUploadsAtOnceEachArriveWhole) {
    PerTaskFixture f;
    trustPeersCA(*f.recorder);
    constexpr int count = 24;
    std::vector<std::pair<std::shared_ptr<URLSessionTask>, Data>> tasks;
    for (int i = 0; i < count; ++i) {
        Data payload = randomBytes(256 * 1024 + static_cast<std::size_t>(i));
        payload[0] = static_cast<std::uint8_t>(i);
        auto request = requestFor(peer("httpbin_h2") + "/anything/" + std::to_string(i));
        request.setHTTPMethod("POST");
        request.setValue("application/octet-stream", "Content-Type");
        auto task = f.session->uploadTask(request, payload);
        tasks.emplace_back(task, std::move(payload));
    }
    for (auto& [task, payload] : tasks) task->resume();
    ASSERT_TRUE(f.recorder->waitUntil([](const Events& e) { return completions(e) == count; }, 120s));
    for (auto& [task, payload] : tasks) {
        SCOPED_TRACE(task->taskIdentifier());
        const auto log = f.recorder->log(task);
        EXPECT_EQ(log.events.back(), "complete");
        auto json = bodyJSON(log.body);
        ASSERT_FALSE(json.is_discarded()) << stringFromData(log.body);
        EXPECT_TRUE(echoedBody(json) == payload);
    }
}

// An answer stored over HTTP/2 (its field names lower case) is served from
// the cache as one stored over HTTP/1.1 is.
TEST_F(HTTP2, AnAnswerCachedOverHTTP2IsServedFromTheCache) {
    auto config = URLSessionConfiguration::ephemeral();
    const auto url = peer("httpbin_h2") + "/cache/60";
    {
        SessionFixture f(config);
        trustPeersCA(*f.recorder);
        f.session->dataTask(requestFor(url))->resume();
        ASSERT_TRUE(f.recorder->waitForCompletion(30s));
        EXPECT_EQ(f.recorder->count("will-cache"), 1);
    }
    SessionFixture f(config);
    auto request = requestFor(url);
    request.cachePolicy = URLRequest::CachePolicy::returnCacheDataDontLoad;
    f.session->dataTask(request)->resume();
    ASSERT_TRUE(f.recorder->waitForCompletion(30s));
    EXPECT_EQ(f.recorder->events(), (Events{"response 200", "data", "metrics", "complete"}));
    ASSERT_TRUE(f.recorder->metrics);
    EXPECT_EQ(f.recorder->metrics->transactionMetrics.at(0).resourceFetchType, URLSessionTaskMetricsResourceFetchType::localCache);
}

// A download over HTTP/2 cancelled with resume data picks up where it stopped
// (a range asked for with its validator) and ends with the whole file.
TEST_F(HTTP2, ADownloadCancelledWithResumeDataResumesToTheWholeFile) {
    const auto resumeData = resumeDataOfACancelledDownload("nginx_https_h2");
    ASSERT_TRUE(resumeData);
    SessionFixture f;
    trustPeersCA(*f.recorder);
    Data finished;
    f.recorder->onFinished = [&](const URL& location) { finished = fileBytes(location.filePath()); };
    auto task = f.session->downloadTaskWithResumeData(*resumeData);
    task->resume();
    ASSERT_TRUE(f.recorder->waitForCompletion(60s));
    auto events = f.recorder->events();
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[0], "challenge ServerTrust");
    EXPECT_EQ(events[1].rfind("resumed ", 0), 0u);
    EXPECT_NE(events[1], "resumed 0");
    EXPECT_EQ(events.back(), "complete");
    EXPECT_TRUE(finished == staticFile("4m.bin")) << finished.size();
    ASSERT_TRUE(f.recorder->metrics);
    EXPECT_EQ(f.recorder->metrics->transactionMetrics.at(0).networkProtocolName, "h2");
    auto http = std::dynamic_pointer_cast<const HTTPURLResponse>(task->response());
    ASSERT_TRUE(http);
    EXPECT_EQ(http->statusCode(), 206);
}

// The server's trust is a question about a connection: streams that join a
// connection already trusted raise none, and a refused trust ends every task
// that waited on the connection, none of them answered.
TEST_F(HTTP2, ServerTrustIsAskedPerConnectionNotPerStream) {
    {
        PerTaskFixture f;
        trustPeersCA(*f.recorder);
        auto first = f.session->dataTask(requestFor(peer("nginx_https_h2") + "/1k.bin"));
        first->resume();
        ASSERT_TRUE(f.recorder->waitForCompletion(30s));
        constexpr int count = 20;
        std::vector<std::shared_ptr<URLSessionDataTask>> tasks;
        for (int i = 0; i < count; ++i) tasks.push_back(f.session->dataTask(requestFor(peer("nginx_https_h2") + "/1k.bin")));
        for (auto& t : tasks) t->resume();
        ASSERT_TRUE(f.recorder->waitUntil([](const Events& e) { return completions(e) == count + 1; }, 60s));
        EXPECT_EQ(f.recorder->count("challenge"), 1);
        EXPECT_EQ(f.recorder->count("complete"), count + 1);
        for (auto& t : tasks) {
            const auto log = f.recorder->log(t);
            ASSERT_TRUE(log.metrics);
            EXPECT_TRUE(log.metrics->transactionMetrics.at(0).isReusedConnection);
            EXPECT_EQ(log.body.size(), 1024u);
        }
    }
    PerTaskFixture f;
    f.recorder->onChallenge = [](const URLAuthenticationChallenge&, auto done) {
        done(AuthChallengeDisposition::cancelAuthenticationChallenge, std::nullopt);
    };
    constexpr int count = 5;
    for (int i = 0; i < count; ++i) f.session->dataTask(requestFor(peer("nginx_https_h2") + "/1k.bin"))->resume();
    ASSERT_TRUE(f.recorder->waitUntil([](const Events& e) { return completions(e) == count; }, 60s));
    ASSERT_TRUE(f.recorder->settle(*f.session));
    EXPECT_EQ(f.recorder->count("complete " + std::to_string(URLError::cancelled)), count);
    EXPECT_EQ(f.recorder->count("response"), 0);
    EXPECT_GE(f.recorder->count("challenge"), 1);
    EXPECT_LE(f.recorder->count("challenge"), count);
}

} // namespace
