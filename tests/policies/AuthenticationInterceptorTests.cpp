// The authentication interceptor: signing, refresh on expiry and on
// rejection, holding and replaying work while a refresh runs, the refresh
// window, and refresh failures.
#include "tests/requests/Harness.hpp"

#include "net/policies/AuthenticationInterceptor.hpp"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' runtimes count the heap themselves.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

namespace dz::testing {
namespace {

// Bytes the heap holds for the program now. Under the sanitizers their own
// count; otherwise the main arena's bytes in use and the large blocks mapped
// on their own, which sees what the calling thread allocates.
std::size_t liveHeapBytes() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return __sanitizer_get_current_allocated_bytes();
#else
    const auto info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
#endif
}

struct Token {
    std::string value;
    bool expired = false;
    bool needsRefresh() const { return expired; }
};

using RefreshDone = std::function<void(platform::Result<Token, platform::ErrorPtr>)>;

// Signs with "Authorization: Bearer <token>"; a 401 means rejected. Refreshes
// wait until the test answers them.
class BearerAuthenticator {
public:
    using Credential = Token;

    void apply(const Token& token, URLRequest& request) { request.setValue("Bearer " + token.value, "Authorization"); }
    void refresh(const Token& token, const std::shared_ptr<Session>&, RefreshDone done) {
        std::lock_guard lock(mutex_);
        refreshed_.push_back(token.value);
        if (throws_) throw std::runtime_error("the token server is gone");
        pending_.push_back(std::move(done));
    }
    // Refreshes throw instead of answering from now on.
    void throwOnRefresh(bool throws) {
        std::lock_guard lock(mutex_);
        throws_ = throws;
    }
    bool requestFailedForAuthentication(const URLRequest&, const platform::HTTPURLResponse& response,
                                        const platform::ErrorPtr&) {
        return response.statusCode() == 401;
    }
    bool requestUsesCredential(const URLRequest& request, const Token& token) {
        std::function<void()> hook;
        {
            std::lock_guard lock(mutex_);
            hook = std::exchange(whileComparing_, nullptr);
        }
        if (hook) hook();
        return request.value("Authorization") == "Bearer " + token.value;
    }
    // Runs `hook` once, inside the next credential comparison: the moment
    // between the interceptor reading its credential and queueing a retry.
    void whileNextComparing(std::function<void()> hook) {
        std::lock_guard lock(mutex_);
        whileComparing_ = std::move(hook);
    }

    // The tokens each refresh started from, in order.
    std::vector<std::string> refreshed() const {
        std::lock_guard lock(mutex_);
        return refreshed_;
    }
    // Answers the refresh at `index` (from the test's thread).
    void answer(std::size_t index, platform::Result<Token, platform::ErrorPtr> result) {
        RefreshDone done;
        {
            std::lock_guard lock(mutex_);
            done = pending_.at(index);
        }
        done(std::move(result));
    }
    // Drops the stored answers: each holds the interceptor that holds this
    // authenticator.
    void forget() {
        std::lock_guard lock(mutex_);
        pending_.clear();
    }
    void succeed(std::size_t index, std::string token, bool expired = false) {
        answer(index, platform::Result<Token, platform::ErrorPtr>::success(Token{std::move(token), expired}));
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> refreshed_;
    std::vector<RefreshDone> pending_;
    std::function<void()> whileComparing_;
    bool throws_ = false;
};

using AuthInterceptor = AuthenticationInterceptor<BearerAuthenticator>;
using AuthCase = AuthenticationError::Case;

// Collects adapt and retry answers, which may arrive on any thread.
struct Answers {
    mutable std::mutex mutex;
    std::vector<AdaptResult> adapted;
    std::vector<RetryResult> retried;

    AdaptCompletion adapt() {
        return [this](AdaptResult r) {
            std::lock_guard lock(mutex);
            adapted.push_back(std::move(r));
        };
    }
    RetryCompletion retry() {
        return [this](RetryResult r) {
            std::lock_guard lock(mutex);
            retried.push_back(std::move(r));
        };
    }
    std::size_t adaptCount() const {
        std::lock_guard lock(mutex);
        return adapted.size();
    }
    std::size_t retryCount() const {
        std::lock_guard lock(mutex);
        return retried.size();
    }
    std::vector<std::optional<std::string>> authorizations() const {
        std::lock_guard lock(mutex);
        std::vector<std::optional<std::string>> out;
        for (const auto& r : adapted) {
            out.push_back(r.isSuccess() ? r.value().value("Authorization") : std::optional<std::string>("<failed>"));
        }
        return out;
    }
};

std::optional<AuthCase> authenticationCase(const platform::ErrorPtr& error) {
    auto e = platform::errorAs<AuthenticationError>(error);
    return e ? std::optional(e->kind()) : std::nullopt;
}

// A clock the test moves by hand.
struct ManualClock {
    std::shared_ptr<std::atomic<double>> now = std::make_shared<std::atomic<double>>(1000.0);
    AuthInterceptor::Clock clock() const {
        return [now = now] { return now->load(); };
    }
    void set(double t) { *now = t; }
};

// A request whose last attempt was sent as `sent` and answered with `status`.
struct SentRequest {
    RequestHarness harness;
    SentRequest(const URLRequest& sent, int status) {
        harness.onQueue([&] { harness.request->didCreateInitialURLRequest(sent); });
        harness.attachTask(sent)->setHTTPResponse(status);
    }
    const std::shared_ptr<TestRequest>& request() const { return harness.request; }
};

URLRequest signedWith(const std::string& token) {
    auto r = makeGET();
    r.setValue("Bearer " + token, "Authorization");
    return r;
}

struct AuthenticationFixture : ::testing::Test {
    std::shared_ptr<BearerAuthenticator> authenticator = std::make_shared<BearerAuthenticator>();
    ManualClock time;
    Answers answers;

    std::shared_ptr<AuthInterceptor> make(std::optional<Token> credential,
                                          std::optional<AuthInterceptor::RefreshWindow> window = AuthInterceptor::RefreshWindow()) {
        auto interceptor = std::make_shared<AuthInterceptor>(authenticator, std::move(credential), window, time.clock());
        queues.push_back(interceptor->queue());
        return interceptor;
    }
    // Refreshes still unanswered fail once their answers are dropped, and tell
    // what they held on the interceptors' queues: before the answers go.
    ~AuthenticationFixture() override {
        authenticator->forget();
        for (const auto& queue : queues) drain(queue);
    }
    std::vector<platform::DispatchQueuePtr> queues;

    // Waits for everything the interceptor queued so far.
    static void settle(const AuthInterceptor& interceptor) { drain(interceptor.queue()); }
};

TEST_F(AuthenticationFixture, SignsWithTheCredentialOrFailsWithoutOne) {
    auto interceptor = make(Token{"abc"});
    EXPECT_EQ(interceptor->queue()->label(), "org.durizovad.authentication.inspector");
    interceptor->adapt(makeGET(), std::shared_ptr<Session>(), answers.adapt());
    // Signing needs no queue hop.
    ASSERT_EQ(answers.adaptCount(), 1u);
    EXPECT_EQ(answers.authorizations()[0], "Bearer abc");

    auto without = make(std::nullopt);
    without->adapt(makeGET(), std::shared_ptr<Session>(), answers.adapt());
    ASSERT_EQ(answers.adaptCount(), 2u);
    EXPECT_EQ(authenticationCase(answers.adapted[1].error()), AuthCase::missingCredential);
    EXPECT_TRUE(authenticator->refreshed().empty());
}

// An interceptor without an authenticator (a null one) could sign nothing
// and would read through the null pointer at the first request: the
// construction is refused with a message that says what is missing.
TEST(AuthenticationInterceptorDeathTest, AnAuthenticatorMustBeGiven) {
    EXPECT_DEATH(AuthInterceptor(std::shared_ptr<BearerAuthenticator>(), Token{"abc"}),
                 "AuthenticationInterceptor needs an authenticator");
}

TEST_F(AuthenticationFixture, ExpiredCredentialIsRefreshedBeforeTheRequestIsSigned) {
    auto interceptor = make(Token{"old", true});
    interceptor->adapt(makeGET(), std::shared_ptr<Session>(), answers.adapt());
    ASSERT_TRUE(eventually([&] { return authenticator->refreshed().size() == 1; }));
    settle(*interceptor);
    EXPECT_EQ(answers.adaptCount(), 0u);
    EXPECT_EQ(authenticator->refreshed(), std::vector<std::string>{"old"});

    authenticator->succeed(0, "new");
    ASSERT_TRUE(eventually([&] { return answers.adaptCount() == 1; }));
    EXPECT_EQ(answers.authorizations()[0], "Bearer new");
    EXPECT_EQ(interceptor->credential()->value, "new");
}

TEST_F(AuthenticationFixture, WorkArrivingDuringARefreshIsHeldAndReplayedInOrderAfterOneRefresh) {
    auto interceptor = make(Token{"t1"});
    // Two requests signed with t1 come back 401 while one refresh runs.
    SentRequest first(signedWith("t1"), 401), second(signedWith("t1"), 401);
    interceptor->retry(first.request(), nullptr, nullptr, answers.retry());
    interceptor->retry(second.request(), nullptr, nullptr, answers.retry());
    auto r1 = makeGET("https://example.test/1"), r2 = makeGET("https://example.test/2");
    interceptor->adapt(r1, std::shared_ptr<Session>(), answers.adapt());
    interceptor->adapt(r2, std::shared_ptr<Session>(), answers.adapt());
    ASSERT_TRUE(eventually([&] { return authenticator->refreshed().size() == 1; }));
    settle(*interceptor);
    EXPECT_EQ(answers.adaptCount(), 0u);
    EXPECT_EQ(answers.retryCount(), 0u);

    authenticator->succeed(0, "t2");
    ASSERT_TRUE(eventually([&] { return answers.adaptCount() == 2 && answers.retryCount() == 2; }));
    EXPECT_EQ(authenticator->refreshed().size(), 1u);
    EXPECT_EQ(answers.adapted[0].value().url, r1.url);
    EXPECT_EQ(answers.adapted[1].value().url, r2.url);
    EXPECT_EQ(answers.authorizations(), (std::vector<std::optional<std::string>>{"Bearer t2", "Bearer t2"}));
    for (const auto& r : answers.retried) EXPECT_EQ(r.kind(), RetryResult::Case::retry);
}

// Adaptations and retries given an empty completion have nobody to answer:
// signed at once, held through a refresh, refused, or declined, they tell
// nobody, and the work given a completion alongside them is still answered.
TEST_F(AuthenticationFixture, EmptyCompletionsAreToldNothing) {
    make(Token{"abc"})->adapt(makeGET(), std::shared_ptr<Session>(), AdaptCompletion());
    make(std::nullopt)->adapt(makeGET(), std::shared_ptr<Session>(), AdaptCompletion());
    SentRequest declined(signedWith("t1"), 500);
    make(Token{"t1"})->retry(declined.request(), nullptr, nullptr, RetryCompletion());

    auto interceptor = make(Token{"t1"});
    SentRequest rejected(signedWith("t1"), 401);
    interceptor->retry(rejected.request(), nullptr, nullptr, RetryCompletion());
    interceptor->adapt(makeGET(), std::shared_ptr<Session>(), AdaptCompletion());
    interceptor->adapt(makeGET(), std::shared_ptr<Session>(), answers.adapt());
    ASSERT_TRUE(eventually([&] { return authenticator->refreshed().size() == 1; }));
    authenticator->succeed(0, "t2");
    ASSERT_TRUE(eventually([&] { return answers.adaptCount() == 1; }));
    settle(*interceptor);
    EXPECT_EQ(answers.authorizations(), std::vector<std::optional<std::string>>{"Bearer t2"});
}

TEST_F(AuthenticationFixture, RetryAnswersWithoutRefreshingWhenItCannotHelp) {
    struct Case {
        const char* name;
        std::optional<Token> credential;
        int status;
        RetryResult::Case expected;
        std::optional<AuthCase> error;
    };
    const std::vector<Case> cases = {
        {"not an authentication failure", Token{"t1"}, 500, RetryResult::Case::doNotRetry, std::nullopt},
        {"no credential", std::nullopt, 401, RetryResult::Case::doNotRetryWithError, AuthCase::missingCredential},
        {"signed with an older credential", Token{"t2"}, 401, RetryResult::Case::retry, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Answers local;
        auto interceptor = make(c.credential);
        SentRequest sent(signedWith("t1"), c.status);
        interceptor->retry(sent.request(), nullptr, nullptr, local.retry());
        ASSERT_EQ(local.retryCount(), 1u);
        EXPECT_EQ(local.retried[0].kind(), c.expected);
        EXPECT_EQ(authenticationCase(local.retried[0].error()), c.error);
    }

    // Nothing sent yet, or no HTTP response: no retry either.
    auto interceptor = make(Token{"t1"});
    RequestHarness unsent;
    SentRequest noResponse(signedWith("t1"), 0);
    interceptor->retry(unsent.request, nullptr, nullptr, answers.retry());
    interceptor->retry(noResponse.request(), nullptr, nullptr, answers.retry());
    ASSERT_EQ(answers.retryCount(), 2u);
    EXPECT_EQ(answers.retried[0].kind(), RetryResult::Case::doNotRetry);
    EXPECT_EQ(answers.retried[1].kind(), RetryResult::Case::doNotRetry);
    EXPECT_TRUE(authenticator->refreshed().empty());
}

// An attempt whose adaptation failed (a refused or failed refresh, no
// credential) was never sent: the 401 at hand is an earlier attempt's, and the
// request at hand is unsigned. Retrying it would fail the same way again at
// once, over and over, for as long as the refresh window stays full.
TEST_F(AuthenticationFixture, AnAttemptWhoseAdaptationFailedIsNotRetried) {
    const std::vector<std::optional<Token>> credentials = {Token{"t2"}, Token{"t2", true}, std::nullopt};
    for (const auto& credential : credentials) {
        SCOPED_TRACE(credential ? credential->value + (credential->expired ? " (expired)" : "") : "no credential");
        Answers local;
        auto interceptor = make(credential);
        // The first attempt, signed with t1, got a 401; the next one failed to adapt.
        SentRequest rejected(signedWith("t1"), 401);
        rejected.harness.onQueue([&] { rejected.request()->didCreateInitialURLRequest(makeGET()); });
        const auto failure = DZError::requestAdaptationFailed(AuthenticationError::excessiveRefresh()).asErrorPtr();
        interceptor->retry(rejected.request(), nullptr, failure, local.retry());
        settle(*interceptor);
        ASSERT_EQ(local.retryCount(), 1u);
        EXPECT_EQ(local.retried[0].kind(), RetryResult::Case::doNotRetry);
    }
    EXPECT_TRUE(authenticator->refreshed().empty());
}

TEST_F(AuthenticationFixture, RejectionCheckedWhileARefreshEndsIsRetriedWithTheNewCredentialWithoutASecondRefresh) {
    auto interceptor = make(Token{"t1"});
    SentRequest first(signedWith("t1"), 401), second(signedWith("t1"), 401);
    interceptor->retry(first.request(), nullptr, nullptr, answers.retry());
    ASSERT_TRUE(eventually([&] { return authenticator->refreshed().size() == 1; }));

    // The refresh started for the first rejection ends just as the second
    // rejection, made with the same old credential, is being looked at.
    authenticator->whileNextComparing([&] { authenticator->succeed(0, "t2"); });
    interceptor->retry(second.request(), nullptr, nullptr, answers.retry());
    ASSERT_TRUE(eventually([&] { return answers.retryCount() == 2; }));
    settle(*interceptor);
    EXPECT_EQ(authenticator->refreshed().size(), 1u);
    for (const auto& r : answers.retried) EXPECT_EQ(r.kind(), RetryResult::Case::retry);
    EXPECT_EQ(interceptor->credential()->value, "t2");
}

TEST_F(AuthenticationFixture, FailedRefreshFailsEverythingHeldWithItsOwnErrorAndKeepsTheCredential) {
    auto interceptor = make(Token{"t1"});
    SentRequest rejected(signedWith("t1"), 401);
    interceptor->retry(rejected.request(), nullptr, nullptr, answers.retry());
    interceptor->adapt(makeGET(), std::shared_ptr<Session>(), answers.adapt());
    ASSERT_TRUE(eventually([&] { return authenticator->refreshed().size() == 1; }));

    auto failure = platform::makeError("auth.server", 7, "refresh refused");
    authenticator->answer(0, platform::Result<Token, platform::ErrorPtr>::failure(failure));
    ASSERT_TRUE(eventually([&] { return answers.adaptCount() == 1 && answers.retryCount() == 1; }));
    EXPECT_EQ(answers.adapted[0].error(), failure);
    EXPECT_EQ(answers.retried[0].kind(), RetryResult::Case::doNotRetryWithError);
    EXPECT_EQ(answers.retried[0].error(), failure);
    EXPECT_EQ(interceptor->credential()->value, "t1");

    // Idle again: the next request is signed at once.
    interceptor->adapt(makeGET(), std::shared_ptr<Session>(), answers.adapt());
    ASSERT_EQ(answers.adaptCount(), 2u);
    EXPECT_EQ(answers.authorizations()[1], "Bearer t1");
}

// A refresh the authenticator lets go of unanswered, or throws instead of
// answering, has failed: what it held fails, and the next request is signed at
// once instead of being held behind a refresh that never ends.
TEST_F(AuthenticationFixture, ARefreshLeftUnansweredFailsWhatItHeldAndHoldsNothingMore) {
    for (const bool thrown : {false, true}) {
        SCOPED_TRACE(thrown ? "thrown" : "let go");
        Answers held;
        authenticator->throwOnRefresh(thrown);
        const auto refreshesBefore = authenticator->refreshed().size();
        auto interceptor = make(Token{"t1"});
        SentRequest rejected(signedWith("t1"), 401);
        // The refresh runs on the interceptor's queue: held there until the
        // adaptation has arrived, so that a refresh which throws at once still
        // has it to fail.
        std::promise<void> gate;
        interceptor->queue()->async([opened = gate.get_future().share()] { opened.wait(); });
        interceptor->retry(rejected.request(), nullptr, nullptr, held.retry());
        interceptor->adapt(makeGET(), std::shared_ptr<Session>(), held.adapt());
        gate.set_value();
        ASSERT_TRUE(eventually([&] { return authenticator->refreshed().size() == refreshesBefore + 1; }));
        if (!thrown) authenticator->forget();

        ASSERT_TRUE(eventually([&] { return held.adaptCount() == 1 && held.retryCount() == 1; }));
        EXPECT_TRUE(held.adapted[0].isFailure());
        EXPECT_EQ(held.retried[0].kind(), RetryResult::Case::doNotRetryWithError);
        interceptor->adapt(makeGET(), std::shared_ptr<Session>(), held.adapt());
        ASSERT_EQ(held.adaptCount(), 2u);
        EXPECT_EQ(held.authorizations()[1], "Bearer t1");
    }
}

TEST_F(AuthenticationFixture, RefreshWindowRefusesTooManyRefreshesCountingTheOldestAtItsEdge) {
    auto interceptor = make(Token{"t0", true}, AuthInterceptor::RefreshWindow{30, 2});
    auto refreshAt = [&](double t, std::size_t index) {
        time.set(t);
        interceptor->setCredential(Token{"t" + std::to_string(index), true});
        interceptor->adapt(makeGET(), std::shared_ptr<Session>(), answers.adapt());
        settle(*interceptor);
    };
    refreshAt(1000, 0);
    authenticator->succeed(0, "fresh0");
    refreshAt(1010, 1);
    authenticator->succeed(1, "fresh1");
    ASSERT_TRUE(eventually([&] { return answers.adaptCount() == 2; }));

    // The first refresh is exactly 30 s old: it still counts.
    refreshAt(1030, 2);
    ASSERT_TRUE(eventually([&] { return answers.adaptCount() == 3; }));
    EXPECT_EQ(authenticationCase(answers.adapted[2].error()), AuthCase::excessiveRefresh);
    EXPECT_EQ(authenticator->refreshed().size(), 2u);
    EXPECT_EQ(interceptor->credential()->value, "t2");

    // A moment later only one refresh lies within the window.
    refreshAt(1030.5, 3);
    ASSERT_TRUE(eventually([&] { return authenticator->refreshed().size() == 3; }));
    authenticator->succeed(2, "fresh3");
    ASSERT_TRUE(eventually([&] { return answers.adaptCount() == 4; }));
    EXPECT_EQ(answers.authorizations()[3], "Bearer fresh3");
}

TEST_F(AuthenticationFixture, WindowWithoutAttemptsRefusesEveryRefreshAndNoWindowRefusesNone) {
    auto closed = make(Token{"t1"}, AuthInterceptor::RefreshWindow{30, 0});
    SentRequest rejected(signedWith("t1"), 401);
    closed->retry(rejected.request(), nullptr, nullptr, answers.retry());
    ASSERT_TRUE(eventually([&] { return answers.retryCount() == 1; }));
    EXPECT_EQ(authenticationCase(answers.retried[0].error()), AuthCase::excessiveRefresh);

    auto open = make(Token{"t1", true}, std::nullopt);
    for (std::size_t i = 0; i < 20; ++i) {
        open->adapt(makeGET(), std::shared_ptr<Session>(), answers.adapt());
        ASSERT_TRUE(eventually([&] { return authenticator->refreshed().size() == i + 1; }));
        authenticator->succeed(i, "fresh", true);  // still expired: the replay asks again
    }
    EXPECT_TRUE(eventually([&] { return authenticator->refreshed().size() == 21; }));
    EXPECT_EQ(answers.adaptCount(), 0u);
}

TEST_F(AuthenticationFixture, CredentialThatComesBackExpiredStopsAtTheWindowInsteadOfLooping) {
    auto interceptor = make(Token{"t1", true}, AuthInterceptor::RefreshWindow{30, 2});
    interceptor->adapt(makeGET(), std::shared_ptr<Session>(), answers.adapt());
    ASSERT_TRUE(eventually([&] { return authenticator->refreshed().size() == 1; }));
    authenticator->succeed(0, "stillExpired", true);
    ASSERT_TRUE(eventually([&] { return authenticator->refreshed().size() == 2; }));
    authenticator->succeed(1, "stillExpired", true);
    ASSERT_TRUE(eventually([&] { return answers.adaptCount() == 1; }));
    EXPECT_EQ(authenticationCase(answers.adapted[0].error()), AuthCase::excessiveRefresh);
    EXPECT_EQ(authenticator->refreshed().size(), 2u);
}

TEST_F(AuthenticationFixture, CredentialSetDuringARefreshIsReplacedByTheRefreshedOne) {
    auto interceptor = make(Token{"t1", true});
    interceptor->adapt(makeGET(), std::shared_ptr<Session>(), answers.adapt());
    ASSERT_TRUE(eventually([&] { return authenticator->refreshed().size() == 1; }));
    interceptor->setCredential(Token{"manual"});
    // Still refreshing: the new credential does not release held work.
    interceptor->adapt(makeGET(), std::shared_ptr<Session>(), answers.adapt());
    settle(*interceptor);
    EXPECT_EQ(answers.adaptCount(), 0u);

    authenticator->succeed(0, "refreshed");
    ASSERT_TRUE(eventually([&] { return answers.adaptCount() == 2; }));
    EXPECT_EQ(interceptor->credential()->value, "refreshed");
    EXPECT_EQ(answers.authorizations(), (std::vector<std::optional<std::string>>{"Bearer refreshed", "Bearer refreshed"}));
}

TEST_F(AuthenticationFixture, ASecondAnswerToAnOldRefreshCannotEndTheNextOne) {
    auto interceptor = make(Token{"t1", true});
    interceptor->adapt(makeGET(), std::shared_ptr<Session>(), answers.adapt());
    ASSERT_TRUE(eventually([&] { return authenticator->refreshed().size() == 1; }));
    authenticator->succeed(0, "t2");
    ASSERT_TRUE(eventually([&] { return answers.adaptCount() == 1; }));

    // t2 is rejected: a second refresh starts and holds a new adaptation.
    SentRequest rejected(signedWith("t2"), 401);
    interceptor->retry(rejected.request(), nullptr, nullptr, answers.retry());
    interceptor->adapt(makeGET(), std::shared_ptr<Session>(), answers.adapt());
    ASSERT_TRUE(eventually([&] { return authenticator->refreshed().size() == 2; }));

    authenticator->succeed(0, "stale");  // the first refresh answers again
    settle(*interceptor);
    EXPECT_EQ(answers.adaptCount(), 1u);
    EXPECT_EQ(answers.retryCount(), 0u);
    EXPECT_EQ(interceptor->credential()->value, "t2");

    authenticator->succeed(1, "t3");
    ASSERT_TRUE(eventually([&] { return answers.adaptCount() == 2 && answers.retryCount() == 1; }));
    EXPECT_EQ(answers.authorizations()[1], "Bearer t3");
}

TEST_F(AuthenticationFixture, ConcurrentAdaptationsAreEachAnsweredOnceAcrossARefresh) {
    auto interceptor = make(Token{"t1"});
    constexpr int threads = 4, perThread = 50;
    std::atomic<bool> refreshed{false};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            for (int i = 0; i < perThread; ++i) {
                if (t == 0 && i == perThread / 2) {
                    SentRequest rejected(signedWith("t1"), 401);
                    interceptor->retry(rejected.request(), nullptr, nullptr, answers.retry());
                }
                interceptor->adapt(makeGET(), std::shared_ptr<Session>(), answers.adapt());
            }
        });
    }
    std::thread answerer([&] {
        if (eventually([&] { return authenticator->refreshed().size() == 1; })) {
            authenticator->succeed(0, "t2");
            refreshed = true;
        }
    });
    for (auto& w : workers) w.join();
    answerer.join();
    ASSERT_TRUE(refreshed);
    ASSERT_TRUE(eventually([&] { return answers.adaptCount() == threads * perThread && answers.retryCount() == 1; }));
    settle(*interceptor);
    EXPECT_EQ(answers.adaptCount(), std::size_t(threads * perThread));
    EXPECT_EQ(authenticator->refreshed().size(), 1u);
    for (const auto& a : answers.authorizations()) {
        EXPECT_TRUE(a == "Bearer t1" || a == "Bearer t2") << a.value_or("<none>");
    }
}

// Answers every refresh at once with a token that needs no refresh.
class AnsweringAuthenticator {
public:
    using Credential = Token;
    void apply(const Token& token, URLRequest& request) { request.setValue("Bearer " + token.value, "Authorization"); }
    void refresh(const Token&, const std::shared_ptr<Session>&, RefreshDone done) {
        done(platform::Result<Token, platform::ErrorPtr>::success(Token{"fresh"}));
    }
    bool requestFailedForAuthentication(const URLRequest&, const platform::HTTPURLResponse&, const platform::ErrorPtr&) {
        return false;
    }
    bool requestUsesCredential(const URLRequest&, const Token&) { return true; }
};

// An interceptor kept for hours refreshes again and again; what it keeps to
// judge its window must not grow with every refresh it ever made.
TEST(AuthenticationRefreshes, ALongRunOfRefreshesKeepsNothingPerRefresh) {
    using Interceptor = AuthenticationInterceptor<AnsweringAuthenticator>;
    const std::optional<Interceptor::RefreshWindow> windows[] = {Interceptor::RefreshWindow{30, 5}, std::nullopt};
    for (const auto& window : windows) {
        SCOPED_TRACE(window ? "with a window" : "without a window");
        // Each refresh starts a minute after the one before: the window never refuses one.
        auto interceptor = std::make_shared<Interceptor>(std::make_shared<AnsweringAuthenticator>(), std::nullopt, window,
                                                         [t = std::make_shared<std::atomic<double>>(0)] {
                                                             return t->fetch_add(60);
                                                         });
        std::atomic<std::size_t> signedCount{0}, failed{0};
        // One refresh, from this thread, to its end.
        auto refreshOnce = [&] {
            const std::size_t before = signedCount.load() + failed.load();
            interceptor->setCredential(Token{"old", true});
            interceptor->adapt(makeGET(), std::shared_ptr<Session>(),
                               [&](AdaptResult r) { ++(r.isSuccess() ? signedCount : failed); });
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (signedCount.load() + failed.load() == before && std::chrono::steady_clock::now() < deadline)
                std::this_thread::yield();
        };
        for (int i = 0; i < 1000; ++i) refreshOnce();
        drain(interceptor->queue());
        const std::size_t heapBefore = liveHeapBytes();
        for (int i = 0; i < 16000; ++i) refreshOnce();
        drain(interceptor->queue());
        const std::size_t heapAfter = liveHeapBytes();
        EXPECT_EQ(signedCount.load(), 17000u);
        EXPECT_EQ(failed.load(), 0u);
        // Sixteen thousand refreshes kept would hold 128 KiB at least.
        EXPECT_LT(heapAfter, heapBefore + 64 * 1024) << "from " << heapBefore << " to " << heapAfter;
    }
}

} // namespace
} // namespace dz::testing
