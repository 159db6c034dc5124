#pragma once
#include "net/core/Protected.hpp"
#include "net/core/Request.hpp"
#include "net/policies/RequestInterceptor.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/foundation/Fatal.hpp"
#include "platform/foundation/Error.hpp"
#include "platform/foundation/HTTPURLResponse.hpp"
#include "platform/foundation/Result.hpp"
#include "platform/foundation/URLRequest.hpp"
#include "platform/urlsession/OnceReply.hpp"
#include "platform/urlsession/URLSessionTask.hpp"

#include <algorithm>
#include <atomic>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace dz {

class Session;

// Why the authentication interceptor refused to sign or retry a request. It
// travels as itself, not wrapped in a DZError.
class AuthenticationError final : public platform::Error {
public:
    enum class Case { missingCredential, excessiveRefresh };

    explicit AuthenticationError(Case c) : case_(c) {}
    static std::shared_ptr<const AuthenticationError> make(Case c) {
        return std::make_shared<const AuthenticationError>(c);
    }
    // No credential is set.
    static std::shared_ptr<const AuthenticationError> missingCredential() { return make(Case::missingCredential); }
    // The refresh window's limit is reached.
    static std::shared_ptr<const AuthenticationError> excessiveRefresh() { return make(Case::excessiveRefresh); }

    Case kind() const { return case_; }

    std::string domain() const override { return "Durizovad.AuthenticationError"; }
    long code() const override { return static_cast<long>(case_); }
    std::string localizedDescription() const override;
    // The case's name: "missingCredential", "excessiveRefresh".
    std::string debugDescription() const override;

    friend bool operator==(const AuthenticationError&, const AuthenticationError&) = default;

private:
    Case case_;
};

// A credential knows when it must be refreshed before its next use.
template <class C>
concept AuthenticationCredential = std::copy_constructible<C> && requires(const C& credential) {
    { credential.needsRefresh() } -> std::convertible_to<bool>;
};

// Knows the actual authentication scheme on behalf of the interceptor:
//   apply(credential, URLRequest&)         signs a request; cannot fail
//   refresh(credential, session, done)     makes a new credential, answering
//                                          `done` once, on any thread
//   requestFailedForAuthentication(request, HTTPURLResponse, error)
//                                          true when the server rejected the
//                                          request's authentication
//   requestUsesCredential(request, credential)
//                                          true when the request was signed
//                                          with exactly this credential
template <class A>
concept Authenticator =
    AuthenticationCredential<typename A::Credential> &&
    requires(A& authenticator, const typename A::Credential& credential, platform::URLRequest& request,
             const platform::URLRequest& sent, const std::shared_ptr<Session>& session,
             std::function<void(platform::Result<typename A::Credential, platform::ErrorPtr>)> done,
             const platform::HTTPURLResponse& response, const platform::ErrorPtr& error) {
        authenticator.apply(credential, request);
        authenticator.refresh(credential, session, std::move(done));
        { authenticator.requestFailedForAuthentication(sent, response, error) } -> std::convertible_to<bool>;
        { authenticator.requestUsesCredential(sent, credential) } -> std::convertible_to<bool>;
    };

namespace detail {
// Seconds on a clock that never goes back, as the refresh window counts them.
double systemUptime();
} // namespace detail

// Signs every outgoing request with a credential and refreshes that
// credential when it is about to expire or when the server rejects a request
// as unauthenticated. While a refresh runs, adaptations and retries are held
// and replayed when it ends; a refresh window refuses refreshing too often.
// Every held completion is called exactly once, at replay or at failure.
template <Authenticator A>
class AuthenticationInterceptor final : public RequestInterceptor {
public:
    using Credential = typename A::Credential;
    using RefreshResult = platform::Result<Credential, platform::ErrorPtr>;
    using Clock = std::function<double()>;

    static constexpr const char* queueLabel = "org.durizovad.authentication.inspector";

    // At most `maximumAttempts` refreshes may start within any `interval`
    // seconds; by default five within thirty seconds.
    struct RefreshWindow {
        double interval = 30.0;
        std::int64_t maximumAttempts = 5;
    };

    struct AdaptOperation {
        platform::URLRequest urlRequest;
        std::shared_ptr<Session> session;
        AdaptCompletion completion;
    };

    struct MutableState {
        std::optional<Credential> credential;
        bool isRefreshing = false;
        // When each refresh started, oldest first.
        std::vector<double> refreshTimestamps;
        std::optional<RefreshWindow> refreshWindow;
        std::vector<AdaptOperation> adaptOperations;
        std::vector<RetryCompletion> requestsToRetry;
        // Counts the refreshes that replaced the credential, so a rejection
        // judged against one credential can tell it was replaced meanwhile.
        std::uint64_t refreshedCredentials = 0;
    };

    // Without a window refreshes are never refused. `uptime` is the clock the
    // window is measured on; the system's unless given.
    //
    // A refresh in flight keeps the interceptor's state alive until the
    // authenticator answers, so an authenticator should not keep the answer
    // callback once it has called it.
    explicit AuthenticationInterceptor(std::shared_ptr<A> authenticator, std::optional<Credential> credential = std::nullopt,
                                       std::optional<RefreshWindow> refreshWindow = RefreshWindow(),
                                       Clock uptime = nullptr)
        : core_(std::make_shared<Core>(std::move(authenticator), std::move(credential), refreshWindow,
                                       uptime ? std::move(uptime) : Clock(&detail::systemUptime))) {
        // There is no authenticator to stand in for one left out.
        platform::precondition(core_->authenticator != nullptr, "AuthenticationInterceptor needs an authenticator.");
    }

    const std::shared_ptr<A>& authenticator() const { return core_->authenticator; }
    const platform::DispatchQueuePtr& queue() const { return core_->queue; }

    // Setting it leaves a running refresh and the held operations alone; a
    // refresh that succeeds later replaces it.
    std::optional<Credential> credential() const { return core_->mutableState.readKeyPath(&MutableState::credential); }
    void setCredential(std::optional<Credential> credential) {
        core_->mutableState.writeKeyPath(&MutableState::credential, std::move(credential));
    }

    using RequestInterceptor::adapt;
    void adapt(const platform::URLRequest& urlRequest, const std::shared_ptr<Session>& session,
               AdaptCompletion completion) override {
        adaptWith(core_, urlRequest, session, platform::handlerOrNothing(std::move(completion)));
    }

    void retry(const std::shared_ptr<Request>& request, const std::shared_ptr<Session>& session,
               const platform::ErrorPtr& error, RetryCompletion completion) override {
        completion = platform::handlerOrNothing(std::move(completion));
        // An attempt whose adaptation failed was never sent: the response at
        // hand answered an earlier attempt, and the request at hand is
        // unsigned, so it would look signed with an older credential and be
        // retried only to fail its adaptation again, without end.
        if (const auto failure = DZError::castFromError(error); failure && failure->isRequestAdaptationError()) {
            completion(RetryResult::doNotRetry());
            return;
        }
        const auto urlRequest = request->lastRequest();
        const auto task = request->lastTask();
        const auto response =
            task ? std::dynamic_pointer_cast<const platform::HTTPURLResponse>(task->response()) : nullptr;
        if (!urlRequest || !response ||
            !core_->authenticator->requestFailedForAuthentication(*urlRequest, *response, error)) {
            completion(RetryResult::doNotRetry());
            return;
        }
        const auto [current, refreshedBefore] = core_->mutableState.read([](const MutableState& state) {
            return std::pair(state.credential, state.refreshedCredentials);
        });
        if (!current) {
            completion(RetryResult::doNotRetryWithError(AuthenticationError::missingCredential()));
            return;
        }
        // Signed with an older credential: a newer one is already in place.
        if (!core_->authenticator->requestUsesCredential(*urlRequest, *current)) {
            completion(RetryResult::retry());
            return;
        }
        // A refresh that ended since the credential was read has already
        // replaced the one this request was signed with: retrying with the
        // new one needs no second refresh.
        const bool replacedMeanwhile = core_->mutableState.write([&](MutableState& state) {
            if (!state.isRefreshing && state.refreshedCredentials != refreshedBefore) return true;
            state.requestsToRetry.push_back(std::move(completion));
            if (!state.isRefreshing) startRefresh(core_, state, *current, session);
            return false;
        });
        if (replacedMeanwhile) completion(RetryResult::retry());
    }

private:
    // Everything the queued work needs, shared so that a refresh in flight
    // keeps it alive.
    struct Core {
        Core(std::shared_ptr<A> a, std::optional<Credential> credential, std::optional<RefreshWindow> window, Clock clock)
            : authenticator(std::move(a)),
              queue(platform::DispatchQueue::serial(queueLabel)),
              mutableState(MutableState{std::move(credential), false, {}, window, {}, {}, 0}),
              uptime(std::move(clock)) {}
        const std::shared_ptr<A> authenticator;
        const platform::DispatchQueuePtr queue;
        Protected<MutableState> mutableState;
        const Clock uptime;
    };
    using CorePtr = std::shared_ptr<Core>;

    static void adaptWith(const CorePtr& core, const platform::URLRequest& urlRequest,
                          const std::shared_ptr<Session>& session, AdaptCompletion completion) {
        enum class Decision { adapt, doNotAdapt, adaptDeferred };
        std::optional<Credential> toApply;
        const auto decision = core->mutableState.write([&](MutableState& state) {
            if (state.isRefreshing) {
                state.adaptOperations.push_back({urlRequest, session, std::move(completion)});
                return Decision::adaptDeferred;
            }
            if (!state.credential) return Decision::doNotAdapt;
            if (state.credential->needsRefresh()) {
                state.adaptOperations.push_back({urlRequest, session, std::move(completion)});
                startRefresh(core, state, *state.credential, session);
                return Decision::adaptDeferred;
            }
            toApply = state.credential;
            return Decision::adapt;
        });
        switch (decision) {
        case Decision::adapt: {
            auto signedRequest = urlRequest;
            core->authenticator->apply(*toApply, signedRequest);
            completion(AdaptResult::success(std::move(signedRequest)));
            break;
        }
        case Decision::doNotAdapt:
            completion(AdaptResult::failure(AuthenticationError::missingCredential()));
            break;
        case Decision::adaptDeferred:
            break;
        }
    }

    static bool isExcessiveRefresh(const MutableState& state, double now) {
        if (!state.refreshWindow) return false;
        const double windowStart = now - state.refreshWindow->interval;
        std::int64_t attempts = 0;
        for (double t : state.refreshTimestamps) {
            if (t >= windowStart) ++attempts;
        }
        return attempts >= state.refreshWindow->maximumAttempts;
    }

    // Keeps the start of a refresh for the window to count, and lets go of
    // the starts the window no longer reaches: a session that refreshes all
    // day would otherwise keep every start it ever made. Without a window no
    // start is counted, so none is kept.
    static void rememberRefresh(MutableState& state, double now) {
        if (!state.refreshWindow) return;
        const double windowStart = now - state.refreshWindow->interval;
        auto& starts = state.refreshTimestamps;
        starts.erase(starts.begin(), std::find_if(starts.begin(), starts.end(), [&](double t) { return t >= windowStart; }));
        starts.push_back(now);
    }

    // Under the state's lock.
    static void startRefresh(const CorePtr& core, MutableState& state, const Credential& credential,
                             const std::shared_ptr<Session>& session) {
        const double now = core->uptime();
        if (isExcessiveRefresh(state, now)) {
            failHeld(core, state, AuthenticationError::excessiveRefresh());
            return;
        }
        rememberRefresh(state, now);
        state.isRefreshing = true;
        core->queue->async([core, credential, session] {
            auto ended = [core](RefreshResult result) {
                core->mutableState.write([&](MutableState& current) {
                    if (result.isSuccess()) {
                        replayHeld(core, current, std::move(result).value());
                    } else {
                        failHeld(core, current, result.error());
                    }
                });
            };
            // An authenticator that answers twice must not end a later
            // refresh or replay operations a second time. One that lets go of
            // its completion unanswered, or throws instead of answering, ends
            // the refresh as failed: else it would stay running, and every
            // request signed from then on would be held for good.
            auto done = platform::engine::reply<RefreshResult>(ended, [ended] {
                ended(RefreshResult::failure(platform::makeError(
                    "org.durizovad.authenticator", 0, "The authenticator let go of its refresh completion without answering.")));
            });
            try {
                core->authenticator->refresh(credential, session, done);
            } catch (...) {
                done(RefreshResult::failure(currentExceptionAsError()));
            }
        });
    }

    // Under the state's lock.
    static void replayHeld(const CorePtr& core, MutableState& state, Credential credential) {
        state.credential = std::move(credential);
        ++state.refreshedCredentials;
        auto operations = std::exchange(state.adaptOperations, {});
        auto retries = std::exchange(state.requestsToRetry, {});
        state.isRefreshing = false;
        core->queue->async([core, operations = std::move(operations), retries = std::move(retries)] {
            for (const auto& operation : operations) {
                adaptWith(core, operation.urlRequest, operation.session, operation.completion);
            }
            for (const auto& completion : retries) completion(RetryResult::retry());
        });
    }

    // Under the state's lock; the credential stays as it was.
    static void failHeld(const CorePtr& core, MutableState& state, platform::ErrorPtr error) {
        auto operations = std::exchange(state.adaptOperations, {});
        auto retries = std::exchange(state.requestsToRetry, {});
        state.isRefreshing = false;
        core->queue->async([operations = std::move(operations), retries = std::move(retries), error] {
            for (const auto& operation : operations) operation.completion(AdaptResult::failure(error));
            for (const auto& completion : retries) completion(RetryResult::doNotRetryWithError(error));
        });
    }

    CorePtr core_;
};

} // namespace dz

template <>
struct std::hash<dz::AuthenticationError> {
    std::size_t operator()(const dz::AuthenticationError& e) const noexcept {
        return std::hash<int>()(static_cast<int>(e.kind()));
    }
};
