// Seeded random sequences against the library's session: requests of every
// kind with random validators, adapters and retriers that answer now, later
// or with a failure, and calls from several threads (cancel, suspend, resume,
// cancel with resume data, a handler added late, the URL session ended, the
// caller's reference dropped). Whatever the order, every handler is called
// exactly once, a body that ends well is the peer's byte for byte, a request
// the caller cancelled does not end well, and everything goes once the
// caller lets go. A failing run names its seed; DZ_SEQ_FIRST=<seed>
// DZ_SEQ_SEEDS=1 runs it again.
#include "net/core/Session.hpp"
#include "net/core/SessionConfigurationPresets.hpp"
#include "net/policies/EventMonitor.hpp"
#include "net/policies/RequestInterceptor.hpp"
#include "net/requests/DataStreamRequest.hpp"
#include "net/requests/DownloadRequest.hpp"
#include "net/requests/MultipartFormData.hpp"
#include "net/requests/SessionRequests.hpp"
#include "net/requests/SessionTransferRequests.hpp"
#include "net/requests/SessionWebSocketRequests.hpp"
#include "net/requests/WebSocketRequest.hpp"
#include "platform/foundation/URLError.hpp"

// After the library: its printed forms must not meet std::quoted first.
#include "../servers/Peers.hpp"
#include "tests/Sequences.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>

namespace dz {
namespace {

using namespace std::chrono_literals;
using sequences::Dice;
using sequences::Later;
using sequences::pattern;
using sequences::readAll;
using platform::Data;

// Enumerators index kindName's table, so the two lists must stay in the same order. make draws the
// kind with below(6) and so never picks resumed; only resumeFrom creates that kind. If resumed did
// come up in make, it would be turned into a plain download.
enum class Kind { data, stream, download, upload, multipart, webSocket, resumed };
const char* kindName(Kind k) {
    static const char* names[] = {"data", "stream", "download", "upload", "multipart", "web-socket", "resumed"};
    return names[static_cast<int>(k)];
}

// One place a request can go. The URL is fetched with GET; body holds the peer's exact bytes, or
// nullopt when the reply is not compared byte for byte.
struct Target {
    const char* label;
    std::string url;
    std::optional<Data> body;
};

// Built once per test. Each Driver keeps the vector by reference, so it must outlive every driver
// made from it.
std::vector<Target> targets() {
    std::vector<Target> t;
    t.push_back({"nginx 1k", testpeers::url("nginx_http", testpeers::file("1k")), readAll(testpeers::localFile("1k"))});
    t.push_back({"nginx 4m", testpeers::url("nginx_http", testpeers::file("4m")), readAll(testpeers::localFile("4m"))});
    // Cut short after half: only a download resumed from it ends well, whole.
    t.push_back({"cut", testpeers::url("fault.close_mid_body", "/30000/60000"), pattern(60000)});
    // No expected body, so only the handler count and the cancel rules are checked here, not the
    // bytes.
    t.push_back({"drip", testpeers::url("fault.connections", "/drip/8/25"), std::nullopt});
    t.push_back({"redirect", testpeers::url("httpbin", "/redirect/2"), std::nullopt});
    // A 500 reply gets through to the handlers as a success only when the request has no status
    // validator; the body is never compared.
    t.push_back({"status 500", testpeers::url("httpbin", "/status/500"), std::nullopt});
    return t;
}

// Passes the body on, or refuses it; a failed request stays failed.
struct CopyingSerializer final : DataResponseSerializerProtocol<std::optional<Data>> {
    explicit CopyingSerializer(bool refuse) : refuse(refuse) {}
    Serialized<std::optional<Data>> serialize(const std::optional<platform::URLRequest>&, const HTTPResponsePtr&,
                                              const std::optional<Data>& data,
                                              const platform::ErrorPtr& error) const override {
        // The error is checked before refuse, so a failed request keeps its own error whether or
        // not this serializer refuses.
        if (error) return tl::unexpected(error);
        // Turns every body that would have succeeded into a failure. judge reports a handler with
        // mustFail that still ended well.
        if (refuse) return tl::unexpected(platform::makeError("test.sequences", 1, "refused"));
        return data;
    }
    const bool refuse;
};

// One handler's deliveries and what it was given.
struct Handler {
    // Incremented under the Driver's mutex_ on each delivery. judge wants exactly 1, and a second
    // delivery overwrites the fields below with the later result.
    int calls = 0;
    bool success = false;
    std::optional<DZError> error;
    Data body;
    // The HTTP response its response came with: names the attempt (the task
    // that got it) the handler was served from.
    std::shared_ptr<const platform::URLResponse> from;
    // Taken from cancelledByUs at the moment the handler is added, in handlerFor.
    bool addedBeforeCancel = true;
    bool mustFail = false; // its serializer refuses every body
};

// One request made by the run, together with every handler put on it and what judge checks it
// against.
struct Record {
    std::string label;
    Kind kind = Kind::data;
    std::optional<Data> expected;
    std::string echoed; // what httpbin should echo back (uploads), or the form part (multipart)
    // Strong reference held until released(). Until then FinishCounter's raw-pointer keys stay
    // valid and cannot be reused by a new request.
    std::shared_ptr<Request> request;
    // Watched by released() after the strong reference is dropped, to show whether the request
    // itself went away.
    std::weak_ptr<Request> weak;
    std::vector<std::shared_ptr<Handler>> handlers;
    // Atomic because caller threads set it through cancel() while handlerFor and judge read it. It
    // is only ever set, never cleared.
    std::atomic<bool> cancelledByUs{false};
    // The file path the download's destination closure moves the file to. It comes from
    // nextDestination, so it is unique within the run.
    std::string destination;
};

// Counts each request's finish as the monitors hear it.
class FinishCounter : public EventMonitor {
public:
    platform::DispatchQueuePtr queue() const override { return queue_; }
    void requestDidFinish(const RequestPtr& r) override {
        std::lock_guard lock(mutex);
        ++finishes[r.get()];
    }
    int finishesOf(const Request* r) {
        std::lock_guard lock(mutex);
        auto it = finishes.find(r);
        return it == finishes.end() ? 0 : it->second;
    }
    // Queues an empty block on the serial queue and waits for it, so finishes queued before the
    // call have been counted. If the queue is stuck, the wait gives up after 10 seconds and
    // returns anyway.
    void drain() {
        auto done = std::make_shared<std::promise<void>>();
        auto f = done->get_future();
        queue_->async([done] { done->set_value(); });
        f.wait_for(10s);
    }

private:
    platform::DispatchQueuePtr queue_ = platform::DispatchQueue::serial("test.sequences.monitor");
    std::mutex mutex;
    std::map<const Request*, int> finishes;
};

// Runs one seed. The interceptor and the download handlers capture weak_from_this, so the Driver
// must be owned by a shared_ptr (runSeeds gets it from make_shared), and callbacks that fire after
// it is gone fall back to plain answers.
class Driver : public std::enable_shared_from_this<Driver> {
public:
    Driver(std::uint64_t seed, const std::vector<Target>& targets, std::string folder)
        : seed_(seed), dice_(seed), targets_(targets), folder_(std::move(folder)) {}

    // Builds a session from random choices, lets the caller threads act on it, then resumes
    // everything, waits for the handlers and judges each record. It returns one line per broken
    // rule.
    std::vector<std::string> run() {
        std::vector<std::string> out;
        Session::Policies policies;
        if (dice_.chance(60)) policies.interceptor = interceptor();
        auto configuration = ephemeralConfiguration();
        // A 3-second request timeout keeps a stalled peer from outlasting the 60-second wait
        // below.
        configuration.timeoutIntervalForRequest = 3;
        // Allowed many connections, the URL session carries its tasks on
        // several transfer threads.
        if (dice_.chance(30)) configuration.httpMaximumConnectionsPerHost = 64;
        // Drawn true four times in five and passed to Session::make as its fourth argument.
        const bool immediately = dice_.chance(80);
        auto session = Session::make(configuration, nullptr, nullptr, immediately, nullptr, nullptr, policies,
                                     std::vector<std::shared_ptr<EventMonitor>>{monitor_});
        // The driver itself keeps only weak references plus session_. The caller step that resets
        // session_ can therefore drop the last strong reference the driver holds.
        weakSession_ = session;
        weakURLSession_ = session->session();
        {
            std::lock_guard lock(mutex_);
            session_ = session;
        }
        // Without this reset the local would keep the session alive for the whole run, and
        // dropping session_ would test nothing.
        session.reset();

        // below(n) indexes a vector of size n in make, so it gives 0 to n-1. That means 2 to 4
        // threads, each taking 5 to 14 steps.
        const int threads = 2 + dice_.below(3);
        const int steps = 5 + dice_.below(10);
        std::vector<std::thread> callers;
        for (int i = 0; i < threads; ++i)
            callers.emplace_back([this, steps, s = dice_.next()] { caller(s, steps); });
        for (auto& t : callers) t.join();

        // The end: every request runs to its end (or the URL session is ended).
        for (auto& r : snapshot()) r->request->resume();
        // One run in five ends the URL session here, so whatever is still running ends with the
        // session's cancellation instead.
        if (dice_.chance(20)) {
            if (auto s = weakSession_.lock()) s->session()->invalidateAndCancel();
        }

        // Every handler once (also those of the downloads resumed from
        // them), and every request's finish heard by the monitor, within a
        // bound. The monitor hears it on a queue of its own, which may come
        // after the handlers' queue.
        if (!sequences::waitWhile([&] { return !unfinished().empty() || unheard() || resuming_ > 0; }, 60s) &&
            !unfinished().empty())
            out.push_back("handlers never called:" + unfinished());
        // Stops later_ before the queues are drained and the records judged.
        later_.stop();
        // Calls made twice would show by now.
        drain();
        monitor_->drain();
        // Held through every judge call, so no handler can update its Handler while the record is
        // being checked.
        std::lock_guard lock(mutex_);
        for (auto& r : records_) judge(*r, out);
        return out;
    }

    // The caller lets go: the session, its URL session and its requests go too.
    std::vector<std::string> released() {
        sequences::Leftovers left;
        left.watch("session", weakSession_);
        left.watch("URL session", weakURLSession_);
        {
            std::lock_guard lock(mutex_);
            for (auto& r : records_) {
                left.watch("request", r->weak);
                r->request.reset();
            }
            session_.reset();
        }
        return left.after(10s);
    }

private:
    using Records = std::vector<std::shared_ptr<Record>>;

    // A copy of the list, so callers can act on requests without holding mutex_ while those
    // requests call back into handlers that take it.
    Records snapshot() {
        std::lock_guard lock(mutex_);
        return records_;
    }

    // Whether a request has yet to be heard finishing (judged below).
    bool unheard() {
        std::lock_guard lock(mutex_);
        return std::any_of(records_.begin(), records_.end(),
                           [&](const auto& r) { return monitor_->finishesOf(r->request.get()) == 0; });
    }

    // Describes each record with at least one uncalled handler, once per record because of the
    // break. Request state, task count, last task state and whether a finish is in progress are
    // given as integers; a request with no task shows -1.
    std::string unfinished() {
        std::lock_guard lock(mutex_);
        std::string out;
        for (auto& r : records_)
            for (auto& h : r->handlers)
                if (h->calls == 0) {
                    auto req = r->request;
                    out += "\n  " + r->label + " state " + std::to_string(static_cast<int>(req->state())) +
                           " tasks " + std::to_string(req->tasks().size()) + " task state " +
                           std::to_string(req->lastTask() ? static_cast<int>(req->lastTask()->state()) : -1) +
                           " finishing " + std::to_string(req->hasFinishInProgress());
                    break;
                }
        return out;
    }

    // The same barrier as FinishCounter::drain, run on the handlers' serial queue, so any second
    // call already queued has been counted.
    void drain() {
        auto done = std::make_shared<std::promise<void>>();
        auto f = done->get_future();
        queue_->async([done] { done->set_value(); });
        f.wait_for(10s);
    }

    // Adapts now, later or with a failure; retries a failed attempt at most
    // twice, now or later.
    std::shared_ptr<RequestInterceptor> interceptor() {
        std::weak_ptr<Driver> weak = weak_from_this();
        return std::make_shared<Interceptor>(
            [weak](const platform::URLRequest& in, const std::shared_ptr<Session>&, AdaptCompletion done) {
                auto self = weak.lock();
                if (!self) return done(AdaptResult::success(in));
                const int pick = self->dice_.below(100);
                if (pick < 5)
                    return done(AdaptResult::failure(
                        platform::URLError::make(platform::URLError::Code::badURL, std::nullopt)));
                if (pick < 60) return done(AdaptResult::success(in));
                self->later_.after(std::chrono::milliseconds(self->dice_.below(30)),
                                   [done, in] { done(AdaptResult::success(in)); });
            },
            [weak](const RequestPtr& r, const std::shared_ptr<Session>&, const platform::ErrorPtr&,
                   RetryCompletion done) {
                auto self = weak.lock();
                const bool again = self && r->retryCount() < 2 && self->dice_.chance(60);
                auto result = again ? RetryResult::retryWithDelay(0.005) : RetryResult::doNotRetry();
                if (!self || self->dice_.chance(50)) return done(result);
                self->later_.after(std::chrono::milliseconds(self->dice_.below(30)), [done, result] { done(result); });
            });
    }

    // Runs with mutex_ held, because addHandler is always called under it. The handler is pushed
    // onto the record before the library can deliver to it.
    std::shared_ptr<Handler> handlerFor(Record& r) {
        auto h = std::make_shared<Handler>();
        h->addedBeforeCancel = !r.cancelledByUs.load();
        r.handlers.push_back(h);
        return h;
    }

    // Adds one response handler of the request's kind; the caller holds mutex_.
    void addHandler(Record& r) {
        auto h = handlerFor(r);
        auto count = [this, h](bool success, std::optional<DZError> error, Data body,
                               std::shared_ptr<const platform::URLResponse> from) {
            std::lock_guard lock(mutex_);
            ++h->calls;
            h->success = success;
            h->error = std::move(error);
            h->body = std::move(body);
            h->from = std::move(from);
        };
        switch (r.kind) {
        case Kind::data:
        case Kind::upload:
        case Kind::multipart: {
            auto handler = [count](const DataResponse<std::optional<Data>, DZError>& response) {
                count(response.result.isSuccess(),
                      response.result.isSuccess() ? std::nullopt : std::optional<DZError>(response.result.error()),
                      response.data.value_or(Data()), response.response);
            };
            auto data = std::static_pointer_cast<DataRequest>(r.request);
            // Seven handlers in ten use the plain response handler. The rest go through
            // CopyingSerializer, and 30% of those (about 9% of all) refuse every body and are
            // marked mustFail.
            if (dice_.chance(70)) {
                data->addResponseHandler(queue_, handler);
                break;
            }
            h->mustFail = dice_.chance(30);
            data->responseWithDataSerializer<CopyingSerializer>(
                queue_, std::make_shared<const CopyingSerializer>(h->mustFail), handler);
            break;
        }
        case Kind::stream: {
            // The buffer is shared by every delivery to this one handler. Each value is appended,
            // and the completion reports the bytes gathered so far as the body.
            auto body = std::make_shared<Data>();
            std::static_pointer_cast<DataStreamRequest>(r.request)->addStreamHandler(
                queue_, [count, body](const DataStreamRequest::Stream<Data, Never>& s) {
                    if (auto v = s.value()) body->insert(body->end(), v->begin(), v->end());
                    if (auto c = s.completion()) count(!c->error, c->error, *body, c->response);
                });
            break;
        }
        case Kind::download:
        case Kind::resumed: {
            // A download cut short hands back resume data: often, a new download goes on from it.
            std::weak_ptr<Driver> weak = weak_from_this();
            std::weak_ptr<Session> session = session_;
            // Only the first handler of a download may start a resume, and then seven times in
            // ten. Later handlers on the same request never start a second resumed download from
            // the same resume data.
            auto again = h == r.handlers.front() && dice_.chance(70);
            auto expected = r.expected;
            auto label = r.label;
            std::static_pointer_cast<DownloadRequest>(r.request)->appendRawResponseHandler(
                queue_, [count, weak, session, again, expected, label](
                            const DownloadResponse<std::optional<platform::URL>, DZError>& response) {
                    auto self = weak.lock();
                    auto s = session.lock();
                    // Counted before this handler is: the run is not over while
                    // a request it starts is still to be made.
                    if (self && s && again && response.resumeData) {
                        ++self->resuming_;
                        self->later_.after(0ms, [self, s, data = *response.resumeData, expected, label] {
                            self->resumeFrom(s, data, expected, label);
                            // Decremented only after resumeFrom has pushed its record, so run's
                            // wait never sees resuming_ at 0 before the new record is listed.
                            --self->resuming_;
                        });
                    }
                    Data body;
                    // The file is read only for a success that carries a URL; a failure reports an
                    // empty body.
                    if (response.result.isSuccess() && response.result.value())
                        body = readAll(response.result.value()->filePath());
                    count(response.result.isSuccess(),
                          response.result.isSuccess() ? std::nullopt : std::optional<DZError>(response.result.error()),
                          std::move(body), response.response);
                });
            break;
        }
        case Kind::webSocket: {
            using Case = WebSocketEventKind<WebSocketRequest::Message, Never>::Case;
            std::static_pointer_cast<WebSocketRequest>(r.request)->addMessageEventHandler(
                queue_, [count](const WebSocketRequest::Event<WebSocketRequest::Message, Never>& e) {
                    // Only the completed event counts, and always as a success with no body and no
                    // response. judge therefore skips the cancel and body checks for web sockets.
                    if (e.kind().kind() == Case::completed) count(true, std::nullopt, Data(), nullptr);
                });
            break;
        }
        }
    }

    // One time in four there is no validator. Otherwise a validator is added for each cast that
    // matches. Streams get one only on pick 1, and a request no cast matches gets none.
    void addValidator(Record& r, Dice& dice) {
        const int pick = dice.below(4);
        if (pick == 0) return;
        auto data = std::dynamic_pointer_cast<DataRequest>(r.request);
        auto download = std::dynamic_pointer_cast<DownloadRequest>(r.request);
        auto stream = std::dynamic_pointer_cast<DataStreamRequest>(r.request);
        if (pick == 1) {
            if (data) data->validate();
            if (download) download->validate();
            if (stream) stream->validate(std::vector<int>{200});
        } else if (pick == 2) {
            if (data) data->validate(std::vector<int>{200, 201});
            if (download) download->validate(std::vector<int>{200});
        } else {
            // A validator whose answer a retry may change.
            auto fail = dice.chance(30);
            auto failure = [] {
                return ValidationResult::failure(
                    platform::URLError::make(platform::URLError::Code::badServerResponse, std::nullopt));
            };
            if (data)
                data->validate([fail, failure](const std::optional<platform::URLRequest>&, const platform::HTTPURLResponse&,
                                               const std::optional<Data>&) {
                    return fail ? failure() : ValidationResult::success();
                });
            if (download)
                download->validate([fail, failure](const std::optional<platform::URLRequest>&,
                                                   const platform::HTTPURLResponse&, const std::optional<platform::URL>&) {
                    return fail ? failure() : ValidationResult::success();
                });
        }
    }

    // Picks a target and a kind. Uploads, multipart and web sockets ignore the target and use
    // their own peers. The record is filled in, labelled, given its validator and handlers, and
    // published, all before any resume.
    std::shared_ptr<Record> make(Dice& dice, const std::shared_ptr<Session>& session) {
        auto r = std::make_shared<Record>();
        const auto& target = targets_[dice.below(static_cast<int>(targets_.size()))];
        r->kind = static_cast<Kind>(dice.below(6));
        platform::URLRequest get(platform::URL::make(target.url));
        switch (r->kind) {
        case Kind::data:
            r->request = request(session, get);
            r->expected = target.body;
            r->label = target.label;
            break;
        case Kind::stream:
            r->request = streamRequest(session, get);
            r->expected = target.body;
            r->label = target.label;
            break;
        case Kind::download:
        case Kind::resumed: {
            // Even if resumed had been drawn, make builds a plain download; only resumeFrom makes
            // resumed records.
            r->kind = Kind::download;
            r->destination = nextDestination();
            auto destination = r->destination;
            // Every attempt moves the file to the same path and removes any file already there, so
            // the handler reads only the last attempt's file.
            r->request = download(session, get, [destination](const platform::URL&, const platform::HTTPURLResponse&) {
                return DownloadRequest::DestinationChoice{platform::URL::fileURL(destination),
                                                          DownloadRequest::Options::removePreviousFile()};
            });
            r->expected = target.body;
            r->label = target.label;
            break;
        }
        case Kind::upload: {
            platform::URLRequest put(platform::URL::make(testpeers::url("httpbin", "/anything")));
            put.setHTTPMethod("PUT");
            // The body is one letter repeated 1 to 50000 times, for example 12 copies of 'q'.
            // httpbin's echo of it is compared in judge.
            r->echoed = std::string(1 + dice.below(50000), static_cast<char>('a' + dice.below(26)));
            r->request = upload(session, platform::dataFromString(r->echoed), put);
            r->label = "httpbin /anything";
            break;
        }
        case Kind::multipart: {
            r->echoed = "value " + std::to_string(dice.next());
            auto text = r->echoed;
            r->request = uploadMultipart(
                session, [text](MultipartFormData& form) { form.append(platform::dataFromString(text), "field"); },
                AnyURLConvertible(testpeers::url("httpbin", "/post")));
            r->label = "httpbin /post";
            break;
        }
        case Kind::webSocket: {
            auto socket = websocketRequest(session, platform::URLRequest(platform::URL::make(testpeers::url("ws", "/seq"))));
            // Both messages are queued before the caller's first resume, and their completions are
            // ignored; the record's handler waits only for the completed event.
            for (const char* text : {"hello", "close:1000"})
                socket->sendMessage(WebSocketRequest::Message(std::string(text)), queue_, [](const auto&) {});
            r->request = socket;
            r->label = "echo";
            break;
        }
        }
        r->weak = r->request;
        // The index is taken under mutex_ as records_.size(), so labels are unique, for example
        // "download nginx 4m #3".
        r->label = std::string(kindName(r->kind)) + " " + r->label;
        std::lock_guard lock(mutex_);
        r->label += " #" + std::to_string(records_.size());
        addValidator(*r, dice);
        addHandler(*r);
        // Three requests in ten start with a second handler, which judge checks just like the
        // first.
        if (dice.chance(30)) addHandler(*r);
        records_.push_back(r);
        return r;
    }

    // The counter is atomic because handlers and caller threads both reach here. Paths come out as
    // folder/seq-42-0.bin, seq-42-1.bin and so on, never reused within a seed.
    std::string nextDestination() {
        return folder_ + "/seq-" + std::to_string(seed_) + "-" + std::to_string(destinations_++) + ".bin";
    }

    // Each step sleeps 0 to 29 ms, then picks an op from below(100). 0 to 34, or any op while
    // there are no records, makes a request, which is resumed half the time. 35 to 49 resumes, 50
    // to 59 suspends, 60 to 71 cancels, 72 to 79 cancels a download with resume data, and 80 to 89
    // adds a late handler. 90 to 92 may end the URL session, 93 to 95 may drop session_, and 96 to
    // 99 does nothing.
    void caller(std::uint64_t seed, int steps) {
        Dice dice(seed);
        for (int i = 0; i < steps; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(dice.below(30)));
            std::shared_ptr<Session> session;
            {
                std::lock_guard lock(mutex_);
                session = session_;
            }
            auto list = snapshot();
            const int op = dice.below(100);
            if (op < 35 || list.empty()) {
                // Once session_ is gone no new request is made here, but the other ops still act
                // on the existing records.
                if (!session) continue;
                auto r = make(dice, session);
                if (dice.chance(50)) r->request->resume();
                continue;
            }
            auto r = list[dice.below(static_cast<int>(list.size()))];
            auto req = r->request;
            if (op < 50) {
                req->resume();
            } else if (op < 60) {
                req->suspend();
                // Six times in ten the suspend is undone after 0 to 19 ms. Otherwise the request
                // stays suspended until another step or the final resume in run.
                if (dice.chance(60)) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(dice.below(20)));
                    req->resume();
                }
            } else if (op < 72) {
                // The lambda is passed on so cancelledBy can watch the request's state around the
                // call.
                cancel(*r, [&] { req->cancel(); });
            } else if (op < 80) {
                auto d = std::dynamic_pointer_cast<DownloadRequest>(req);
                if (!d || !session) continue;
                std::weak_ptr<Driver> weak = weak_from_this();
                std::weak_ptr<Session> ws = session;
                auto expected = r->expected;
                auto label = r->label;
                cancel(*r, [&] {
                    // The handler holds only weak references. A new download starts only if the
                    // driver and session are still alive and resume data was given.
                    d->cancelWithResumeDataHandler([weak, ws, expected, label](std::optional<Data> data) {
                        auto self = weak.lock();
                        auto s = ws.lock();
                        if (self && s && data) self->resumeFrom(s, *data, expected, label);
                    });
                });
            } else if (op < 90) {
                std::lock_guard lock(mutex_);
                // A handler added late may come after the request finished, which is why judge
                // matches each handler to the task it was served from.
                addHandler(*r);
            } else if (op < 93) {
                // Ending the URL session cancels its tasks. Handlers must still each be called
                // once, and later requests on it must also end.
                if (session && dice.chance(40)) session->session()->invalidateAndCancel();
            } else if (op < 96) {
                std::lock_guard lock(mutex_);
                if (dice.chance(30)) session_.reset();
            }
        }
    }

    // A cancel that moved the request to cancelled (not one that came after its end).
    template <class F>
    void cancel(Record& r, F call) {
        if (sequences::cancelledBy(*r.request, call)) r.cancelledByUs = true;
    }

    // The new record keeps the expected body of the download it continues, so a resumed download
    // of the cut target must come out as the full 60000 bytes. It gets one handler and no
    // validator and is resumed at once; its first handler may resume again in turn.
    void resumeFrom(const std::shared_ptr<Session>& session, const Data& data, const std::optional<Data>& expected,
                    const std::string& from) {
        auto r = std::make_shared<Record>();
        r->kind = Kind::resumed;
        r->expected = expected;
        r->destination = nextDestination();
        auto destination = r->destination;
        r->request = downloadResumingWith(session, data, [destination](const platform::URL&, const platform::HTTPURLResponse&) {
            return DownloadRequest::DestinationChoice{platform::URL::fileURL(destination),
                                                      DownloadRequest::Options::removePreviousFile()};
        });
        r->weak = r->request;
        std::lock_guard lock(mutex_);
        // Labelled under mutex_ so the index matches records_.size(), for example "resumed from
        // download cut #2 #7".
        r->label = "resumed from " + from + " #" + std::to_string(records_.size());
        addHandler(*r);
        records_.push_back(r);
        r->request->resume();
    }

    void judge(Record& r, std::vector<std::string>& out) {
        // A retry after a serializer failed finishes the request again, and so
        // does a cancel that abandons such a retry before it was made.
        const int again = r.request->retryCount() + (r.request->isCancelled() ? 1 : 0);
        if (const int n = monitor_->finishesOf(r.request.get()); n < 1 || n > 1 + again)
            out.push_back(r.label + ": finished " + std::to_string(n) + " times with " +
                          std::to_string(r.request->retryCount()) + " retries, state " +
                          std::to_string(static_cast<int>(r.request->state())));
        for (std::size_t i = 0; i < r.handlers.size(); ++i) {
            auto& h = *r.handlers[i];
            const std::string who = r.label + " handler " + std::to_string(i);
            if (h.calls != 1) out.push_back(who + " called " + std::to_string(h.calls) + " times");
            if (h.calls == 0) continue;
            // A cancel that reached the request after its task had ended well
            // does not undo that end; one that stopped the task (or came
            // before there was one) leaves nothing to succeed. The task is
            // the one the handler was served from: a handler added after the
            // finish may send the request round again, and those served
            // before keep what the earlier attempt gave them.
            const auto tasks = r.request->tasks();
            // Defaults to the last task. Otherwise it becomes the 1-based position of the last
            // task whose response is the one the handler got: with three tasks and a match on the
            // second, served is 2. With no tasks it is 0 and task is null.
            std::size_t served = tasks.size();
            for (std::size_t k = 0; k < tasks.size(); ++k)
                if (h.from && tasks[k]->response() == h.from) served = k + 1;
            const auto task = served ? tasks[served - 1] : nullptr;
            // 0 when there is no task or the task ended without an error, so a success from a
            // finished task never matches URLError::cancelled.
            const long taskEnd = task && task->error() ? task->error()->code() : 0;
            // A success after our cancel is allowed only when the served task itself ended with
            // something other than cancelled.
            if (r.cancelledByUs && h.success && r.kind != Kind::webSocket &&
                (!task || taskEnd == platform::URLError::cancelled)) {
                out.push_back(who + ": the request was cancelled, yet it ended well (served from task " +
                              std::to_string(served) + " of " + std::to_string(tasks.size()) + ", which ended with " +
                              std::to_string(taskEnd) + ", retries " + std::to_string(r.request->retryCount()) +
                              ")");
            }
            if (!h.success) continue;
            // mustFail is checked only for successes; a mustFail handler that failed is what
            // should happen.
            if (h.mustFail) out.push_back(who + ": its serializer refused the body, yet it ended well");
            switch (r.kind) {
            case Kind::data:
            case Kind::stream:
            case Kind::download:
            case Kind::resumed:
                // A stream handler sees only what arrives after it was added.
                if (r.kind == Kind::stream && i > 0) break;
                // Targets with no expected body, such as drip, redirect and status 500, skip the
                // comparison.
                if (r.expected && h.body != *r.expected)
                    out.push_back(who + ": body of " + std::to_string(h.body.size()) + " bytes, not the peer's " +
                                  std::to_string(r.expected->size()));
                break;
            case Kind::upload:
            case Kind::multipart: {
                // The false argument makes a parse failure yield a discarded value instead of
                // throwing, which then counts as not echoed.
                auto json = nlohmann::json::parse(platform::stringFromData(h.body), nullptr, false);
                // Uploads are checked against the "data" field, multipart against form.field, each
                // compared with the exact string sent.
                bool echoed = !json.is_discarded() &&
                              (r.kind == Kind::upload ? json.value("data", std::string()) == r.echoed
                                                      : json.contains("form") && json["form"].value("field", std::string()) == r.echoed);
                if (!echoed) out.push_back(who + ": the peer did not get the body sent");
                break;
            }
            case Kind::webSocket: break;
            }
        }
    }

    // Used with destinations_ to name download files for this seed.
    const std::uint64_t seed_;
    // Draws for the session choices, the caller seeds, the interceptor and addHandler. Callers use
    // their own Dice for their ops.
    Dice dice_;
    Later later_;
    // A reference into the test's vector, which outlives every Driver.
    const std::vector<Target>& targets_;
    const std::string folder_;
    std::atomic<int> destinations_{0};
    std::atomic<int> resuming_{0}; // downloads a handler resumes, not yet made
    // A serial queue for every response, stream, message and send handler, so count's updates come
    // one at a time and drain covers them all.
    platform::DispatchQueuePtr queue_ = platform::DispatchQueue::serial("test.sequences.handlers");
    std::mutex mutex_;
    std::shared_ptr<Session> session_; // the callers' reference
    std::weak_ptr<Session> weakSession_;
    std::weak_ptr<platform::URLSession> weakURLSession_;
    // Only ever appended to, under mutex_. Every record stays here until the driver goes, and
    // released() drops its strong references.
    Records records_;
    // Handed to Session::make in run as the session's only monitor.
    std::shared_ptr<FinishCounter> monitor_ = std::make_shared<FinishCounter>();
};

class RandomSequences : public ::testing::Test {
protected:
    void SetUp() override { TESTPEERS_REQUIRE(); }
};

TEST_F(RandomSequences, EveryHandlerOnceAndEveryBodyExactWhateverTheCallsAndPolicies) {
    const auto all = targets();
    // runSeeds builds a fresh Driver for each seed with its own folder; the targets are built once
    // and shared by all of them.
    sequences::runSeeds("dz-sequences", [&](std::uint64_t seed, const std::string& folder) {
        return std::make_shared<Driver>(seed, all, folder);
    });
}

} // namespace
} // namespace dz
