// Data tasks against the local peers: callback order, exactly-once metrics and
// completion, failures mapped to the platform's codes, cancel and suspend.
#include "Support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <limits>
#include <thread>

using namespace testsupport;
using namespace std::chrono_literals;
using Events = std::vector<std::string>;

namespace {

using DataTask = PeerTest;

TEST_F(DataTask, SuccessDeliversResponseDataMetricsThenCompletionOnce) {
    SessionFixture f;
    auto task = f.session->dataTask(requestFor(peer("nginx_http") + "/1k.bin"));
    EXPECT_EQ(task->state(), URLSessionTask::State::suspended);
    task->resume();
    ASSERT_TRUE(f.recorder->waitForCompletion());
    // A cacheable answer is offered to the cache before the end events.
    EXPECT_EQ(f.recorder->events(), (Events{"response 200", "data", "will-cache", "metrics", "complete"}));
    EXPECT_EQ(f.recorder->body.size(), 1024u);
    EXPECT_EQ(task->state(), URLSessionTask::State::completed);
    EXPECT_EQ(f.recorder->completedState, URLSessionTask::State::completed);
    EXPECT_EQ(task->countOfBytesReceived(), 1024);
    ASSERT_TRUE(task->response());
    ASSERT_TRUE(f.recorder->metrics);
    ASSERT_EQ(f.recorder->metrics->transactionMetrics.size(), 1u);
    EXPECT_EQ(f.recorder->metrics->transactionMetrics[0].countOfResponseBodyBytesReceived, 1024);
    EXPECT_EQ(f.recorder->metrics->transactionMetrics[0].networkProtocolName, "http/1.1");
}

// A small answer is finished on the delegate queue when the response is
// answered during the call, and by the transfer thread when it is answered
// later or cancelled: either way the metrics hold its one transaction.
TEST_F(DataTask, ASmallAnswerReportsItsTransactionHoweverItsResponseIsAnswered) {
    struct Case {
        const char* name;
        bool later;
        URLSessionResponseDisposition disposition;
        const char* completion;
    };
    const Case cases[] = {
        {"allowed at once", false, URLSessionResponseDisposition::allow, "complete"},
        {"allowed later", true, URLSessionResponseDisposition::allow, "complete"},
        {"cancelled at once", false, URLSessionResponseDisposition::cancel, "complete -999"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SessionFixture f;
        f.recorder->onResponse = [&f, &c](auto, auto done) {
            // The delegate queue runs one operation at a time: an answer queued
            // on it comes after the call has returned.
            if (c.later) f.session->delegateQueue()->addOperation([done, d = c.disposition] { done(d); });
            else done(c.disposition);
        };
        f.session->dataTask(requestFor(peer("nginx_http") + "/1k.bin"))->resume();
        ASSERT_TRUE(f.recorder->waitForCompletion());
        EXPECT_EQ(f.recorder->events().back(), c.completion);
        ASSERT_TRUE(f.recorder->metrics);
        ASSERT_EQ(f.recorder->metrics->transactionMetrics.size(), 1u);
        EXPECT_EQ(f.recorder->metrics->transactionMetrics[0].networkProtocolName, "http/1.1");
        EXPECT_EQ(f.recorder->metrics->redirectCount, 0);
    }
}

// The same answer over HTTP/1.1 and over HTTP/2: the status line of h2 has no
// reason phrase and its field names come lower case; the response and the
// metrics must still say what was spoken.
TEST_F(DataTask, AnswersOverHTTP2ReadLikeHTTP1AndNameTheirProtocol) {
    struct Case {
        const char* peerKey;
        const char* protocol;
    };
    for (const Case& c : {Case{"nginx_https", "http/1.1"}, Case{"nginx_https_h2", "h2"}}) {
        SCOPED_TRACE(c.peerKey);
        SessionFixture f;
        trustPeersCA(*f.recorder);
        auto task = f.session->dataTask(requestFor(peer(c.peerKey) + "/1k.bin"));
        task->resume();
        ASSERT_TRUE(f.recorder->waitForCompletion());
        EXPECT_EQ(f.recorder->events().back(), "complete");
        EXPECT_EQ(f.recorder->body.size(), 1024u);
        auto response = f.recorder->response;
        ASSERT_TRUE(response);
        EXPECT_EQ(response->statusCode(), 200);
        ASSERT_TRUE(response->value("Content-Length"));
        EXPECT_EQ(*response->value("Content-Length"), "1024");
        EXPECT_EQ(response->expectedContentLength(), 1024);
        ASSERT_TRUE(f.recorder->metrics);
        ASSERT_EQ(f.recorder->metrics->transactionMetrics.size(), 1u);
        EXPECT_EQ(f.recorder->metrics->transactionMetrics[0].networkProtocolName, c.protocol);
        EXPECT_EQ(f.recorder->metrics->transactionMetrics[0].countOfResponseBodyBytesReceived, 1024);
    }
}

// Several tasks multiplexed on one HTTP/2 connection and cancelled one by one:
// each ends once, cancelled, and the connection still serves the next task.
TEST_F(DataTask, TasksSharingAnHTTP2ConnectionAreCancelledOneByOne) {
    SessionFixture f;
    trustPeersCA(*f.recorder);
    constexpr int count = 6;
    std::vector<std::shared_ptr<URLSessionDataTask>> tasks;
    for (int i = 0; i < count; ++i) tasks.push_back(f.session->dataTask(requestFor(peer("nginx_https_h2") + "/slow/4m.bin")));
    for (auto& task : tasks) task->resume();
    ASSERT_TRUE(f.recorder->waitUntil([](const Events& events) {
        return std::count_if(events.begin(), events.end(), [](auto& e) { return e == "response 200"; }) == count;
    }, 20s));
    for (int i = 0; i < count; ++i) {
        tasks[i]->cancel();
        ASSERT_TRUE(f.recorder->waitUntil([&](const Events& events) {
            return std::count(events.begin(), events.end(), "complete -999") == i + 1;
        }, 20s)) << i;
        EXPECT_EQ(tasks[i]->state(), URLSessionTask::State::completed);
        for (int j = i + 1; j < count; ++j) EXPECT_EQ(tasks[j]->state(), URLSessionTask::State::running) << j;
    }
    ASSERT_TRUE(f.recorder->settle(*f.session));
    EXPECT_EQ(f.recorder->count("complete"), count);
    EXPECT_EQ(f.recorder->count("metrics"), count);

    auto last = f.session->dataTask(requestFor(peer("nginx_https_h2") + "/1k.bin"));
    last->resume();
    ASSERT_TRUE(f.recorder->waitUntil([](const Events& events) { return events.back() == "complete"; }, 20s));
    EXPECT_EQ(last->countOfBytesReceived(), 1024);
    ASSERT_TRUE(f.recorder->metrics);
    EXPECT_EQ(f.recorder->metrics->transactionMetrics.at(0).networkProtocolName, "h2");
}

// A stream the server resets fails its task, whatever arrived of it, and
// only that task: each ends once, with its metrics first.
TEST_F(DataTask, AnHTTP2StreamResetByTheServerFailsItsTaskOnce) {
    SessionFixture f;
    trustPeersCA(*f.recorder);
    constexpr int count = 3;
    for (int i = 0; i < count; ++i) f.session->dataTask(requestFor(fault("h2_reset") + "/" + std::to_string(i)))->resume();
    ASSERT_TRUE(f.recorder->waitUntil([](const Events& events) {
        return std::count_if(events.begin(), events.end(), [](auto& e) { return e.rfind("complete", 0) == 0; }) == count;
    }, 20s));
    ASSERT_TRUE(f.recorder->settle(*f.session));
    EXPECT_EQ(f.recorder->count("complete " + std::to_string(URLError::badServerResponse)), count);
    EXPECT_EQ(f.recorder->count("metrics"), count);
    EXPECT_LE(f.recorder->body.size(), 100u * count);
}

TEST_F(DataTask, HTTPErrorStatusIsAResponseNotAnError) {
    SessionFixture f;
    f.session->dataTask(requestFor(peer("httpbin") + "/status/404"))->resume();
    ASSERT_TRUE(f.recorder->waitForCompletion());
    EXPECT_EQ(f.recorder->events(), (Events{"response 404", "metrics", "complete"}));
}

struct FailureCase {
    const char* name;
    std::function<std::string()> url;
    long code;
    double timeout;
};

TEST_F(DataTask, TransportFailuresMapToPlatformCodesWithMetricsFirst) {
    const FailureCase cases[] = {
        {"dns", [] { return std::string("http://no-such-host.invalid/"); }, URLError::cannotFindHost, 10},
        {"refused", [] { return std::string("http://127.0.0.1:9/"); }, URLError::cannotConnectToHost, 10},
        {"timeout", [] { return fault("never_answer") + "/"; }, URLError::timedOut, 1},
        {"TLS handshake never answered", [] { return "https" + fault("never_answer").substr(4) + "/"; },
         URLError::timedOut, 1},
        {"lost", [] { return fault("close_mid_body") + "/"; }, URLError::networkConnectionLost, 10},
        {"unsupported", [] { return std::string("ftp://127.0.0.1/x"); }, URLError::unsupportedURL, 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SessionFixture f;
        auto request = requestFor(c.url());
        request.timeoutInterval = c.timeout;
        f.session->dataTask(request)->resume();
        ASSERT_TRUE(f.recorder->waitForCompletion());
        auto events = f.recorder->events();
        ASSERT_GE(events.size(), 2u);
        EXPECT_EQ(events[events.size() - 2], "metrics");
        EXPECT_EQ(events.back(), "complete " + std::to_string(c.code));
        EXPECT_EQ(f.recorder->count("metrics"), 1);
    }
}

// A connection lost partway through the body: the part that came reaches the
// delegate, after the response and before the failure, whether the delegate
// answers the response at once or later.
TEST_F(DataTask, ABodyCutShortReachesTheDelegateBeforeTheFailure) {
    for (bool answerLater : {false, true}) {
        SCOPED_TRACE(answerLater ? "answered later" : "answered at once");
        SessionFixture f;
        std::vector<std::thread> answerers;
        f.recorder->onResponse = [&](auto, auto done) {
            if (!answerLater) {
                done(URLSessionResponseDisposition::allow);
                return;
            }
            answerers.emplace_back([done] {
                std::this_thread::sleep_for(200ms);
                done(URLSessionResponseDisposition::allow);
            });
        };
        f.session->dataTask(requestFor(fault("close_mid_body") + "/3000/10000"))->resume();
        ASSERT_TRUE(f.recorder->waitForCompletion());
        for (auto& t : answerers) t.join();
        auto events = f.recorder->events();
        ASSERT_GE(events.size(), 4u);
        EXPECT_EQ(events.front(), "response 200");
        EXPECT_EQ(events[events.size() - 2], "metrics");
        EXPECT_EQ(events.back(), "complete " + std::to_string(URLError::networkConnectionLost));
        EXPECT_EQ(f.recorder->body.size(), 3000u);
    }
}

// Answers framed in odd but valid ways: the response holds the fields the
// server meant, and nothing that came before or after its header block.
struct FramingCase {
    const char* name;
    std::int64_t expectedLength;
    std::vector<std::pair<const char*, std::optional<std::string>>> fields;
    std::optional<std::string> textEncodingName;
};

TEST_F(DataTask, OddlyFramedAnswersGiveTheFieldsTheServerMeant) {
    const FramingCase cases[] = {
        {"folded", 2, {{"X-Folded", "one two: three"}, {"X-Spaced", "value"}, {"two", std::nullopt}}, "utf-8"},
        {"folded-repeat", 2, {{"X-Repeated", "one,two three"}}, std::nullopt},
        {"trailers", -1, {{"X-Trailer", std::nullopt}, {"Set-Cookie", std::nullopt}}, std::nullopt},
        {"empty-trailers", -1, {{"X-Trailer", std::nullopt}, {"Set-Cookie", std::nullopt}}, std::nullopt},
        {"interim", 2, {{"Link", std::nullopt}}, std::nullopt},
        {"wide-status", 2, {}, std::nullopt},
        {"fields-past-ascii",
         2,
         {{"X-Name", "M\xFCller"},
          {"X-Utf8", "caf\xC3\xA9"},
          {"Content-Disposition", "attachment; filename=\"r\xE9sum\xE9.txt\""}},
         "iso-8859-1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SessionFixture f;
        auto url = fault("raw_reply") + "/" + c.name;
        f.session->dataTask(requestFor(url))->resume();
        ASSERT_TRUE(f.recorder->waitForCompletion());
        EXPECT_EQ(f.recorder->events().back(), "complete");
        ASSERT_TRUE(f.recorder->response);
        const auto& r = *f.recorder->response;
        EXPECT_EQ(r.statusCode(), 200);
        EXPECT_EQ(r.expectedContentLength(), c.expectedLength);
        EXPECT_EQ(r.textEncodingName(), c.textEncodingName);
        for (const auto& [name, value] : c.fields) EXPECT_EQ(r.value(name), value) << name;
        for (const auto& [name, value] : r.allHeaderFields()) {
            EXPECT_EQ(name.find_first_of(" \t"), std::string::npos) << name;
            EXPECT_FALSE(!value.empty() && (value.back() == ' ' || value.back() == '\t')) << name << ": " << value;
        }
        const std::string ok = std::string(c.name) == "empty-trailers" ? "" : "ok";
        EXPECT_EQ(std::string(f.recorder->body.begin(), f.recorder->body.end()), ok);
        auto storage = f.session->configuration().httpCookieStorage;
        if (storage) {
            auto cookies = storage->cookies(*URL::make(url));
            EXPECT_TRUE(!cookies || cookies->empty());
        }
    }
}

// Answers no client should take as they come: a body that is not in the
// encoding it names fails as undecodable, an answer without a status line,
// a switch to another protocol the request never asked for, or a head of more
// fields than any real server sends fails as a bad answer, and cookies by the
// thousand are stored only up to the storage's limit. Only the last reaches
// the delegate as a response.
TEST_F(DataTask, HostileAnswersEndWithTheirErrorsAndBoundedState) {
    const std::pair<const char*, long> cases[] = {
        {"bad-gzip", URLError::cannotDecodeContentData},
        {"not-http", URLError::badServerResponse},
        {"switching-unasked", URLError::badServerResponse},
        {"header-flood", URLError::badServerResponse},
        {"cookie-flood", 0},
    };
    for (const auto& [name, code] : cases) {
        SCOPED_TRACE(name);
        SessionFixture f;
        const auto url = fault("raw_reply") + "/" + name;
        f.session->dataTask(requestFor(url))->resume();
        ASSERT_TRUE(f.recorder->waitForCompletion());
        EXPECT_EQ(f.recorder->events().back(), code ? "complete " + std::to_string(code) : "complete");
        EXPECT_EQ(f.recorder->count("response"), code ? 0 : 1);
        if (auto storage = f.session->configuration().httpCookieStorage) {
            EXPECT_LE(storage->cookies(*URL::make(url))->size(), HTTPCookieStorage::kMaxCookiesPerDomain);
        }
    }
}

// Numbers at the edges of the status line and of Content-Length. A code past
// 599 is the server's to give and reaches the delegate as it is; a code of
// other than three digits is no status line at all. A length past 31, 32 or
// 63 bits is kept whole, not cut to a smaller type (the two bytes that arrive
// of it end as a lost connection); one no 63-bit count holds, or with a sign,
// frames no body and fails the task as a bad answer.
TEST_F(DataTask, StatusCodesAndLengthsAtTheirEdgesAreReadWholeOrRefused) {
    struct Case {
        const char* name;
        long code; // 0: the task succeeds
        int status; // of the response the delegate hears, 0 when it hears none
        std::int64_t expectedLength;
    };
    constexpr std::int64_t kLargest = std::numeric_limits<std::int64_t>::max();
    const Case cases[] = {
        {"status-600", 0, 600, 2},
        {"status-999", 0, 999, 2},
        {"status-2000", URLError::badServerResponse, 0, 0},
        {"status-099", URLError::badServerResponse, 0, 0},
        {"status-000", URLError::badServerResponse, 0, 0},
        {"status-20", URLError::badServerResponse, 0, 0},
        {"status--200", URLError::badServerResponse, 0, 0},
        {"length-2147483648", URLError::networkConnectionLost, 200, 2147483648LL},
        {"length-4294967298", URLError::networkConnectionLost, 200, 4294967298LL},
        {"length-9223372036854775807", URLError::networkConnectionLost, 200, kLargest},
        {"length-0000000000000000000000002", 0, 200, 2},
        {"length-9223372036854775808", URLError::badServerResponse, 0, 0},
        {"length-18446744073709551618", URLError::badServerResponse, 0, 0},
        {"length-+2", URLError::badServerResponse, 0, 0},
        {"length--2", URLError::badServerResponse, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SessionFixture f;
        auto task = f.session->dataTask(requestFor(fault("raw_reply") + "/" + c.name));
        task->resume();
        ASSERT_TRUE(f.recorder->waitForCompletion());
        EXPECT_EQ(f.recorder->events().back(), c.code ? "complete " + std::to_string(c.code) : "complete");
        EXPECT_EQ(f.recorder->count("response"), c.status ? 1 : 0);
        if (!c.status) continue;
        ASSERT_TRUE(f.recorder->response);
        EXPECT_EQ(f.recorder->response->statusCode(), c.status);
        EXPECT_EQ(f.recorder->response->expectedContentLength(), c.expectedLength);
        EXPECT_EQ(task->countOfBytesExpectedToReceive(), c.expectedLength);
        EXPECT_EQ(task->countOfBytesReceived(), 2);
    }
}

// Timeouts without a limit (infinite, or too long to count in milliseconds)
// never end a transfer that is merely slow to answer.
TEST_F(DataTask, UnlimitedTimeoutsLetASlowAnswerArrive) {
    const double unlimited[] = {std::numeric_limits<double>::infinity(), 1e300};
    for (double limit : unlimited) {
        SCOPED_TRACE(limit);
        auto config = URLSessionConfiguration::ephemeral();
        config.timeoutIntervalForRequest = limit;
        config.timeoutIntervalForResource = limit;
        for (const auto& url : {peer("httpbin") + "/delay/2", peer("nginx_https") + "/1k.bin"}) {
            SCOPED_TRACE(url);
            // The trust question is answered late: the transfer waits for it too.
            std::promise<std::pair<URLAuthenticationChallenge, URLSessionDelegate::ChallengeCompletion>> asked;
            SessionFixture f(config);
            f.recorder->onChallenge = [&asked](const URLAuthenticationChallenge& c, auto done) {
                asked.set_value({c, done});
            };
            f.session->dataTask(requestFor(url))->resume();
            if (url.rfind("https:", 0) == 0) {
                auto question = asked.get_future();
                ASSERT_EQ(question.wait_for(20s), std::future_status::ready);
                std::this_thread::sleep_for(200ms);
                auto [challenge, done] = question.get();
                Recorder answer;
                trustPeersCA(answer);
                answer.onChallenge(challenge, done);
            }
            ASSERT_TRUE(f.recorder->waitForCompletion());
            EXPECT_EQ(f.recorder->events().back(), "complete");
            ASSERT_TRUE(f.recorder->response);
            EXPECT_EQ(f.recorder->response->statusCode(), 200);
        }
    }
}

TEST_F(DataTask, CancelBeforeResumeCompletesCancelledWithMetrics) {
    SessionFixture f;
    auto task = f.session->dataTask(requestFor(peer("nginx_http") + "/1k.bin"));
    task->cancel();
    // The transfer thread may already have ended the task by the time we look.
    EXPECT_THAT(task->state(), ::testing::AnyOf(URLSessionTask::State::canceling, URLSessionTask::State::completed));
    ASSERT_TRUE(f.recorder->waitForCompletion());
    EXPECT_EQ(f.recorder->events(), (Events{"metrics", "complete -999"}));
    EXPECT_EQ(task->state(), URLSessionTask::State::completed);
    EXPECT_EQ(f.recorder->completedState, URLSessionTask::State::completed);
    task->resume(); // no effect once completed
    task->cancel();
    ASSERT_TRUE(f.recorder->settle(*f.session));
    EXPECT_EQ(f.recorder->events(), (Events{"metrics", "complete -999"}));
    EXPECT_EQ(task->state(), URLSessionTask::State::completed);
}

TEST_F(DataTask, CancelDuringTransferStopsIt) {
    SessionFixture f;
    auto task = f.session->dataTask(requestFor(peer("nginx_http") + "/slow/4m.bin"));
    f.recorder->onData = [task](std::int64_t) { task->cancel(); };
    task->resume();
    ASSERT_TRUE(f.recorder->waitForCompletion());
    auto events = f.recorder->events();
    EXPECT_EQ(events.back(), "complete -999");
    EXPECT_EQ(events[events.size() - 2], "metrics");
    EXPECT_LT(f.recorder->body.size(), 4u << 20);
}

// A cancel that finds the task not yet ended wins, even when the end the task
// was about to have is already on its way: here the cache answer that ends
// the task well is given first, and the cancel lands while another task's
// trust question holds both the transfer thread and the delegate queue.
// Once the task read "canceling", it may only end as cancelled.
TEST_F(DataTask, ACancelThatFindsTheTaskUnendedWinsOverAnEndOnItsWay) {
    auto config = URLSessionConfiguration::ephemeral();
    config.urlCache = std::make_shared<URLCache>();
    SessionFixture f(config);
    std::promise<std::pair<std::optional<CachedURLResponse>, Recorder::CacheCompletion>> cached;
    std::promise<void> asked, go;
    auto released = go.get_future().share();
    f.recorder->onWillCache = [&](const CachedURLResponse& p, auto done) { cached.set_value({p, done}); };
    f.recorder->onChallenge = [&, released](const URLAuthenticationChallenge&, auto done) {
        asked.set_value();
        released.wait_for(20s);
        done(AuthChallengeDisposition::cancelAuthenticationChallenge, std::nullopt);
    };
    auto task = f.session->dataTask(requestFor(peer("nginx_http") + "/1k.bin"));
    task->resume();
    auto answer = cached.get_future();
    ASSERT_EQ(answer.wait_for(20s), std::future_status::ready);
    auto [proposed, cacheAnswer] = answer.get();
    auto holder = f.session->dataTask(requestFor(peer("nginx_https") + "/1k.bin"));
    holder->resume();
    ASSERT_EQ(asked.get_future().wait_for(20s), std::future_status::ready);

    cacheAnswer(proposed); // the task's good end, queued behind the held thread and queue
    task->cancel();
    EXPECT_EQ(task->state(), URLSessionTask::State::canceling);
    go.set_value();

    ASSERT_TRUE(f.recorder->waitUntil(
        [](const Events& e) {
            return std::count_if(e.begin(), e.end(), [](const std::string& x) { return x.rfind("complete", 0) == 0; }) == 2;
        },
        20s));
    ASSERT_TRUE(f.recorder->settle(*f.session));
    EXPECT_EQ(task->state(), URLSessionTask::State::completed);
    EXPECT_EQ(codeOf(task->error()), URLError::cancelled);
    EXPECT_EQ(f.recorder->count("complete -999"), 2);
}

// A task stopped while a hop is on the wire still reports that hop: its
// metrics hold one transaction, with the response it had.
TEST_F(DataTask, AHopStoppedMidwayKeepsItsTransaction) {
    struct Case {
        const char* name;
        bool byDisposition; // else a cancel once data arrives
    };
    for (const Case& c : {Case{"cancel during body", false}, Case{"disposition cancel", true}}) {
        SCOPED_TRACE(c.name);
        SessionFixture f;
        auto task = f.session->dataTask(requestFor(peer("nginx_http") + "/slow/4m.bin"));
        if (c.byDisposition)
            f.recorder->onResponse = [](auto, auto done) { done(URLSessionResponseDisposition::cancel); };
        else
            f.recorder->onData = [task](std::int64_t) { task->cancel(); };
        task->resume();
        ASSERT_TRUE(f.recorder->waitForCompletion());
        EXPECT_EQ(f.recorder->events().back(), "complete -999");
        ASSERT_TRUE(f.recorder->metrics);
        ASSERT_EQ(f.recorder->metrics->transactionMetrics.size(), 1u);
        const auto& hop = f.recorder->metrics->transactionMetrics[0];
        EXPECT_EQ(hop.resourceFetchType, URLSessionTaskMetricsResourceFetchType::networkLoad);
        ASSERT_TRUE(hop.response);
        EXPECT_EQ(std::dynamic_pointer_cast<const HTTPURLResponse>(hop.response)->statusCode(), 200);
    }
}

// Hops whose answers have no body (a HEAD, a 204, a redirect) record their
// response in the metrics like any other hop.
TEST_F(DataTask, BodylessHopsKeepTheirResponseInTheMetrics) {
    struct Case {
        const char* name;
        std::string url;
        const char* method;
        std::vector<int> statuses;
    };
    const Case cases[] = {
        {"head", peer("nginx_http") + "/1k.bin", "HEAD", {200}},
        {"no content", peer("httpbin") + "/status/204", "GET", {204}},
        {"redirect", peer("httpbin") + "/redirect-to?url=/status/204", "GET", {302, 204}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SessionFixture f;
        auto request = requestFor(c.url);
        request.setHTTPMethod(c.method);
        f.session->dataTask(request)->resume();
        ASSERT_TRUE(f.recorder->waitForCompletion());
        EXPECT_EQ(f.recorder->events().back(), "complete");
        ASSERT_TRUE(f.recorder->metrics);
        const auto& hops = f.recorder->metrics->transactionMetrics;
        ASSERT_EQ(hops.size(), c.statuses.size());
        for (std::size_t i = 0; i < hops.size(); ++i) {
            auto http = std::dynamic_pointer_cast<const HTTPURLResponse>(hops[i].response);
            ASSERT_TRUE(http) << i;
            EXPECT_EQ(http->statusCode(), c.statuses[i]);
            EXPECT_EQ(hops[i].countOfResponseBodyBytesReceived, 0);
        }
    }
}

// Over HTTP/1.1 and on an HTTP/2 stream alike.
TEST_F(DataTask, SuspendPausesAndResumeContinues) {
    for (const char* peerKey : {"nginx_http", "nginx_https_h2"}) {
        SCOPED_TRACE(peerKey);
        // Declared before the session, so a late callback never finds them gone.
        std::atomic<bool> once{false};
        std::promise<void> suspended;
        SessionFixture f;
        trustPeersCA(*f.recorder);
        auto task = f.session->dataTask(requestFor(peer(peerKey) + "/slow/4m.bin"));
        f.recorder->onData = [task, &once, &suspended](std::int64_t) {
            if (once.exchange(true)) return;
            task->suspend();
            suspended.set_value();
        };
        task->resume();
        ASSERT_EQ(suspended.get_future().wait_for(20s), std::future_status::ready);
        // Once the transfer thread has taken the suspend, no byte may arrive.
        ASSERT_TRUE(f.recorder->settle(*f.session));
        auto before = task->countOfBytesReceived();
        std::this_thread::sleep_for(700ms);
        EXPECT_EQ(task->countOfBytesReceived(), before);
        EXPECT_EQ(task->state(), URLSessionTask::State::suspended);
        task->resume();
        EXPECT_EQ(task->state(), URLSessionTask::State::running);
        auto deadline = std::chrono::steady_clock::now() + 20s;
        while (task->countOfBytesReceived() == before && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(20ms);
        EXPECT_GT(task->countOfBytesReceived(), before);
        task->cancel();
        ASSERT_TRUE(f.recorder->waitForCompletion());
        EXPECT_EQ(f.recorder->count("complete"), 1);
    }
}

// A task suspended while its response waits for the answer goes no further
// once answered, whether its body is all in or still coming: no byte, and no
// end, reaches the delegate until it is resumed.
TEST_F(DataTask, ATaskSuspendedBeforeItsResponseIsAnsweredWaitsForItsResume) {
    const struct {
        const char* name;
        const char* path;
        std::size_t size;
        bool answerLater; // from another thread, after the callback returned
    } cases[] = {
        {"small body, answered in the callback", "/1k.bin", 1024, false},
        {"small body, answered later", "/1k.bin", 1024, true},
        {"large body, answered later", "/4m.bin", 4u << 20, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::thread later;
        std::mutex laterMutex; // made on the transfer thread, joined here
        SessionFixture f;
        auto task = f.session->dataTask(requestFor(peer("nginx_http") + c.path));
        f.recorder->onResponse = [&](auto, auto done) {
            task->suspend();
            if (!c.answerLater) return done(URLSessionResponseDisposition::allow);
            std::lock_guard lock(laterMutex);
            later = std::thread([done] {
                std::this_thread::sleep_for(100ms);
                done(URLSessionResponseDisposition::allow);
            });
        };
        task->resume();
        ASSERT_TRUE(f.recorder->waitFor("response"));
        // Let the large body pile up behind the answer before it is given.
        std::this_thread::sleep_for(200ms);
        {
            std::lock_guard lock(laterMutex);
            if (later.joinable()) later.join();
        }
        ASSERT_TRUE(f.recorder->settle(*f.session));
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(f.recorder->events(), (Events{"response 200"}));
        EXPECT_EQ(task->countOfBytesReceived(), 0);
        EXPECT_EQ(task->state(), URLSessionTask::State::suspended);
        task->resume();
        ASSERT_TRUE(f.recorder->waitForCompletion());
        EXPECT_EQ(f.recorder->events().back(), "complete");
        EXPECT_EQ(f.recorder->body.size(), c.size);
    }
}

// The cache's answer given while the task is suspended does not end it: the
// metrics and the completion wait for the resume (a suspend between
// included), whether the delegate queue or the transfer thread finishes the
// task. Cancelled instead, it ends cancelled, once.
TEST_F(DataTask, ACacheAnswerGivenWhileSuspendedEndsTheTaskOnlyOnceResumed) {
    const struct {
        const char* name;
        bool responseAnsweredLater;
        bool cacheAnsweredLater; // from another thread, after the callback returned
    } cases[] = {
        {"both answered in the call", false, false},
        {"cache answered later", false, true},
        {"response answered later", true, false},
    };
    for (const auto& c : cases) {
        for (bool cancel : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (cancel ? ", cancelled" : ", resumed"));
            auto config = URLSessionConfiguration::ephemeral();
            config.urlCache = std::make_shared<URLCache>();
            SessionFixture f(config);
            std::thread later;
            std::mutex laterMutex; // made on the transfer thread, joined here
            auto task = f.session->dataTask(requestFor(peer("nginx_http") + "/1k.bin"));
            f.recorder->onResponse = [&](auto, auto done) {
                if (c.responseAnsweredLater)
                    f.session->delegateQueue()->addOperation([done] { done(URLSessionResponseDisposition::allow); });
                else
                    done(URLSessionResponseDisposition::allow);
            };
            f.recorder->onWillCache = [&](const CachedURLResponse& proposed, auto done) {
                task->suspend();
                if (!c.cacheAnsweredLater) return done(proposed);
                std::lock_guard lock(laterMutex);
                later = std::thread([done, proposed] {
                    std::this_thread::sleep_for(100ms);
                    done(proposed);
                });
            };
            task->resume();
            ASSERT_TRUE(f.recorder->waitFor("will-cache"));
            std::this_thread::sleep_for(200ms);
            {
                std::lock_guard lock(laterMutex);
                if (later.joinable()) later.join();
            }
            ASSERT_TRUE(f.recorder->settle(*f.session));
            std::this_thread::sleep_for(200ms);
            const Events asked{"response 200", "data", "will-cache"};
            EXPECT_EQ(f.recorder->events(), asked);
            EXPECT_EQ(task->state(), URLSessionTask::State::suspended);
            if (cancel) {
                task->cancel();
            } else {
                task->resume();
                task->suspend();
                task->resume();
            }
            ASSERT_TRUE(f.recorder->waitForCompletion());
            ASSERT_TRUE(f.recorder->settle(*f.session));
            auto expected = asked;
            expected.push_back("metrics");
            expected.push_back(cancel ? "complete -999" : "complete");
            EXPECT_EQ(f.recorder->events(), expected);
            EXPECT_EQ(task->state(), URLSessionTask::State::completed);
        }
    }
}

TEST_F(DataTask, ResponseDispositionCancelEndsTheTask) {
    SessionFixture f;
    f.recorder->onResponse = [](auto, auto done) { done(URLSessionResponseDisposition::cancel); };
    f.session->dataTask(requestFor(peer("nginx_http") + "/4m.bin"))->resume();
    ASSERT_TRUE(f.recorder->waitForCompletion());
    EXPECT_EQ(f.recorder->events(), (Events{"response 200", "metrics", "complete -999"}));
}

TEST_F(DataTask, ResponseWaitsForALateDisposition) {
    SessionFixture f;
    URLSessionDelegate::ResponseCompletion later;
    std::mutex m;
    f.recorder->onResponse = [&](auto, auto done) {
        std::lock_guard lock(m);
        later = done;
    };
    f.session->dataTask(requestFor(peer("nginx_http") + "/1k.bin"))->resume();
    ASSERT_TRUE(f.recorder->waitFor("response"));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(f.recorder->count("data"), 0);
    std::thread([&] {
        std::lock_guard lock(m);
        later(URLSessionResponseDisposition::allow);
        later(URLSessionResponseDisposition::cancel); // ignored: the first answer counts
    }).join();
    ASSERT_TRUE(f.recorder->waitForCompletion());
    EXPECT_EQ(f.recorder->events(), (Events{"response 200", "data", "will-cache", "metrics", "complete"}));
    std::lock_guard lock(f.recorder->mutex_);
    EXPECT_EQ(f.recorder->body.size(), 1024u) << "the body waits for the answer whole";
}

// A small body that is complete when its head is delivered is usually
// finished in the same delegate operation; every way of answering later, or of
// cancelling in between, must still give each event exactly once, in order.
TEST_F(DataTask, SmallResponsesFinishOnceWhateverTheAnswerTiming) {
    struct Case {
        const char* name;
        bool cancelInResponse; // the delegate cancels the task before allowing it
        bool cacheLater;       // the cache question is answered from another thread
        bool cacheDeclined;
        Events events;
        bool cachedAfter;
    };
    const Case cases[] = {
        {"answers at once", false, false, false, {"response 200", "data", "will-cache", "metrics", "complete"}, true},
        {"caches later", false, true, false, {"response 200", "data", "will-cache", "metrics", "complete"}, true},
        {"declines later", false, true, true, {"response 200", "data", "will-cache", "metrics", "complete"}, false},
        {"cancelled in the response", true, false, false, {"response 200", "metrics", "complete -999"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto config = URLSessionConfiguration::ephemeral();
        config.urlCache = std::make_shared<URLCache>();
        SessionFixture f(config);
        std::shared_ptr<URLSessionDataTask> task;
        std::mutex m;
        std::vector<std::thread> answerers;
        f.recorder->onResponse = [&](auto, auto done) {
            if (c.cancelInResponse) {
                std::lock_guard lock(m);
                task->cancel();
            }
            done(URLSessionResponseDisposition::allow);
        };
        f.recorder->onWillCache = [&](const CachedURLResponse& proposed, auto done) {
            std::optional<CachedURLResponse> answer;
            if (!c.cacheDeclined) answer = proposed;
            if (!c.cacheLater) {
                done(answer);
                return;
            }
            std::lock_guard lock(m);
            answerers.emplace_back([done, answer] {
                std::this_thread::sleep_for(50ms);
                done(answer);
            });
        };
        auto request = requestFor(peer("nginx_http") + "/1k.bin");
        {
            std::lock_guard lock(m);
            task = f.session->dataTask(request);
            task->resume();
        }
        ASSERT_TRUE(f.recorder->waitForCompletion());
        ASSERT_TRUE(f.recorder->settle(*f.session));
        for (auto& t : answerers) t.join();
        EXPECT_EQ(f.recorder->events(), c.events);
        EXPECT_EQ(task->state(), URLSessionTask::State::completed);
        if (c.events.back() == "complete") {
            EXPECT_EQ(f.recorder->body.size(), 1024u);
        }
        EXPECT_EQ(config.urlCache->cachedResponse(request).has_value(), c.cachedAfter);
    }
}

// The Accept-Encoding that goes out is the request's own, else the session's,
// else every encoding the engine decodes; in each case it goes out once and the
// answer is decoded.
TEST_F(DataTask, ContentEncodingsAreAskedForOnceAndDecoded) {
    struct Case {
        const char* path;
        std::optional<std::string> sessionField, requestField;
        std::optional<std::string> sent; // none: the engine's own list
    };
    const Case cases[] = {
        {"/gzip", {}, {}, {}},
        {"/deflate", {}, {}, {}},
        {"/brotli", {}, {}, {}},
        {"/gzip", {}, "gzip;q=1.0", "gzip;q=1.0"},
        {"/brotli", "br", {}, "br"},
        {"/gzip", "br", "gzip", "gzip"},
        {"/gzip", {}, "", ""}, // asked for as empty, sent as empty
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + c.sessionField.value_or("-") + " " + c.requestField.value_or("-"));
        auto config = URLSessionConfiguration::ephemeral();
        if (c.sessionField) config.httpAdditionalHeaders = {{"Accept-Encoding", *c.sessionField}};
        SessionFixture f(config);
        auto request = requestFor(peer("httpbin") + c.path);
        if (c.requestField) request.setValue(*c.requestField, "Accept-Encoding");
        f.session->dataTask(request)->resume();
        ASSERT_TRUE(f.recorder->waitForCompletion());
        EXPECT_EQ(f.recorder->events().back(), "complete");
        auto json = nlohmann::json::parse(f.recorder->body.begin(), f.recorder->body.end(), nullptr, false);
        ASSERT_FALSE(json.is_discarded()) << stringFromData(f.recorder->body);
        EXPECT_TRUE(json.contains("gzipped") || json.contains("deflated") || json.contains("brotli"));
        const std::string sent = json["headers"].value("Accept-Encoding", "");
        if (c.sent) {
            EXPECT_EQ(sent, *c.sent);
        } else {
            for (const char* name : {"gzip", "deflate", "br"}) EXPECT_NE(sent.find(name), std::string::npos) << sent;
            EXPECT_EQ(sent.find("gzip"), sent.rfind("gzip")) << "asked for twice: " << sent;
        }
    }
}

} // namespace

