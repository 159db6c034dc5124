// Long runs: thousands of requests of each kind through one session, ending
// every way a request can end. Whatever a request takes (table entries,
// descriptors, threads, temporary files, memory) must be given back once it
// has ended, so nothing grows with the number of requests.
#include "net/core/Session.hpp"
#include "net/core/SessionConfigurationPresets.hpp"
#include "net/policies/RequestInterceptor.hpp"
#include "net/requests/SessionRequests.hpp"
#include "net/requests/SessionTransferRequests.hpp"
#include "net/requests/SessionWebSocketRequests.hpp"

// After the library: its printed forms must not meet std::quoted first.
#include "../servers/Peers.hpp"
#include "tests/ProcessCounts.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <unistd.h>

namespace dz {
namespace {

using namespace std::chrono_literals;
using platform::URLRequest;

// The sanitizers hold freed memory back (quarantine) and add shadow memory for
// whatever the heap touches: under them, resident memory says nothing of
// growth, and only an uninstrumented build measures it.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kMeasuresMemory = false;
#else
constexpr bool kMeasuresMemory = true;
#endif

// Resident memory in bytes.
std::size_t residentBytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// Keeps at most `width` requests in flight and waits until all have ended.
class InFlight {
public:
    explicit InFlight(std::size_t width) : width_(width) {}
    // Waits for room, then counts one more request in flight.
    void enter() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return running_ < width_; });
        ++running_;
    }
    // A request has ended (once per request), `intended` when it ended the
    // way its case meant it to.
    std::function<void(bool intended)> leaver() {
        return [this](bool intended) {
            std::lock_guard lock(mutex_);
            --running_;
            ++ended_;
            if (!intended) ++astray_;
            changed_.notify_all();
        };
    }
    std::size_t astray() {
        std::lock_guard lock(mutex_);
        return astray_;
    }
    bool drained(std::chrono::seconds limit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return running_ == 0; });
    }
    std::size_t ended() {
        std::lock_guard lock(mutex_);
        return ended_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    const std::size_t width_;
    std::size_t running_ = 0;
    std::size_t ended_ = 0;
    std::size_t astray_ = 0;
};


// How the i-th request of a kind is meant to end: answered, failed, or
// cancelled by its caller.
enum class End { answered, failed, cancelled };
End endOf(int i) { return static_cast<End>(i % 3); }
bool endedAs(int i, const std::optional<DZError>& error) {
    switch (endOf(i)) {
    case End::answered: return !error;
    case End::failed: return error && !error->isExplicitlyCancelledError();
    // A cancel of a running request may come after its end.
    case End::cancelled: return i % 2 == 1 || (error && error->isExplicitlyCancelledError());
    }
    return false;
}
// Starts the i-th request, or cancels it: half of the cancelled ones before
// they ever ran, the other half while they run.
void go(Request& r, int i) {
    if (endOf(i) != End::cancelled || i % 2 == 1) r.resume();
    if (endOf(i) == End::cancelled) r.cancel();
}

template <class R>
std::optional<DZError> errorOf(const R& response) {
    if (response.result.isFailure()) return response.result.error();
    return std::nullopt;
}

using Ended = std::function<void(bool intended)>;

// The i-th request's address on `peer`: `path`, or one that fails it.
std::string addressOf(int i, const char* peer, const std::string& path, const char* failing) {
    return testpeers::url(peer, endOf(i) == End::failed ? failing : path);
}
// Validates a data request, hears its answer, and starts or cancels it.
void follow(const std::shared_ptr<DataRequest>& r, int i, const platform::DispatchQueuePtr& q, Ended ended) {
    r->validate();
    r->addResponseHandler(q, [ended, i](const auto& response) { ended(endedAs(i, errorOf(response))); });
    go(*r, i);
}

// A kind of request; `start` makes the i-th request and arranges for `ended`
// to run once when it is over.
struct Kind {
    const char* name;
    int count;
    std::function<void(const std::shared_ptr<Session>&, int i, const platform::DispatchQueuePtr&, Ended ended)> start;
    friend void PrintTo(const Kind& kind, std::ostream* out) { *out << kind.name; }
};

URLRequest requestTo(const std::string& url, const char* method = "GET") {
    URLRequest r(platform::URL::make(url));
    r.setHTTPMethod(method);
    return r;
}

// Requests in flight at once.
constexpr std::size_t kInFlight = 16;

class LongRun : public ::testing::TestWithParam<Kind> {
protected:
    void SetUp() override { TESTPEERS_REQUIRE(); }
    static std::size_t activeRequests(const std::shared_ptr<Session>& session) {
        std::promise<std::size_t> count;
        session->withAllRequests([&](const RequestSet& set) { count.set_value(set.size()); });
        return count.get_future().get();
    }
    void run(const std::shared_ptr<Session>& session, const Kind& kind, int first, int count) {
        InFlight flight(kInFlight);
        for (int i = first; i < first + count; ++i) {
            flight.enter();
            kind.start(session, i, queue, flight.leaver());
        }
        ASSERT_TRUE(flight.drained(60s)) << kind.name;
        EXPECT_EQ(flight.ended(), static_cast<std::size_t>(count));
        EXPECT_EQ(flight.astray(), 0u) << "requests that did not end as meant";
    }

    // Temporary files land in the per-user folder: one of this test's own.
    testcounts::OwnTemporaryFolder folder;
    platform::DispatchQueuePtr queue = platform::DispatchQueue::serial("test.longrun.handlers");
};

TEST_P(LongRun, ManyRequestsLeaveNothingBehind) {
    const Kind& kind = GetParam();
    // Requests wait for their caller to start them.
    auto session = Session::make(ephemeralConfiguration(), nullptr, nullptr, false);
    // A warm-up makes what is made once (connections, pools, the handle
    // cache) before anything is counted.
    run(session, kind, 0, 100);
    const testcounts::Holdings before = folder.settleTo(folder.now());
    const std::size_t memoryBefore = residentBytes();

    run(session, kind, 100, kind.count);
    EXPECT_EQ(activeRequests(session), 0u);
    const testcounts::Holdings after = folder.settleTo(before);
    // The session keeps idle connections for the next requests: a few more
    // of them than after the warm-up, never one a request.
    EXPECT_LE(after.fds, before.fds + kInFlight) << "from " << before << " to " << after;
    EXPECT_LE(after.threads, before.threads) << "from " << before << " to " << after;
    EXPECT_LE(after.files, before.files) << "from " << before << " to " << after;
    // Generous: allocators keep some of what they were given back.
    if (kMeasuresMemory) {
        EXPECT_LE(residentBytes(), memoryBefore + 24 * 1024 * 1024);
    }

    // Once the session goes, so do its connections, with everything else.
    std::weak_ptr<Session> weak = session;
    session.reset();
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!weak.expired() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(weak.expired());
    const testcounts::Holdings gone = folder.settleTo(before);
    EXPECT_LE(gone.fds, before.fds) << "from " << before << " to " << gone;
    EXPECT_LE(gone.threads, before.threads) << "from " << before << " to " << gone;
}

// Each kind ends its requests in turn by finishing, failing and being cancelled.
const Kind kKinds[] = {
    {"data", 5000,
     [](const std::shared_ptr<Session>& s, int i, const platform::DispatchQueuePtr& q, Ended ended) {
         follow(request(s, requestTo(addressOf(i, "httpbin", "/anything/" + std::to_string(i), "/status/500"))), i, q,
                std::move(ended));
     }},
    // Answered after two redirects, failed after one retry, or cancelled.
    {"redirectedOrRetried", 3000,
     [](const std::shared_ptr<Session>& s, int i, const platform::DispatchQueuePtr& q, Ended ended) {
         static const auto retryOnce = makeRetrier([](const RequestPtr& r, const std::shared_ptr<Session>&,
                                                      const platform::ErrorPtr&, RetryCompletion done) {
             done(r->retryCount() == 0 ? RetryResult::retry() : RetryResult::doNotRetry());
         });
         auto r = request(s, requestTo(addressOf(i, "httpbin", "/redirect/2", "/status/500")), retryOnce);
         r->validate();
         // Held until its answer, then let go: the handler stays with the request.
         auto held = std::make_shared<std::shared_ptr<DataRequest>>(r);
         r->addResponseHandler(q, [ended, i, held](const auto& response) {
             const auto retried = std::exchange(*held, nullptr);
             ended(endedAs(i, errorOf(response)) && (endOf(i) != End::failed || retried->retryCount() == 1));
         });
         go(*r, i);
     }},
    {"stream", 5000,
     [](const std::shared_ptr<Session>& s, int i, const platform::DispatchQueuePtr& q, Ended ended) {
         auto r = streamRequest(s, requestTo(addressOf(i, "nginx_http", testpeers::file("1k"), "/missing")));
         r->validate();
         r->addStreamHandler(q, [ended, i](const DataStreamRequest::Stream<platform::Data, Never>& stream) {
             if (const auto* completion = stream.completion()) ended(endedAs(i, completion->error));
         });
         go(*r, i);
     }},
    {"download", 5000,
     [](const std::shared_ptr<Session>& s, int i, const platform::DispatchQueuePtr& q, Ended ended) {
         auto r = download(s, requestTo(addressOf(i, "nginx_http", testpeers::file("1k"), "/missing")));
         r->validate();
         r->appendRawResponseHandler(q, [ended, i](const DownloadResponse<std::optional<platform::URL>, DZError>& response) {
             // The moved file is the caller's: it goes here.
             if (response.fileURL) std::filesystem::remove(response.fileURL->path());
             ended(endedAs(i, errorOf(response)));
         });
         go(*r, i);
     }},
    {"upload", 3000,
     [](const std::shared_ptr<Session>& s, int i, const platform::DispatchQueuePtr& q, Ended ended) {
         follow(upload(s, platform::dataFromString(std::string(2048, 'u')),
                       requestTo(addressOf(i, "httpbin", "/post", "/status/500"), "POST")),
                i, q, std::move(ended));
     }},
    {"multipart", 3000,
     [](const std::shared_ptr<Session>& s, int i, const platform::DispatchQueuePtr& q, Ended ended) {
         // Every other form goes through a temporary file.
         follow(uploadMultipart(
                    s, [](MultipartFormData& form) { form.append(platform::dataFromString(std::string(4096, 'm')), "field"); },
                    std::make_shared<const URLRequestValue>(requestTo(addressOf(i, "httpbin", "/post", "/status/500"), "POST")),
                    i % 2 == 0 ? 0 : MultipartFormData::encodingMemoryThreshold),
                i, q, std::move(ended));
     }},
    {"websocket", 3000,
     [](const std::shared_ptr<Session>& s, int i, const platform::DispatchQueuePtr& q, Ended ended) {
         auto r = websocketRequest(s, testpeers::at("ws").get<std::string>());
         // Ends by our close after the echo, by the peer's close, or cancelled;
         // either close is a clean end.
         r->addMessageEventHandler(q, [ended, i](const WebSocketRequest::Event<platform::WebSocketMessage, Never>& e) {
             using Case = WebSocketRequest::IncomingEvent::Case;
             if (e.kind().kind() == Case::receivedMessage && endOf(i) == End::answered)
                 e.closeWithCode(WebSocketRequest::CloseCode::normalClosure);
             if (const auto* completion = e.kind().completion())
                 ended(endOf(i) == End::cancelled ? endedAs(i, completion->error) : !completion->error);
         });
         r->sendMessage(platform::WebSocketMessage(std::string(endOf(i) == End::failed ? "close:1000:bye" : "hello")), q,
                        nullptr);
         go(*r, i);
     }},
};

// Sessions made, used and dropped one after another, each with a web socket
// (open, or closed by then) beside a data request: every session gives back
// its threads and descriptors, and nothing keeps it.
TEST(LongRunSessions, SessionsWithWebSocketsGiveBackThreadsAndDescriptors) {
    TESTPEERS_REQUIRE();
    const auto queue = platform::DispatchQueue::serial("test.longrun.sessions");
    auto round = [&](int i) {
        std::weak_ptr<Session> weak;
        {
            auto session = Session::make(ephemeralConfiguration());
            weak = session;
            auto echoed = std::make_shared<std::promise<void>>();
            auto socket = websocketRequest(session, testpeers::at("ws").get<std::string>());
            socket->addMessageHandler(queue, [echoed, once = std::make_shared<std::once_flag>()](const auto&) {
                std::call_once(*once, [&] { echoed->set_value(); });
            });
            socket->sendMessage(platform::WebSocketMessage(std::string("hello")), queue, nullptr);
            auto answered = std::make_shared<std::promise<void>>();
            request(session, requestTo(testpeers::url("httpbin", "/get")))
                ->addResponseHandler(queue, [answered](const auto&) { answered->set_value(); });
            ASSERT_EQ(echoed->get_future().wait_for(10s), std::future_status::ready);
            ASSERT_EQ(answered->get_future().wait_for(10s), std::future_status::ready);
            if (i % 2 == 0) socket->closeWithCode(WebSocketRequest::CloseCode::normalClosure);
        }
        auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!weak.expired() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
        EXPECT_TRUE(weak.expired()) << "session " << i;
    };
    round(0);
    round(1);
    const std::size_t fds = testcounts::openDescriptors();
    const std::size_t threads = testcounts::threads();
    for (int i = 0; i < 200 && !::testing::Test::HasFailure(); ++i) round(i);
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while ((testcounts::openDescriptors() > fds || testcounts::threads() > threads) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    EXPECT_LE(testcounts::openDescriptors(), fds);
    EXPECT_LE(testcounts::threads(), threads);
}

INSTANTIATE_TEST_SUITE_P(EveryKind, LongRun, ::testing::ValuesIn(kKinds),
                         [](const ::testing::TestParamInfo<Kind>& kind) { return std::string(kind.param.name); });

} // namespace
} // namespace dz
