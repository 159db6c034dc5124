// What a caller may do from inside the library's own callbacks: a monitor's
// event, a response handler, a validator, the redirect and cached-response
// handlers, a progress handler. Whatever it does to the request that is
// calling, or to its session, every response handler is called exactly once,
// a request started from inside runs to its own end, and nothing is left
// running or held.
#include "net/core/Session.hpp"
#include "net/core/SessionConfigurationPresets.hpp"
#include "net/policies/CachedResponseHandler.hpp"
#include "net/policies/EventMonitor.hpp"
#include "net/policies/RedirectHandler.hpp"
#include "net/policies/RequestInterceptor.hpp"
#include "net/requests/DataStreamRequest.hpp"
#include "net/requests/DownloadRequest.hpp"
#include "net/requests/SessionRequests.hpp"
#include "net/requests/SessionTransferRequests.hpp"
#include "net/requests/SessionWebSocketRequests.hpp"
#include "net/requests/WebSocketRequest.hpp"
#include "platform/foundation/URLError.hpp"
#include "platform/urlsession/URLCache.hpp"

// After the library: its printed forms must not meet std::quoted first.
#include "../servers/Peers.hpp"
#include "DeliveryCounter.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

namespace dz {
namespace {

using Response = DataResponse<std::optional<platform::Data>, DZError>;
using namespace std::chrono_literals;

// Each value names one callback point at which the Actor may act; nameOf(Site) reads its table by
// this order, so a new value needs its name added at the same position.
enum class Site {
    monitorResumeTask,
    monitorData,
    monitorCompleteTask,
    monitorFinish,
    responseHandler,
    validator,
    redirectHandler,
    cachedResponseHandler,
    progressHandler,
    streamValue,
    downloadDestination,
    adapter,
    retrier,
    socketConnected,
    socketMessage,
    socketDisconnected,
    monitorCreateURLRequest,
    monitorCreateTask,
    monitorMetrics,
    monitorValidate,
    monitorParse,
    curlHandler,
    urlRequestHandler,
    taskHandler,
    serializer,
};
// What the Actor does, once, when its site is reached; the order must match the table in
// nameOf(Action).
enum class Action {
    cancel,
    suspendResume,
    invalidateURLSession,
    finishURLSession,
    dropSession,
    dropRequest,
    newRequest,
    addResponseHandler,
    addValidator,
};

// The enum value is the table index, so Site::validator, the sixth value, maps to the sixth entry,
// "validator".
const char* nameOf(Site s) {
    static const char* names[] = {"monitorResumeTask", "monitorData",     "monitorCompleteTask",
                                  "monitorFinish",     "responseHandler", "validator",
                                  "redirectHandler",   "cachedResponseHandler", "progressHandler",
                                  "streamValue",       "downloadDestination",
                                  "adapter",           "retrier",
                                  "socketConnected",   "socketMessage",   "socketDisconnected",
                                  "monitorCreateURLRequest", "monitorCreateTask", "monitorMetrics",
                                  "monitorValidate",   "monitorParse",    "curlHandler",
                                  "urlRequestHandler", "taskHandler",     "serializer"};
    return names[static_cast<int>(s)];
}
// Same scheme as nameOf(Site): Action::dropSession, the fifth value, reads the fifth entry.
const char* nameOf(Action a) {
    static const char* names[] = {"cancel",      "suspendResume",      "invalidateURLSession", "finishURLSession", "dropSession",
                                  "dropRequest", "newRequest",         "addResponseHandler",   "addValidator"};
    return names[static_cast<int>(a)];
}

// The one place every site calls: acts once, on the request under test.
struct Actor {
    // The one site this case acts at; every other site's call to at() returns at once.
    Site site;
    Action action;
    // Every handler the test installs runs on this serial queue, so their bodies never overlap,
    // and one block added to it at the end runs only after all of them.
    platform::DispatchQueuePtr queue = platform::DispatchQueue::serial("test.reentrancy.handlers");
    // Guards session, request, watched, made, answerers, acted and done, which callbacks on
    // several queues and the test thread all touch.
    std::mutex mutex;
    // Cleared by dropSession from inside a callback, or swapped out by the test at teardown.
    std::shared_ptr<Session> session; // the caller's only reference
    RequestPtr request;               // the caller's reference
    // Weak, so the actor never keeps the request alive; at() compares against it to ignore
    // callbacks of other requests, and the test checks it has expired at the end.
    std::weak_ptr<Request> watched;
    // What adding a handler or a validator means for this kind of request.
    std::function<void(Actor&, const RequestPtr&)> addHandler;
    std::function<void(const RequestPtr&)> addValidator;
    // The request started by newRequest, kept so the test can check it finished.
    std::shared_ptr<DataRequest> made;
    // Joined by the test only after every handler has been counted.
    std::vector<std::thread> answerers; // late answers, given from threads of their own
    // Set on the first matching call, so a site that fires many times, such as monitorData on each
    // chunk, runs the action only once.
    bool acted = false;
    bool done = false; // the action has been taken, handlers it added counted
    // Shared by two waits: awaitWatched wakes when watch() sets the request, doneWithin when at()
    // sets done.
    std::condition_variable doneChanged;
    // One slot per handler, taken with add() before the handler is installed and marked with
    // called(i); the test expects every slot to reach exactly one.
    testsupport::DeliveryCounter calls;

    // The request under test, known from the moment it exists: its pipeline
    // may reach a site before the call that made it has returned.
    void watch(const RequestPtr& r) {
        // The notify wakes an adapter already blocked in awaitWatched.
        std::lock_guard lock(mutex);
        watched = r;
        doneChanged.notify_all();
    }
    // For callbacks that are given no request (redirects, cached responses, received data): they
    // act on whatever request is watched right now.
    RequestPtr watchedNow() {
        std::lock_guard lock(mutex);
        return watched.lock();
    }
    // The adapter can run before makeRequest has called watch(), so it blocks here until the
    // request under test is known.
    RequestPtr awaitWatched() {
        std::unique_lock lock(mutex);
        doneChanged.wait(lock, [&] { return !watched.expired(); });
        return watched.lock();
    }

    // False when the limit passes with the action still not taken.
    bool doneWithin(std::chrono::seconds limit) {
        std::unique_lock lock(mutex);
        return doneChanged.wait_for(lock, limit, [&] { return done; });
    }

    // Picks the one call that acts, copies what it needs under the lock, then acts with the lock
    // released, since the action can run callbacks that reenter at() on this thread and a
    // std::mutex would deadlock.
    void at(Site here, const RequestPtr& r) {
        std::shared_ptr<Session> s;
        RequestPtr req;
        {
            std::lock_guard lock(mutex);
            // A null r while nothing is watched also passes this test; the null check on the
            // locked copy below stops it.
            if (here != site || acted || r.get() != watched.lock().get()) return;
            acted = true;
            // Local copies keep the session and request alive for the rest of the action, even if
            // another thread drops the actor's references meanwhile.
            s = session;
            req = watched.lock();
        }
        if (!req) return;
        switch (action) {
        case Action::cancel: req->cancel(); break;
        // Both on the calling thread, back to back, so the request is resumed while the callback
        // is still running.
        case Action::suspendResume:
            req->suspend();
            req->resume();
            break;
        case Action::invalidateURLSession:
            // s is null once the session has been dropped, and then there is nothing to
            // invalidate.
            if (s) s->session()->invalidateAndCancel();
            break;
        case Action::finishURLSession:
            if (s) s->session()->finishTasksAndInvalidate();
            break;
        // The local copy s is reset first, so the reset of dropped is the actor's own last hold on
        // the session and the release happens inside the callback; both run outside the lock.
        case Action::dropSession: {
            std::shared_ptr<Session> dropped;
            {
                std::lock_guard lock(mutex);
                dropped.swap(session);
            }
            s.reset();
            dropped.reset(); // the last reference goes here, inside the callback
            break;
        }
        // The actor's reference is moved into dropped and released when this case ends, after the
        // lock is gone; req still holds the request until at() returns.
        case Action::dropRequest: {
            RequestPtr dropped;
            {
                std::lock_guard lock(mutex);
                dropped.swap(request);
            }
            break;
        }
        // Made without the X-Under-Test header, so the adapter passes it straight through, and its
        // own callbacks never match watched, so at() ignores them.
        case Action::newRequest: {
            platform::URLRequest next(platform::URL::make(testpeers::url("httpbin", "/get")));
            auto n = dz::request(s, next);
            // Counted before the handler is added, so the test also waits for this request to
            // finish.
            const auto i = calls.add();
            n->addResponseHandler(queue, [this, i](const Response& response) {
                EXPECT_TRUE(response.result.isSuccess()) << "a request made from inside failed";
                calls.called(i);
            });
            // Stored under the lock because the test swaps made out at teardown.
            std::lock_guard lock(mutex);
            made = n;
            break;
        }
        case Action::addResponseHandler: addHandler(*this, req); break;
        case Action::addValidator: addValidator(req); break;
        }
        // done is set only after the action, so once doneWithin returns true every handler the
        // action added already has its slot.
        std::lock_guard lock(mutex);
        done = true;
        doneChanged.notify_all();
    }
};

// Forwards each library event for a request to at() with the matching site, on a serial queue of
// its own that the test drains at the end of each case.
class Monitor : public EventMonitor {
public:
    explicit Monitor(Actor& actor) : actor_(actor) {}
    platform::DispatchQueuePtr queue() const override { return queue_; }
    void requestDidResumeTask(const RequestPtr& r, const TaskPtr&) override { actor_.at(Site::monitorResumeTask, r); }
    void requestDidCompleteTaskWithError(const RequestPtr& r, const TaskPtr&, const std::optional<DZError>&) override {
        actor_.at(Site::monitorCompleteTask, r);
    }
    void requestDidFinish(const RequestPtr& r) override { actor_.at(Site::monitorFinish, r); }
    void requestDidCreateURLRequest(const RequestPtr& r, const platform::URLRequest&) override {
        actor_.at(Site::monitorCreateURLRequest, r);
    }
    void requestDidCreateTask(const RequestPtr& r, const TaskPtr&) override { actor_.at(Site::monitorCreateTask, r); }
    void requestDidGatherMetrics(const RequestPtr& r, const platform::URLSessionTaskMetrics&) override {
        actor_.at(Site::monitorMetrics, r);
    }
    void requestDidValidateRequestResponseDataWithResult(const std::shared_ptr<DataRequest>& r,
                                                         const std::optional<platform::URLRequest>&,
                                                         const HTTPResponsePtr&, const std::optional<platform::Data>&,
                                                         const ValidationResult&) override {
        actor_.at(Site::monitorValidate, r);
    }
    void requestDidParseResponse(const std::shared_ptr<DataRequest>& r, const std::any&) override {
        actor_.at(Site::monitorParse, r);
    }
    // This event carries a task but no request, so it acts only when the task is the watched
    // request's current task.
    void dataTaskDidReceiveData(const SessionPtr&, const DataTaskPtr& task, const platform::Data&) override {
        auto r = actor_.watchedNow();
        if (r && r->task() == task) actor_.at(Site::monitorData, r);
    }

private:
    Actor& actor_;
    platform::DispatchQueuePtr queue_ = platform::DispatchQueue::serial("test.reentrancy.monitor");
};

// Acts, then follows the redirect with the request unchanged, so the action happens while the
// redirect is still waiting for its answer.
class Redirects : public RedirectHandler {
public:
    explicit Redirects(Actor& actor) : actor_(actor) {}
    void handleRedirect(const std::shared_ptr<platform::URLSessionTask>&, const platform::URLRequest& request,
                        const std::shared_ptr<const platform::HTTPURLResponse>&, Completion completion) override {
        // The handler is given a task, not a request, so it acts on the watched request.
        actor_.at(Site::redirectHandler, actor_.watchedNow());
        completion(request);
    }

private:
    Actor& actor_;
};

// Acts, then keeps the cached response as it is, so the action happens while caching is still
// waiting for its answer.
class Caches : public CachedResponseHandler {
public:
    explicit Caches(Actor& actor) : actor_(actor) {}
    void handleCachedResponse(const std::shared_ptr<platform::URLSessionDataTask>&,
                              const platform::CachedURLResponse& response, Completion completion) override {
        actor_.at(Site::cachedResponseHandler, actor_.watchedNow());
        completion(response);
    }

private:
    Actor& actor_;
};

// Adapts the request under test inline, then acts, and decides its retries from another
// thread, after acting; the first failed attempt is retried once.
std::shared_ptr<RequestInterceptor> interceptorFor(Actor& a) {
    // An interceptor from two closures: the first adapts, the second decides retries; both reach
    // the actor by reference, so the actor must outlive the session.
    return std::make_shared<Interceptor>(
        [&a](const platform::URLRequest& in, const std::shared_ptr<Session>&, AdaptCompletion done) {
            // Requests without the header, such as the one newRequest makes, pass through without
            // waiting or acting.
            if (!in.value("X-Under-Test")) return done(AdaptResult::success(in));
            // Held until every site of the request is in place.
            auto watched = a.awaitWatched();
            // Answered first: the request's task is then made before what the
            // action does reaches the session (an invalidation, the end of the session).
            done(AdaptResult::success(in));
            // Acted after the answer, on the same thread, so the action meets a request whose task
            // already exists.
            a.at(Site::adapter, watched);
        },
        [&a](const RequestPtr& r, const std::shared_ptr<Session>&, const platform::ErrorPtr&, RetryCompletion done) {
            // Acts before the decision; the first failure, at retryCount 0, is retried after 0.01
            // seconds, any later one is not.
            a.at(Site::retrier, r);
            const bool again = r->retryCount() == 0;
            // The lock guards answerers, which the test swaps out and joins after each case.
            std::lock_guard lock(a.mutex);
            // The completion is copied into the thread and called there, so the answer arrives
            // after the retrier callback has returned.
            a.answerers.emplace_back([done, again] {
                done(again ? RetryResult::retryWithDelay(0.01) : RetryResult::doNotRetry());
            });
        });
}

// Every test of this fixture first passes TESTPEERS_REQUIRE before running.
class Reentrancy : public ::testing::Test {
protected:
    void SetUp() override { TESTPEERS_REQUIRE(); }
};

// Order matches the kindNames table in the test.
enum class Kind { data, stream, download, webSocket };

// A serializer that acts, on the serialization queue, and passes the body on.
struct ActingSerializer final : DataResponseSerializerProtocol<std::optional<platform::Data>> {
    // Holds the request weakly, so the serializer stored on the request cannot keep it alive.
    ActingSerializer(Actor& a, std::weak_ptr<Request> request) : actor(a), request(std::move(request)) {}
    Serialized<std::optional<platform::Data>> serialize(const std::optional<platform::URLRequest>&,
                                                        const HTTPResponsePtr&, const std::optional<platform::Data>& data,
                                                        const platform::ErrorPtr&) const override {
        actor.at(Site::serializer, request.lock());
        // The body passes through unchanged; the serializer exists only to act on the
        // serialization queue.
        return data;
    }
    Actor& actor;
    std::weak_ptr<Request> request;
};

// Makes the request under test on `session`, with the sites of its kind
// installed and its main handler counted.
RequestPtr makeRequest(Kind kind, Site site, const std::shared_ptr<Session>& session, Actor& a,
                       const std::string& destination) {
    // The path gives each site something to fire on: one redirect for the redirect handler, a body
    // dripped over time for data, progress and stream values, a server error for the retrier, and
    // a plain GET otherwise.
    const char* path = site == Site::redirectHandler ? "/redirect/1"
                       : site == Site::monitorData || site == Site::progressHandler || site == Site::streamValue
                           ? "/drip?duration=1&numbytes=4&delay=0"
                       : site == Site::retrier ? "/status/500"
                                               : "/get";
    platform::URLRequest urlRequest(platform::URL::make(testpeers::url("httpbin", path)));
    // The adapter holds and acts only on requests with this header.
    urlRequest.setValue("1", "X-Under-Test");
    // The main handler's slot is taken before the request exists, so it counts even if the request
    // finishes before this function returns.
    const auto mainHandler = a.calls.add();
    RequestPtr made;
    switch (kind) {
    case Kind::data: {
        a.addHandler = [](Actor& actor, const RequestPtr& req) {
            const auto i = actor.calls.add();
            // The cast relies on addHandler being used only on the request made in this same case.
            std::static_pointer_cast<DataRequest>(req)->addResponseHandler(
                actor.queue, [&actor, i](const Response&) { actor.calls.called(i); });
        };
        a.addValidator = [](const RequestPtr& req) {
            std::static_pointer_cast<DataRequest>(req)->validate(
                [](const std::optional<platform::URLRequest>&, const platform::HTTPURLResponse&,
                   const std::optional<platform::Data>&) { return ValidationResult::success(); });
        };
        // Closures below capture the request weakly; a strong capture would store the request
        // inside itself and it would never expire as the test requires.
        auto r = request(session, urlRequest);
        std::weak_ptr<Request> weak = r;
        r->validate([&a, weak](const std::optional<platform::URLRequest>&, const platform::HTTPURLResponse& response,
                               const std::optional<platform::Data>&) {
            a.at(Site::validator, weak.lock());
            // A status of 500 or more fails validation, which is what sends the /status/500
            // request of the retrier site to the retrier.
            if (response.statusCode() >= 500)
                return ValidationResult::failure(platform::URLError::make(platform::URLError::Code::badServerResponse, std::nullopt));
            return ValidationResult::success();
        });
        r->addResponseHandler(a.queue, [&a, mainHandler, weak](const Response&) {
            a.at(Site::responseHandler, weak.lock());
            a.calls.called(mainHandler);
        });
        // The serializer's response handler is counted too, so it must also be called exactly
        // once.
        const auto serialized = a.calls.add();
        r->responseWithDataSerializer<ActingSerializer>(
            a.queue, std::make_shared<const ActingSerializer>(a, weak),
            [&a, serialized](const DataResponse<std::optional<platform::Data>, DZError>&) { a.calls.called(serialized); });
        made = r;
        break;
    }
    case Kind::stream: {
        a.addHandler = [](Actor& actor, const RequestPtr& req) {
            const auto i = actor.calls.add();
            std::static_pointer_cast<DataStreamRequest>(req)->addStreamHandler(
                actor.queue, [&actor, i](const DataStreamRequest::Stream<platform::Data, Never>& s) {
                    // Only the completion event counts; value events may come many times.
                    if (s.completion()) actor.calls.called(i);
                });
        };
        a.addValidator = [](const RequestPtr& req) {
            std::static_pointer_cast<DataStreamRequest>(req)->validate(
                [](const std::optional<platform::URLRequest>&, const platform::HTTPURLResponse&) {
                    return ValidationResult::success();
                });
        };
        auto r = streamRequest(session, urlRequest);
        std::weak_ptr<Request> weak = r;
        r->validate([&a, weak](const std::optional<platform::URLRequest>&, const platform::HTTPURLResponse&) {
            a.at(Site::validator, weak.lock());
            return ValidationResult::success();
        });
        r->addStreamHandler(a.queue, [&a, mainHandler, weak](const DataStreamRequest::Stream<platform::Data, Never>& s) {
            // The first value acts; later ones find acted already set.
            if (s.value()) a.at(Site::streamValue, weak.lock());
            // Value events end here; only the completion acts as the response handler and marks
            // the main slot.
            if (!s.completion()) return;
            a.at(Site::responseHandler, weak.lock());
            a.calls.called(mainHandler);
        });
        made = r;
        break;
    }
    case Kind::download: {
        using Raw = DownloadResponse<std::optional<platform::URL>, DZError>;
        a.addHandler = [](Actor& actor, const RequestPtr& req) {
            const auto i = actor.calls.add();
            std::static_pointer_cast<DownloadRequest>(req)->appendRawResponseHandler(
                actor.queue, [&actor, i](const Raw&) { actor.calls.called(i); });
        };
        a.addValidator = [](const RequestPtr& req) {
            std::static_pointer_cast<DownloadRequest>(req)->validate(
                [](const std::optional<platform::URLRequest>&, const platform::HTTPURLResponse&,
                   const std::optional<platform::URL>&) { return ValidationResult::success(); });
        };
        // The destination closure is given to download() before the request exists, so it captures
        // a shared slot that is filled with the request right after.
        auto holder = std::make_shared<std::weak_ptr<Request>>();
        auto r = download(session, urlRequest,
                          [&a, holder, destination](const platform::URL&, const platform::HTTPURLResponse&) {
                              a.at(Site::downloadDestination, holder->lock());
                              // The same destination file is reused by every case, so the previous
                              // one is removed first.
                              return DownloadRequest::DestinationChoice{platform::URL::fileURL(destination),
                                                                         DownloadRequest::Options::removePreviousFile()};
                          });
        *holder = r;
        std::weak_ptr<Request> weak = r;
        r->validate([&a, weak](const std::optional<platform::URLRequest>&, const platform::HTTPURLResponse&,
                               const std::optional<platform::URL>&) {
            a.at(Site::validator, weak.lock());
            return ValidationResult::success();
        });
        r->appendRawResponseHandler(a.queue, [&a, mainHandler, weak](const Raw&) {
            a.at(Site::responseHandler, weak.lock());
            a.calls.called(mainHandler);
        });
        made = r;
        break;
    }
    case Kind::webSocket: {
        using Event = WebSocketRequest::Event<WebSocketRequest::Message, Never>;
        using Case = WebSocketEventKind<WebSocketRequest::Message, Never>::Case;
        a.addHandler = [](Actor& actor, const RequestPtr& req) {
            const auto i = actor.calls.add();
            std::static_pointer_cast<WebSocketRequest>(req)->addMessageEventHandler(
                actor.queue, [&actor, i](const Event& e) {
                    // Only the completed event counts, like the main handler below.
                    if (e.kind().kind() == Case::completed) actor.calls.called(i);
                });
        };
        // Nothing to add, so addValidator for a socket acts and counts nothing.
        a.addValidator = [](const RequestPtr&) {}; // sockets have no validators
        platform::URLRequest socket(platform::URL::make(testpeers::url("ws", "/")));
        // Tagged so the adapter holds and acts on the socket request as well.
        socket.setValue("1", "X-Under-Test");
        auto r = websocketRequest(session, socket);
        std::weak_ptr<Request> weak = r;
        r->addMessageEventHandler(a.queue, [&a, mainHandler, weak](const Event& e) {
            // Each event kind maps to its own site; only completion marks the main slot.
            switch (e.kind().kind()) {
            case Case::connected: a.at(Site::socketConnected, weak.lock()); break;
            case Case::receivedMessage: a.at(Site::socketMessage, weak.lock()); break;
            case Case::disconnected: a.at(Site::socketDisconnected, weak.lock()); break;
            case Case::completed:
                a.at(Site::responseHandler, weak.lock());
                a.calls.called(mainHandler);
                break;
            // Other event kinds are ignored.
            default: break;
            }
        });
        // Sent once connected; the echo server then closes.
        for (const char* text : {"hello", "close:1000"})
            r->sendMessage(WebSocketRequest::Message(std::string(text)), a.queue, [](const auto&) {});
        made = r;
        break;
    }
    }
    // These four sites are installed on every kind of request, after its own handlers.
    std::weak_ptr<Request> weak = made;
    made->setDownloadProgressHandler(a.queue, [&a, weak](const platform::Progress&) {
        a.at(Site::progressHandler, weak.lock());
    });
    made->registerCURLHandler(a.queue, [&a, weak](const std::string&) { a.at(Site::curlHandler, weak.lock()); });
    made->setURLRequestHandler(a.queue, [&a, weak](const platform::URLRequest&) {
        a.at(Site::urlRequestHandler, weak.lock());
    });
    made->setURLSessionTaskHandler(a.queue, [&a, weak](const Request::TaskPtr&) { a.at(Site::taskHandler, weak.lock()); });
    // Watched only now, with every site in place: the adapter waits for this, so no site can be
    // reached before it is installed.
    a.watch(made);
    return made;
}

// Runs one case per kind, site and action: 20 data, 5 stream, 6 download and 7 socket sites make
// 38, times 9 actions, 342 cases, each with its own actor, session and request.
TEST_F(Reentrancy, EveryActionFromInsideEveryCallbackCallsEachHandlerOnce) {
    const std::vector<std::pair<Kind, std::vector<Site>>> kinds = {
        {Kind::data,
         {Site::monitorResumeTask, Site::monitorData, Site::monitorCompleteTask, Site::monitorFinish,
          Site::responseHandler, Site::validator, Site::redirectHandler, Site::cachedResponseHandler,
          Site::progressHandler, Site::adapter, Site::retrier, Site::monitorCreateURLRequest, Site::monitorCreateTask,
          Site::monitorMetrics, Site::monitorValidate, Site::monitorParse, Site::curlHandler, Site::urlRequestHandler,
          Site::taskHandler, Site::serializer}},
        {Kind::stream, {Site::streamValue, Site::responseHandler, Site::validator, Site::monitorFinish, Site::adapter}},
        {Kind::download,
         {Site::downloadDestination, Site::responseHandler, Site::validator, Site::progressHandler,
          Site::monitorFinish, Site::adapter}},
        {Kind::webSocket,
         {Site::socketConnected, Site::socketMessage, Site::socketDisconnected, Site::responseHandler,
          Site::monitorFinish, Site::adapter, Site::taskHandler}},
    };
    const Action actions[] = {Action::cancel,      Action::suspendResume, Action::invalidateURLSession,
                              Action::finishURLSession, Action::dropSession, Action::dropRequest,   Action::newRequest,
                              Action::addResponseHandler, Action::addValidator};
    // One file per process, so separate runs do not share it; each case removes it at the end.
    const std::string destination =
        testing::TempDir() + "dz-reentrancy-" + std::to_string(::getpid()) + ".bin";
    for (const auto& [kind, sites] : kinds)
    for (Site site : sites) {
        for (Action action : actions) {
            // Indexed by the Kind value, so it must follow Kind's order.
            static const char* kindNames[] = {"data", "stream", "download", "webSocket"};
            SCOPED_TRACE(std::string(kindNames[static_cast<int>(kind)]) +
                         " / " + nameOf(site) + " / " + nameOf(action));
            // A fresh actor per case: acted, done and the counts never carry over.
            auto actor = std::make_shared<Actor>();
            actor->site = site;
            actor->action = action;
            auto monitor = std::make_shared<Monitor>(*actor);
            auto configuration = ephemeralConfiguration();
            // Each case's session gets a new cache of its own.
            configuration.urlCache = std::make_shared<platform::URLCache>();
            Session::Policies policies;
            policies.redirectHandler = std::make_shared<Redirects>(*actor);
            policies.cachedResponseHandler = std::make_shared<Caches>(*actor);
            policies.interceptor = interceptorFor(*actor);
            std::weak_ptr<Session> weakSession;
            std::weak_ptr<platform::URLSession> weakURLSession;
            {
                // The local session and the actor's copy are the only references the test holds;
                // once this scope ends, only the actor's is left, which dropSession can release
                // from inside a callback.
                auto session = Session::make(configuration, nullptr, nullptr, true, nullptr, nullptr, policies,
                                             std::vector<std::shared_ptr<EventMonitor>>{monitor});
                weakSession = session;
                weakURLSession = session->session();
                {
                    std::lock_guard lock(actor->mutex);
                    actor->session = session;
                }
                auto made = makeRequest(kind, site, session, *actor, destination);
                // Stored under the lock because a callback may already be running and reading
                // request.
                std::lock_guard lock(actor->mutex);
                actor->request = made;
            }

            EXPECT_TRUE(actor->doneWithin(30s)) << "the site was never reached";
            // On a timeout the state of the watched request is printed to show where it stopped.
            if (!actor->calls.allCalledWithin(30s)) {
                auto r = actor->watchedNow();
                ADD_FAILURE() << " state " << (r ? int(r->state()) : -1) << " tasks " << (r ? r->tasks().size() : 0)
                              << " taskState " << (r && r->lastTask() ? int(r->lastTask()->state()) : -1)
                              << " error " << (r && r->error() ? r->error()->localizedDescription() : std::string("none"))
                              << " finishing " << (r ? r->hasFinishInProgress() : false);
            }
            // Calls made late would show up now; nothing may be called twice.
            auto settled = std::make_shared<std::promise<void>>();
            // A block on the serial handler queue runs only after every handler already queued, so
            // counts read after it are settled.
            actor->queue->async([settled] { settled->set_value(); });
            settled->get_future().wait();
            // Zero means a handler was never called, two means it was called twice.
            for (int c : actor->calls.snapshot()) EXPECT_EQ(c, 1);
            // Swapped out under the lock and joined outside it, since an answer thread calls back
            // into the library, which may reach at() and its lock.
            std::vector<std::thread> answerers;
            {
                std::lock_guard lock(actor->mutex);
                answerers.swap(actor->answerers);
            }
            for (auto& t : answerers) t.join();

            // The caller lets go: the session, its URL session and the requests go too.
            std::shared_ptr<Session> session;
            std::shared_ptr<DataRequest> made;
            RequestPtr request;
            {
                std::lock_guard lock(actor->mutex);
                session.swap(actor->session);
                made.swap(actor->made);
                request.swap(actor->request);
            }
            if (made) {
                // A request started from inside must have ended by now, whatever happened to the
                // one under test.
                EXPECT_TRUE(made->isFinished()) << "a request made from inside never ended";
            }
            session.reset();
            made.reset();
            request.reset();
            // The library may let go of the session and request on its own queues after the last
            // reference, so this waits up to ten seconds before checking.
            auto deadline = std::chrono::steady_clock::now() + 10s;
            while ((!weakSession.expired() || !weakURLSession.expired() || !actor->watched.expired()) &&
                   std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(1ms);
            EXPECT_TRUE(weakSession.expired()) << "the session outlived its last reference";
            EXPECT_TRUE(weakURLSession.expired()) << "the URL session outlived its session";
            EXPECT_TRUE(actor->watched.expired()) << "the request outlived everything";
            // The monitor's queue holds nothing that still reaches the actor.
            auto drained = std::make_shared<std::promise<void>>();
            // Runs after every block already on the monitor's queue, so none can touch the actor
            // once it is destroyed.
            monitor->queue()->async([drained] { drained->set_value(); });
            drained->get_future().wait();
            // Removed after each case, so the next download starts without the file.
            std::filesystem::remove(destination);
        }
    }
}

// A handler that waits, from inside, for a block on the queue it runs on would
// wait for itself: on the session's root queue, on a queue that targets it, or
// on the main queue, the wait stops the process with the deadlock message
// instead of hanging.
TEST(ReentrancyDeathTest, WaitingOnItsOwnQueueFromInsideAHandlerStopsTheProcess) {
    TESTPEERS_REQUIRE();
    // The threadsafe style runs the death statement in a freshly started copy of the test binary,
    // so the threads and queues of earlier tests are not carried into it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The same wait is tried on each of the three queues a handler can be called on.
    for (const char* which : {"root", "serialization", "main"}) {
        SCOPED_TRACE(which);
        // The handler runs on the queue it then waits on; the sleep keeps the statement alive
        // until it does, and the process must die with a message containing "would deadlock".
        EXPECT_DEATH(
            {
                auto session = Session::make(ephemeralConfiguration());
                const std::string name = which;
                auto queue = name == "root"            ? session->rootQueue()
                             : name == "serialization" ? session->serializationQueue()
                                                       : platform::DispatchQueue::main();
                platform::URLRequest get(platform::URL::make(testpeers::url("httpbin", "/get")));
                request(session, get)->addResponseHandler(queue, [queue](const Response&) { queue->sync([] {}); });
                std::this_thread::sleep_for(30s); // the handler ends the process long before
            },
            "would deadlock");
    }
}

} // namespace
} // namespace dz
