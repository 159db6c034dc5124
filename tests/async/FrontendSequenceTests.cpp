// Seeded random sequences through the awaitable front-ends: data, download and
// stream tasks awaited by coroutines, and sinks on response publishers, with
// a retrier that retries a few times, and calls from several threads (the
// awaiting task cancelled, the record's own cancel, a download cancelled with
// its resume data, suspend, resume, one more awaiter added
// late, the caller's references to the request and the session dropped, the
// URL session ended). Whatever the order, every awaiter ends, and ends once,
// within a bound (a sink hears one value, then its completion, unless
// cancelled); an awaiter that ends well has the peer's body byte for byte and
// was not served by a task that was cancelled; each request's monitors hear at
// most one set of metrics per task it made (one for each unless it was
// cancelled or the session's end finished it) and its finish; and everything
// goes once the caller lets go. A failing run names its seed;
// DZ_SEQ_FIRST=<seed> DZ_SEQ_SEEDS=1 runs it again.
#include "tests/async/AsyncTestSupport.hpp"

#include "net/core/SessionConfigurationPresets.hpp"
#include "net/frontends/DataStreamTask.hpp"
#include "net/frontends/ResponsePublishers.hpp"
#include "net/frontends/Serializing.hpp"
#include "net/policies/EventMonitor.hpp"
#include "net/policies/RequestInterceptor.hpp"
#include "net/requests/SessionRequests.hpp"
#include "net/requests/SessionTransferRequests.hpp"
#include "platform/concurrency/CheckedContinuation.hpp"
#include "platform/publishers/Sink.hpp"
#include "platform/foundation/URLError.hpp"
#include "tests/servers/Peers.hpp"
#include "tests/Sequences.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

namespace dz {
namespace {

using namespace std::chrono_literals;
using platform::Data;
using platform::Task;
using sequences::Dice;
using sequences::Later;

struct Target {
    const char* label;
    std::string url;
    std::optional<Data> body;
};

std::vector<Target> targets() {
    return {
        {"nginx 1k", testpeers::url("nginx_http", testpeers::file("1k")), sequences::readAll(testpeers::localFile("1k"))},
        {"nginx 4m", testpeers::url("nginx_http", testpeers::file("4m")), sequences::readAll(testpeers::localFile("4m"))},
        {"cut", testpeers::url("fault.close_mid_body", "/30000/60000"), std::nullopt},
        {"drip", testpeers::url("fault.connections", "/drip/8/25"), std::nullopt},
        {"status 500", testpeers::url("httpbin", "/status/500"), std::nullopt},
    };
}

// What one awaiter was given.
struct Outcome {
    bool success = false;
    bool completed = true; // a stream reader saw the completion
    Data body;
    std::shared_ptr<const platform::URLResponse> from;
};

// Plain functions, not lambdas: g++ 12 mishandles capturing lambdas that are coroutines.
template <class T>
Task<Outcome> awaitResponse(T task) {
    auto response = co_await task.response();
    Outcome out;
    out.success = response.result.isSuccess();
    if (out.success) out.body = response.result.value();
    out.from = response.response;
    co_return out;
}

Task<Outcome> readStream(DataStreamTask::Sequence<Data, Never> sequence) {
    Outcome out;
    out.completed = false;
    auto it = sequence.makeAsyncIterator();
    while (auto element = co_await it.next()) {
        if (auto v = element->value()) out.body.insert(out.body.end(), v->begin(), v->end());
        if (auto c = element->completion()) {
            out.completed = true;
            out.success = !c->error;
            out.from = c->response;
        }
    }
    co_return out;
}

// A sink on a response publisher: what it heard, and a task that ends when
// it completes or is cancelled.
class SinkWatch : public std::enable_shared_from_this<SinkWatch> {
public:
    template <class Publisher>
    void subscribe(const Publisher& publisher) {
        std::weak_ptr<SinkWatch> weak = weak_from_this();
        auto handle = platform::sink(
            publisher,
            [weak](const auto&) {
                if (auto self = weak.lock()) self->heardCompletion();
            },
            [weak](const auto& response) {
                if (auto self = weak.lock()) self->heardValue(response);
            });
        std::lock_guard lock(mutex_);
        handle_ = std::move(handle);
    }
    void cancel() {
        platform::AnyCancellable handle;
        {
            std::lock_guard lock(mutex_);
            handle = std::move(handle_);
            cancelled_ = true;
        }
        handle.cancel();
        end();
    }
    void attach(platform::CheckedContinuation<Outcome> continuation) {
        {
            std::lock_guard lock(mutex_);
            if (!ended_) {
                continuation_ = std::move(continuation);
                return;
            }
        }
        continuation.resume(outcome());
    }
    Outcome outcome() {
        std::lock_guard lock(mutex_);
        return outcome_;
    }
    // What a sink must not do: hear more than one value or completion, a
    // value after its completion, or (left alone) end without both.
    std::string fault() {
        std::lock_guard lock(mutex_);
        if (values_ > 1 || completions_ > 1 || valueAfterCompletion_)
            return std::to_string(values_) + " values and " + std::to_string(completions_) + " completions";
        if (!cancelled_ && (values_ != 1 || completions_ != 1))
            return "left alone, it heard " + std::to_string(values_) + " values and " + std::to_string(completions_) +
                   " completions";
        return {};
    }

private:
    template <class Response>
    void heardValue(const Response& response) {
        std::lock_guard lock(mutex_);
        ++values_;
        valueAfterCompletion_ = valueAfterCompletion_ || completions_ > 0;
        outcome_.success = response.result.isSuccess();
        if (outcome_.success) outcome_.body = response.result.value();
        outcome_.from = response.response;
    }
    void heardCompletion() {
        {
            std::lock_guard lock(mutex_);
            ++completions_;
        }
        end();
    }
    void end() {
        std::optional<platform::CheckedContinuation<Outcome>> continuation;
        {
            std::lock_guard lock(mutex_);
            if (ended_) return;
            ended_ = true;
            continuation = std::move(continuation_);
            continuation_.reset();
        }
        if (continuation) continuation->resume(outcome());
    }

    std::mutex mutex_;
    platform::AnyCancellable handle_;
    std::optional<platform::CheckedContinuation<Outcome>> continuation_;
    Outcome outcome_;
    int values_ = 0, completions_ = 0;
    bool valueAfterCompletion_ = false, cancelled_ = false, ended_ = false;
};

Task<Outcome> awaitSink(std::shared_ptr<SinkWatch> watch) {
    auto body = [watch](platform::CheckedContinuation<Outcome> continuation) { watch->attach(std::move(continuation)); };
    auto ended = platform::withCheckedContinuation<Outcome>("sink", std::move(body));
    Outcome out = co_await ended;
    co_return out;
}

struct Awaiter {
    Task<Outcome> task;
    bool whole = true; // sees the whole body (a stream reader added later sees only the rest)
    std::shared_ptr<SinkWatch> sink; // set for a publisher's subscriber
    void cancel() const {
        if (sink) return sink->cancel();
        task.cancel();
    }
};

struct Entry {
    std::string label;
    std::optional<Data> expected;
    std::shared_ptr<Request> request; // the caller's reference; may be dropped
    std::weak_ptr<Request> weak;
    std::shared_ptr<Request> kept;    // held for judging only, after the run
    std::vector<Awaiter> awaiters;
    std::function<void()> cancelRecord; // the record's own cancel
    std::function<void()> cancelWithResumeData; // downloads
    std::function<Task<Outcome>()> another; // one more awaiter
    std::function<std::shared_ptr<SinkWatch>()> subscribe; // one more subscriber (publishers)
    bool stream = false;
    std::atomic<bool> cancelledByUs{false};
    std::atomic<bool> cancelAsked{false}; // some cancel was called, whatever it did
};

// Counts what each request's monitors hear.
class Heard : public EventMonitor {
public:
    platform::DispatchQueuePtr queue() const override { return queue_; }
    void requestDidGatherMetrics(const RequestPtr& r, const platform::URLSessionTaskMetrics&) override {
        std::lock_guard lock(mutex_);
        ++metrics_[r.get()];
    }
    void requestDidFinish(const RequestPtr& r) override {
        std::lock_guard lock(mutex_);
        ++finishes_[r.get()];
    }
    std::pair<int, int> of(const Request* r) {
        std::lock_guard lock(mutex_);
        return {metrics_[r], finishes_[r]};
    }
    void drain() {
        asynctest::Gate done;
        queue_->async([&done] { done.open(); });
        done.wait(10s);
    }

private:
    platform::DispatchQueuePtr queue_ = platform::DispatchQueue::serial("test.frontend-sequences.monitor");
    std::mutex mutex_;
    std::map<const Request*, int> metrics_, finishes_;
};

class Driver : public std::enable_shared_from_this<Driver> {
public:
    Driver(std::uint64_t seed, const std::vector<Target>& targets, std::string folder)
        : seed_(seed), dice_(seed), targets_(targets), folder_(std::move(folder)) {}

    std::vector<std::string> run() {
        Session::Policies policies;
        if (dice_.chance(70)) policies.interceptor = retrier();
        auto configuration = ephemeralConfiguration();
        configuration.timeoutIntervalForRequest = 3;
        auto session = Session::make(configuration, nullptr, nullptr, dice_.chance(70), nullptr, nullptr, policies,
                                     std::vector<std::shared_ptr<EventMonitor>>{heard_});
        weakSession_ = session;
        weakURLSession_ = session->session();
        {
            std::lock_guard lock(mutex_);
            session_ = std::move(session);
        }
        const int threads = 2 + dice_.below(3);
        const int steps = 5 + dice_.below(10);
        std::vector<std::thread> callers;
        for (int i = 0; i < threads; ++i)
            callers.emplace_back([this, steps, s = dice_.next()] { caller(s, steps); });
        for (auto& t : callers) t.join();

        // The end: every request runs to its end, or the URL session is ended.
        for (auto& e : snapshot())
            if (auto r = e->weak.lock()) r->resume();
        if (dice_.chance(20))
            if (auto s = weakSession_.lock()) s->session()->invalidateAndCancel();

        std::vector<std::string> out;
        for (auto& e : snapshot())
            for (std::size_t i = 0; i < e->awaiters.size(); ++i)
                if (!e->awaiters[i].task.waitFor(30s))
                    out.push_back(e->label + " awaiter " + std::to_string(i) + " never ended, request state " +
                                  std::to_string(static_cast<int>(e->kept->state())));
        if (out.empty() && !sequences::waitWhile([&] { return handlersOut_ > 0; }, 10s))
            out.push_back("a resume data handler was neither called nor let go");
        if (!out.empty()) {
            // Judging would wait on them again; the run is lost anyway.
            later_.stop();
            return out;
        }
        sequences::waitWhile([&] { return unheard(); }, 10s);
        later_.stop();
        heard_->drain();
        for (auto& e : entries_) judge(*e, out);
        return out;
    }

    // The caller lets go: the session, its URL session and its requests go too.
    std::vector<std::string> released() {
        sequences::Leftovers left;
        left.watch("session", weakSession_);
        left.watch("URL session", weakURLSession_);
        for (auto& e : entries_) {
            left.watch("request", e->weak);
            e->request.reset();
            e->kept.reset();
            e->awaiters.clear();
            e->cancelRecord = nullptr;
            e->cancelWithResumeData = nullptr;
            e->another = nullptr;
            e->subscribe = nullptr;
        }
        {
            std::lock_guard lock(mutex_);
            session_.reset();
        }
        return left.after(10s);
    }

private:
    std::vector<std::shared_ptr<Entry>> snapshot() {
        std::lock_guard lock(mutex_);
        return entries_;
    }

    bool unheard() {
        for (auto& e : entries_)
            if (heard_->of(e->kept.get()).second == 0) return true;
        return false;
    }

    // Retries a failed attempt at most twice, now or a little later.
    std::shared_ptr<RequestInterceptor> retrier() {
        std::weak_ptr<Driver> weak = weak_from_this();
        return std::make_shared<Interceptor>(
            [](const platform::URLRequest& in, const std::shared_ptr<Session>&, AdaptCompletion done) {
                done(AdaptResult::success(in));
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

    DownloadRequest::Destination destination() {
        const auto path = folder_ + "/frontend-" + std::to_string(seed_) + "-" + std::to_string(destinations_++) + ".bin";
        return [path](const platform::URL&, const platform::HTTPURLResponse&) {
            return DownloadRequest::DestinationChoice{platform::URL::fileURL(path),
                                                      DownloadRequest::Options::removePreviousFile()};
        };
    }

    // A download cancelled with its resume data; its handler is counted
    // until it has been called or let go. (The local peers send their bodies
    // too fast for a cancel to catch one half way often enough to resume.)
    void cancellingWithResumeData(Entry& e, const std::shared_ptr<DownloadRequest>& r) {
        std::weak_ptr<Driver> weak = weak_from_this();
        e.cancelWithResumeData = [weak, r] {
            auto self = weak.lock();
            if (!self) return;
            ++self->handlersOut_;
            std::shared_ptr<void> pending(nullptr, [weak](void*) {
                if (auto self = weak.lock()) --self->handlersOut_;
            });
            r->cancelWithResumeDataHandler([pending](std::optional<Data>) {});
        };
    }

    // A data or download request whose bytes a task awaits.
    template <class R>
    void awaitData(Entry& e, const std::shared_ptr<R>& r, bool autoCancel, Dice& dice) {
        if (dice.chance(50)) r->validate();
        auto t = serializingData(r, autoCancel);
        e.request = r;
        e.cancelRecord = [t] { t.cancel(); };
        // One more serializer, or the same task awaited once more.
        e.another = [r, t, autoCancel, n = std::make_shared<int>(0)] {
            return ++*n % 2 ? awaitResponse(serializingData(r, autoCancel)) : awaitResponse(t);
        };
        e.awaiters.push_back({awaitResponse(t)});
    }

    std::shared_ptr<Entry> make(Dice& dice, const std::shared_ptr<Session>& session) {
        auto e = std::make_shared<Entry>();
        const auto& target = targets_[dice.below(static_cast<int>(targets_.size()))];
        e->expected = target.body;
        platform::URLRequest get(platform::URL::make(target.url));
        const bool autoCancel = dice.chance(50);
        switch (dice.below(4)) {
        case 0: {
            auto r = request(session, get);
            awaitData(*e, r, autoCancel, dice);
            e->label = "data ";
            break;
        }
        case 1: {
            auto r = download(session, get, destination());
            awaitData(*e, r, autoCancel, dice);
            cancellingWithResumeData(*e, r);
            e->label = "download ";
            // Often while the bytes are still coming.
            if (dice.chance(40))
                later_.after(std::chrono::milliseconds(dice.below(40)), [this, e] { cancel(*e, e->cancelWithResumeData); });
            break;
        }
        case 2: {
            // Subscribing resumes the request.
            auto r = request(session, get);
            if (dice.chance(50)) r->validate();
            auto queue = queue_;
            auto subscribe = [r, queue] {
                auto watch = std::make_shared<SinkWatch>();
                watch->subscribe(publishData(r, queue));
                return watch;
            };
            e->request = r;
            e->label = "publisher ";
            e->cancelRecord = [r] { r->cancel(); };
            e->subscribe = subscribe;
            auto watch = subscribe();
            e->awaiters.push_back({awaitSink(watch), true, watch});
            break;
        }
        default: {
            auto r = streamRequest(session, get);
            if (dice.chance(50)) r->validate(std::vector<int>{200});
            DataStreamTask t = makeStreamTask(r);
            e->request = r;
            e->label = "stream ";
            e->stream = true;
            e->cancelRecord = [t] { t.cancel(); };
            e->another = [t, autoCancel] { return readStream(t.streamingData(autoCancel)); };
            e->awaiters.push_back({readStream(t.streamingData(autoCancel))});
            break;
        }
        }
        add(e, e->label + target.label + (autoCancel ? " auto" : ""));
        return e;
    }

    void add(const std::shared_ptr<Entry>& e, const std::string& label) {
        e->weak = e->request;
        e->kept = e->request;
        std::lock_guard lock(mutex_);
        e->label = label + " #" + std::to_string(entries_.size());
        entries_.push_back(e);
    }

    // A cancel that moved the request to cancelled (not one that came after its end).
    template <class F>
    void cancel(Entry& e, F call) {
        e.cancelAsked = true;
        if (sequences::cancelledBy(*e.kept, call)) e.cancelledByUs = true;
    }

    void caller(std::uint64_t seed, int steps) {
        Dice dice(seed);
        for (int i = 0; i < steps; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(dice.below(30)));
            std::shared_ptr<Session> session;
            std::vector<std::shared_ptr<Entry>> list;
            {
                std::lock_guard lock(mutex_);
                session = session_;
                list = entries_;
            }
            const int op = dice.below(100);
            if (op < 30 || list.empty()) {
                if (!session) continue;
                auto e = make(dice, session);
                if (dice.chance(60)) e->kept->resume();
                continue;
            }
            auto e = list[dice.below(static_cast<int>(list.size()))];
            std::unique_lock lock(mutex_);
            auto& req = *e->kept;
            if (op < 45) {
                req.resume();
            } else if (op < 55) {
                req.suspend();
                if (dice.chance(60)) {
                    lock.unlock();
                    std::this_thread::sleep_for(std::chrono::milliseconds(dice.below(20)));
                    req.resume();
                }
            } else if (op < 65) {
                auto& a = e->awaiters[dice.below(static_cast<int>(e->awaiters.size()))];
                cancel(*e, [&] { a.cancel(); });
            } else if (op < 72) {
                cancel(*e, [&] { e->cancelWithResumeData && dice.chance(50) ? e->cancelWithResumeData() : e->cancelRecord(); });
            } else if (op < 85) {
                if (e->subscribe) {
                    auto watch = e->subscribe();
                    e->awaiters.push_back({awaitSink(watch), true, watch});
                } else {
                    e->awaiters.push_back({e->another(), !e->stream});
                }
            } else if (op < 92) {
                e->request.reset();
            } else if (op < 95) {
                if (session && dice.chance(40)) session->session()->invalidateAndCancel();
            } else if (dice.chance(30)) {
                session_.reset();
            }
        }
    }

    void judge(Entry& e, std::vector<std::string>& out) {
        const auto& r = *e.kept;
        const auto tasks = r.tasks();
        const auto [metrics, finishes] = heard_->of(&r);
        // One set per task. A request cancelled for good takes none after its
        // finish began, and one the session's end finished is let go before
        // its task's end.
        const int made = static_cast<int>(tasks.size());
        const auto error = r.error();
        const bool cutOff = r.isCancelled() ||
                            (error && (error->isSessionInvalidatedError() || error->isSessionDeinitializedError()));
        if (metrics > made || (!cutOff && metrics != made))
            out.push_back(e.label + ": metrics heard " + std::to_string(metrics) + " times for " +
                          std::to_string(tasks.size()) + " tasks; state " + std::to_string(static_cast<int>(r.state())) +
                          " error " + (r.error() ? r.error()->localizedDescription() : std::string("none")) +
                          " task state " + std::to_string(static_cast<int>(tasks.back()->state())) + " session " + (weakSession_.expired() ? "gone" : "alive"));
        if (finishes < 1 || finishes > 1 + r.retryCount() + (r.isCancelled() ? 1 : 0))
            out.push_back(e.label + ": finished " + std::to_string(finishes) + " times with " +
                          std::to_string(r.retryCount()) + " retries");
        if (!r.isFinished() && !r.isCancelled())
            out.push_back(e.label + ": every awaiter ended, yet the request reads state " +
                          std::to_string(static_cast<int>(r.state())));
        for (std::size_t i = 0; i < e.awaiters.size(); ++i) {
            const auto who = e.label + " awaiter " + std::to_string(i);
            if (e.awaiters[i].sink)
                if (auto fault = e.awaiters[i].sink->fault(); !fault.empty()) out.push_back(who + ": " + fault);
            const auto o = e.awaiters[i].task.wait();
            if (!o.success) continue;
            // The task the awaiter was served from: one that was cancelled gives nothing that ends well.
            std::shared_ptr<platform::URLSessionTask> served;
            for (auto& t : tasks)
                if (o.from && t->response() == o.from) served = t;
            if (!served && !tasks.empty()) served = tasks.back();
            const long end = served && served->error() ? served->error()->code() : 0;
            if (e.cancelledByUs && (!served || end == platform::URLError::cancelled))
                out.push_back(who + ": the request was cancelled, yet it ended well");
            // Nothing asked for a cancel: an awaiter that ended well (a stream
            // reader at the stream's end included) leaves the request finished.
            if (!e.cancelAsked && r.isCancelled())
                out.push_back(who + ": ended well, yet its request reads cancelled though no cancel was asked for");
            if (e.expected && e.awaiters[i].whole && o.body != *e.expected)
                out.push_back(who + ": body of " + std::to_string(o.body.size()) + " bytes, not the peer's " +
                              std::to_string(e.expected->size()));
        }
    }

    const std::uint64_t seed_;
    Dice dice_;
    Later later_;
    const std::vector<Target>& targets_;
    const std::string folder_;
    std::atomic<int> destinations_{0};
    std::atomic<int> handlersOut_{0}; // resume data handlers neither called nor let go yet
    std::mutex mutex_;
    std::shared_ptr<Session> session_; // the callers' reference
    std::weak_ptr<Session> weakSession_;
    std::weak_ptr<platform::URLSession> weakURLSession_;
    std::vector<std::shared_ptr<Entry>> entries_;
    std::shared_ptr<Heard> heard_ = std::make_shared<Heard>();
    platform::DispatchQueuePtr queue_ = platform::DispatchQueue::serial("test.frontend-sequences.sinks");
};

class FrontendSequences : public ::testing::Test {
protected:
    void SetUp() override { TESTPEERS_REQUIRE(); }
};

TEST_F(FrontendSequences, EveryAwaiterEndsOnceWithTheBodyOrAFailureWhateverTheCalls) {
    const auto all = targets();
    sequences::runSeeds("dz-frontend-sequences", [&](std::uint64_t seed, const std::string& folder) {
        return std::make_shared<Driver>(seed, all, folder);
    });
}

} // namespace
} // namespace dz
