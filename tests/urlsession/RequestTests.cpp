// What goes on the wire: upload bodies, redirects decided by the delegate,
// HTTP authentication challenges, refused requests, cookies and the cache.
#include "Support.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <fstream>
#include <functional>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>

using namespace testsupport;
using namespace std::chrono_literals;
using Events = std::vector<std::string>;

namespace {

using Authentication = PeerTest;
using Cache = PeerTest;
using Cookies = PeerTest;
using Redirect = PeerTest;
using RequestHeaders = PeerTest;
using RequestSafety = PeerTest;
using Upload = PeerTest;

nlohmann::json bodyJSON(const Recorder& r) { return testsupport::bodyJSON(r.body); }

URLRequest post(const std::string& url, const char* method = "POST") {
    auto r = requestFor(url);
    r.setHTTPMethod(method);
    r.setValue("application/octet-stream", "Content-Type");
    return r;
}

// The metrics count a request's head and its body apart, whatever the body's
// size: the head's bytes are those of the request line and the fields the
// server read (echoed back by it), the body's are the body's.
TEST_F(Upload, TheMetricsCountTheHeadApartFromTheBody) {
    for (std::size_t size : {std::size_t{10}, std::size_t{1000}, std::size_t{100000}}) {
        SCOPED_TRACE(size);
        SessionFixture f;
        f.session->uploadTask(post(peer("httpbin") + "/anything", "PUT"), randomBytes(size))->resume();
        ASSERT_TRUE(f.recorder->waitForCompletion(30s));
        EXPECT_EQ(f.recorder->events().back(), "complete");
        auto json = bodyJSON(*f.recorder);
        ASSERT_FALSE(json.is_discarded());
        std::int64_t head = std::string("PUT /anything HTTP/1.1\r\n").size() + 2;
        for (const auto& [name, value] : json["headers"].items())
            head += static_cast<std::int64_t>(name.size() + 2 + value.get<std::string>().size() + 2);
        ASSERT_TRUE(f.recorder->metrics);
        ASSERT_EQ(f.recorder->metrics->transactionMetrics.size(), 1u);
        const auto& sent = f.recorder->metrics->transactionMetrics[0];
        EXPECT_EQ(sent.countOfRequestHeaderBytesSent, head);
        EXPECT_EQ(sent.countOfRequestBodyBytesSent, static_cast<std::int64_t>(size));
    }
}

TEST_F(Upload, BodiesFromDataFileAndStreamArriveByteExact) {
    const Data payload = randomBytes(300 * 1024 + 7);
    char path[] = "/tmp/dz-upload-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, payload.data(), payload.size()), static_cast<ssize_t>(payload.size()));
    close(fd);

    enum class Source { data, file, stream };
    for (Source source : {Source::data, Source::file, Source::stream}) {
        SCOPED_TRACE(static_cast<int>(source));
        SessionFixture f;
        auto request = post(peer("httpbin") + "/anything", "PUT");
        std::shared_ptr<URLSessionTask> task;
        switch (source) {
        case Source::data: task = f.session->uploadTask(request, payload); break;
        case Source::file: task = f.session->uploadTask(request, URL::fileURL(path)); break;
        case Source::stream:
            f.recorder->onNeedStream = [&](auto done) { done(std::make_shared<DataInputStream>(payload)); };
            task = f.session->uploadTaskWithStreamedRequest(request);
            break;
        }
        task->resume();
        ASSERT_TRUE(f.recorder->waitForCompletion(30s));
        EXPECT_EQ(f.recorder->events().back(), "complete");
        auto json = bodyJSON(*f.recorder);
        ASSERT_FALSE(json.is_discarded());
        EXPECT_EQ(json["method"], "PUT");
        EXPECT_TRUE(echoedBody(json) == payload);
        EXPECT_EQ(f.recorder->sentTotal, static_cast<std::int64_t>(payload.size()));
        EXPECT_EQ(task->countOfBytesSent(), static_cast<std::int64_t>(payload.size()));
        // curl must not add its own form type or an Expect header.
        EXPECT_EQ(json["headers"]["Content-Type"], "application/octet-stream");
        EXPECT_FALSE(json["headers"].contains("Expect"));
        auto events = f.recorder->events();
        if (source == Source::stream) {
            EXPECT_EQ(events.front(), "stream");
            EXPECT_FALSE(json["headers"].contains("Content-Length")); // unknown length goes chunked
        } else {
            EXPECT_EQ(events.front(), "sent");
        }
    }
    unlink(path);
}

TEST_F(Upload, StreamedUploadWithoutAStreamFails) {
    SessionFixture f;
    f.session->uploadTaskWithStreamedRequest(post(peer("httpbin") + "/post"))->resume();
    ASSERT_TRUE(f.recorder->waitForCompletion());
    EXPECT_EQ(f.recorder->events(), (Events{"stream", "metrics", "complete -1021"}));
}

// A file body is a regular file of known length; anything else fails the task
// before a byte is sent. A pipe nobody writes to used to stop every transfer of
// the session (opening it waits for a writer), and a device went out empty.
TEST_F(Upload, AFileBodyThatIsNoRegularFileFailsTheTask) {
    char folder[] = "/tmp/dz-upload-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string fifo = std::string(folder) + "/pipe";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string unreadable = std::string(folder) + "/unreadable";
    std::fclose(std::fopen(unreadable.c_str(), "w"));
    ASSERT_EQ(chmod(unreadable.c_str(), 0), 0);
    struct Case {
        std::string path;
        const char* ends;
    };
    // A path the system would read only up to its NUL byte, as this file.
    const std::string present = std::string(folder) + "/present";
    std::fclose(std::fopen(present.c_str(), "w"));
    for (const Case& c : {Case{std::string(folder) + "/missing", "complete -1100"},
                          Case{present + std::string(1, '\0') + ".bak", "complete -1100"},
                          Case{std::string(folder) + "/unreadable/below", "complete -1100"},
                          Case{unreadable, "complete -1102"}, Case{folder, "complete -1101"},
                          Case{fifo, "complete -3001"}, Case{"/dev/zero", "complete -3001"}}) {
        SCOPED_TRACE(c.path);
        // Permissions do not bind the superuser, who reads the file all the same.
        if (c.path == unreadable && geteuid() == 0) continue;
        SessionFixture f;
        f.session->uploadTask(post(peer("httpbin") + "/post"), URL::fileURL(c.path))->resume();
        ASSERT_TRUE(f.recorder->waitForCompletion(10s));
        EXPECT_EQ(f.recorder->events(), (Events{"metrics", c.ends}));
        // The session still sends other bodies.
        const std::string text = std::string(folder) + "/text";
        {
            std::FILE* out = std::fopen(text.c_str(), "w");
            ASSERT_NE(out, nullptr);
            std::fputs("abc", out);
            std::fclose(out);
        }
        f.session->uploadTask(post(peer("httpbin") + "/post"), URL::fileURL(text))->resume();
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (f.recorder->count("complete") < 2 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        EXPECT_EQ(f.recorder->events().back(), "complete");
        unlink(text.c_str());
    }
    unlink(fifo.c_str());
    unlink(unreadable.c_str());
    unlink(present.c_str());
    rmdir(folder);
}

// A body must never go out shorter than announced as if it were whole.
TEST_F(Upload, AFileThatShrinksWhileSendingFailsTheTask) {
    char path[] = "/tmp/dz-shrink-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 32 << 20), 0);
    close(fd);
    SessionFixture f;
    std::atomic<bool> once{false};
    auto task = f.session->uploadTask(post(peer("httpbin") + "/post"), URL::fileURL(path));
    f.recorder->onSent = [&] {
        if (!once.exchange(true)) {
            ASSERT_EQ(truncate(path, 1024), 0);
        }
    };
    task->resume();
    ASSERT_TRUE(f.recorder->waitForCompletion(30s));
    EXPECT_EQ(f.recorder->events().back(), "complete -1021");
    unlink(path);
}

// A caller's body stream that gives some bytes and then fails: by saying so,
// or by throwing from its read or its open. The task fails as a body that
// could not be read, and the session's other transfers go on.
class FailingStream final : public InputStream {
public:
    enum class Fails { byError, byThrowingInRead, byThrowingInOpen };
    explicit FailingStream(Fails how) : how_(how) {}
    void open() override {
        if (how_ == Fails::byThrowingInOpen) throw std::runtime_error("the source is not there");
        setStatus(StreamStatus::open);
    }
    void close() override { setStatus(StreamStatus::closed); }
    bool hasBytesAvailable() const override { return true; }
    long read(std::uint8_t* buffer, std::size_t maxLength) override {
        if (given_ < 64 * 1024) {
            const std::size_t n = std::min<std::size_t>(maxLength, 16 * 1024);
            std::memset(buffer, 'x', n);
            given_ += n;
            return static_cast<long>(n);
        }
        if (how_ == Fails::byThrowingInRead) throw std::runtime_error("the source went away");
        return -1;
    }

private:
    Fails how_;
    std::size_t given_ = 0;
};

TEST_F(Upload, AStreamedBodyThatFailsPartwayFailsItsTaskAlone) {
    using Fails = FailingStream::Fails;
    for (Fails how : {Fails::byError, Fails::byThrowingInRead, Fails::byThrowingInOpen}) {
        SCOPED_TRACE(static_cast<int>(how));
        SessionFixture f;
        f.recorder->onNeedStream = [how](auto done) { done(std::make_shared<FailingStream>(how)); };
        f.session->uploadTaskWithStreamedRequest(post(peer("httpbin") + "/post"))->resume();
        ASSERT_TRUE(f.recorder->waitForCompletion(30s));
        EXPECT_EQ(f.recorder->events().back(), "complete -1021");
        f.session->dataTask(requestFor(peer("httpbin") + "/get"))->resume();
        ASSERT_TRUE(f.recorder->waitUntil([](const Events& e) { return e.back() == "complete"; }, 30s));
    }
}

TEST_F(Upload, AStreamedBodyIsAskedForAgainOnA307AndAReadStreamIsNotResent) {
    const Data payload = randomBytes(2000);
    for (bool fresh : {true, false}) {
        SCOPED_TRACE(fresh);
        SessionFixture f;
        std::shared_ptr<InputStream> first = std::make_shared<DataInputStream>(payload);
        std::atomic<int> asked{0};
        f.recorder->onNeedStream = [&](auto done) {
            if (asked++ == 0 || !fresh)
                done(first);
            else
                done(std::make_shared<DataInputStream>(payload));
        };
        auto request = post(peer("httpbin") + "/redirect-to?url=/anything&status_code=307");
        f.session->uploadTaskWithStreamedRequest(request)->resume();
        ASSERT_TRUE(f.recorder->waitForCompletion());
        // The server may answer before curl read any of the body; then the
        // untouched stream goes to the next hop and nothing is asked again.
        if (asked == 1 || fresh) {
            EXPECT_EQ(f.recorder->events().back(), "complete");
            EXPECT_TRUE(echoedBody(bodyJSON(*f.recorder)) == payload);
        } else {
            EXPECT_EQ(asked, 2);
            EXPECT_EQ(f.recorder->events().back(), "complete -1021");
        }
    }
}

TEST_F(Redirect, DelegateDecidesEachHopAndMetricsCountThem) {
    SessionFixture f;
    f.session->dataTask(requestFor(peer("httpbin") + "/redirect/2"))->resume();
    ASSERT_TRUE(f.recorder->waitForCompletion());
    EXPECT_EQ(f.recorder->events(),
              (Events{"redirect 302", "redirect 302", "response 200", "data", "will-cache", "metrics", "complete"}));
    ASSERT_TRUE(f.recorder->metrics);
    EXPECT_EQ(f.recorder->metrics->redirectCount, 2);
    EXPECT_EQ(f.recorder->metrics->transactionMetrics.size(), 3u);
}

// Where a Location leads: a path written with a raw space, UTF-8 bytes or
// other characters a URL cannot hold is followed (encoded); a file or ftp
// target is refused as an unsupported URL.
TEST_F(Redirect, LocationsAreFollowedOnlyToHTTPTargets) {
    struct Case {
        std::string url;
        const char* last;
        const char* body; // the final hop's body, when it is a response
    };
    const Case cases[] = {
        {fault("raw_reply") + "/moved-space", "complete", "space"},
        {fault("raw_reply") + "/moved-utf8", "complete", "utf8"},
        {fault("raw_reply") + "/moved-pipe", "complete", "pipe"},
        {peer("httpbin") + "/redirect-to?url=file%3A%2F%2F%2Fetc%2Fhostname", "complete -1002", nullptr},
        {peer("httpbin") + "/redirect-to?url=ftp%3A%2F%2F127.0.0.1%2Fx", "complete -1002", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        SessionFixture f;
        f.session->dataTask(requestFor(c.url))->resume();
        ASSERT_TRUE(f.recorder->waitForCompletion());
        EXPECT_EQ(f.recorder->count("redirect 302"), 1);
        EXPECT_EQ(f.recorder->events().back(), c.last);
        if (c.body) {
            EXPECT_EQ(stringFromData(f.recorder->body), c.body);
        }
    }
}

TEST_F(Redirect, AnsweringNoneDeliversTheRedirectItself) {
    SessionFixture f;
    f.recorder->onRedirect = [](auto, auto, auto done) { done(std::nullopt); };
    auto task = f.session->dataTask(requestFor(peer("httpbin") + "/redirect/1"));
    task->resume();
    ASSERT_TRUE(f.recorder->waitForCompletion());
    EXPECT_EQ(f.recorder->events(), (Events{"redirect 302", "response 302", "data", "metrics", "complete"}));
    auto http = std::dynamic_pointer_cast<const HTTPURLResponse>(task->response());
    ASSERT_TRUE(http);
    EXPECT_EQ(http->statusCode(), 302);
}

// A redirect or challenge answer whose body is larger than what is kept while
// the delegate decides: declined, it is the task's answer with every body
// byte; followed, the next hop goes on as usual.
TEST_F(Redirect, ALargeBodyOfAHeldAnswerArrivesWhole) {
    constexpr std::size_t kSize = 1572864;
    struct Case {
        const char* reply;
        bool follow;
        bool download;
        int status;
    };
    const Case cases[] = {
        {"big-redirect", false, false, 302},
        {"big-redirect", false, true, 302},
        {"big-challenge", false, false, 401},
        {"big-challenge", false, true, 401},
        {"big-redirect", true, false, 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.reply) + (c.follow ? " followed" : "") + (c.download ? " download" : ""));
        SessionFixture f;
        if (!c.follow) f.recorder->onRedirect = [](auto, auto, auto done) { done(std::nullopt); };
        f.recorder->onChallenge = [](auto, auto done) {
            done(AuthChallengeDisposition::rejectProtectionSpace, std::nullopt);
        };
        Data file;
        f.recorder->onFinished = [&](const URL& location) {
            std::ifstream in(location.filePath(), std::ios::binary);
            file.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        };
        auto request = requestFor(fault("raw_reply") + "/" + c.reply);
        auto task = c.download ? std::shared_ptr<URLSessionTask>(f.session->downloadTask(request))
                               : std::shared_ptr<URLSessionTask>(f.session->dataTask(request));
        task->resume();
        ASSERT_TRUE(f.recorder->waitForCompletion(60s));
        EXPECT_EQ(f.recorder->events().back(), "complete");
        auto http = std::dynamic_pointer_cast<const HTTPURLResponse>(task->response());
        ASSERT_TRUE(http);
        EXPECT_EQ(http->statusCode(), c.status);
        ASSERT_TRUE(f.recorder->metrics);
        EXPECT_EQ(f.recorder->metrics->transactionMetrics.size(), c.follow ? 2u : 1u);
        const Data& body = c.download ? file : f.recorder->body;
        if (c.follow) {
            EXPECT_EQ(stringFromData(body), "space");
            continue;
        }
        ASSERT_EQ(body.size(), kSize);
        EXPECT_EQ(task->countOfBytesReceived(), static_cast<std::int64_t>(kSize));
        bool same = true;
        for (std::size_t i = 0; i < body.size() && same; ++i) same = body[i] == static_cast<std::uint8_t>(i % 251);
        EXPECT_TRUE(same) << "the body is the peer's, byte for byte";
    }
}

// The resource timeout limits the whole task, also while the delegate holds
// the decision on a redirect or a challenge and no transfer is on the wire,
// or its answer to the response with the transfer paused on the connection.
// It ends the task when it runs out, not at the loop's next look a second on.
TEST_F(Redirect, TheResourceTimeoutEndsATaskWhoseAnswerIsHeld) {
    for (const char* path : {"/redirect/1", "/basic-auth/user/pw", "/bytes/100"}) {
        SCOPED_TRACE(path);
        auto config = URLSessionConfiguration::ephemeral();
        config.timeoutIntervalForResource = 0.4;
        std::vector<URLSessionDelegate::RedirectCompletion> redirects; // kept unanswered
        std::vector<URLSessionDelegate::ChallengeCompletion> challenges;
        std::vector<URLSessionDelegate::ResponseCompletion> responses;
        SessionFixture f(config);
        f.recorder->onRedirect = [&](auto, auto, auto done) { redirects.push_back(std::move(done)); };
        f.recorder->onChallenge = [&](auto, auto done) { challenges.push_back(std::move(done)); };
        f.recorder->onResponse = [&](auto, auto done) { responses.push_back(std::move(done)); };
        auto started = std::chrono::steady_clock::now();
        f.session->dataTask(requestFor(peer("httpbin") + path))->resume();
        ASSERT_TRUE(f.recorder->waitForCompletion(15s));
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_GE(took, 390ms);
        EXPECT_LT(took, 850ms);
        EXPECT_EQ(f.recorder->events().back(), "complete -1001");
        EXPECT_EQ(f.recorder->count("metrics"), 1);
        for (auto& done : redirects) done(std::nullopt); // too late: nothing more happens
        for (auto& done : challenges) done(AuthChallengeDisposition::rejectProtectionSpace, std::nullopt);
        for (auto& done : responses) done(URLSessionResponseDisposition::allow);
        ASSERT_TRUE(f.recorder->settle(*f.session));
        EXPECT_EQ(f.recorder->count("complete"), 1);
        EXPECT_EQ(f.recorder->count("response 302") + f.recorder->count("response 401"), 0);
    }
}

TEST_F(Redirect, MethodAndBodyFollowTheStatusRules) {
    struct Case {
        int status;
        const char* method;
        const char* expectedMethod;
        bool bodyKept;
    };
    const Case cases[] = {
        {302, "POST", "GET", false}, {301, "POST", "GET", false}, {303, "PUT", "GET", false},
        {307, "POST", "POST", true}, {308, "PUT", "PUT", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        SessionFixture f;
        auto request = post(peer("httpbin") + "/redirect-to?url=/anything&status_code=" + std::to_string(c.status),
                            c.method);
        request.httpBody = dataFromString("payload");
        f.session->dataTask(request)->resume();
        ASSERT_TRUE(f.recorder->waitForCompletion());
        auto json = bodyJSON(*f.recorder);
        ASSERT_FALSE(json.is_discarded()) << stringFromData(f.recorder->body);
        EXPECT_EQ(json["method"], c.expectedMethod);
        EXPECT_EQ(json["data"] == "payload", c.bodyKept);
    }
}

// The request the delegate answers a redirect with is the one sent, body
// included, when the task's body comes from its request.
TEST_F(Redirect, TheAnsweredRequestsBodyIsTheOneSent) {
    struct Case {
        int status;
        const char* answeredMethod;
        const char* answeredBody;
    };
    const Case cases[] = {{307, "POST", "changed"}, {303, "POST", "fresh"}, {307, "PUT", ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        SessionFixture f;
        f.recorder->onRedirect = [&](auto, URLRequest next, auto done) {
            next.setHTTPMethod(c.answeredMethod);
            next.httpBody = dataFromString(c.answeredBody);
            done(next);
        };
        auto request = post(peer("httpbin") + "/redirect-to?url=/anything&status_code=" + std::to_string(c.status));
        request.httpBody = dataFromString("payload");
        f.session->dataTask(request)->resume();
        ASSERT_TRUE(f.recorder->waitForCompletion());
        auto json = bodyJSON(*f.recorder);
        ASSERT_FALSE(json.is_discarded()) << stringFromData(f.recorder->body);
        EXPECT_EQ(json["method"], c.answeredMethod);
        EXPECT_EQ(json["data"], c.answeredBody);
    }
}

TEST_F(Redirect, EndlessRedirectsStopWithTooManyRedirects) {
    auto config = URLSessionConfiguration::ephemeral();
    config.httpMaximumRedirects = 5;
    SessionFixture f(config);
    f.session->dataTask(requestFor(fault("redirect_loop") + "/loop"))->resume();
    ASSERT_TRUE(f.recorder->waitForCompletion());
    EXPECT_EQ(f.recorder->count("redirect"), 6);
    EXPECT_EQ(f.recorder->events().back(), "complete -1007");
}

// The hop limit counts followed redirects: a chain of exactly the limit ends
// at its target, one more fails with -1007. Metrics count the redirects
// followed and hold one transaction for every request that went out.
TEST_F(Redirect, TheHopLimitAndMetricsCountFollowedRedirects) {
    struct Case {
        int hops;
        const char* last;
        int redirectCount;
        std::size_t transactions;
    };
    const Case cases[] = {
        {3, "complete", 3, 4u},
        {4, "complete -1007", 3, 4u},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hops);
        auto config = URLSessionConfiguration::ephemeral();
        config.httpMaximumRedirects = 3;
        SessionFixture f(config);
        f.session->dataTask(requestFor(peer("httpbin") + "/redirect/" + std::to_string(c.hops)))->resume();
        ASSERT_TRUE(f.recorder->waitForCompletion());
        EXPECT_EQ(f.recorder->events().back(), c.last);
        ASSERT_TRUE(f.recorder->metrics);
        EXPECT_EQ(f.recorder->metrics->redirectCount, c.redirectCount);
        EXPECT_EQ(f.recorder->metrics->transactionMetrics.size(), c.transactions);
    }
}

// A redirect the delegate declines is no redirect followed; a request sent
// again to answer a challenge is a transaction of its own.
TEST_F(Redirect, DeclinedRedirectsAndChallengeRoundsCountAsTheyWent) {
    struct Case {
        const char* name;
        std::string url;
        std::function<void(Recorder&)> answer;
        int redirectCount;
        std::size_t transactions;
        const char* last = "complete";
    };
    const Case cases[] = {
        {"declined", fault("raw_reply") + "/moved-space",
         [](Recorder& r) { r.onRedirect = [](auto, auto, auto done) { done(std::nullopt); }; }, 0, 1u},
        {"answered with a request that cannot go out", fault("raw_reply") + "/moved-space",
         [](Recorder& r) {
             r.onRedirect = [](auto, URLRequest next, auto done) {
                 next.setHTTPMethod("NOT A METHOD");
                 done(next);
             };
         },
         0, 1u, "complete -1000"},
        {"to a file", peer("httpbin") + "/redirect-to?url=file%3A%2F%2F%2Fetc%2Fhostname", [](Recorder&) {}, 0, 1u,
         "complete -1002"},
        {"redirect then challenge", peer("httpbin") + "/redirect-to?url=/basic-auth/user/pw",
         [](Recorder& r) {
             r.onChallenge = [](const URLAuthenticationChallenge&, auto done) {
                 done(AuthChallengeDisposition::useCredential,
                      URLCredential("user", "pw", URLCredentialPersistence::none));
             };
         },
         1, 3u},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SessionFixture f;
        c.answer(*f.recorder);
        f.session->dataTask(requestFor(c.url))->resume();
        ASSERT_TRUE(f.recorder->waitForCompletion());
        EXPECT_EQ(f.recorder->events().back(), c.last);
        ASSERT_TRUE(f.recorder->metrics);
        EXPECT_EQ(f.recorder->metrics->redirectCount, c.redirectCount);
        EXPECT_EQ(f.recorder->metrics->transactionMetrics.size(), c.transactions);
    }
}

// Answers a protection space's first challenge with the user `userFor` picks
// and the password, and rejects the space once that credential failed.
decltype(Recorder::onChallenge) credentialThenReject(
    std::function<std::string(const URLAuthenticationChallenge&)> userFor, std::string password) {
    return [userFor, password](const URLAuthenticationChallenge& c, auto done) {
        if (c.previousFailureCount() > 0)
            done(AuthChallengeDisposition::rejectProtectionSpace, std::nullopt);
        else
            done(AuthChallengeDisposition::useCredential, URLCredential(userFor(c), password, URLCredentialPersistence::none));
    };
}

TEST_F(Authentication, BasicAndDigestChallengesAreAnsweredWithTheCredential) {
    for (const char* path : {"/basic-auth/user/pw", "/digest-auth/auth/user/pw"}) {
        SCOPED_TRACE(path);
        SessionFixture f;
        f.recorder->onChallenge = [](const URLAuthenticationChallenge& c, auto done) {
            done(AuthChallengeDisposition::useCredential,
                 URLCredential("user", "pw", URLCredentialPersistence::forSession));
            (void)c;
        };
        f.session->dataTask(requestFor(peer("httpbin") + path))->resume();
        ASSERT_TRUE(f.recorder->waitForCompletion());
        auto events = f.recorder->events();
        EXPECT_EQ(events.back(), "complete");
        EXPECT_EQ(f.recorder->response->statusCode(), 200);
        ASSERT_EQ(f.recorder->challenges.size(), 1u);
        const auto& space = f.recorder->challenges[0].protectionSpace();
        EXPECT_EQ(space.authenticationMethod(), std::string(path).find("digest") != std::string::npos
                                                    ? URLAuthenticationMethod::httpDigest
                                                    : URLAuthenticationMethod::httpBasic);
        EXPECT_EQ(space.host(), "127.0.0.1");
        EXPECT_EQ(f.recorder->challenges[0].previousFailureCount(), 0);
        EXPECT_EQ(f.recorder->challenges[0].failureResponse()->statusCode(), 401);
    }
}

// Digest variants: qop and algorithm choices, and a nonce the peer calls stale
// after one use, are answered from one challenge.
TEST_F(Authentication, DigestVariantsAreAnsweredFromOneChallenge) {
    for (const char* path : {"/digest-auth/auth-int/user/pw", "/digest-auth/auth/user/pw/SHA-256",
                             "/digest-auth/auth/user/pw/MD5/1"}) {
        SCOPED_TRACE(path);
        SessionFixture f;
        f.recorder->onChallenge = credentialThenReject([](auto&) { return "user"; }, "pw");
        f.session->dataTask(requestFor(peer("httpbin") + path))->resume();
        ASSERT_TRUE(f.recorder->waitForCompletion());
        EXPECT_EQ(f.recorder->response->statusCode(), 200);
        EXPECT_EQ(f.recorder->count("challenge"), 1);
    }
}

// A refused credential raises the failure count and the delegate's rejection
// delivers the 401; so does a server that calls every Digest nonce stale,
// instead of the stale nonces being answered again without end.
TEST_F(Authentication, WrongCredentialRaisesTheFailureCountAndRejectDeliversThe401) {
    const std::pair<std::string, std::string> cases[] = {
        {peer("httpbin") + "/basic-auth/user/pw", "challenge HTTPBasic"},
        {fault("digest_stale") + "/", "challenge HTTPDigest"},
    };
    for (const auto& [url, challenge] : cases) {
        SCOPED_TRACE(url);
        SessionFixture f;
        f.recorder->onChallenge = credentialThenReject([](auto&) { return "user"; }, "wrong");
        f.session->dataTask(requestFor(url))->resume();
        ASSERT_TRUE(f.recorder->waitForCompletion());
        EXPECT_EQ(f.recorder->events(), (Events{challenge, challenge, "response 401", "metrics", "complete"}));
        EXPECT_EQ(f.recorder->challenges[1].previousFailureCount(), 1);
    }
}

// A user name with a line break or NUL cannot stand in an Authorization field
// (Digest writes it there as text, where a line break would add fields of its
// own, and a NUL cuts it short): such a credential is never sent, and the 401
// is the answer, as for a protection space the delegate rejects. Nor is a
// password with a NUL, which would go out cut short: "pw" is the right one.
TEST_F(Authentication, ACredentialWhoseUserCannotStandInAFieldIsNeverSent) {
    const std::pair<std::string, std::string> credentials[] = {{"user\r\nX-Injected: 1", "pw"},
                                                                {"user\nX", "pw"},
                                                                {std::string("us\0er", 5), "pw"},
                                                                {"user", std::string("pw\0wrong", 8)}};
    for (const auto& url : {fault("digest_stale") + "/", peer("httpbin") + "/basic-auth/user/pw"}) {
        for (const auto& [user, password] : credentials) {
            SCOPED_TRACE(url + " " + testing::PrintToString(user) + " " + testing::PrintToString(password));
            SessionFixture f;
            f.recorder->onChallenge = credentialThenReject([user](auto&) { return user; }, password);
            f.session->dataTask(requestFor(url))->resume();
            ASSERT_TRUE(f.recorder->waitForCompletion());
            EXPECT_EQ(f.recorder->count("challenge"), 1);
            EXPECT_EQ(f.recorder->events().back(), "complete");
            ASSERT_TRUE(f.recorder->response);
            EXPECT_EQ(f.recorder->response->statusCode(), 401);
        }
    }
}

// Authorization given for one origin stays there: the hop a redirect takes to
// another origin goes out without it, wherever it came from.
TEST_F(Authentication, AuthorizationIsNotSentOnToAnotherOrigin) {
    enum class From { challenge, session, request };
    for (From from : {From::challenge, From::session, From::request}) {
        SCOPED_TRACE(static_cast<int>(from));
        auto config = URLSessionConfiguration::ephemeral();
        if (from == From::session) config.httpAdditionalHeaders = {{"Authorization", "Bearer secret"}};
        SessionFixture f(config);
        f.recorder->onChallenge = [](auto, auto done) {
            done(AuthChallengeDisposition::useCredential, URLCredential("user", "pw", URLCredentialPersistence::none));
        };
        auto request = requestFor(fault("auth_redirect") + "/?to=" + peer("httpbin") + "/headers");
        if (from == From::request) request.setValue("Bearer secret", "Authorization");
        f.session->dataTask(request)->resume();
        ASSERT_TRUE(f.recorder->waitForCompletion());
        EXPECT_EQ(f.recorder->count("challenge"), from == From::challenge ? 1 : 0);
        EXPECT_EQ(f.recorder->count("redirect 302"), 1);
        EXPECT_EQ(f.recorder->events().back(), "complete");
        auto headers = bodyJSON(*f.recorder)["headers"];
        ASSERT_TRUE(headers.is_object()) << stringFromData(f.recorder->body);
        EXPECT_FALSE(headers.contains("Authorization")) << headers.dump();
    }
}

// A challenge for another realm met after a redirect is a first challenge of
// its own protection space, not a failure of the credential for the first.
TEST_F(Authentication, AChallengeForAnotherRealmStartsItsOwnFailureCount) {
    SessionFixture f;
    f.recorder->onChallenge = credentialThenReject(
        [](const URLAuthenticationChallenge& c) { return c.protectionSpace().realm() == "one" ? "a" : "b"; }, "pw");
    // Realm one takes a:pw and sends on to realm two on the same origin, which takes b:pw.
    f.session->dataTask(requestFor(fault("auth_redirect") + "/?realm=one&user=a&to=%2F%3Frealm%3Dtwo%26user%3Db"))
        ->resume();
    ASSERT_TRUE(f.recorder->waitForCompletion());
    ASSERT_EQ(f.recorder->challenges.size(), 2u);
    EXPECT_EQ(f.recorder->challenges[0].protectionSpace().realm(), "one");
    EXPECT_EQ(f.recorder->challenges[1].protectionSpace().realm(), "two");
    EXPECT_EQ(f.recorder->challenges[1].previousFailureCount(), 0);
    EXPECT_EQ(f.recorder->response->statusCode(), 200);
    EXPECT_EQ(f.recorder->events().back(), "complete");
}

TEST_F(Authentication, CancellingTheChallengeCancelsTheTask) {
    SessionFixture f;
    f.recorder->onChallenge = [](auto, auto done) { done(AuthChallengeDisposition::cancelAuthenticationChallenge, std::nullopt); };
    f.session->dataTask(requestFor(peer("httpbin") + "/basic-auth/user/pw"))->resume();
    ASSERT_TRUE(f.recorder->waitForCompletion());
    EXPECT_EQ(f.recorder->events(), (Events{"challenge HTTPBasic", "metrics", "complete -999"}));
}

TEST_F(Authentication, DefaultHandlingUsesTheStoredCredentialOnce) {
    auto config = URLSessionConfiguration::ephemeral();
    SessionFixture f(config);
    auto url = URL::make(peer("httpbin"));
    URLProtectionSpace space("127.0.0.1", *url->port(), std::string("http"), std::string("Fake Realm"),
                             URLAuthenticationMethod::httpBasic);
    config.urlCredentialStorage->setDefaultCredential(URLCredential("user", "pw", URLCredentialPersistence::forSession),
                                                      space);
    f.session->dataTask(requestFor(peer("httpbin") + "/basic-auth/user/pw"))->resume();
    ASSERT_TRUE(f.recorder->waitForCompletion());
    EXPECT_EQ(f.recorder->response->statusCode(), 200);
    ASSERT_EQ(f.recorder->challenges.size(), 1u);
    ASSERT_TRUE(f.recorder->challenges[0].proposedCredential());
    EXPECT_EQ(f.recorder->challenges[0].proposedCredential()->user(), "user");
}

TEST_F(Authentication, UnknownSchemesAreDeliveredAsResponses) {
    SessionFixture f;
    f.session->dataTask(requestFor(fault("auth_custom") + "/"))->resume();
    ASSERT_TRUE(f.recorder->waitForCompletion());
    EXPECT_EQ(f.recorder->events().front(), "response 401");
}

// Request splitting: nothing may reach the server.
TEST_F(RequestSafety, InvalidMethodsAndHeaderFieldsFailBeforeAnyByteIsSent) {
    struct Case {
        const char* name;
        std::function<void(URLRequest&)> spoil;
        std::function<void(URLSessionConfiguration&)> spoilSession = nullptr;
    };
    const auto none = [](URLRequest&) {};
    const Case cases[] = {
        {"method with CRLF", [](URLRequest& r) { r.setHTTPMethod("GET / HTTP/1.1\r\nX: y\r\n\r\nGET"); }},
        {"method with space", [](URLRequest& r) { r.setHTTPMethod("GE T"); }},
        {"empty method", [](URLRequest& r) { r.setHTTPMethod(""); }},
        {"name with colon", [](URLRequest& r) { r.setValue("v", "X-A:b"); }},
        {"value with LF", [](URLRequest& r) { r.setValue("a\nInjected: 1", "X-A"); }},
        {"value with CR", [](URLRequest& r) { r.setValue("a\rb", "X-A"); }},
        {"value with NUL", [](URLRequest& r) { r.setValue(std::string("a\0b", 3), "X-A"); }},
        {"session value with CRLF", none,
         [](URLSessionConfiguration& c) { c.httpAdditionalHeaders = {{"X-A", "a\r\nInjected: 1"}}; }},
        {"session name with space", none,
         [](URLSessionConfiguration& c) { c.httpAdditionalHeaders = {{"X A", "v"}}; }},
    };
    // A byte-counting listener tells whether anything was sent.
    SessionFixture control;
    auto create = post(fault("control") + "/counters/tcp");
    control.session->dataTask(create)->resume();
    ASSERT_TRUE(control.recorder->waitForCompletion());
    auto counter = bodyJSON(*control.recorder);
    ASSERT_TRUE(counter.contains("url"));

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto config = URLSessionConfiguration::ephemeral();
        if (c.spoilSession) c.spoilSession(config);
        SessionFixture f(config);
        auto request = requestFor(counter["url"].get<std::string>() + "/");
        c.spoil(request);
        f.session->dataTask(request)->resume();
        ASSERT_TRUE(f.recorder->waitForCompletion());
        EXPECT_EQ(f.recorder->events(), (Events{"metrics", "complete -1000"}));
    }
    SessionFixture check;
    check.session->dataTask(requestFor(fault("control") + "/counters/" + counter["id"].get<std::string>()))->resume();
    ASSERT_TRUE(check.recorder->waitForCompletion());
    auto stats = bodyJSON(*check.recorder);
    EXPECT_EQ(stats["connections"], 0);
    EXPECT_EQ(stats["raw_bytes"], 0);
}

TEST_F(RequestHeaders, SessionHeadersApplyAndRequestHeadersWinIncludingEmptyValues) {
    auto config = URLSessionConfiguration::ephemeral();
    config.httpAdditionalHeaders = {{"X-Session", "s"}, {"X-Both", "session"}};
    SessionFixture f(config);
    auto request = requestFor(peer("httpbin") + "/headers");
    request.setValue("request", "x-both");
    request.setValue("", "X-Empty");
    // Blanks around a value are no part of it: blanks alone are an empty value.
    request.setValue("  ", "X-Blank");
    request.setValue("\t", "X-Tab");
    f.session->dataTask(request)->resume();
    ASSERT_TRUE(f.recorder->waitForCompletion());
    auto headers = bodyJSON(*f.recorder)["headers"];
    EXPECT_EQ(headers["X-Session"], "s");
    EXPECT_EQ(headers["X-Both"], "request");
    EXPECT_EQ(headers["X-Empty"], "");
    EXPECT_EQ(headers["X-Blank"], "");
    EXPECT_EQ(headers["X-Tab"], "");
}

TEST_F(RequestHeaders, RequestsWithoutFieldsOfTheirOwnGoOutWithTheSessionFieldsEachTime) {
    auto config = URLSessionConfiguration::ephemeral();
    config.httpAdditionalHeaders = {
        {"X-Session", "s"}, {"X-Empty", ""}, {"Accept-Encoding", "gzip"}, {"Content-Length", "99"}};
    SessionFixture f(config);
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        {
            std::lock_guard lock(f.recorder->mutex_);
            f.recorder->body.clear();
        }
        f.session->dataTask(requestFor(peer("httpbin") + "/headers"))->resume();
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (f.recorder->count("complete") < round && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_EQ(f.recorder->count("complete"), round);
        auto headers = bodyJSON(*f.recorder)["headers"];
        EXPECT_EQ(headers["X-Session"], "s");
        EXPECT_EQ(headers["X-Empty"], "");
        EXPECT_EQ(headers["Accept-Encoding"], "gzip");
        EXPECT_FALSE(headers.contains("Content-Length")) << "curl sends the length of the body, here none";
    }
}

// Easy handles serve one task after another; whatever a task set on its
// handle must not reach the next one.
TEST_F(RequestHeaders, EachTaskOnAReusedHandleGoesOutAsItsOwnRequestSays) {
    auto config = URLSessionConfiguration::ephemeral();
    config.httpMaximumConnectionsPerHost = 1;
    config.httpAdditionalHeaders = {{"X-Session", "s"}};
    SessionFixture f(config);
    struct Step {
        const char* method;
        std::optional<std::string> body;
        std::optional<double> timeout;
        const char* ownField = nullptr; // "X-Own" with this value
    };
    const Step steps[] = {{"GET", {}, {}},     {"POST", "abc", {}}, {"GET", {}, {}},  {"HEAD", {}, {}},
                          {"GET", {}, 5.0},    {"PUT", "xyz", {}},  {"GET", {}, {}},  {"DELETE", {}, {}},
                          {"GET", {}, {}},     {"GET", {}, {}},     {"GET", {}, {}, "1"}, {"GET", {}, {}},
                          {"GET", {}, {}, "2"}, {"GET", {}, {}, "3"}, {"GET", {}, {}}};
    int round = 0;
    for (const auto& step : steps) {
        ++round;
        SCOPED_TRACE(std::to_string(round) + " " + step.method);
        {
            std::lock_guard lock(f.recorder->mutex_);
            f.recorder->body.clear();
        }
        auto request = requestFor(peer("httpbin") + "/anything/" + std::to_string(round));
        request.setHTTPMethod(step.method);
        if (step.body) request.httpBody = Data(step.body->begin(), step.body->end());
        if (step.timeout) request.timeoutInterval = *step.timeout;
        if (step.ownField) request.setValue(std::string(step.ownField), "X-Own");
        f.session->dataTask(request)->resume();
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (f.recorder->count("complete") < round && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_EQ(f.recorder->count("complete"), round);
        ASSERT_FALSE(f.recorder->error);
        ASSERT_TRUE(f.recorder->response);
        EXPECT_EQ(f.recorder->response->statusCode(), 200);
        if (std::string(step.method) == "HEAD") {
            EXPECT_TRUE(f.recorder->body.empty());
            continue;
        }
        auto echoed = bodyJSON(*f.recorder);
        EXPECT_EQ(echoed["method"], step.method);
        EXPECT_EQ(echoed["data"], step.body.value_or(""));
        EXPECT_NE(echoed["url"].get<std::string>().find("/anything/" + std::to_string(round)), std::string::npos);
        if (!step.body) {
            EXPECT_FALSE(echoed["headers"].contains("Content-Length"));
        }
        EXPECT_EQ(echoed["headers"]["X-Session"], "s");
        if (step.ownField)
            EXPECT_EQ(echoed["headers"]["X-Own"], step.ownField);
        else
            EXPECT_FALSE(echoed["headers"].contains("X-Own"));
        EXPECT_TRUE(echoed["headers"].contains("Accept-Encoding"));
    }
}

// The engine keeps the parsed form of recent URLs; every task, whether its URL
// is kept, was dropped for newer ones, or comes back later, goes to its own.
TEST_F(RequestHeaders, EachOfManyURLsIsAskedForItself) {
    auto config = URLSessionConfiguration::ephemeral();
    config.httpMaximumConnectionsPerHost = 1;
    SessionFixture f(config);
    const int distinct = 40;
    for (int round = 0; round < 2 * distinct; ++round) {
        const std::string path = "/anything/u" + std::to_string(round % distinct) + "?q=" + std::to_string(round);
        SCOPED_TRACE(path);
        {
            std::lock_guard lock(f.recorder->mutex_);
            f.recorder->body.clear();
        }
        f.session->dataTask(requestFor(peer("httpbin") + path))->resume();
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (f.recorder->count("complete") <= round && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ASSERT_EQ(f.recorder->count("complete"), round + 1);
        ASSERT_FALSE(f.recorder->error);
        auto url = bodyJSON(*f.recorder)["url"].get<std::string>();
        EXPECT_EQ(url.substr(url.find("/anything/")), path);
    }
}

// A bodiless request says nothing about a body it does not have.
TEST_F(RequestHeaders, ABodilessPostNamesNoContentType) {
    SessionFixture f;
    auto request = requestFor(peer("httpbin") + "/anything");
    request.setHTTPMethod("POST");
    f.session->dataTask(request)->resume();
    ASSERT_TRUE(f.recorder->waitForCompletion());
    auto echoed = bodyJSON(*f.recorder);
    EXPECT_EQ(echoed["method"], "POST");
    EXPECT_FALSE(echoed["headers"].contains("Content-Type")) << echoed["headers"].dump();
}

TEST_F(Cookies, ResponsesSetCookiesThatLaterRequestsSend) {
    auto config = URLSessionConfiguration::ephemeral();
    config.httpCookieAcceptPolicy = HTTPCookieAcceptPolicy::always;
    SessionFixture f(config);
    f.session->dataTask(requestFor(peer("httpbin") + "/cookies/set?flavour=oat"))->resume();
    ASSERT_TRUE(f.recorder->waitForCompletion());
    // The Set-Cookie came on the redirect; its target already sends it back.
    EXPECT_EQ(bodyJSON(*f.recorder)["cookies"]["flavour"], "oat");
    auto stored = config.httpCookieStorage->cookies(*URL::make(peer("httpbin") + "/"));
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->size(), 1u);
    EXPECT_EQ((*stored)[0].value, "oat");
}

// A Cookie field the session adds to every request belongs to the origin it
// was meant for, as the session's Authorization does: a redirect to another
// origin goes out without it.
TEST_F(Cookies, TheSessionsCookieFieldIsNotSentOnToAnotherOrigin) {
    struct Case {
        const char* name;
        bool otherOrigin;
    };
    for (const Case& c : {Case{"same origin", false}, Case{"other origin", true}}) {
        SCOPED_TRACE(c.name);
        auto config = URLSessionConfiguration::ephemeral();
        config.httpAdditionalHeaders = {{"Cookie", "session=secret"}};
        SessionFixture f(config);
        std::string target = peer("httpbin") + "/headers";
        if (c.otherOrigin) target.replace(target.find("127.0.0.1"), 9, "localhost");
        f.session->dataTask(requestFor(peer("httpbin") + "/redirect-to?url=" + target))->resume();
        ASSERT_TRUE(f.recorder->waitForCompletion());
        EXPECT_EQ(f.recorder->count("redirect 302"), 1);
        EXPECT_EQ(f.recorder->events().back(), "complete");
        auto headers = bodyJSON(*f.recorder)["headers"];
        ASSERT_TRUE(headers.is_object()) << stringFromData(f.recorder->body);
        EXPECT_EQ(headers.contains("Cookie"), !c.otherOrigin) << headers.dump();
    }
}

TEST_F(Cookies, TheFlagOffNeitherStoresNorSends) {
    auto config = URLSessionConfiguration::ephemeral();
    config.httpShouldSetCookies = false;
    config.httpCookieStorage->setCookie(HTTPCookie{"pre", "1", "127.0.0.1", "/", false, false, std::nullopt});
    SessionFixture f(config);
    f.session->dataTask(requestFor(peer("httpbin") + "/cookies/set?flavour=oat"))->resume();
    ASSERT_TRUE(f.recorder->waitForCompletion());
    EXPECT_TRUE(bodyJSON(*f.recorder)["cookies"].empty());
    EXPECT_EQ(config.httpCookieStorage->cookies().size(), 1u);
}

TEST_F(Cache, WillCacheStoresAndTheCachePolicyServesFromIt) {
    auto config = URLSessionConfiguration::ephemeral();
    {
        SessionFixture f(config);
        f.session->dataTask(requestFor(peer("nginx_http") + "/text.txt"))->resume();
        ASSERT_TRUE(f.recorder->waitForCompletion());
        EXPECT_EQ(f.recorder->count("will-cache"), 1);
    }
    SessionFixture f(config);
    auto request = requestFor(peer("nginx_http") + "/text.txt");
    request.cachePolicy = URLRequest::CachePolicy::returnCacheDataDontLoad;
    f.session->dataTask(request)->resume();
    ASSERT_TRUE(f.recorder->waitForCompletion());
    EXPECT_EQ(f.recorder->events(), (Events{"response 200", "data", "metrics", "complete"}));
    ASSERT_TRUE(f.recorder->metrics);
    EXPECT_EQ(f.recorder->metrics->transactionMetrics.at(0).resourceFetchType,
              URLSessionTaskMetricsResourceFetchType::localCache);

    SessionFixture declined;
    declined.recorder->onWillCache = [](auto, auto done) { done(std::nullopt); };
    auto uncached = requestFor(peer("nginx_http") + "/1k.bin");
    declined.session->dataTask(uncached)->resume();
    ASSERT_TRUE(declined.recorder->waitForCompletion());
    uncached.cachePolicy = URLRequest::CachePolicy::returnCacheDataDontLoad;
    SessionFixture miss;
    miss.session->dataTask(uncached)->resume();
    ASSERT_TRUE(miss.recorder->waitForCompletion());
    EXPECT_EQ(miss.recorder->events(), (Events{"metrics", "complete -1008"}));
}

// A delegate may store something other than an HTTP answer in the proposed
// one's place (a bare response, or none). Such an entry answers no HTTP
// request: asked for the cache only, the request finds nothing there; asked
// for the cache or else the network, it goes to the network.
TEST_F(Cache, AStoredAnswerThatIsNotHTTPServesNoRequest) {
    struct Case {
        const char* name;
        std::shared_ptr<const URLResponse> stored;
    };
    const Case cases[] = {
        {"bare response", std::make_shared<URLResponse>(URL::make(peer("nginx_http") + "/text.txt"), "text/plain", 4,
                                                        std::nullopt)},
        {"no response", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto config = URLSessionConfiguration::ephemeral();
        const auto url = peer("nginx_http") + "/text.txt";
        {
            SessionFixture f(config);
            f.recorder->onWillCache = [&](const CachedURLResponse&, auto done) {
                done(CachedURLResponse(c.stored, dataFromString("kept")));
            };
            f.session->dataTask(requestFor(url))->resume();
            ASSERT_TRUE(f.recorder->waitForCompletion());
        }
        auto cacheOnly = requestFor(url);
        cacheOnly.cachePolicy = URLRequest::CachePolicy::returnCacheDataDontLoad;
        SessionFixture miss(config);
        miss.session->dataTask(cacheOnly)->resume();
        ASSERT_TRUE(miss.recorder->waitForCompletion());
        EXPECT_EQ(miss.recorder->events(), (Events{"metrics", "complete -1008"}));

        auto cacheElseLoad = requestFor(url);
        cacheElseLoad.cachePolicy = URLRequest::CachePolicy::returnCacheDataElseLoad;
        SessionFixture load(config);
        load.recorder->onWillCache = [](auto, auto done) { done(std::nullopt); };
        load.session->dataTask(cacheElseLoad)->resume();
        ASSERT_TRUE(load.recorder->waitForCompletion());
        ASSERT_TRUE(load.recorder->metrics);
        EXPECT_EQ(load.recorder->metrics->transactionMetrics.at(0).resourceFetchType,
                  URLSessionTaskMetricsResourceFetchType::networkLoad);
        EXPECT_NE(stringFromData(load.recorder->body), "kept");
    }
}

// Freshness by Max-Age, served from the cache under the protocol's policy
// while fresh and loaded again once not, whatever lifetime a server names.
TEST_F(Cache, MaxAgeDecidesFreshnessForAnyLifetime) {
    struct Case {
        const char* maxAge;
        bool fresh;
    };
    const Case cases[] = {{"3600", true}, {"9223372036854775807", true}, {"99999999999999999999", true},
                          {"0", false}, {"-5", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.maxAge);
        auto config = URLSessionConfiguration::ephemeral();
        auto url = peer("httpbin") + "/response-headers?Cache-Control=max-age%3D" + c.maxAge;
        for (int round = 0; round < 2; ++round) {
            SessionFixture f(config);
            f.session->dataTask(requestFor(url))->resume();
            ASSERT_TRUE(f.recorder->waitForCompletion());
            ASSERT_TRUE(f.recorder->metrics);
            auto fetch = f.recorder->metrics->transactionMetrics.at(0).resourceFetchType;
            EXPECT_EQ(fetch == URLSessionTaskMetricsResourceFetchType::localCache, round == 1 && c.fresh);
        }
    }
}

// A stored response's age counts from when it arrived: from the server's Date
// when it gave one in the past, else from its receipt, plus any Age it came
// with. A lifetime by Expires needs no Date either; an invalid Expires is none.
// Directives count by their whole names, not as text inside others.
TEST_F(Cache, AgeCountsFromReceiptAndTheAgeField) {
    struct Case {
        const char* reply;
        bool fresh;
        int waitMs = 0;
    };
    const Case cases[] = {
        {"max-age-no-date", true},      {"expires-no-date", true},       {"expires-zero", false},
        {"aged-past-max-age", false},   {"aged-within-max-age", true},   {"huge-age", false},
        {"bad-date", true},
        {"other-max-age", false},       {"other-no-cache", true},        {"capital-max-age", true},
        // A Date ahead of the clock makes the answer no younger than new.
        {"future-date", false, 1500},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        auto config = URLSessionConfiguration::ephemeral();
        for (int round = 0; round < 2; ++round) {
            if (round == 1) std::this_thread::sleep_for(std::chrono::milliseconds(c.waitMs));
            SessionFixture f(config);
            f.session->dataTask(requestFor(fault("raw_reply") + "/" + c.reply))->resume();
            ASSERT_TRUE(f.recorder->waitForCompletion());
            ASSERT_FALSE(f.recorder->error);
            EXPECT_EQ(stringFromData(f.recorder->body), "ok");
            ASSERT_TRUE(f.recorder->metrics);
            auto fetch = f.recorder->metrics->transactionMetrics.at(0).resourceFetchType;
            EXPECT_EQ(fetch == URLSessionTaskMetricsResourceFetchType::localCache, round == 1 && c.fresh) << round;
        }
    }
}

// An answer other than an error to a method that may change the resource
// makes what is stored for its address stale: the next GET goes to the
// server. Safe methods and failed changes leave the stored answer in use.
TEST_F(Cache, AChangeMadeThroughTheSameAddressIsNotAnsweredFromTheCache) {
    const std::pair<const char*, bool> cases[] = {
        {"POST", true},     // 200
        {"PUT", false},     // 405 from this server: nothing changed
        {"HEAD", false},    {"OPTIONS", false},
    };
    for (const auto& [method, stale] : cases) {
        SCOPED_TRACE(method);
        auto config = URLSessionConfiguration::ephemeral();
        const auto url = peer("httpbin") + "/response-headers?Cache-Control=max-age%3D3600";
        auto fetch = [&](const char* m) {
            SessionFixture f(config);
            auto request = requestFor(url);
            request.setHTTPMethod(m);
            f.session->dataTask(request)->resume();
            EXPECT_TRUE(f.recorder->waitForCompletion());
            EXPECT_FALSE(f.recorder->error);
            return f.recorder->metrics ? f.recorder->metrics->transactionMetrics.at(0).resourceFetchType
                                       : URLSessionTaskMetricsResourceFetchType::unknown;
        };
        fetch("GET");
        ASSERT_EQ(fetch("GET"), URLSessionTaskMetricsResourceFetchType::localCache);
        EXPECT_EQ(fetch(method), URLSessionTaskMetricsResourceFetchType::networkLoad);
        EXPECT_EQ(fetch("GET") == URLSessionTaskMetricsResourceFetchType::localCache, !stale);
    }
}

// Cache directives a session adds to every request ask as the request's own
// would: such a session is never answered from a stored response.
TEST_F(Cache, ASessionAskingForTheServerIsNotAnsweredFromTheCache) {
    const std::pair<const char*, const char*> asks[] = {
        {"Cache-Control", "no-cache"}, {"Cache-Control", "max-age=0"}, {"Pragma", "no-cache"},
        {"Cache-Control", "no-store"}};
    for (const auto& [name, value] : asks) {
        SCOPED_TRACE(std::string(name) + ": " + value);
        auto config = URLSessionConfiguration::ephemeral();
        config.httpAdditionalHeaders = {{name, value}};
        for (int round = 0; round < 2; ++round) {
            SessionFixture f(config);
            f.session->dataTask(requestFor(peer("httpbin") + "/response-headers?Cache-Control=max-age%3D3600"))->resume();
            ASSERT_TRUE(f.recorder->waitForCompletion());
            ASSERT_TRUE(f.recorder->metrics);
            EXPECT_NE(f.recorder->metrics->transactionMetrics.at(0).resourceFetchType,
                      URLSessionTaskMetricsResourceFetchType::localCache) << round;
        }
    }
}

// Vary is judged by the fields a request goes out with, the session's own and
// the stored cookies among them: a stored answer serves a later request only
// while those are as they were.
TEST_F(Cache, AnAnswerVaryingBySessionFieldsOrCookiesServesOnlyTheSameOnes) {
    struct Case {
        const char* vary;
        std::function<void(URLSessionConfiguration&, int round)> set;
        bool servedWhenChanged;
    };
    const auto language = [](URLSessionConfiguration& c, int round) {
        c.httpAdditionalHeaders = {{"Accept-Language", round < 2 ? "en" : "fr"}};
    };
    const auto cookie = [](URLSessionConfiguration& c, int round) {
        if (round == 0) c.httpCookieStorage->setCookie(HTTPCookie{"user", "ann", "127.0.0.1", "/", false, false, std::nullopt});
        if (round == 2) c.httpCookieStorage->setCookie(HTTPCookie{"user", "bob", "127.0.0.1", "/", false, false, std::nullopt});
    };
    const Case cases[] = {{"Accept-Language", language, false}, {"Cookie", cookie, false},
                          {"X-Unrelated", cookie, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.vary);
        auto config = URLSessionConfiguration::ephemeral();
        auto url = peer("httpbin") + "/response-headers?Cache-Control=max-age%3D3600&Vary=" + c.vary;
        // Stored, served as it is, then asked again with the field changed.
        for (int round = 0; round < 3; ++round) {
            c.set(config, round);
            SessionFixture f(config);
            f.session->dataTask(requestFor(url))->resume();
            ASSERT_TRUE(f.recorder->waitForCompletion());
            ASSERT_TRUE(f.recorder->metrics);
            auto fetch = f.recorder->metrics->transactionMetrics.at(0).resourceFetchType;
            EXPECT_EQ(fetch == URLSessionTaskMetricsResourceFetchType::localCache,
                      round == 1 || (round == 2 && c.servedWhenChanged)) << round;
        }
    }
}

// A request that asks not to be answered from a stored response without the
// server (Cache-Control no-cache or max-age=0, or the older Pragma no-cache)
// goes to the network under the protocol's policy, however fresh the entry.
TEST_F(Cache, ARequestAskingForTheServerIsNotAnsweredFromTheCache) {
    const std::pair<const char*, const char*> asks[] = {
        {"Cache-Control", "no-cache"}, {"Cache-Control", "max-age=0"}, {"Pragma", "no-cache"}};
    for (const auto& [name, value] : asks) {
        SCOPED_TRACE(std::string(name) + ": " + value);
        auto config = URLSessionConfiguration::ephemeral();
        auto url = peer("httpbin") + "/response-headers?Cache-Control=max-age%3D3600";
        for (int round = 0; round < 3; ++round) {
            SessionFixture f(config);
            auto request = requestFor(url);
            if (round == 1) request.setValue(value, name);
            f.session->dataTask(request)->resume();
            ASSERT_TRUE(f.recorder->waitForCompletion());
            ASSERT_TRUE(f.recorder->metrics);
            auto fetch = f.recorder->metrics->transactionMetrics.at(0).resourceFetchType;
            // The entry stays usable for requests that do not ask so.
            EXPECT_EQ(fetch == URLSessionTaskMetricsResourceFetchType::localCache, round == 2) << round;
        }
    }
}

// An answer the server sends anew for a stored address supersedes the stored
// one even when it is not kept itself (it says no-store, or it is more
// than the cache keeps): the older answer is no longer handed out after it.
TEST_F(Cache, ANewerAnswerThatIsNotKeptTakesTheStoredOneAway) {
    const std::pair<const char*, const char*> cases[] = {
        {"no-store", "/response-headers?Cache-Control=no-store"},
        {"larger than the cache keeps", "/bytes/4000"},
        // A body the cache would keep, with its URL and fields one it would not.
        {"larger than the cache keeps with its fields", "/bytes/1990"},
    };
    for (const auto& [name, path] : cases) {
        SCOPED_TRACE(name);
        auto config = URLSessionConfiguration::ephemeral();
        config.urlCache = std::make_shared<URLCache>(40000); // keeps bodies up to 2000 bytes
        const auto url = *URL::make(peer("httpbin") + path);
        config.urlCache->storeCachedResponse(
            CachedURLResponse(HTTPURLResponse::make(url, 200, "HTTP/1.1", {{"Cache-Control", "max-age=3600"}}),
                              dataFromString("older")),
            URLRequest(url));
        ASSERT_TRUE(config.urlCache->cachedResponse(URLRequest(url)));
        {
            SessionFixture f(config);
            auto reload = URLRequest(url);
            reload.cachePolicy = URLRequest::CachePolicy::reloadIgnoringLocalCacheData;
            f.session->dataTask(reload)->resume();
            ASSERT_TRUE(f.recorder->waitForCompletion());
            ASSERT_FALSE(f.recorder->error);
            EXPECT_NE(stringFromData(f.recorder->body), "older");
        }
        SessionFixture f(config);
        auto cacheOnly = URLRequest(url);
        cacheOnly.cachePolicy = URLRequest::CachePolicy::returnCacheDataDontLoad;
        f.session->dataTask(cacheOnly)->resume();
        ASSERT_TRUE(f.recorder->waitForCompletion());
        EXPECT_EQ(f.recorder->events(), (Events{"metrics", "complete -1008"}));
    }
}

// A task cancelled while the delegate has not yet answered whether to cache
// its answer ends cancelled, and the answer given after that stores nothing,
// whether the body had come with the head or came after it.
TEST_F(Cache, AnAnswerGivenAfterTheTaskWasCancelledStoresNothing) {
    const std::pair<const char*, const char*> cases[] = {
        {"body with the head", "/bytes/64"},
        {"body after the head", "/drip?numbytes=4&duration=0.4&delay=0"},
    };
    for (const auto& [name, path] : cases) {
        SCOPED_TRACE(name);
        auto config = URLSessionConfiguration::ephemeral();
        config.urlCache = std::make_shared<URLCache>();
        const auto url = peer("httpbin") + path;
        SessionFixture f(config);
        std::mutex mutex;
        URLSessionDelegate::CacheCompletion held;
        std::optional<CachedURLResponse> proposal;
        f.recorder->onWillCache = [&](const CachedURLResponse& proposed, auto done) {
            std::lock_guard lock(mutex);
            proposal = proposed;
            held = std::move(done);
        };
        auto task = f.session->dataTask(requestFor(url));
        task->resume();
        ASSERT_TRUE(f.recorder->waitFor("will-cache"));
        task->cancel();
        ASSERT_TRUE(f.recorder->waitForCompletion());
        {
            std::lock_guard lock(mutex);
            ASSERT_TRUE(held && proposal);
            held(*proposal);
            held = nullptr;
        }
        ASSERT_TRUE(f.recorder->settle(*f.session));
        EXPECT_EQ(f.recorder->events().back(), "complete -999");
        EXPECT_FALSE(config.urlCache->cachedResponse(requestFor(url)));
        EXPECT_EQ(config.urlCache->currentMemoryUsage(), 0u);
    }
}

} // namespace
