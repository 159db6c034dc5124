#pragma once
// Shared pieces of the URL loading tests: the peers' addresses and a delegate
// that records every event in order.
#include "platform/dispatch/OperationQueue.hpp"
#include "platform/foundation/URLError.hpp"
#include "platform/urlsession/URLSession.hpp"
#include "tests/servers/Peers.hpp"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <iterator>
#include <thread>
#include <map>
#include <optional>
#include <random>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace testsupport {

using namespace platform;

inline const nlohmann::json& peers() { return testpeers::peers(); }

inline std::string peer(const std::string& key) { return testpeers::at(key).get<std::string>(); }

inline std::string fault(const std::string& key) { return testpeers::url("fault." + key); }

inline URLRequest requestFor(const std::string& url) { return URLRequest(URL::make(url)); }

inline long codeOf(const ErrorPtr& e) { return e ? e->code() : 0; }

// A listening socket on a free loopback port, for peers a test runs itself.
inline int listenOnLoopback(int backlog, int& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, backlog);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    port = ntohs(a.sin_port);
    return fd;
}

// Records events as short texts, in delivery order, and lets a test answer
// the questions the session asks.
class Recorder : public URLSessionDelegate {
public:
    std::function<void(const URLAuthenticationChallenge&, ChallengeCompletion)> onChallenge;
    std::function<void(const std::shared_ptr<const HTTPURLResponse>&, const URLRequest&, RedirectCompletion)> onRedirect;
    std::function<void(const std::shared_ptr<const URLResponse>&, ResponseCompletion)> onResponse;
    std::function<void(const CachedURLResponse&, CacheCompletion)> onWillCache;
    std::function<void(StreamCompletion)> onNeedStream;
    std::function<void(const URL&)> onFinished;
    std::function<void(std::int64_t total)> onData;
    std::function<void()> onSent;

    void didBecomeInvalid(URLSession&, const ErrorPtr&) override { add("invalid"); }
    void didReceiveChallenge(URLSession&, const TaskPtr&, const URLAuthenticationChallenge& c,
                             ChallengeCompletion done) override {
        {
            std::lock_guard lock(mutex_);
            challenges.push_back(c);
        }
        add("challenge " + std::string(c.protectionSpace().authenticationMethod()).substr(25));
        if (onChallenge)
            onChallenge(c, done);
        else
            done(AuthChallengeDisposition::performDefaultHandling, std::nullopt);
    }
    void didSendBodyData(URLSession&, const TaskPtr&, std::int64_t, std::int64_t total, std::int64_t expected) override {
        {
            std::lock_guard lock(mutex_);
            sentTotal = total;
            sentExpected = expected;
            if (events_.empty() || events_.back() != "sent") events_.push_back("sent");
        }
        cv_.notify_all();
        if (onSent) onSent();
    }
    void needNewBodyStream(URLSession&, const TaskPtr&, StreamCompletion done) override {
        add("stream");
        if (onNeedStream)
            onNeedStream(done);
        else
            done(nullptr);
    }
    void willPerformHTTPRedirection(URLSession&, const TaskPtr&, const std::shared_ptr<const HTTPURLResponse>& r,
                                    const URLRequest& next, RedirectCompletion done) override {
        add("redirect " + std::to_string(r->statusCode()));
        {
            std::lock_guard lock(mutex_);
            redirects.push_back(next);
        }
        if (onRedirect)
            onRedirect(r, next, done);
        else
            done(next);
    }
    void didFinishCollectingMetrics(URLSession&, const TaskPtr& task, const URLSessionTaskMetrics& m) override {
        {
            std::lock_guard lock(mutex_);
            if (probes_.count(task)) return;
            metrics = m;
        }
        add("metrics");
    }
    void didCompleteWithError(URLSession&, const TaskPtr& task, const ErrorPtr& e) override {
        {
            std::lock_guard lock(mutex_);
            if (probes_.count(task)) {
                settled_.insert(task);
                cv_.notify_all();
                return;
            }
            error = e;
            completedState = task->state();
        }
        add(e ? "complete " + std::to_string(e->code()) : "complete");
    }
    void didReceiveResponse(URLSession&, const DataTaskPtr&, const std::shared_ptr<const URLResponse>& r,
                            ResponseCompletion done) override {
        auto http = std::dynamic_pointer_cast<const HTTPURLResponse>(r);
        {
            std::lock_guard lock(mutex_);
            response = http;
        }
        add("response " + std::to_string(http ? http->statusCode() : 0));
        if (onResponse)
            onResponse(r, done);
        else
            done(URLSessionResponseDisposition::allow);
    }
    void didReceiveData(URLSession&, const DataTaskPtr&, const Data& d) override {
        std::int64_t total;
        {
            std::lock_guard lock(mutex_);
            body.insert(body.end(), d.begin(), d.end());
            total = static_cast<std::int64_t>(body.size());
            if (events_.empty() || events_.back() != "data") events_.push_back("data");
        }
        cv_.notify_all();
        if (onData) onData(total);
    }
    void willCacheResponse(URLSession&, const DataTaskPtr&, const CachedURLResponse& p, CacheCompletion done) override {
        add("will-cache");
        if (onWillCache)
            onWillCache(p, done);
        else
            done(p);
    }
    void didResumeAtOffset(URLSession&, const DownloadTaskPtr&, std::int64_t offset, std::int64_t) override {
        add("resumed " + std::to_string(offset));
    }
    void didWriteData(URLSession&, const DownloadTaskPtr&, std::int64_t, std::int64_t total, std::int64_t) override {
        std::int64_t t;
        {
            std::lock_guard lock(mutex_);
            written = total;
            t = total;
            if (events_.empty() || events_.back() != "write") events_.push_back("write");
        }
        cv_.notify_all();
        if (onData) onData(t);
    }
    void didFinishDownloadingTo(URLSession&, const DownloadTaskPtr&, const URL& location) override {
        add("finished");
        if (onFinished) onFinished(location);
    }

    std::vector<std::string> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    bool waitFor(const std::string& event, std::chrono::seconds limit = std::chrono::seconds(20)) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, limit, [&] {
            for (const auto& e : events_)
                if (e.rfind(event, 0) == 0) return true;
            return false;
        });
    }
    bool waitForCompletion(std::chrono::seconds limit = std::chrono::seconds(20)) { return waitFor("complete", limit); }
    // Waits until the events so far satisfy `done`.
    template <class Predicate>
    bool waitUntil(Predicate done, std::chrono::seconds limit) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, limit, [&] { return done(events_); });
    }
    // Returns once the session's transfer thread has acted on every task call
    // made before this one and everything it posted until then has reached
    // this delegate. The thread takes calls in order, so a probe task cancelled
    // now ends after them, and its completion is delivered after every earlier
    // event. The probe's own events are not recorded.
    bool settle(URLSession& session, std::chrono::seconds limit = std::chrono::seconds(20)) {
        auto probe = session.dataTask(requestFor("http://127.0.0.1:9/"));
        {
            std::lock_guard lock(mutex_);
            probes_.insert(probe);
        }
        probe->cancel();
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, limit, [&] { return settled_.count(probe) > 0; });
    }
    int count(const std::string& prefix) const {
        std::lock_guard lock(mutex_);
        int n = 0;
        for (const auto& e : events_) n += e.rfind(prefix, 0) == 0;
        return n;
    }

    mutable std::mutex mutex_;
    std::vector<URLAuthenticationChallenge> challenges;
    std::vector<URLRequest> redirects;
    std::shared_ptr<const HTTPURLResponse> response;
    Data body;
    ErrorPtr error;
    URLSessionTask::State completedState = URLSessionTask::State::running;
    std::optional<URLSessionTaskMetrics> metrics;
    std::int64_t sentTotal = 0, sentExpected = 0, written = 0;

protected:
    void add(std::string e) {
        {
            std::lock_guard lock(mutex_);
            events_.push_back(std::move(e));
        }
        cv_.notify_all();
    }

private:
    std::vector<std::string> events_;
    std::condition_variable cv_;
    // Held for the recorder's life, so no later task can share a probe's address.
    std::set<std::shared_ptr<URLSessionTask>> probes_;
    std::set<std::shared_ptr<URLSessionTask>> settled_;
};

// Answers a server-trust challenge by evaluating against the peers' own CA
// (other challenges get default handling).
inline void answerWithPeersCA(const URLAuthenticationChallenge& c, const URLSessionDelegate::ChallengeCompletion& done) {
    auto trust = c.protectionSpace().serverTrust();
    if (!trust) return done(AuthChallengeDisposition::performDefaultHandling, std::nullopt);
    trust->setAnchorCertificates(Certificate::fromFile(peer("ca_cert")));
    trust->setAnchorCertificatesOnly(true);
    if (trust->evaluate(c.protectionSpace().host()).trusted)
        done(AuthChallengeDisposition::useCredential, URLCredential(trust));
    else
        done(AuthChallengeDisposition::cancelAuthenticationChallenge, std::nullopt);
}

inline void trustPeersCA(Recorder& r) { r.onChallenge = answerWithPeersCA; }

// Tests that talk to the local peers; skipped (visibly) when none were started.
class PeerTest : public ::testing::Test {
protected:
    void SetUp() override { TESTPEERS_REQUIRE(); }
};

inline std::shared_ptr<OperationQueue> delegateQueue() {
    return std::make_shared<OperationQueue>("test.delegate", DispatchQueue::serial("test.delegate"));
}

// Each task's events from many tasks at once, as letters in the order its
// delegate heard them: r response, d data (a run of it as one), m metrics, c
// completion, e completion with an error.
class Tally : public URLSessionDelegate {
public:
    void didReceiveResponse(URLSession&, const DataTaskPtr& t, const std::shared_ptr<const URLResponse>&,
                            ResponseCompletion done) override {
        add(t, 'r');
        done(URLSessionResponseDisposition::allow);
    }
    void didReceiveData(URLSession&, const DataTaskPtr& t, const Data&) override { add(t, 'd'); }
    void didFinishCollectingMetrics(URLSession&, const TaskPtr& t, const URLSessionTaskMetrics&) override {
        add(t, 'm');
        std::lock_guard lock(mutex);
        threads.insert(std::this_thread::get_id());
    }
    void didCompleteWithError(URLSession&, const TaskPtr& t, const ErrorPtr& e) override {
        add(t, e ? 'e' : 'c');
        std::lock_guard lock(mutex);
        bytes[t->taskIdentifier()] = t->countOfBytesReceived();
        ++done;
        cv.notify_all();
    }
    void didBecomeInvalid(URLSession&, const ErrorPtr&) override {
        std::lock_guard lock(mutex);
        invalid = true;
        cv.notify_all();
    }
    std::mutex mutex;
    std::condition_variable cv;
    std::map<std::uint64_t, std::string> order;
    std::map<std::uint64_t, std::int64_t> bytes;
    std::set<std::thread::id> threads;
    int done = 0;
    bool invalid = false;
    bool heardAfterInvalid = false;

private:
    void add(const TaskPtr& t, char event) {
        std::lock_guard lock(mutex);
        if (invalid) heardAfterInvalid = true;
        auto& seq = order[t->taskIdentifier()];
        if (event != 'd' || seq.empty() || seq.back() != 'd') seq.push_back(event);
    }
};

// A session whose teardown waits until it reported itself invalid, so no test
// leaves a transfer thread behind.
template <class R>
struct BasicSessionFixture {
    std::shared_ptr<R> recorder = std::make_shared<R>();
    std::shared_ptr<URLSession> session;

    explicit BasicSessionFixture(URLSessionConfiguration config = URLSessionConfiguration::ephemeral()) {
        session = URLSession::make(config, recorder, delegateQueue());
    }
    ~BasicSessionFixture() {
        if (!session) return; // a test that let go of it has seen it end
        session->invalidateAndCancel();
        recorder->waitFor("invalid", std::chrono::seconds(10));
    }
};
using SessionFixture = BasicSessionFixture<Recorder>;

// Bytes of a fixed seed, the same in every run.
inline Data randomBytes(std::size_t n, unsigned seed = 42) {
    std::mt19937 gen(seed);
    Data d(n);
    for (auto& b : d) b = static_cast<std::uint8_t>(gen());
    return d;
}

inline nlohmann::json bodyJSON(const Data& body) { return nlohmann::json::parse(body.begin(), body.end(), nullptr, false); }

// httpbin echoes a body that is not text as a base64 data URL.
inline Data echoedBody(const nlohmann::json& j) {
    std::string text = j.value("data", "");
    const std::string prefix = "data:application/octet-stream;base64,";
    if (text.rfind(prefix, 0) != 0) return dataFromString(text);
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    Data out;
    int val = 0, bits = -8;
    for (char c : text.substr(prefix.size())) {
        auto p = alphabet.find(c);
        if (p == std::string::npos) break;
        val = (val << 6) + static_cast<int>(p);
        bits += 6;
        if (bits >= 0) {
            out.push_back(static_cast<std::uint8_t>((val >> bits) & 0xFF));
            bits -= 8;
        }
    }
    return out;
}

// The resume data of a download of the slow 4m.bin of `peerKey` cancelled by
// producing it once 200 KiB are in; the cancelled task's error carries the
// same data. A TLS peer is trusted by the peers' own CA.
inline std::optional<Data> resumeDataOfACancelledDownload(const std::string& peerKey = "nginx_http") {
    using namespace std::chrono_literals;
    SessionFixture f;
    trustPeersCA(*f.recorder);
    auto task = f.session->downloadTask(requestFor(peer(peerKey) + "/slow/4m.bin"));
    std::promise<std::optional<Data>> produced;
    std::atomic<bool> once{false};
    f.recorder->onData = [&](std::int64_t total) {
        if (total > 200 * 1024 && !once.exchange(true))
            task->cancelByProducingResumeData([&](std::optional<Data> d) { produced.set_value(d); });
    };
    task->resume();
    auto future = produced.get_future();
    if (future.wait_for(30s) != std::future_status::ready) return std::nullopt;
    auto data = future.get();
    if (!data || !f.recorder->waitForCompletion()) return std::nullopt;
    EXPECT_EQ(codeOf(f.recorder->error), URLError::cancelled);
    auto urlError = errorAs<URLError>(f.recorder->error);
    EXPECT_TRUE(urlError && urlError->resumeData() == data);
    return data;
}

} // namespace testsupport
