// Interceptor chains, the redirect and cache policies, the composite monitor
// and the request notifications.
#include "Harness.hpp"

#include "net/coding/DeflateRequestCompressor.hpp"
#include "net/policies/DurizovadNotifications.hpp"
#include "net/policies/RetryPolicy.hpp"
#include "net/requests/DataStreamRequest.hpp"
#include "net/requests/DownloadRequest.hpp"
#include "net/requests/UploadRequest.hpp"
#include "platform/foundation/NotificationCenter.hpp"

#include <algorithm>
#include <any>
#include <future>

namespace dz::testing {
namespace {

// Logs the tag, then either fails with an error built from the tag or appends the tag to the
// request's X-Trail header. For example, a then b gives "ab", which shows that each step sees the
// previous step's output. The log is held by reference and must outlive the adapter.
std::shared_ptr<RequestAdapter> adapterAppending(const std::string& tag, Log& log, bool fail = false) {
    return makeAdapter([tag, &log, fail](const URLRequest& in, const std::shared_ptr<Session>&, AdaptCompletion c) {
        log.add(tag);
        if (fail) {
            c(AdaptResult::failure(platform::makeError("adapter", 1, tag)));
            return;
        }
        auto out = in;
        out.setValue(in.value("X-Trail").value_or("") + tag, "X-Trail");
        c(AdaptResult::success(out));
    });
}

// Logs the tag and answers the fixed result at once, inside the retry call.
std::shared_ptr<RequestRetrier> retrierAnswering(const std::string& tag, Log& log, RetryResult answer) {
    return makeRetrier([tag, &log, answer](const RequestPtr&, const std::shared_ptr<Session>&, const platform::ErrorPtr&,
                                           RetryCompletion c) {
        log.add(tag);
        c(answer);
    });
}

TEST(InterceptorChain, AdaptersRunInOrderOnEachOthersOutputAndStopAtTheFirstFailure) {
    Log log;
    // Step a succeeds, step b fails, and step c must never run. The log stops at a, b and the
    // error's description is "b".
    Interceptor chain({adapterAppending("a", log), adapterAppending("b", log, true), adapterAppending("c", log)}, {});
    std::optional<AdaptResult> result;
    chain.adapt(makeGET(), std::shared_ptr<Session>(), [&](AdaptResult r) { result = r; });
    ASSERT_TRUE(result && result->isFailure());
    EXPECT_EQ(result->error()->localizedDescription(), "b");
    EXPECT_EQ(log.entries(), (std::vector<std::string>{"a", "b"}));

    Interceptor ok({adapterAppending("a", log), adapterAppending("b", log)}, {});
    // The state overload with an empty session also chains the steps. Its trail "ab" proves that
    // the order is kept.
    ok.adapt(makeGET(), RequestAdapterState{platform::UUID(), nullptr}, [&](AdaptResult r) { result = r; });
    ASSERT_TRUE(result && result->isSuccess());
    EXPECT_EQ(result->value().value("X-Trail"), "ab");
}

TEST(InterceptorChain, RetriersAnswerWithTheFirstAnswerOtherThanDoNotRetry) {
    Log log;
    auto failure = platform::makeError("r", 1, "e");
    // Step a declines and passes the decision on. Step b's doNotRetryWithError counts as an
    // answer, so the chain ends there and c is never asked.
    Interceptor chain({}, {retrierAnswering("a", log, RetryResult::doNotRetry()),
                           retrierAnswering("b", log, RetryResult::doNotRetryWithError(failure)),
                           retrierAnswering("c", log, RetryResult::retry())});
    std::optional<RetryResult> result;
    chain.retry(nullptr, nullptr, failure, [&](RetryResult r) { result = r; });
    ASSERT_TRUE(result);
    EXPECT_EQ(result->kind(), RetryResult::Case::doNotRetryWithError);
    EXPECT_EQ(result->error(), failure);
    EXPECT_EQ(log.entries(), (std::vector<std::string>{"a", "b"}));

    // The three-list constructor with nothing in any list: retry answers doNotRetry and adapt
    // hands back the request unchanged.
    Interceptor empty(std::vector<std::shared_ptr<RequestAdapter>>{}, {}, {});
    empty.retry(nullptr, nullptr, failure, [&](RetryResult r) { result = r; });
    EXPECT_EQ(result->kind(), RetryResult::Case::doNotRetry);
    std::optional<AdaptResult> adapted;
    empty.adapt(makeGET(), std::shared_ptr<Session>(), [&](AdaptResult r) { adapted = r; });
    EXPECT_EQ(adapted->value(), makeGET());
}

TEST(InterceptorChain, InterceptorsJoinBothListsAfterTheGivenOnes) {
    auto a = std::make_shared<RequestInterceptor>();
    auto r = std::make_shared<RequestInterceptor>();
    auto i = std::make_shared<RequestInterceptor>();
    // The interceptor i is added after the given ones, to both the adapter list and the retrier
    // list.
    Interceptor chain({a}, {r}, {i});
    EXPECT_EQ(chain.adapters(), (std::vector<std::shared_ptr<RequestAdapter>>{a, i}));
    EXPECT_EQ(chain.retriers(), (std::vector<std::shared_ptr<RequestRetrier>>{r, i}));
}

// An adapter or retrier that answers twice: the chain goes on from the first
// answer only, whatever the second one says.
TEST(InterceptorChain, ASecondAnswerFromAStepIsIgnored) {
    struct Case {
        const char* name;
        AdaptResult first, second;
    };
    const auto failure = platform::makeError("adapter", 1, "second");
    const std::vector<Case> adaptCases = {
        {"success twice", AdaptResult::success(makeGET()), AdaptResult::success(makeGET())},
        {"success then failure", AdaptResult::success(makeGET()), AdaptResult::failure(failure)},
        {"failure then success", AdaptResult::failure(failure), AdaptResult::success(makeGET())},
    };
    for (const auto& c : adaptCases) {
        SCOPED_TRACE(c.name);
        Log log;
        // Captures the case by reference. This is sound because adaptCases outlives the loop body
        // in which the chain runs.
        auto twice = makeAdapter([&c](const URLRequest&, const std::shared_ptr<Session>&, AdaptCompletion done) {
            done(c.first);
            done(c.second);
        });
        Interceptor chain({twice, adapterAppending("b", log)}, {});
        std::vector<AdaptResult> results;
        chain.adapt(makeGET(), std::shared_ptr<Session>(), [&](AdaptResult r) { results.push_back(r); });
        // Only one result reaches the caller. Adapter b runs, and logs once, only when the first
        // answer was a success.
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(results[0].isSuccess(), c.first.isSuccess());
        EXPECT_EQ(log.entries().size(), c.first.isSuccess() ? 1u : 0u);
    }

    const std::vector<std::pair<RetryResult, RetryResult>> retryCases = {
        {RetryResult::doNotRetry(), RetryResult::doNotRetry()},
        {RetryResult::doNotRetry(), RetryResult::retry()},
        {RetryResult::retry(), RetryResult::retry()},
    };
    for (const auto& [first, second] : retryCases) {
        Log log;
        // Init-captures copy the structured bindings, because C++17 lambdas cannot capture those
        // bindings directly.
        auto twice = makeRetrier([first = first, second = second](const RequestPtr&, const std::shared_ptr<Session>&,
                                                                  const platform::ErrorPtr&, RetryCompletion done) {
            done(first);
            done(second);
        });
        Interceptor chain({}, {twice, retrierAnswering("b", log, RetryResult::doNotRetry())});
        std::vector<RetryResult::Case> results;
        chain.retry(nullptr, nullptr, failure, [&](RetryResult r) { results.push_back(r.kind()); });
        EXPECT_EQ(results, std::vector<RetryResult::Case>{first.kind()});
        // Retrier b is asked only when the first answer was doNotRetry. A retry answer ends the
        // chain before b.
        EXPECT_EQ(log.entries().size(), first.kind() == RetryResult::Case::doNotRetry ? 1u : 0u);
    }
}

// A caller's list may hold an empty pointer, and a closure-made step may be
// given no closure: such a step passes the request on unchanged (or declines
// to retry) instead of stopping the process.
TEST(InterceptorChain, EmptyStepsPassTheRequestOnUnchanged) {
    Log log;
    const auto failure = platform::makeError("r", 1, "e");
    // Each case gives a chain, the X-Trail it should produce and the retry kind it should answer.
    // Empty pointers are skipped, so a live step in the same list still runs. Chains with no live
    // retrier answer doNotRetry.
    const struct {
        const char* name;
        std::shared_ptr<Interceptor> chain;
        const char* trail;
        RetryResult::Case retried;
    } cases[] = {
        {"empty pointers in both lists",
         std::make_shared<Interceptor>(std::vector<std::shared_ptr<RequestAdapter>>{nullptr, adapterAppending("a", log), nullptr},
                                       std::vector<std::shared_ptr<RequestRetrier>>{nullptr, retrierAnswering("r", log, RetryResult::retry())},
                                       std::vector<std::shared_ptr<RequestInterceptor>>{nullptr}),
         "a", RetryResult::Case::retry},
        {"an empty adapter and retrier", makeInterceptor(std::shared_ptr<RequestAdapter>(), std::shared_ptr<RequestRetrier>()),
         "", RetryResult::Case::doNotRetry},
        {"closures left empty", makeInterceptor(AdaptHandler(), RetryHandler()), "", RetryResult::Case::doNotRetry},
        {"steps made from empty closures",
         makeInterceptor(std::vector<std::shared_ptr<RequestAdapter>>{makeAdapter(nullptr), adapterAppending("b", log)},
                         std::vector<std::shared_ptr<RequestRetrier>>{makeRetrier(nullptr)}),
         "b", RetryResult::Case::doNotRetry},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<AdaptResult> adapted;
        c.chain->adapt(makeGET(), std::shared_ptr<Session>(), [&](AdaptResult r) { adapted = r; });
        ASSERT_TRUE(adapted && adapted->isSuccess());
        EXPECT_EQ(adapted->value().value("X-Trail").value_or(""), c.trail);
        adapted.reset();
        // The state overload has to cope with the same empty steps. Only success is checked here.
        c.chain->adapt(makeGET(), RequestAdapterState{platform::UUID(), nullptr}, [&](AdaptResult r) { adapted = r; });
        ASSERT_TRUE(adapted && adapted->isSuccess());
        std::optional<RetryResult> retried;
        c.chain->retry(nullptr, nullptr, failure, [&](RetryResult r) { retried = r; });
        ASSERT_TRUE(retried);
        EXPECT_EQ(retried->kind(), c.retried);
    }
}

TEST(InterceptorChain, AdapterInStateFormSeesOnlyTheSession) {
    // seen starts from DZ() rather than empty, so a null value afterwards can only come from the
    // closure's session argument.
    std::shared_ptr<Session> seen = DZ();
    auto adapter = makeAdapter([&](const URLRequest& in, const std::shared_ptr<Session>& s, AdaptCompletion c) {
        seen = s;
        c(AdaptResult::success(in));
    });
    adapter->adapt(makeGET(), RequestAdapterState{platform::UUID(), nullptr}, [](AdaptResult) {});
    EXPECT_EQ(seen, nullptr);
}

// The library's own adapters and retriers, given an empty completion, have
// nobody to answer: they do their work and tell nobody instead of stopping
// the process.
TEST(InterceptorChain, LibraryStepsGivenAnEmptyCompletionTellNobody) {
    Log log;
    RequestHarness h;
    // The harness request, with a task attached, is what each retry call below is given.
    h.attachTask(makeGET());
    // A POST with a body gives every step, the deflate compressor among them, a request with
    // something to work on.
    auto post = makeGET();
    post.setHTTPMethod("POST");
    post.httpBody = platform::dataFromString("body");
    const std::vector<std::pair<const char*, std::shared_ptr<RequestInterceptor>>> cases = {
        {"neutral", std::make_shared<RequestInterceptor>()},
        {"closures", makeInterceptor(AdaptHandler(), RetryHandler())},
        {"chain",
         makeInterceptor(std::vector<std::shared_ptr<RequestAdapter>>{makeAdapter(nullptr), adapterAppending("a", log)},
                         std::vector<std::shared_ptr<RequestRetrier>>{retrierAnswering("r", log, RetryResult::retry())})},
        {"retry policy", std::make_shared<RetryPolicy>()},
        {"deflate", std::make_shared<DeflateRequestCompressor>()},
    };
    for (const auto& [name, step] : cases) {
        SCOPED_TRACE(name);
        step->adapt(post, std::shared_ptr<Session>(), AdaptCompletion());
        step->adapt(post, RequestAdapterState{platform::UUID(), nullptr}, AdaptCompletion());
        step->retry(h.request, nullptr, platform::makeError("r", 1, "e"), RetryCompletion());
    }
    // Only the chain case logs. Its adapter a runs once for each adapt form (two calls), and its
    // retrier r runs once for the one retry call. This shows that the empty makeAdapter step
    // passed the request on.
    EXPECT_EQ(log.count("a"), 2u);
    EXPECT_EQ(log.count("r"), 1u);
}

// A modifying policy given an empty callable answers as the default policy
// does: the redirect is followed unchanged and the response cached as proposed.
TEST(RedirectAndCachePolicies, ModifyingPoliciesWithAnEmptyCallbackAnswerAsTheDefault) {
    auto response = platform::HTTPURLResponse::make(*makeGET().url, 301);
    const auto next = makeGET("https://example.test/next");
    std::optional<std::optional<URLRequest>> redirect;
    // modify(nullptr) still calls the completion, and hands on the next request as given.
    Redirector(Redirector::Behavior::modify(nullptr)).handleRedirect(nullptr, next, response, [&](auto r) {
        redirect = r;
    });
    // The outer optional shows the completion was called. A non-empty inner value means the
    // redirect is followed.
    ASSERT_TRUE(redirect && *redirect);
    EXPECT_EQ((*redirect)->url->absoluteString(), "https://example.test/next");

    platform::CachedURLResponse proposed(response, platform::dataFromString("a"));
    std::optional<std::optional<platform::CachedURLResponse>> cached;
    ResponseCacher(ResponseCacher::Behavior::modify(nullptr)).handleCachedResponse(nullptr, proposed, [&](auto r) {
        cached = r;
    });
    ASSERT_TRUE(cached && *cached);
    EXPECT_EQ((*cached)->data(), platform::dataFromString("a"));
}

TEST(RedirectAndCachePolicies, ModifyingPoliciesAnswerWhatTheirCallbackReturns) {
    auto response = platform::HTTPURLResponse::make(*makeGET().url, 301);
    std::optional<std::optional<URLRequest>> redirect;
    // The callback returns an empty optional, so the completion receives an empty inner value: the
    // redirect is not followed.
    Redirector(Redirector::Behavior::modify([](auto&, const URLRequest&, auto&) { return std::optional<URLRequest>(); }))
        .handleRedirect(nullptr, makeGET(), response, [&](auto r) { redirect = r; });
    ASSERT_TRUE(redirect);
    EXPECT_FALSE(*redirect);

    platform::CachedURLResponse proposed(response, platform::dataFromString("a"));
    platform::CachedURLResponse replacement(response, platform::dataFromString("b"));
    std::optional<std::optional<platform::CachedURLResponse>> cached;
    // The replacement's data "b", not the proposal's "a", reaching the completion shows that the
    // callback's return value is what gets cached.
    ResponseCacher(ResponseCacher::Behavior::modify([&](auto&, auto&) { return std::optional(replacement); }))
        .handleCachedResponse(nullptr, proposed, [&](auto r) { cached = r; });
    ASSERT_TRUE(cached && *cached);
    EXPECT_EQ((*cached)->data(), platform::dataFromString("b"));
    // The prebuilt policies compare equal across calls, and between the RedirectHandler and
    // Redirector spellings.
    EXPECT_EQ(Redirector::follow(), Redirector::follow());
    EXPECT_EQ(RedirectHandler::doNotFollow(), Redirector::doNotFollow());
}

// Like the adapters and retriers, a redirect or cache policy given an empty
// completion has nobody to answer: a modifying one still asks its callback,
// and none of them stops the process.
TEST(RedirectAndCachePolicies, PoliciesGivenAnEmptyCompletionTellNobody) {
    auto response = platform::HTTPURLResponse::make(*makeGET().url, 301);
    platform::CachedURLResponse proposed(response, platform::dataFromString("a"));
    // Counts callback calls. Each of the two modifying policies must consult its callback once,
    // even with nobody to answer.
    int asked = 0;
    const std::vector<std::pair<const char*, std::shared_ptr<RedirectHandler>>> redirectors = {
        {"follow", RedirectHandler::follow()},
        {"do not follow", RedirectHandler::doNotFollow()},
        {"modify", std::make_shared<Redirector>(Redirector::Behavior::modify([&](auto&, const URLRequest& r, auto&) {
             ++asked;
             return std::optional(r);
         }))},
    };
    for (const auto& [name, handler] : redirectors) {
        SCOPED_TRACE(name);
        handler->handleRedirect(nullptr, makeGET(), response, RedirectHandler::Completion());
    }
    const std::vector<std::pair<const char*, std::shared_ptr<CachedResponseHandler>>> cachers = {
        {"cache", CachedResponseHandler::cache()},
        {"do not cache", CachedResponseHandler::doNotCache()},
        {"modify", std::make_shared<ResponseCacher>(ResponseCacher::Behavior::modify([&](auto&, auto& r) {
             ++asked;
             return std::optional(r);
         }))},
    };
    for (const auto& [name, handler] : cachers) {
        SCOPED_TRACE(name);
        handler->handleCachedResponse(nullptr, proposed, CachedResponseHandler::Completion());
    }
    EXPECT_EQ(asked, 2);
}

// MARK: monitors

TEST(CompositeEventMonitor, DeliversInListOrderOnEachMonitorsQueueNeverInline) {
    // Both recorders use the shared queue and (from the next line) one log. first appears twice in
    // the list, so each event is delivered three times: two events give six entries.
    auto shared = platform::DispatchQueue::serial("test.shared");
    auto first = std::make_shared<RecordingMonitor>(shared);
    auto second = std::make_shared<RecordingMonitor>(shared);
    second->log = first->log;
    auto composite = std::make_shared<CompositeEventMonitor>(std::vector<EventMonitorPtr>{first, second, first});
    // The composite runs on its own labelled queue, apart from its members' queues.
    EXPECT_EQ(composite->queue()->label(), "org.durizovad.compositeEventMonitor");
    std::atomic<bool> inlineDelivery{false};
    // Raised from the monitors' own queue: a delivery can only come after.
    shared->sync([&] {
        composite->requestDidResume(nullptr);
        composite->requestDidSuspend(nullptr);
        // The shared queue is busy inside this sync, so a delivery queued there cannot have run
        // yet. An entry here could only come from a delivery made inline.
        inlineDelivery = !first->log->entries().empty();
    });
    ASSERT_TRUE(eventually([&] { return first->log->entries().size() == 6; }));
    EXPECT_FALSE(inlineDelivery);
    // Each event is fanned out to all members in list order before the next event, so all three
    // resumes come before any suspend.
    EXPECT_EQ(first->events(), (std::vector<std::string>{"didResume", "didResume", "didResume", "didSuspend",
                                                         "didSuspend", "didSuspend"}));
}

// A member that moves to another queue after its first event, and records
// where each event ran.
class Moving final : public EventMonitor {
public:
    const platform::DispatchQueuePtr first = platform::DispatchQueue::serial("test.first");
    const platform::DispatchQueuePtr later = platform::DispatchQueue::serial("test.later");
    Log log;
    // The first call to queue() returns first, and every later call returns later. The counter is
    // atomic and mutable because queue() is const and may be called from other threads.
    platform::DispatchQueuePtr queue() const override { return asked_++ == 0 ? first : later; }
    void requestDidResume(const RequestPtr&) override { log.add("didResume on " + where()); }
    void requestDidSuspend(const RequestPtr&) override { log.add("didSuspend on " + where()); }

private:
    // Names whichever of the two queues is running the caller. Any other queue is reported as
    // another queue.
    std::string where() const { return first->isCurrent() ? "first" : later->isCurrent() ? "later" : "another queue"; }
    mutable std::atomic<int> asked_{0};
};

TEST(CompositeEventMonitor, AsksEachMembersQueueAnewForEveryEvent) {
    auto moving = std::make_shared<Moving>();
    auto composite = std::make_shared<CompositeEventMonitor>(std::vector<EventMonitorPtr>{moving});
    // Raised from the composite's own queue, both events reach it together.
    composite->queue()->sync([&] {
        composite->requestDidResume(nullptr);
        composite->requestDidSuspend(nullptr);
    });
    ASSERT_TRUE(eventually([&] { return moving->log.entries().size() == 2; }));
    // Queues apart run independently: only where each event ran counts.
    auto ran = moving->log.entries();
    std::sort(ran.begin(), ran.end());
    // The resume ran on first and the suspend on later. This shows the composite calls queue()
    // again for each event instead of caching the first answer.
    EXPECT_EQ(ran, (std::vector<std::string>{"didResume on first", "didSuspend on later"}));
}

TEST(CompositeEventMonitor, NestedCompositeAndEmptyListWork) {
    auto monitor = std::make_shared<RecordingMonitor>();
    auto inner = std::make_shared<CompositeEventMonitor>(std::vector<EventMonitorPtr>{monitor});
    auto outer = std::make_shared<CompositeEventMonitor>(std::vector<EventMonitorPtr>{inner});
    auto empty = std::make_shared<CompositeEventMonitor>(std::vector<EventMonitorPtr>{});
    // The outer composite delivers to the inner one, which delivers to the recorder. The empty
    // composite delivers to nobody.
    outer->requestDidFinish(nullptr);
    empty->requestDidFinish(nullptr);
    ASSERT_TRUE(eventually([&] { return monitor->events() == std::vector<std::string>{"didFinish"}; }));
    // Draining the empty composite's queue lets its work finish inside the test.
    drain(empty->queue());
}

TEST(CompositeEventMonitor, EmptyMembersAreLeftOut) {
    auto monitor = std::make_shared<RecordingMonitor>();
    auto composite = std::make_shared<CompositeEventMonitor>(std::vector<EventMonitorPtr>{nullptr, monitor, nullptr});
    auto onlyEmpty = std::make_shared<CompositeEventMonitor>(std::vector<EventMonitorPtr>{nullptr});
    // Null members are dropped when the composite is built, so monitors() holds just the recorder.
    EXPECT_EQ(composite->monitors(), std::vector<EventMonitorPtr>{monitor});
    composite->requestDidFinish(nullptr);
    onlyEmpty->requestDidFinish(nullptr);
    ASSERT_TRUE(eventually([&] { return monitor->events() == std::vector<std::string>{"didFinish"}; }));
    drain(onlyEmpty->queue());
    // With every member dropped, there is nobody who takes parsed responses.
    EXPECT_FALSE(onlyEmpty->takesParsedResponses());
}

TEST(CompositeEventMonitor, TakesParsedResponsesWhenAMemberDoes) {
    auto notifications = std::make_shared<DurizovadNotifications>();
    auto recording = std::make_shared<RecordingMonitor>();
    auto composite = [](std::vector<EventMonitorPtr> members) {
        return std::make_shared<CompositeEventMonitor>(std::move(members));
    };
    const struct {
        const char* name;
        EventMonitorPtr monitor;
        bool takes;
    } cases[] = {
        {"no members", composite({}), false},
        {"the notification poster alone", composite({notifications}), false},
        {"a recording member too", composite({notifications, recording}), true},
        {"a recording member in a nested composite", composite({composite({recording})}), true},
        {"a nested composite of the poster", composite({composite({notifications})}), false},
    };
    for (const auto& c : cases) EXPECT_EQ(c.monitor->takesParsedResponses(), c.takes) << c.name;
}

// A member whose queue getter asks the composite for its members.
class Curious final : public RecordingMonitor {
public:
    // Held weakly, so that the composite, which holds this member, and the member do not keep each
    // other alive.
    std::weak_ptr<CompositeEventMonitor> composite;
    platform::DispatchQueuePtr queue() const override {
        // Calls back into the composite from the queue getter. The test passes only if this
        // re-entry completes and the event still arrives.
        if (auto c = composite.lock()) c->monitors();
        return RecordingMonitor::queue();
    }
};

TEST(CompositeEventMonitor, MemberQueueGetterMayUseTheComposite) {
    auto curious = std::make_shared<Curious>();
    auto composite = std::make_shared<CompositeEventMonitor>(std::vector<EventMonitorPtr>{curious});
    // Set after construction, because the composite needs the member to exist first.
    curious->composite = composite;
    composite->requestDidFinish(nullptr);
    EXPECT_TRUE(eventually([&] { return curious->events() == std::vector<std::string>{"didFinish"}; }));
}

TEST(CompositeEventMonitor, EventsFromManyThreadsAllArrive) {
    auto monitor = std::make_shared<RecordingMonitor>();
    auto composite = std::make_shared<CompositeEventMonitor>(std::vector<EventMonitorPtr>{monitor, monitor});
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 100; ++i) composite->requestDidResume(nullptr);
        });
    for (auto& t : threads) t.join();
    // 4 threads each raise 100 events, and there are two members: 4 × 100 × 2 = 800 deliveries,
    // none lost.
    EXPECT_TRUE(eventually([&] { return monitor->log->count("didResume") == 800; }));
}

TEST(RequestNotifications, PostedOnTheMainQueueWithOnlyTheRequest) {
    SessionFixture s;
    auto notifications = std::make_shared<DurizovadNotifications>();
    auto composite = std::make_shared<CompositeEventMonitor>(std::vector<EventMonitorPtr>{notifications});
    // The poster is reached only through the composite that the request uses as its monitor.
    auto request = std::make_shared<TestRequest>(platform::UUID(), nullptr, s.rootQueue, s.rootQueue, composite,
                                                 nullptr, s.session);
    Log posted;
    std::vector<platform::NotificationObservation> observations;
    for (const char* name : {RequestNotification::didResume, RequestNotification::didCancel,
                             RequestNotification::didCancelTask, RequestNotification::didFinish}) {
        observations.push_back(platform::NotificationCenter::defaultCenter().addObserver(
            name, [&, name](const platform::Notification& n) {
                // Every post must carry this request as its only userInfo entry and have no
                // object. A mismatch, or a post off the main thread, is written into the entry's
                // text.
                const bool sameRequest = requestOf(n) == request && n.userInfo.size() == 1 && !n.object;
                posted.add(std::string(name) + (sameRequest ? "" : " (wrong request)") +
                           (platform::DispatchQueue::isMainThread() ? "" : " (off main)"));
            }));
    }
    auto task = std::make_shared<FakeTask>(1, makeGET(), s.taskLog);
    // The task is attached synchronously on the root queue, so the request has a task before
    // resume and cancel.
    s.rootQueue->sync([&] { request->didCreateTask(task); });
    request->resume();
    request->cancel();
    // The check is made once three posts have arrived. Those three must be resume, cancel and task
    // cancel, in that order.
    ASSERT_TRUE(eventually([&] { return posted.entries().size() == 3; }));
    EXPECT_EQ(posted.entries(), (std::vector<std::string>{RequestNotification::didResume, RequestNotification::didCancel,
                                                          RequestNotification::didCancelTask}));
}

// Called directly, the poster posts at once on the caller's thread; each
// notification carries the request, which the accessor gives back.
TEST(RequestNotifications, EachLifeCycleStepPostsItsNameWithTheRequest) {
    auto queue = platform::DispatchQueue::serial("test.notifications");
    // A bare request with no monitor and no delegate is enough, because the poster is called
    // directly.
    auto request = std::make_shared<DataRequest>(platform::UUID(), nullptr, queue, queue, nullptr, nullptr,
                                                 std::weak_ptr<RequestDelegate>());
    const RequestPtr asRequest = request;
    // An empty task pointer: the poster is checked only for the request it posts.
    const EventMonitor::TaskPtr task;
    DurizovadNotifications poster;
    const struct {
        const char* name;
        const char* text;
        std::function<void()> step;
    } cases[] = {
        {Request::didResumeNotification, "org.durizovad.notification.name.request.didResume",
         [&] { poster.requestDidResume(asRequest); }},
        {Request::didSuspendNotification, "org.durizovad.notification.name.request.didSuspend",
         [&] { poster.requestDidSuspend(asRequest); }},
        {Request::didCancelNotification, "org.durizovad.notification.name.request.didCancel",
         [&] { poster.requestDidCancel(asRequest); }},
        {Request::didFinishNotification, "org.durizovad.notification.name.request.didFinish",
         [&] { poster.requestDidFinish(asRequest); }},
        {Request::didResumeTaskNotification, "org.durizovad.notification.name.request.didResumeTask",
         [&] { poster.requestDidResumeTask(asRequest, task); }},
        {Request::didSuspendTaskNotification, "org.durizovad.notification.name.request.didSuspendTask",
         [&] { poster.requestDidSuspendTask(asRequest, task); }},
        {Request::didCancelTaskNotification, "org.durizovad.notification.name.request.didCancelTask",
         [&] { poster.requestDidCancelTask(asRequest, task); }},
        {Request::didCompleteTaskNotification, "org.durizovad.notification.name.request.didCompleteTask",
         [&] { poster.requestDidCompleteTaskWithError(asRequest, task, DZError::explicitlyCancelled()); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Each name constant must equal the literal text that observers register for.
        EXPECT_STREQ(c.name, c.text);
        std::vector<RequestPtr> received;
        // The observer lives only for this case, so a post from another step is not counted here.
        auto observation = platform::NotificationCenter::defaultCenter().addObserver(
            c.text, [&](const platform::Notification& n) {
                EXPECT_EQ(n.userInfo.size(), 1u);
                EXPECT_FALSE(n.object);
                received.push_back(requestOf(n));
            });
        c.step();
        // The post arrives before step() returns and exactly once, carrying this same request.
        EXPECT_EQ(received, std::vector<RequestPtr>{asRequest});
    }
}

TEST(RequestNotifications, AccessorAnswersOnlyForARequestUnderTheKey) {
    platform::Notification none;
    // The accessor answers null in three cases: when there is no userInfo, when a value of another
    // type is under the request key, and when a request is under a different key.
    EXPECT_EQ(requestOf(none), nullptr);
    platform::Notification other;
    other.userInfo[RequestNotification::requestKey] = std::string("not a request");
    EXPECT_EQ(requestOf(other), nullptr);
    platform::Notification elsewhere;
    elsewhere.userInfo["another.key"] = std::shared_ptr<Request>();
    EXPECT_EQ(requestOf(elsewhere), nullptr);
}

TEST(RequestNotifications, AccessorAnswersARequestHeldAsItsOwnKind) {
    // Code posting by hand stores the pointer it has, typed as its kind.
    auto queue = platform::DispatchQueue::serial("test.kinds");
    const std::weak_ptr<RequestDelegate> noDelegate;
    auto data = std::make_shared<DataRequest>(platform::UUID(), nullptr, queue, queue, nullptr, nullptr, noDelegate);
    auto stream =
        std::make_shared<DataStreamRequest>(platform::UUID(), nullptr, false, queue, queue, nullptr, nullptr, noDelegate);
    auto upload = std::make_shared<UploadRequest>(platform::UUID(), nullptr, queue, queue, nullptr, nullptr, noDelegate);
    // Empty resume data is enough, just to build a DownloadRequest.
    auto download = std::make_shared<DownloadRequest>(platform::UUID(), DownloadRequest::Downloadable::resumeData({}),
                                                      queue, queue, nullptr, nullptr, noDelegate);
    const std::vector<std::pair<std::any, RequestPtr>> cases = {
        {data, data}, {stream, stream}, {upload, upload}, {download, download}};
    for (const auto& [held, expected] : cases) {
        platform::Notification n;
        n.userInfo[RequestNotification::requestKey] = held;
        // Raw addresses are compared because the held pointer's static type differs from
        // RequestPtr.
        EXPECT_EQ(requestOf(n).get(), expected.get()) << held.type().name();
    }
}

} // namespace
} // namespace dz::testing
