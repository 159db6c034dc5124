// The session delegate: challenge, redirect, cache and response decisions,
// and how task callbacks reach the owning request.
#include "Fakes.hpp"

#include "net/policies/ServerTrustManager.hpp"
#include "platform/urlsession/URLCredentialStorage.hpp"

namespace dz::testing {
namespace {

using Disposition = platform::AuthChallengeDisposition;
namespace Method = platform::URLAuthenticationMethod;

// A request kind that takes part in responses and received data.
class ReceivingRequest : public TestRequest {
public:
    using TestRequest::TestRequest;
    // The disposition handleHTTPResponse passes back to the delegate. It starts as allow; a test
    // sets it to cancel to check that the request's answer, not a default, reaches the URL
    // session.
    Request::ResponseDisposition answer = Request::ResponseDisposition::allow;
    // Every callback the request receives, in arrival order, so tests can compare the whole
    // sequence at once.
    Log received;
    // Logs "response <status>" and then calls the completion at once with `answer`. The delegate's
    // completion therefore fires inside the same root-queue block that delivered the response.
    void handleHTTPResponse(const std::shared_ptr<const platform::HTTPURLResponse>& response,
                            std::function<void(ResponseDisposition)> completion) override {
        received.add("response " + std::to_string(response->statusCode()));
        completion(answer);
    }
    // Received data is logged as its string, so sending "chunk" logs "chunk".
    void handleReceivedData(const platform::Data& data) override { received.add(platform::stringFromData(data)); }
    // Logged as "progress written/expected". The download test expects "progress 50/1000" from a
    // write of 50 bytes that brought the total to 150. `written` is therefore the bytes of that
    // one write, not the running total.
    void handleDownloadProgress(std::int64_t written, std::int64_t expected) override {
        received.add("progress " + std::to_string(written) + "/" + std::to_string(expected));
    }
    // Records the file URL the finished download was moved to, as an absolute string.
    void handleFinishedDownload(const TaskPtr&, const platform::URL& location) override {
        received.add("downloaded " + location.absoluteString());
    }
};

// A trust evaluator that accepts when `failure` is null and otherwise throws that error. This lets
// a trust case pick acceptance or a plain platform error.
class Evaluator final : public ServerTrustEvaluating {
public:
    // Null means accept. A set error is thrown from evaluate as it stands, so the delegate sees an
    // error that is not a library error.
    platform::ErrorPtr failure;
    void evaluate(const platform::ServerTrustPtr&, const std::string&) const override {
        if (failure) throwError(failure);
    }
};

// A session fixture with one ReceivingRequest already performed and its task created. Tests can
// then drive the delegate's callbacks directly against a task the session already maps to that
// request.
struct DelegateFixture : SessionFixture {
    std::shared_ptr<ReceivingRequest> request;
    std::shared_ptr<FakeTask> task;

    // The configuration defaults to ephemeral, but a test can pass one whose credential storage
    // already holds a default credential.
    explicit DelegateFixture(Session::Policies policies = {},
                             platform::URLSessionConfiguration configuration = platform::URLSessionConfiguration::ephemeral())
        : SessionFixture(true, std::move(policies), std::move(configuration)) {
        // A ReceivingRequest, so everything the delegate forwards lands in its `received` log.
        request = std::make_shared<ReceivingRequest>(platform::UUID(), makeURLRequestConvertible(makeGET()), rootQueue,
                                                     session->serializationQueue(), session->eventMonitor(), nullptr,
                                                     session);
        // perform works asynchronously. The fixture waits until the fake URL session holds exactly
        // one task before taking it.
        session->perform(request);
        EXPECT_TRUE(eventually([&] { return urlSession->tasks().size() == 1; }));
        task = urlSession->tasks()[0];
        // Draining the root queue lets the setup work that followed task creation finish before a
        // test starts calling the delegate.
        drain(rootQueue);
    }

    // Builds a challenge for example.test:443 over https with the given method, previous-failure
    // count and optional trust, and asks the delegate on the root queue. The third field of the
    // result is left empty because only what reaches the completion is observed.
    SessionDelegate::ChallengeEvaluation challenge(const std::string& method, long failures = 0,
                                                   platform::ServerTrustPtr trust = nullptr) {
        platform::URLProtectionSpace space("example.test", 443, "https", std::nullopt, method, std::move(trust));
        platform::URLAuthenticationChallenge c(space, std::nullopt, failures, nullptr, nullptr);
        std::optional<SessionDelegate::ChallengeEvaluation> answer;
        // sync blocks until the block has run, so an answer the delegate gives synchronously is
        // already stored when sync returns.
        rootQueue->sync([&] {
            delegate->didReceiveChallenge(*urlSession, task, c, [&](Disposition d, std::optional<platform::URLCredential> cred) {
                answer = SessionDelegate::ChallengeEvaluation{d, std::move(cred), std::nullopt};
            });
        });
        // Fails the test if the delegate did not answer within the synchronous call.
        EXPECT_TRUE(answer);
        return *answer;
    }
};

// A trust object with no certificates. Only its identity matters: it is compared against the
// server trust inside the credential the delegate answers with.
platform::ServerTrustPtr someTrust() {
    return std::make_shared<platform::ServerTrust>(std::vector<platform::Certificate>{}, nullptr);
}

// Policies that differ from the defaults only by their server trust manager.
Session::Policies trustPolicy(std::shared_ptr<ServerTrustManager> manager) {
    Session::Policies p;
    p.serverTrustManager = std::move(manager);
    return p;
}

TEST(SessionDelegateChallenges, CredentialMethods) {
    const platform::URLCredential own("own", "pw", platform::URLCredentialPersistence::forSession);
    {
        DelegateFixture f;
        f.request->setCredential(own);
        // After one failed attempt, the request's own credential is not offered again; the whole
        // protection space is rejected.
        EXPECT_EQ(f.challenge(Method::httpBasic, 1).disposition, Disposition::rejectProtectionSpace);
        // With no previous failures, a digest challenge is answered with the credential set on the
        // request.
        auto answer = f.challenge(Method::httpDigest);
        EXPECT_EQ(answer.disposition, Disposition::useCredential);
        EXPECT_EQ(answer.credential, own);
    }
    {
        DelegateFixture f;
        // With no request credential and nothing stored, both basic and form challenges are left
        // to default handling.
        EXPECT_EQ(f.challenge(Method::httpBasic).disposition, Disposition::performDefaultHandling);
        EXPECT_EQ(f.challenge(Method::htmlForm).disposition, Disposition::performDefaultHandling);
    }
    {
        auto configuration = platform::URLSessionConfiguration::ephemeral();
        const platform::URLCredential stored("stored", "pw", platform::URLCredentialPersistence::forSession);
        // Stores a default credential for exactly the host, port, scheme and method that
        // challenge() builds, so the lookup matches it.
        configuration.urlCredentialStorage->setDefaultCredential(
            stored, platform::URLProtectionSpace("example.test", 443, "https", std::nullopt, Method::httpBasic));
        DelegateFixture f({}, configuration);
        auto answer = f.challenge(Method::httpBasic);
        EXPECT_EQ(answer.disposition, Disposition::useCredential);
        EXPECT_EQ(answer.credential, stored);
    }
}

// One server-trust scenario. requestError empty means the request must end the challenge with no
// error. Otherwise it names the trust-failure reason the request's error must carry.
struct TrustCase {
    const char* name;
    bool withTrust;
    bool withManager;
    bool allHostsMustBeEvaluated;
    bool withEvaluator;
    platform::ErrorPtr evaluatorFailure;
    Disposition expected;
    std::optional<DZError::ServerTrustFailureReason::Case> requestError;
};

// Cases print as their names in test output.
void PrintTo(const TrustCase& c, std::ostream* os) { *os << c.name; }

// Parameterized over the TrustCase values instantiated below.
class SessionDelegateTrust : public ::testing::TestWithParam<TrustCase> {};

// Checks the disposition. useCredential must carry the very trust object that was challenged. A
// failing case must leave a server-trust error on the request and one didFailTaskEarly event.
TEST_P(SessionDelegateTrust, AnswersAndHandsFailuresToTheRequest) {
    const auto& c = GetParam();
    auto evaluator = std::make_shared<Evaluator>();
    evaluator->failure = c.evaluatorFailure;
    ServerTrustManager::Evaluators evaluators;
    // Evaluators are keyed by host; only "example.test" matches the challenge's host.
    if (c.withEvaluator) evaluators["example.test"] = evaluator;
    DelegateFixture f(c.withManager ? trustPolicy(std::make_shared<ServerTrustManager>(evaluators, c.allHostsMustBeEvaluated))
                                    : Session::Policies{});
    auto trust = c.withTrust ? someTrust() : nullptr;
    auto answer = f.challenge(Method::serverTrust, 0, trust);
    EXPECT_EQ(answer.disposition, c.expected);
    if (c.expected == Disposition::useCredential) {
        ASSERT_TRUE(answer.credential);
        EXPECT_EQ(answer.credential->serverTrust(), trust);
    }
    const auto error = f.request->error();
    if (!c.requestError) {
        EXPECT_FALSE(error);
        return;
    }
    ASSERT_TRUE(error);
    ASSERT_TRUE(error->serverTrustReason());
    EXPECT_EQ(error->serverTrustReason()->kind(), *c.requestError);
    // settle lets the monitor's queue catch up before its log is counted.
    f.settle();
    EXPECT_EQ(f.monitor->log->count("didFailTaskEarly"), 1u);
}

using Reason = DZError::ServerTrustFailureReason::Case;

// NoTrustObject shows that a missing trust object means default handling even with a manager and a
// matching evaluator. NoEvaluatorButRequired shows that a host with no evaluator is cancelled only
// when every host must be evaluated. ForeignEvaluatorErrorIsWrapped shows that a plain platform
// error from the evaluator becomes customEvaluationFailed.
INSTANTIATE_TEST_SUITE_P(
    Session, SessionDelegateTrust,
    ::testing::Values(
        TrustCase{"NoTrustObject", false, true, true, true, nullptr, Disposition::performDefaultHandling, std::nullopt},
        TrustCase{"NoManager", true, false, false, false, nullptr, Disposition::performDefaultHandling, std::nullopt},
        TrustCase{"NoEvaluatorAllowed", true, true, false, false, nullptr, Disposition::performDefaultHandling,
                  std::nullopt},
        TrustCase{"NoEvaluatorButRequired", true, true, true, false, nullptr, Disposition::cancelAuthenticationChallenge,
                  Reason::noRequiredEvaluator},
        TrustCase{"EvaluatorAccepts", true, true, true, true, nullptr, Disposition::useCredential, std::nullopt},
        TrustCase{"ForeignEvaluatorErrorIsWrapped", true, true, true, true, platform::makeError("eval", 1, "bad"),
                  Disposition::cancelAuthenticationChallenge, Reason::customEvaluationFailed}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

// The request's redirect and cache handlers take precedence over the session's. With neither set,
// redirects are followed and responses cached.
TEST(SessionDelegatePolicies, RedirectAndCachePreferTheRequestsOwnPolicy) {
    auto redirected = makeGET("https://example.test/next");
    auto response = platform::HTTPURLResponse::make(*makeGET().url, 302);
    // Wraps the 302 response with a small body as the cache entry the URL session proposes.
    platform::CachedURLResponse proposed(response, platform::dataFromString("body"));

    struct Case {
        const char* name;
        std::shared_ptr<RedirectHandler> sessionRedirect, requestRedirect;
        std::shared_ptr<CachedResponseHandler> sessionCache, requestCache;
        bool follows, caches;
    };
    // For example, "request wins" sets doNotFollow/doNotCache on the session and follow/cache on
    // the request, and expects both the redirect to be followed and the response to be cached.
    const std::vector<Case> cases{
        {"none", nullptr, nullptr, nullptr, nullptr, true, true},
        {"session only", Redirector::doNotFollow(), nullptr, ResponseCacher::doNotCache(), nullptr, false, false},
        {"request wins", Redirector::doNotFollow(), Redirector::follow(), ResponseCacher::doNotCache(),
         ResponseCacher::cache(), true, true},
    };
    for (const auto& c : cases) {
        Session::Policies policies;
        policies.redirectHandler = c.sessionRedirect;
        policies.cachedResponseHandler = c.sessionCache;
        DelegateFixture f(policies);
        if (c.requestRedirect) f.request->setRedirectHandler(c.requestRedirect);
        if (c.requestCache) f.request->setCachedResponseHandler(c.requestCache);
        // Doubly optional: an empty outer value means the completion never ran, and an empty inner
        // value means the handler declined.
        std::optional<std::optional<URLRequest>> followed;
        std::optional<std::optional<platform::CachedURLResponse>> cached;
        // Both delegate calls run in one root-queue block, so both completions are checked after a
        // single sync.
        f.rootQueue->sync([&] {
            f.delegate->willPerformHTTPRedirection(*f.urlSession, f.task, response, redirected,
                                                   [&](std::optional<URLRequest> r) { followed = r; });
            f.delegate->willCacheResponse(*f.urlSession, f.task, proposed,
                                          [&](std::optional<platform::CachedURLResponse> r) { cached = r; });
        });
        ASSERT_TRUE(followed && cached) << c.name;
        EXPECT_EQ(followed->has_value(), c.follows) << c.name;
        if (c.follows) {
            // Following passes on the redirected request unchanged.
            EXPECT_EQ(**followed, redirected) << c.name;
        }
        EXPECT_EQ(cached->has_value(), c.caches) << c.name;
    }
}

// A plain, non-HTTP response is answered allow without the request being asked. The 201 reaches
// the request, whose cancel answer goes back as the URL session's cancel.
TEST(SessionDelegateResponses, OnlyHTTPResponsesReachTheRequestAndItsAnswerGoesBack) {
    DelegateFixture f;
    // The request's answer is cancel, so a URL-session cancel in `answers` can only have come from
    // the request.
    f.request->answer = Request::ResponseDisposition::cancel;
    std::vector<platform::URLSessionResponseDisposition> answers;
    // A URLResponse that is not an HTTP response, for which no "response" entry must appear in the
    // request's log.
    auto plain = std::make_shared<platform::URLResponse>(makeGET().url, "text/plain", 1, std::nullopt);
    f.rootQueue->sync([&] {
        f.delegate->didReceiveResponse(*f.urlSession, f.task, plain, [&](auto d) { answers.push_back(d); });
        f.delegate->didReceiveResponse(*f.urlSession, f.task, platform::HTTPURLResponse::make(*makeGET().url, 201),
                                       [&](auto d) { answers.push_back(d); });
        f.delegate->didReceiveData(*f.urlSession, f.task, platform::dataFromString("chunk"));
    });
    EXPECT_EQ(answers, (std::vector{platform::URLSessionResponseDisposition::allow,
                                    platform::URLSessionResponseDisposition::cancel}));
    // The log has no entry for the plain response, which shows it never reached the request.
    EXPECT_EQ(f.request->received.entries(), (std::vector<std::string>{"response 201", "chunk"}));
}

// A download kind: its tasks are download tasks.
class DownloadingRequest final : public ReceivingRequest {
public:
    using ReceivingRequest::ReceivingRequest;
    // Makes a download task instead of the task TestRequest would make, so the delegate's download
    // callbacks apply to it.
    TaskPtr makeTaskForRequest(const URLRequest& request, platform::URLSession& session) override {
        return session.downloadTask(request);
    }
};

// Uses a bare SessionFixture, because DelegateFixture always performs a ReceivingRequest and this
// needs a DownloadingRequest.
TEST(SessionDelegateResponses, DownloadCallbacksReachTheRequestWithTheBytesOfEachWrite) {
    SessionFixture s;
    auto r = std::make_shared<DownloadingRequest>(platform::UUID(), makeURLRequestConvertible(makeGET()), s.rootQueue,
                                                  s.session->serializationQueue(), s.session->eventMonitor(), nullptr,
                                                  s.session);
    s.session->perform(r);
    // Task creation is asynchronous; lastTask becomes non-null once the session has made one.
    ASSERT_TRUE(eventually([&] { return r->lastTask() != nullptr; }));
    // The cast both checks the task kind and gives the typed pointer the download callbacks take.
    auto download = std::dynamic_pointer_cast<platform::URLSessionDownloadTask>(r->lastTask());
    ASSERT_TRUE(download);
    s.rootQueue->sync([&] {
        // A resume at offset 100 of 1000 is reported as progress 100/1000.
        s.delegate->didResumeAtOffset(*s.urlSession, download, 100, 1000);
        // 50 bytes written, 150 in total: the request is told 50, the size of this write.
        s.delegate->didWriteData(*s.urlSession, download, 50, 150, 1000);
        s.delegate->didFinishDownloadingTo(*s.urlSession, download, platform::URL::fileURL("/tmp/part"));
    });
    EXPECT_EQ(r->received.entries(),
              (std::vector<std::string>{"progress 100/1000", "progress 50/1000", "downloaded file:///tmp/part"}));
}

// A null error finishes the request cleanly. A foreign URL error becomes sessionTaskFailed. A
// library error keeps its own kind.
TEST(SessionDelegateCompletion, TaskErrorsReachTheRequestAsLibraryErrors) {
    struct Case {
        platform::ErrorPtr error;
        std::optional<DZError::Case> expected;
    };
    const std::vector<Case> cases{
        {nullptr, std::nullopt},
        {platform::makeError("NSURLErrorDomain", -1005, "lost"), DZError::Case::sessionTaskFailed},
        {DZError::explicitlyCancelled().asErrorPtr(), DZError::Case::explicitlyCancelled},
    };
    for (const auto& c : cases) {
        DelegateFixture f;
        // Ends the fixture's task with the case's error, as if the URL session had completed it.
        f.completeTask(f.task, c.error);
        // Finishing happens after completion on other queues, so the test waits for it.
        ASSERT_TRUE(eventually([&] { return f.request->isFinished(); }));
        if (c.expected) {
            ASSERT_TRUE(f.request->error());
            EXPECT_EQ(f.request->error()->kind(), *c.expected);
        } else {
            EXPECT_FALSE(f.request->error());
        }
    }
}

// After invalidation, the mapped request carries a session-invalidated error whose underlying
// error is the same object passed to didBecomeInvalid.
TEST(SessionDelegateCompletion, InvalidationFinishesEveryMappedRequest) {
    DelegateFixture f;
    auto cause = platform::makeError("d", 2, "gone");
    f.rootQueue->sync([&] { f.delegate->didBecomeInvalid(*f.urlSession, cause); });
    ASSERT_TRUE(f.request->error());
    EXPECT_TRUE(f.request->error()->isSessionInvalidatedError());
    EXPECT_EQ(f.request->error()->underlyingError(), cause);
}

// didSendBodyData(10, 30, 100) sets upload progress to 30 of 100. The running total, not the 10
// bytes of this send, becomes the completed count.
TEST(SessionDelegateCompletion, BodyProgressReachesTheRequest) {
    DelegateFixture f;
    f.rootQueue->sync([&] { f.delegate->didSendBodyData(*f.urlSession, f.task, 10, 30, 100); });
    EXPECT_EQ(f.request->uploadProgress()->completedUnitCount(), 30);
    EXPECT_EQ(f.request->uploadProgress()->totalUnitCount(), 100);
}

// Decisions asked with an empty completion have nobody to answer, whether the
// library's delegate (with its session and request, or without them) or the
// plain default delegate is asked: nobody is told, nothing stops the process,
// and the request's own policies are still asked.
TEST(SessionDelegateCompletion, EmptyCompletionsAreToldNothing) {
    auto redirected = makeGET("https://example.test/next");
    auto response = platform::HTTPURLResponse::make(*makeGET().url, 302);
    platform::CachedURLResponse proposed(response, platform::dataFromString("body"));
    platform::URLProtectionSpace space("h", 443, "https", std::nullopt, Method::httpBasic);
    const platform::URLAuthenticationChallenge challenge(space, std::nullopt, 0, nullptr, nullptr);
    // Asks every completion-taking decision with a null completion. The test passes by reaching
    // the end without crashing.
    const auto askEverything = [&](platform::URLSessionDelegate& delegate, platform::URLSession& session,
                                   const std::shared_ptr<FakeTask>& task) {
        delegate.didReceiveChallenge(session, task, challenge, nullptr);
        delegate.needNewBodyStream(session, task, nullptr);
        delegate.willPerformHTTPRedirection(session, task, response, redirected, nullptr);
        delegate.didReceiveResponse(session, task, response, nullptr);
        delegate.willCacheResponse(session, task, proposed, nullptr);
    };

    // The fixture's delegate with its session and a request that has its own redirect and cache
    // handlers.
    DelegateFixture f;
    std::atomic<int> policiesAsked{0};
    f.request->setRedirectHandler(std::make_shared<Redirector>(Redirector::Behavior::modify(
        [&](auto&, const URLRequest& r, auto&) { ++policiesAsked; return std::optional(r); })));
    f.request->setCachedResponseHandler(std::make_shared<ResponseCacher>(ResponseCacher::Behavior::modify(
        [&](auto&, const platform::CachedURLResponse& r) { ++policiesAsked; return std::optional(r); })));
    f.rootQueue->sync([&] { askEverything(*f.delegate, *f.urlSession, f.task); });
    // The handlers may run after the sync block, so the queue is drained before counting.
    drain(f.rootQueue);
    // One run for the redirect handler and one for the cache handler, even though nobody waits for
    // either answer.
    EXPECT_EQ(policiesAsked.load(), 2);
    // The 302 also reached the request's response handler once, though its answer has nowhere to
    // go.
    EXPECT_EQ(f.request->received.count("response 302"), 1u);

    auto log = std::make_shared<Log>();
    auto queue = std::make_shared<platform::OperationQueue>("q", platform::DispatchQueue::serial("q"), 1);
    // A SessionDelegate never tied to a Session, so it has no request to consult.
    auto sessionless = std::make_shared<SessionDelegate>();
    auto urlSession =
        std::make_shared<FakeURLSession>(platform::URLSessionConfiguration::ephemeral(), sessionless, queue, log);
    auto task = std::make_shared<FakeTask>(1, makeGET(), log);
    askEverything(*sessionless, *urlSession, task);
    // The platform's base delegate, asked the same way.
    platform::URLSessionDelegate plain;
    askEverything(plain, *urlSession, task);
}

// A delegate with no session answers default handling to challenges, allow to responses and a null
// body stream, and accepts a completion with no error.
TEST(SessionDelegateCompletion, WithoutItsSessionTheDelegateAnswersDefaults) {
    auto delegate = std::make_shared<SessionDelegate>();
    auto log = std::make_shared<Log>();
    auto queue = std::make_shared<platform::OperationQueue>("q", platform::DispatchQueue::serial("q"), 1);
    auto urlSession = std::make_shared<FakeURLSession>(platform::URLSessionConfiguration::ephemeral(), delegate, queue, log);
    auto task = std::make_shared<FakeTask>(1, makeGET(), log);
    std::optional<Disposition> disposition;
    std::optional<platform::URLSessionResponseDisposition> response;
    bool streamAnswered = false;
    platform::URLProtectionSpace space("h", 443, "https", std::nullopt, Method::httpBasic);
    delegate->didReceiveChallenge(*urlSession, task, platform::URLAuthenticationChallenge(space, std::nullopt, 0, nullptr, nullptr),
                                  [&](Disposition d, auto) { disposition = d; });
    delegate->didReceiveResponse(*urlSession, task, platform::HTTPURLResponse::make(*makeGET().url, 200),
                                 [&](auto d) { response = d; });
    // The flag is true only if the completion ran and was handed a null stream.
    delegate->needNewBodyStream(*urlSession, task, [&](auto stream) { streamAnswered = stream == nullptr; });
    // Completion with no error and no owning session must simply return.
    delegate->didCompleteWithError(*urlSession, task, nullptr);
    EXPECT_EQ(disposition, Disposition::performDefaultHandling);
    EXPECT_EQ(response, platform::URLSessionResponseDisposition::allow);
    EXPECT_TRUE(streamAnswered);
}

} // namespace
} // namespace dz::testing
