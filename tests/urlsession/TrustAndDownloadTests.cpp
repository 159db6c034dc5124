// Server trust challenges on every new TLS connection, and download tasks:
// temporary files, resume data and its validation.
#include "Support.hpp"

#include "platform/foundation/FileSystem.hpp"
#include "tests/ProcessCounts.hpp"
#include "tests/ResourceLimits.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <iterator>
#include <optional>

using namespace testsupport;
using namespace std::chrono_literals;
using Events = std::vector<std::string>;

namespace {

using Download = PeerTest;
using ServerTrust = PeerTest;

Data readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

Data pattern(std::size_t length) {
    Data d(length);
    for (std::size_t i = 0; i < length; ++i) d[i] = static_cast<std::uint8_t>(i % 251);
    return d;
}

nlohmann::json fetchJSON(const URLRequest& request) {
    SessionFixture f;
    f.session->dataTask(request)->resume();
    if (!f.recorder->waitForCompletion()) return {};
    return nlohmann::json::parse(f.recorder->body.begin(), f.recorder->body.end(), nullptr, false);
}

TEST_F(ServerTrust, ChallengeCarriesTheChainAndAnAcceptedTrustProceeds) {
    SessionFixture f;
    trustPeersCA(*f.recorder);
    f.session->dataTask(requestFor(peer("nginx_https") + "/1k.bin"))->resume();
    ASSERT_TRUE(f.recorder->waitForCompletion());
    auto events = f.recorder->events();
    EXPECT_EQ(events.front(), "challenge ServerTrust");
    EXPECT_EQ(events.back(), "complete");
    ASSERT_EQ(f.recorder->challenges.size(), 1u);
    const auto& space = f.recorder->challenges[0].protectionSpace();
    EXPECT_EQ(space.host(), "127.0.0.1");
    EXPECT_EQ(space.protocol(), "https");
    ASSERT_TRUE(space.serverTrust());
    ASSERT_TRUE(space.serverTrust()->leaf());
    EXPECT_FALSE(space.serverTrust()->publicKeys().empty());
    EXPECT_EQ(f.recorder->body.size(), 1024u);
}

TEST_F(ServerTrust, DefaultHandlingVerifiesChainDatesAndHost) {
    struct Case {
        const char* peerKey;
        bool withCA;
        long code;
    };
    const Case cases[] = {
        {"nginx_https", false, URLError::serverCertificateHasUnknownRoot},
        {"nginx_https_selfsigned", true, URLError::serverCertificateHasUnknownRoot},
        {"nginx_https_expired", true, URLError::serverCertificateHasBadDate},
        {"nginx_https_not_yet_valid", true, URLError::serverCertificateNotYetValid},
        {"nginx_https_wrong_host", true, URLError::serverCertificateUntrusted},
        {"nginx_https", true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.peerKey);
        if (c.withCA) setenv("SSL_CERT_FILE", peer("ca_cert").c_str(), 1);
        {
            SessionFixture f;
            f.session->dataTask(requestFor(peer(c.peerKey) + "/1k.bin"))->resume();
            ASSERT_TRUE(f.recorder->waitForCompletion());
            EXPECT_EQ(codeOf(f.recorder->error), c.code);
            EXPECT_EQ(f.recorder->count("challenge ServerTrust"), 1);
        }
        unsetenv("SSL_CERT_FILE");
    }
}

// A machine without a system CA bundle, or an environment naming one that is
// not there: the server is still put to the delegate, which may trust it by
// itself, and default handling refuses it for want of an anchor. A bundle that
// holds no certificate is a broken trust setting: the connection fails as such.
TEST_F(ServerTrust, AnUnreadableTrustStoreStillPutsTheServerToTheDelegate) {
    char notCertificates[] = "/tmp/dz-trust-XXXXXX";
    const int fd = mkstemp(notCertificates);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "not a certificate\n", 18), 18);
    close(fd);
    const std::string missing = std::string(notCertificates) + ".missing";
    struct Case {
        const char* name;
        std::string bundle;
        bool delegateTrustsPeersCA;
        long code;
        int challenges;
    };
    const Case cases[] = {
        {"missing, default handling", missing, false, URLError::serverCertificateHasUnknownRoot, 1},
        {"missing, the delegate trusts the server", missing, true, 0, 1},
        {"no certificate in it", notCertificates, true, URLError::secureConnectionFailed, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        setenv("SSL_CERT_FILE", c.bundle.c_str(), 1);
        {
            SessionFixture f;
            if (c.delegateTrustsPeersCA) trustPeersCA(*f.recorder);
            f.session->dataTask(requestFor(peer("nginx_https") + "/1k.bin"))->resume();
            ASSERT_TRUE(f.recorder->waitForCompletion());
            EXPECT_EQ(codeOf(f.recorder->error), c.code);
            EXPECT_EQ(f.recorder->count("challenge ServerTrust"), c.challenges);
            EXPECT_EQ(f.recorder->body.size(), c.code == 0 ? 1024u : 0u);
        }
        unsetenv("SSL_CERT_FILE");
    }
    unlink(notCertificates);
}

TEST_F(ServerTrust, HostReachesTheChallengeInLowerCase) {
    SessionFixture f;
    f.recorder->onChallenge = [](auto, auto done) { done(AuthChallengeDisposition::cancelAuthenticationChallenge, std::nullopt); };
    auto url = URL::make(peer("nginx_https"));
    f.session->dataTask(requestFor("https://LocalHost:" + std::to_string(*url->port()) + "/"))->resume();
    ASSERT_TRUE(f.recorder->waitForCompletion());
    ASSERT_FALSE(f.recorder->challenges.empty());
    EXPECT_EQ(f.recorder->challenges[0].protectionSpace().host(), "localhost");
    EXPECT_EQ(codeOf(f.recorder->error), URLError::cancelled);
}

// An international host name is resolved, sent and checked against the
// certificate in its ASCII form, in a program of any locale (this one's is "C").
TEST_F(ServerTrust, AnInternationalHostNameIsCheckedInItsASCIIForm) {
    const auto port = std::to_string(*URL::make(peer("nginx_https"))->port());
    for (const char* host : {"b%C3%BCcher.localhost", "B%C3%9CCHER.LocalHost"}) {
        SCOPED_TRACE(host);
        SessionFixture f;
        trustPeersCA(*f.recorder);
        f.session->dataTask(requestFor(std::string("https://") + host + ":" + port + "/1k.bin"))->resume();
        ASSERT_TRUE(f.recorder->waitForCompletion());
        EXPECT_EQ(codeOf(f.recorder->error), 0);
        EXPECT_EQ(f.recorder->body.size(), 1024u);
        ASSERT_EQ(f.recorder->challenges.size(), 1u);
        EXPECT_EQ(f.recorder->challenges[0].protectionSpace().host(), "xn--bcher-kva.localhost");
    }
}

// A credential vouches for the trust it was made from: one made from another
// connection's trust (here a good server's, handed to a self-signed one) must
// not let the second server in. A credential for an equal certificate chain, or
// for the challenge's own trust, is accepted.
TEST_F(ServerTrust, ACredentialForAnotherServersTrustDoesNotAcceptThisOne) {
    ServerTrustPtr good;
    {
        SessionFixture f;
        trustPeersCA(*f.recorder);
        f.session->dataTask(requestFor(peer("nginx_https") + "/1k.bin"))->resume();
        ASSERT_TRUE(f.recorder->waitForCompletion());
        ASSERT_EQ(codeOf(f.recorder->error), 0);
        ASSERT_EQ(f.recorder->challenges.size(), 1u);
        good = f.recorder->challenges[0].protectionSpace().serverTrust();
        ASSERT_TRUE(good);
    }
    struct Case {
        const char* peerKey;
        long code;
    };
    for (const Case& c : {Case{"nginx_https_selfsigned", URLError::serverCertificateHasUnknownRoot},
                          Case{"nginx_https_wrong_host", URLError::serverCertificateHasUnknownRoot},
                          Case{"nginx_https_h2", 0}}) {
        SCOPED_TRACE(c.peerKey);
        SessionFixture f;
        f.recorder->onChallenge = [good](auto, auto done) {
            done(AuthChallengeDisposition::useCredential, URLCredential(good));
        };
        f.session->dataTask(requestFor(peer(c.peerKey) + "/1k.bin"))->resume();
        ASSERT_TRUE(f.recorder->waitForCompletion());
        EXPECT_EQ(codeOf(f.recorder->error), c.code);
        EXPECT_EQ(f.recorder->body.size(), c.code ? 0u : 1024u);
    }
}

// Over HTTP/1.1 and over HTTP/2 alike (whose connection opens with a preface
// of its own), nothing of the request leaves before the trust is accepted.
TEST_F(ServerTrust, ARejectedTrustSendsNoRequestByte) {
    for (const char* kind : {"tls", "tls_h2"}) {
        SCOPED_TRACE(kind);
        URLRequest create = requestFor(fault("control") + "/counters/" + kind);
        create.setHTTPMethod("POST");
        auto counter = fetchJSON(create);
        ASSERT_TRUE(counter.contains("url"));

        SessionFixture f;
        f.recorder->onChallenge = [](auto, auto done) { done(AuthChallengeDisposition::cancelAuthenticationChallenge, std::nullopt); };
        auto request = requestFor(counter["url"].get<std::string>() + "/secret");
        request.setHTTPMethod("POST");
        request.httpBody = dataFromString("must not leave");
        f.session->dataTask(request)->resume();
        ASSERT_TRUE(f.recorder->waitForCompletion());
        EXPECT_EQ(f.recorder->events(), (Events{"challenge ServerTrust", "metrics", "complete -999"}));

        std::this_thread::sleep_for(200ms);
        auto stats = fetchJSON(requestFor(fault("control") + "/counters/" + counter["id"].get<std::string>()));
        EXPECT_EQ(stats["request_bytes"], 0);
        EXPECT_EQ(stats["handshakes_completed"], 0);
    }
}

TEST_F(ServerTrust, CancelWhileTheChallengeIsUnansweredEndsTheTask) {
    SessionFixture f;
    std::shared_ptr<URLSessionTask> task;
    URLSessionDelegate::ChallengeCompletion held;
    f.recorder->onChallenge = [&](auto, auto done) { held = done; };
    task = f.session->dataTask(requestFor(peer("nginx_https") + "/1k.bin"));
    task->resume();
    ASSERT_TRUE(f.recorder->waitFor("challenge"));
    task->cancel();
    ASSERT_TRUE(f.recorder->waitForCompletion());
    EXPECT_EQ(f.recorder->events().back(), "complete -999");
}

// The transfer thread waits for the trust answer; a task's whole-task limit
// bounds that wait as much as its request timeout does.
TEST_F(ServerTrust, AnUnansweredChallengeEndsWithTheResourceTimeout) {
    auto config = URLSessionConfiguration::ephemeral();
    config.timeoutIntervalForRequest = 20;
    config.timeoutIntervalForResource = 1;
    std::vector<URLSessionDelegate::ChallengeCompletion> held; // never answered
    SessionFixture f(config);
    f.recorder->onChallenge = [&](auto, auto done) { held.push_back(std::move(done)); };
    const auto start = std::chrono::steady_clock::now();
    f.session->dataTask(requestFor(peer("nginx_https") + "/1k.bin"))->resume();
    ASSERT_TRUE(f.recorder->waitForCompletion(30s));
    EXPECT_EQ(f.recorder->events().back(), "complete -1001");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 6s);
}

// Two connections open together; while the first one's challenge is open the
// second task is cancelled. Its handshake must not raise a challenge of its
// own that holds every transfer of the session until the delegate answers.
TEST_F(ServerTrust, ATaskCancelledWhileAnotherChallengeIsOpenRaisesNone) {
    struct TaskRecorder : Recorder {
        std::vector<std::pair<TaskPtr, ChallengeCompletion>> open;
        void didReceiveChallenge(URLSession& s, const TaskPtr& task, const URLAuthenticationChallenge& c,
                                 ChallengeCompletion done) override {
            {
                std::lock_guard lock(mutex_);
                open.emplace_back(task, done);
            }
            Recorder::didReceiveChallenge(s, task, c, [](auto, auto) {}); // held in `open`
        }
    };
    BasicSessionFixture<TaskRecorder> f;
    auto first = f.session->dataTask(requestFor(peer("nginx_https") + "/1k.bin"));
    auto second = f.session->dataTask(requestFor(peer("nginx_https") + "/1k.bin"));
    first->resume();
    second->resume();
    ASSERT_TRUE(f.recorder->waitFor("challenge"));
    std::this_thread::sleep_for(300ms); // the other server greeting is waiting on its socket by now
    std::pair<URLSessionDelegate::TaskPtr, URLSessionDelegate::ChallengeCompletion> answered;
    {
        std::lock_guard lock(f.recorder->mutex_);
        ASSERT_EQ(f.recorder->open.size(), 1u);
        answered = f.recorder->open[0];
    }
    auto other = answered.first == first ? second : first;
    other->cancel();
    answered.second(AuthChallengeDisposition::useCredential,
                    URLCredential(f.recorder->challenges[0].protectionSpace().serverTrust()));
    ASSERT_TRUE(f.recorder->waitForCompletion(5s));
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (f.recorder->count("complete") < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(f.recorder->count("complete -999"), 1);
    EXPECT_EQ(f.recorder->count("complete"), 2);
    EXPECT_EQ(f.recorder->count("challenge"), 1);
    EXPECT_EQ(other->state(), URLSessionTask::State::completed);
}

TEST_F(Download, FinishesToATemporaryFileThatIsRemovedAfterTheCallback) {
    SessionFixture f;
    std::string seen;
    std::string moved = "/tmp/dz-download-" + std::to_string(getpid()) + ".bin";
    unlink(moved.c_str());
    f.recorder->onFinished = [&](const URL& location) {
        seen = location.filePath();
        struct stat st {};
        ASSERT_EQ(stat(seen.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        ASSERT_TRUE(moveItemNoReplace(seen, moved).isSuccess());
    };
    auto task = f.session->downloadTask(requestFor(peer("nginx_http") + "/4m.bin"));
    task->resume();
    ASSERT_TRUE(f.recorder->waitForCompletion());
    EXPECT_EQ(f.recorder->events(), (Events{"write", "finished", "metrics", "complete"}));
    EXPECT_TRUE(readFile(moved) == readFile(peer("static_dir") + "/4m.bin"));
    EXPECT_EQ(task->countOfBytesReceived(), 4 << 20);
    unlink(moved.c_str());

    // Left where it was, the file is removed once the callback returns.
    SessionFixture g;
    g.recorder->onFinished = [&](const URL& location) { seen = location.filePath(); };
    g.session->downloadTask(requestFor(peer("nginx_http") + "/1k.bin"))->resume();
    ASSERT_TRUE(g.recorder->waitForCompletion());
    EXPECT_FALSE(fileExists(seen));
}

TEST_F(Download, AnEmptyBodyStillFinishesToAFile) {
    SessionFixture f;
    std::optional<std::uint64_t> size;
    f.recorder->onFinished = [&](const URL& location) { size = fileSize(location.filePath()); };
    f.session->downloadTask(requestFor(peer("nginx_http") + "/empty.bin"))->resume();
    ASSERT_TRUE(f.recorder->waitForCompletion());
    EXPECT_EQ(f.recorder->events(), (Events{"finished", "metrics", "complete"}));
    EXPECT_EQ(size, 0u);
}

// A redirect the delegate declines to follow is the download itself: its
// body, held while the delegate decided, is written and reported like any other.
TEST_F(Download, ADeclinedRedirectsBodyIsWrittenAndReported) {
    SessionFixture f;
    std::optional<std::uint64_t> size;
    f.recorder->onRedirect = [](const auto&, const URLRequest&, URLSessionDelegate::RedirectCompletion done) {
        done(std::nullopt);
    };
    f.recorder->onFinished = [&](const URL& location) { size = fileSize(location.filePath()); };
    // A folder asked for without its trailing slash: nginx redirects with a small page.
    ::mkdir((peer("static_dir") + "/folder").c_str(), 0755);
    auto task = f.session->downloadTask(requestFor(peer("nginx_http") + "/folder"));
    task->resume();
    ASSERT_TRUE(f.recorder->waitForCompletion());
    EXPECT_EQ(f.recorder->events(), (Events{"redirect 301", "write", "finished", "metrics", "complete"}));
    ASSERT_TRUE(size);
    EXPECT_GT(*size, 0u);
    EXPECT_EQ(f.recorder->written, static_cast<std::int64_t>(*size));
    EXPECT_EQ(task->countOfBytesReceived(), static_cast<std::int64_t>(*size));
}

TEST_F(Download, CancelProducingResumeDataThenResumeGivesTheWholeFile) {
    const auto produced = resumeDataOfACancelledDownload();
    ASSERT_TRUE(produced);
    const Data& resumeData = *produced;
    SessionFixture f;
    Data finished;
    f.recorder->onFinished = [&](const URL& location) { finished = readFile(location.filePath()); };
    auto task = f.session->downloadTaskWithResumeData(resumeData);
    ASSERT_TRUE(task->originalRequest());
    task->resume();
    ASSERT_TRUE(f.recorder->waitForCompletion(60s));
    auto events = f.recorder->events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front().rfind("resumed ", 0), 0u);
    EXPECT_NE(events.front(), "resumed 0");
    EXPECT_EQ(events.back(), "complete");
    EXPECT_TRUE(finished == readFile(peer("static_dir") + "/4m.bin"));
}

// Two downloads resumed from the same resume data would write the one partial
// file together. The first to start takes it; the other fails without touching
// it, and the file the first hands over is whole.
TEST_F(Download, ResumeDataResumedTwiceAtOnceHasOneTaskTakeThePartialFile) {
    const auto produced = resumeDataOfACancelledDownload();
    ASSERT_TRUE(produced);
    const Data& resumeData = *produced;
    // One session: both start in the same turn of its loop, before either
    // has written a byte.
    SessionFixture f;
    std::mutex lock;
    std::vector<Data> finished;
    f.recorder->onFinished = [&](const URL& location) {
        std::lock_guard guard(lock);
        finished.push_back(readFile(location.filePath()));
    };
    auto first = f.session->downloadTaskWithResumeData(resumeData);
    auto second = f.session->downloadTaskWithResumeData(resumeData);
    first->resume();
    second->resume();
    ASSERT_TRUE(f.recorder->waitUntil(
        [](const Events& events) { return std::count_if(events.begin(), events.end(), [](const std::string& e) {
                                       return e.rfind("complete", 0) == 0;
                                   }) == 2; },
        60s));
    EXPECT_EQ(f.recorder->count("complete -3001"), 1) << "the task that could not take the partial file";
    std::lock_guard guard(lock);
    ASSERT_EQ(finished.size(), 1u) << "exactly one of the two may take the partial file";
    EXPECT_TRUE(finished.front() == readFile(peer("static_dir") + "/4m.bin"));
}

TEST_F(Download, AConnectionLostMidBodyCarriesResumeDataThatCompletesTheFile) {
    Data resumeData;
    {
        SessionFixture f;
        f.session->downloadTask(requestFor(fault("close_mid_body") + "/40000/100000"))->resume();
        ASSERT_TRUE(f.recorder->waitForCompletion());
        auto error = errorAs<URLError>(f.recorder->error);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code(), URLError::networkConnectionLost);
        ASSERT_TRUE(error->resumeData());
        resumeData = *error->resumeData();
    }
    SessionFixture f;
    Data finished;
    f.recorder->onFinished = [&](const URL& location) { finished = readFile(location.filePath()); };
    f.session->downloadTaskWithResumeData(resumeData)->resume();
    ASSERT_TRUE(f.recorder->waitForCompletion());
    EXPECT_EQ(f.recorder->events().front(), "resumed 40000");
    EXPECT_TRUE(finished == pattern(100000));
}

// The resume data of a download whose connection the fault server drops at
// `path` ("/<bytes sent>/<length announced>"), if it came with one.
std::optional<Data> resumeDataOfALostConnection(const std::string& path) {
    SessionFixture f;
    f.session->downloadTask(requestFor(fault("close_mid_body") + path))->resume();
    if (!f.recorder->waitForCompletion()) return std::nullopt;
    auto error = errorAs<URLError>(f.recorder->error);
    if (!error || !error->resumeData()) return std::nullopt;
    return *error->resumeData();
}

// How a resumed download takes the server's answer: a 206 from the file's end
// completes it; a 206 whose part ends short of the file is no whole file and
// fails; a server whose file changed (the If-Range no longer matches) sends it
// all again, and the partial file starts over instead of growing. A part
// cut short keeps what came of it, even when it names no validators itself.
TEST_F(Download, AResumedDownloadTakesOnlyAnAnswerThatCompletesTheFile) {
    struct Case {
        const char* name;
        const char* path;
        const char* etag; // replaces the recorded validator when set
        std::string firstEvent;
        long code;
        std::int64_t bytesInResumeData; // after a failure, 0 when none is expected
        const char* rawReply = nullptr; // resumes against this canned answer instead
    };
    const Case cases[] = {
        {"the rest", "/4000/10000", nullptr, "resumed 4000", 0, 0},
        {"a part short of the end", "/4000/10000?cap=1000", nullptr, "resumed 4000", URLError::badServerResponse, 0},
        {"a changed file", "/4000/10000", "\"mid-body-v2\"", "resumed 0", URLError::networkConnectionLost, 4000},
        {"a part without validators of its own, cut short", "/4000/10000?bare=1&cut=3000", nullptr, "resumed 4000",
         URLError::networkConnectionLost, 7000},
        {"a range past any file", "/4000/10000", nullptr, "", URLError::badServerResponse, 0, "range-past-any-file"},
        {"a part of untold total as long as any file", "/4000/10000", nullptr, "resumed 4000",
         URLError::networkConnectionLost, 0, "range-of-untold-total"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto lost = resumeDataOfALostConnection(c.path);
        ASSERT_TRUE(lost);
        auto json = nlohmann::json::parse(lost->begin(), lost->end());
        if (c.etag) {
            json["etag"] = c.etag;
            json.erase("lastModified");
        }
        if (c.rawReply) json["url"] = fault("raw_reply") + "/" + c.rawReply;
        const std::string partial = perUserTemporaryDirectory().value() + "/" + json["file"].get<std::string>();
        SessionFixture f;
        std::optional<Data> finished;
        f.recorder->onFinished = [&](const URL& location) { finished = readFile(location.filePath()); };
        f.session->downloadTaskWithResumeData(dataFromString(json.dump()))->resume();
        ASSERT_TRUE(f.recorder->waitForCompletion());
        auto events = f.recorder->events();
        ASSERT_FALSE(events.empty());
        if (c.code == 0) {
            EXPECT_EQ(events.front(), c.firstEvent);
            ASSERT_TRUE(finished);
            EXPECT_TRUE(*finished == pattern(10000));
            EXPECT_EQ(f.recorder->error, nullptr);
            continue;
        }
        EXPECT_FALSE(finished) << "a file that is not whole was handed over as finished";
        EXPECT_EQ(codeOf(f.recorder->error), c.code);
        auto error = errorAs<URLError>(f.recorder->error);
        ASSERT_TRUE(error);
        if (c.bytesInResumeData > 0) {
            EXPECT_EQ(events.front(), c.firstEvent);
            ASSERT_TRUE(error->resumeData());
            auto again = nlohmann::json::parse(error->resumeData()->begin(), error->resumeData()->end());
            EXPECT_EQ(again["bytes"], c.bytesInResumeData);
            EXPECT_EQ(fileSize(partial), static_cast<std::uint64_t>(c.bytesInResumeData));
        }
        unlink(partial.c_str());
    }
}

// A download resumed past 4 GiB: the range asked for, the offset reported and
// the byte counts are 64-bit all the way, and the rest lands after the partial
// file's end. The partial file is made sparse, so nothing of its size is written.
TEST_F(Download, AResumePast4GiBAsksForAndAppendsTheRightBytes) {
    constexpr std::int64_t kOffset = (std::int64_t{1} << 32) + 5;
    constexpr std::int64_t kLength = kOffset + 1000;
    auto lost = resumeDataOfALostConnection("/4000/" + std::to_string(kLength));
    ASSERT_TRUE(lost);
    auto json = nlohmann::json::parse(lost->begin(), lost->end());
    const std::string partial = perUserTemporaryDirectory().value() + "/" + json["file"].get<std::string>();
    ASSERT_EQ(::truncate(partial.c_str(), kOffset), 0);
    json["bytes"] = kOffset;

    SessionFixture f;
    std::optional<std::uint64_t> size;
    Data tail(1000);
    f.recorder->onFinished = [&](const URL& location) {
        size = fileSize(location.filePath());
        const int fd = ::open(location.filePath().c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(::pread(fd, tail.data(), tail.size(), kOffset), 1000);
        ::close(fd);
    };
    auto task = f.session->downloadTaskWithResumeData(dataFromString(json.dump()));
    task->resume();
    ASSERT_TRUE(f.recorder->waitForCompletion());
    EXPECT_EQ(f.recorder->events().front(), "resumed " + std::to_string(kOffset));
    EXPECT_EQ(f.recorder->events().back(), "complete");
    EXPECT_EQ(size, static_cast<std::uint64_t>(kLength));
    Data expected(1000);
    for (std::int64_t i = 0; i < 1000; ++i) expected[i] = static_cast<std::uint8_t>((kOffset + i) % 251);
    EXPECT_TRUE(tail == expected);
    EXPECT_EQ(f.recorder->written, kLength);
    EXPECT_EQ(task->countOfBytesExpectedToReceive(), kLength);
    unlink(partial.c_str());
}

// A server that answers a resumed download with an error status gives none
// of the file, and neither does a challenge the delegate cancels: the partial
// file stays as it was, and the error hands back resume data that goes on
// with it once the server answers again.
TEST_F(Download, AResumeTheServerAnswersWithAnErrorKeepsThePartialFileForALaterOne) {
    struct Case {
        const char* reply;
        bool cancelChallenge;
        long code;
    };
    const Case cases[] = {
        {"busy", false, URLError::badServerResponse},
        {"gone", false, URLError::badServerResponse},
        {"locked", false, URLError::badServerResponse},
        {"locked", true, URLError::cancelled},
    };
    for (const auto& [reply, cancelChallenge, code] : cases) {
        SCOPED_TRACE(std::string(reply) + (cancelChallenge ? ", its challenge cancelled" : ""));
        auto lost = resumeDataOfALostConnection("/4000/10000");
        ASSERT_TRUE(lost);
        auto json = nlohmann::json::parse(lost->begin(), lost->end());
        const std::string url = json["url"].get<std::string>();
        const std::string partial = perUserTemporaryDirectory().value() + "/" + json["file"].get<std::string>();
        json["url"] = fault("raw_reply") + "/" + reply;
        std::optional<Data> kept;
        {
            SessionFixture f;
            bool finished = false;
            f.recorder->onFinished = [&](const URL&) { finished = true; };
            if (cancelChallenge)
                f.recorder->onChallenge = [](auto, auto done) {
                    done(AuthChallengeDisposition::cancelAuthenticationChallenge, std::nullopt);
                };
            f.session->downloadTaskWithResumeData(dataFromString(json.dump()))->resume();
            ASSERT_TRUE(f.recorder->waitForCompletion());
            EXPECT_FALSE(finished);
            EXPECT_EQ(codeOf(f.recorder->error), code);
            auto error = errorAs<URLError>(f.recorder->error);
            ASSERT_TRUE(error);
            kept = error->resumeData();
        }
        EXPECT_EQ(fileSize(partial), 4000u) << "the partial file went with the refused resume";
        ASSERT_TRUE(kept) << "no resume data to go on with later";
        auto again = nlohmann::json::parse(kept->begin(), kept->end());
        EXPECT_EQ(again["bytes"], 4000);
        again["url"] = url; // the server answers again
        SessionFixture f;
        std::optional<Data> finished;
        f.recorder->onFinished = [&](const URL& location) { finished = readFile(location.filePath()); };
        f.session->downloadTaskWithResumeData(dataFromString(again.dump()))->resume();
        ASSERT_TRUE(f.recorder->waitForCompletion());
        EXPECT_EQ(f.recorder->events().front(), "resumed 4000");
        ASSERT_TRUE(finished);
        EXPECT_TRUE(*finished == pattern(10000));
    }
}

// A disk that fills up (here the process's file size limit) cuts a body chunk
// off part-way: the resume data must still describe the file as it lies, so
// that once space is freed the download goes on to the whole, exact file.
TEST_F(Download, AFileThatCannotGrowFailsWithResumeDataThatMatchesIt) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Exit codes of the child: 0 whole file; 1 the write did not fail as
    // such; 2 no resume data; 3 the resume was refused; 4 the file differs.
    EXPECT_EXIT(
        {
            std::signal(SIGXFSZ, SIG_IGN);
            rlimit limit{};
            ::getrlimit(RLIMIT_FSIZE, &limit);
            const rlimit whole = limit;
            limit.rlim_cur = 1000001; // inside a body chunk, never at its end
            ::setrlimit(RLIMIT_FSIZE, &limit);
            std::optional<Data> resumeData;
            {
                SessionFixture f;
                f.session->downloadTask(requestFor(peer("nginx_http") + "/4m.bin"))->resume();
                if (!f.recorder->waitForCompletion() || codeOf(f.recorder->error) != URLError::cannotWriteToFile)
                    std::_Exit(1);
                if (auto error = errorAs<URLError>(f.recorder->error)) resumeData = error->resumeData();
            }
            ::setrlimit(RLIMIT_FSIZE, &whole); // space freed
            if (!resumeData) std::_Exit(2);
            SessionFixture f;
            Data finished;
            f.recorder->onFinished = [&](const URL& location) { finished = readFile(location.filePath()); };
            f.session->downloadTaskWithResumeData(*resumeData)->resume();
            if (!f.recorder->waitForCompletion(60s) || f.recorder->error) std::_Exit(3);
            std::_Exit(finished == readFile(peer("static_dir") + "/4m.bin") ? 0 : 4);
        },
        testing::ExitedWithCode(0), "");
}

// A download that cannot make its file, or write a single byte to it, fails
// with the error that says so and hands nothing over as finished; no empty
// file is left behind in the download folder.
TEST_F(Download, AFileThatCannotBeMadeOrWrittenFailsTheDownload) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    enum class Way { folderTaken, nothingFits };
    struct Case {
        Way way;
        long code;
    };
    // Exit codes of the child: 0 as expected; 1 the download never ended; 2
    // it ended otherwise; 3 a file was handed over; 4 a file stayed behind.
    for (const Case c : {Case{Way::folderTaken, URLError::cannotCreateFile},
                         Case{Way::nothingFits, URLError::cannotWriteToFile}}) {
        SCOPED_TRACE(static_cast<int>(c.way));
        const testcounts::Holdings noFiles{SIZE_MAX, SIZE_MAX, 0};
        EXPECT_EXIT(
            {
                testcounts::OwnTemporaryFolder own;
                if (c.way == Way::folderTaken) {
                    // The download folder's name is taken by a plain file.
                    const std::string taken = own.root() + "/durizovad-" + std::to_string(::geteuid());
                    ::close(::open(taken.c_str(), O_WRONLY | O_CREAT, 0600));
                } else {
                    std::signal(SIGXFSZ, SIG_IGN);
                    rlimit limit{};
                    ::getrlimit(RLIMIT_FSIZE, &limit);
                    limit.rlim_cur = 0;
                    ::setrlimit(RLIMIT_FSIZE, &limit);
                }
                SessionFixture f;
                std::atomic<bool> handedOver{false};
                f.recorder->onFinished = [&](const URL&) { handedOver = true; };
                f.session->downloadTask(requestFor(peer("nginx_http") + "/4m.bin"))->resume();
                if (!f.recorder->waitForCompletion()) std::_Exit(1);
                if (codeOf(f.recorder->error) != c.code) std::_Exit(2);
                if (handedOver) std::_Exit(3);
                std::_Exit(own.settleTo(noFiles).files == 0 ? 0 : 4);
            },
            testing::ExitedWithCode(0), "");
    }
}

// A resumed download that finds no descriptor left to reach its partial file
// fails, but loses nothing: the same resume data comes back with the error,
// and goes on to the whole file once descriptors are back.
TEST_F(Download, AResumeWithoutADescriptorHandsItsResumeDataBack) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the undefined-behaviour checker needs descriptors of its own to probe memory";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::size_t fdsBefore = testcounts::openDescriptors();
    const auto lost = resumeDataOfALostConnection("/4000/10000");
    ASSERT_TRUE(lost);
    const Data& resumeData = *lost;
    // Exit codes of the child: 0 as expected; 1 the resume never ended; 2 no
    // resume data came back; 3 the resume that followed failed; 4 its file
    // is not whole.
    EXPECT_EXIT(
        {
            // The session that made the resume data gives its connection back
            // on its own thread: a descriptor it closes later would be free.
            const auto deadline = std::chrono::steady_clock::now() + 10s;
            while (testcounts::openDescriptors() > fdsBefore && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(10ms);
            std::optional<Data> handedBack;
            {
                SessionFixture f;
                testlimits::DescriptorsTaken taken;
                f.session->downloadTaskWithResumeData(resumeData)->resume();
                if (!f.recorder->waitForCompletion()) std::_Exit(1);
                taken.giveBack();
                if (auto error = errorAs<URLError>(f.recorder->error)) handedBack = error->resumeData();
            }
            if (handedBack != resumeData) std::_Exit(2);
            SessionFixture f;
            Data finished;
            f.recorder->onFinished = [&](const URL& location) { finished = readFile(location.filePath()); };
            f.session->downloadTaskWithResumeData(*handedBack)->resume();
            if (!f.recorder->waitForCompletion() || f.recorder->error) std::_Exit(3);
            std::_Exit(finished == pattern(10000) ? 0 : 4);
        },
        testing::ExitedWithCode(0), "");
    ::unlink((perUserTemporaryDirectory().value() + "/" +
              nlohmann::json::parse(resumeData.begin(), resumeData.end())["file"].get<std::string>())
                 .c_str());
}

TEST_F(Download, TamperedResumeDataIsRefused) {
    const auto lost = resumeDataOfALostConnection("/4000/10000");
    ASSERT_TRUE(lost);
    const Data& resumeData = *lost;
    auto json = nlohmann::json::parse(resumeData.begin(), resumeData.end());
    std::string folder = perUserTemporaryDirectory().value();
    std::string file = folder + "/" + json["file"].get<std::string>();
    std::string link = folder + "/dz-test-link-" + std::to_string(getpid());
    unlink(link.c_str());
    ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);

    struct Case {
        const char* name;
        std::function<void(nlohmann::json&)> change;
        long code;
    };
    const Case cases[] = {
        {"outside the folder", [](nlohmann::json& j) { j["file"] = "../../etc/passwd"; }, URLError::cannotOpenFile},
        {"a link", [&](nlohmann::json& j) { j["file"] = link.substr(link.rfind('/') + 1); }, URLError::cannotOpenFile},
        {"another length", [](nlohmann::json& j) { j["bytes"] = j["bytes"].get<long>() + 1; }, URLError::cannotOpenFile},
        {"unknown version", [](nlohmann::json& j) { j["version"] = 99; }, URLError::cannotDecodeRawData},
        {"not JSON", [](nlohmann::json& j) { j = "garbage"; }, URLError::cannotDecodeRawData},
        // A validator is what ties the bytes on disk to the server's file: one
        // with a line break would add fields of its own to the request, and a
        // weak tag alone cannot guard a range.
        {"a validator with a line break",
         [](nlohmann::json& j) { j["etag"] = "\"mid-body-v1\"\r\nX-Injected: 1"; }, URLError::cannotDecodeRawData},
        {"a last-modified with a line break",
         [](nlohmann::json& j) {
             j.erase("etag");
             j["lastModified"] = "Mon, 01 Jan 2024 00:00:00 GMT\nX-Injected: 1";
         },
         URLError::cannotDecodeRawData},
        {"a weak tag alone",
         [](nlohmann::json& j) {
             j["etag"] = "W/\"mid-body-v1\"";
             j.erase("lastModified");
         },
         URLError::cannotDecodeRawData},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto changed = json;
        c.change(changed);
        SessionFixture f;
        f.session->downloadTaskWithResumeData(dataFromString(changed.dump()))->resume();
        ASSERT_TRUE(f.recorder->waitForCompletion());
        EXPECT_EQ(f.recorder->events(), (Events{"metrics", "complete " + std::to_string(c.code)}));
    }
    unlink(link.c_str());
    unlink(file.c_str());
}

TEST_F(Download, AResumedDownloadStoppedBeforeItsResponseKeepsThePartialFile) {
    const auto lost = resumeDataOfALostConnection("/3000/9000");
    ASSERT_TRUE(lost);
    const Data& resumeData = *lost;
    auto json = nlohmann::json::parse(resumeData.begin(), resumeData.end());
    const std::string partial = perUserTemporaryDirectory().value() + "/" + json["file"].get<std::string>();
    ASSERT_TRUE(fileExists(partial));

    // The server no longer answers: the resumed attempt is cancelled, or it
    // times out, before any response; or the server only redirects, and the
    // attempt is cancelled while the redirect waits for the delegate; or the
    // server's trust question is left unanswered until the attempt times out,
    // or is answered with a refusal; or the request is refused before it goes
    // out, for the session's own fields or for a URL no request can go to; or
    // the redirects followed run past the limit, or lead to a URL refused.
    // None of them may throw the bytes away.
    enum class Trust { none, unanswered, refused };
    struct Case {
        const char* name;
        std::string url;
        bool cancel;
        bool redirected;
        Trust trust = Trust::none;
        long code = URLError::timedOut;
        URLSessionConfiguration::Headers sessionFields = {};
        const char* redirectTo = nullptr; // answers a redirect: "" as proposed, else with this URL
    };
    const Case cases[] = {
        {"cancelled", fault("never_answer") + "/9000.bin", true, false},
        {"timed out", fault("never_answer") + "/9000.bin", false, false},
        {"cancelled at a redirect", fault("redirect_loop") + "/9000.bin", true, true},
        {"trust unanswered", peer("nginx_https") + "/4m.bin", false, false, Trust::unanswered},
        {"trust refused", peer("nginx_https") + "/4m.bin", false, false, Trust::refused, URLError::cancelled},
        {"a session field refused", fault("never_answer") + "/9000.bin", false, false, Trust::none, URLError::badURL,
         {{"X-A", "a\r\nInjected: 1"}}},
        {"a URL refused", "ftp://127.0.0.1/9000.bin", false, false, Trust::none, URLError::unsupportedURL},
        {"redirected past the limit", fault("redirect_loop") + "/9000.bin", false, true, Trust::none,
         URLError::httpTooManyRedirects, {}, ""},
        {"redirected to a URL refused", fault("redirect_loop") + "/9000.bin", false, true, Trust::none,
         URLError::unsupportedURL, {}, "ftp://127.0.0.1/9000.bin"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto changed = json;
        changed["url"] = c.url;
        auto config = URLSessionConfiguration::ephemeral();
        config.timeoutIntervalForRequest = 1;
        config.httpAdditionalHeaders = c.sessionFields;
        SessionFixture f(config);
        std::vector<URLSessionDelegate::RedirectCompletion> unanswered; // kept open until the cancel
        f.recorder->onRedirect = [&](const auto&, const URLRequest& next, URLSessionDelegate::RedirectCompletion done) {
            if (!c.redirectTo)
                unanswered.push_back(std::move(done));
            else if (*c.redirectTo)
                done(requestFor(c.redirectTo));
            else
                done(next);
        };
        std::vector<URLSessionDelegate::ChallengeCompletion> unansweredTrust; // kept open past the timeout
        if (c.trust == Trust::unanswered) {
            f.recorder->onChallenge = [&](const URLAuthenticationChallenge&, URLSessionDelegate::ChallengeCompletion done) {
                unansweredTrust.push_back(std::move(done));
            };
        } else if (c.trust == Trust::refused) {
            f.recorder->onChallenge = [](const URLAuthenticationChallenge&, URLSessionDelegate::ChallengeCompletion done) {
                done(AuthChallengeDisposition::cancelAuthenticationChallenge, std::nullopt);
            };
        }
        auto task = f.session->downloadTaskWithResumeData(dataFromString(changed.dump()));
        std::optional<Data> again;
        if (c.cancel) {
            task->resume();
            if (c.redirected)
                ASSERT_TRUE(f.recorder->waitFor("redirect"));
            else
                std::this_thread::sleep_for(200ms);
            std::promise<std::optional<Data>> produced;
            task->cancelByProducingResumeData([&](std::optional<Data> d) { produced.set_value(d); });
            auto future = produced.get_future();
            ASSERT_EQ(future.wait_for(20s), std::future_status::ready);
            again = future.get();
            ASSERT_TRUE(f.recorder->waitForCompletion());
        } else {
            task->resume();
            ASSERT_TRUE(f.recorder->waitForCompletion());
            auto error = errorAs<URLError>(f.recorder->error);
            ASSERT_TRUE(error);
            EXPECT_EQ(error->code(), c.code);
            again = error->resumeData();
        }
        ASSERT_TRUE(again);
        EXPECT_TRUE(fileExists(partial));
        auto decoded = nlohmann::json::parse(again->begin(), again->end());
        EXPECT_EQ(decoded["file"], json["file"]);
        EXPECT_EQ(decoded["bytes"], 3000);
    }
    unlink(partial.c_str());
}

// Resuming could not rebuild these: a body without a validator, an encoded one,
// and the part of a file that the request asked for with a Range field of its
// own (the file would splice that part onto bytes from the wrong offset).
TEST_F(Download, NoResumeDataWithoutAValidatorForAnEncodedBodyOrForARangeAskedFor) {
    struct Case {
        std::string url;
        const char* range;
    };
    // httpbin's /drip has no ETag or Last-Modified; /gzip is content-encoded.
    const Case cases[] = {{peer("httpbin") + "/drip?numbytes=400&duration=4&delay=0", nullptr},
                          {peer("httpbin") + "/gzip", nullptr},
                          {peer("nginx_http") + "/slow/4m.bin", "bytes=1000000-"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        SessionFixture f;
        auto request = requestFor(c.url);
        if (c.range) request.setValue(std::string(c.range), "Range");
        auto task = f.session->downloadTask(request);
        std::promise<std::optional<Data>> produced;
        std::atomic<bool> once{false};
        f.recorder->onData = [&](std::int64_t) {
            if (!once.exchange(true))
                task->cancelByProducingResumeData([&](std::optional<Data> d) { produced.set_value(d); });
        };
        task->resume();
        auto future = produced.get_future();
        ASSERT_EQ(future.wait_for(20s), std::future_status::ready);
        EXPECT_FALSE(future.get());
        ASSERT_TRUE(f.recorder->waitForCompletion());
    }
}

} // namespace
