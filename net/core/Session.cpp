#include "net/core/Session.hpp"

#include "net/core/Describe.hpp"
#include "net/core/HTTPHeaders.hpp"
#include "net/core/SessionConfigurationPresets.hpp"
#include "net/core/SessionDelegate.hpp"
#include "platform/foundation/HandlerOrNothing.hpp"
#include "net/core/URLConvertible.hpp"
#include "net/core/URLRequestExtensions.hpp"
#include "net/policies/CompositeEventMonitor.hpp"
#include "net/policies/DurizovadNotifications.hpp"
#include "net/policies/RequestInterceptor.hpp"
#include "platform/dispatch/DelayedWork.hpp"
#include "platform/dispatch/OperationQueue.hpp"
#include "platform/foundation/Fatal.hpp"
#include "platform/urlsession/OnceReply.hpp"
#include "platform/urlsession/URLCredentialStorage.hpp"

#include <typeinfo>

namespace dz {

namespace {

platform::DispatchQueuePtr childQueue(const platform::DispatchQueuePtr& root, const char* suffix) {
    return platform::DispatchQueue::serial(root->label() + suffix, root);
}

} // namespace

Session::Session(Token, std::shared_ptr<platform::URLSession> session, std::shared_ptr<SessionDelegate> delegate,
                 platform::DispatchQueuePtr rootQueue, bool startRequestsImmediately,
                 platform::DispatchQueuePtr requestQueue, platform::DispatchQueuePtr serializationQueue,
                 Policies policies, std::vector<std::shared_ptr<EventMonitor>> eventMonitors)
    : defaultEventMonitors_{std::make_shared<DurizovadNotifications>()},
      session_(std::move(session)),
      delegate_(std::move(delegate)),
      rootQueue_(std::move(rootQueue)),
      startRequestsImmediately_(startRequestsImmediately),
      requestQueue_(requestQueue ? std::move(requestQueue) : childQueue(rootQueue_, ".requestQueue")),
      serializationQueue_(serializationQueue ? std::move(serializationQueue)
                                             : childQueue(rootQueue_, ".serializationQueue")),
      policies_(std::move(policies)),
      eventMonitor_(std::make_shared<CompositeEventMonitor>(std::move(eventMonitors))) {}

std::shared_ptr<Session> Session::make(std::shared_ptr<platform::URLSession> session,
                                       std::shared_ptr<SessionDelegate> delegate, platform::DispatchQueuePtr rootQueue,
                                       bool startRequestsImmediately, platform::DispatchQueuePtr requestQueue,
                                       platform::DispatchQueuePtr serializationQueue, Policies policies,
                                       std::vector<std::shared_ptr<EventMonitor>> eventMonitors) {
    platform::precondition(session && delegate && rootQueue, "Session needs a URL session, a delegate and a root queue.");
    platform::precondition(!session->configuration().identifier, "Background session configurations are not supported.");
    const auto& delegateQueue = session->delegateQueue();
    platform::precondition(delegateQueue && delegateQueue->underlyingQueue() == rootQueue,
                           "Session's delegate queue must run on its root queue.");
    auto made = std::make_shared<Session>(Token{}, std::move(session), std::move(delegate), std::move(rootQueue),
                                          startRequestsImmediately, std::move(requestQueue),
                                          std::move(serializationQueue), std::move(policies), std::move(eventMonitors));
    made->delegate_->setEventMonitor(made->eventMonitor_);
    made->delegate_->setStateProvider(made);
    return made;
}

std::shared_ptr<Session> Session::make(const platform::URLSessionConfiguration& configuration,
                                       std::shared_ptr<SessionDelegate> delegate, platform::DispatchQueuePtr rootQueue,
                                       bool startRequestsImmediately, platform::DispatchQueuePtr requestQueue,
                                       platform::DispatchQueuePtr serializationQueue, Policies policies,
                                       std::optional<std::vector<std::shared_ptr<EventMonitor>>> eventMonitors) {
    platform::precondition(!configuration.identifier, "Background session configurations are not supported.");
    if (!delegate) delegate = std::make_shared<SessionDelegate>();
    if (!rootQueue) rootQueue = platform::DispatchQueue::serial(defaultRootQueueLabel);
    platform::DispatchQueuePtr serialRoot = rootQueue == platform::DispatchQueue::main()
                                                ? rootQueue
                                                : platform::DispatchQueue::serial(rootQueue->label(), rootQueue);
    auto delegateQueue = std::make_shared<platform::OperationQueue>(serialRoot->label() + ".sessionDelegate", serialRoot, 1);
    auto urlSession = platform::URLSession::make(configuration, delegate, delegateQueue);
    std::vector<std::shared_ptr<EventMonitor>> monitors =
        eventMonitors ? std::move(*eventMonitors)
                      : std::vector<std::shared_ptr<EventMonitor>>{std::make_shared<DurizovadNotifications>()};
    return make(std::move(urlSession), std::move(delegate), std::move(serialRoot), startRequestsImmediately,
                std::move(requestQueue), std::move(serializationQueue), std::move(policies), std::move(monitors));
}

const std::shared_ptr<Session>& Session::defaultSession() {
    // Never released: requests and monitors may still reach it at exit.
    static const auto* shared = new std::shared_ptr<Session>([] {
        auto configuration = defaultConfiguration();
        auto rootQueue = platform::DispatchQueue::serial(defaultRootQueueLabel);
        return make(configuration, std::make_shared<SessionDelegate>(), rootQueue, true, nullptr, nullptr, {},
                    std::vector<std::shared_ptr<EventMonitor>>{std::make_shared<DurizovadNotifications>()});
    }());
    return *shared;
}

Session::~Session() {
    finishRequestsForDeinit();
    session_->invalidateAndCancel();
}

void Session::assertOnRootQueue() const { platform::dispatchPreconditionOnQueue(*rootQueue_); }

// MARK: whole-session operations

void Session::withAllRequests(std::function<void(const RequestSet&)> body) {
    rootQueue_->async([self = shared_from_this(), body = platform::handlerOrNothing(std::move(body))] {
        // A copy: a request ended in `body` leaves activeRequests_ at once,
        // which must not pull the set out from under the caller's walk.
        const RequestSet requests = self->activeRequests_;
        body(requests);
    });
}

void Session::cancelAllRequests(platform::DispatchQueuePtr queue, std::function<void()> completion) {
    withAllRequests([queue = platform::queueOrMain(std::move(queue)),
                     completion = std::move(completion)](const RequestSet& requests) {
        for (const auto& request : requests) request->cancel();
        queue->async([completion] {
            if (completion) completion();
        });
    });
}

// MARK: perform

void Session::perform(const RequestPtr& request) {
    rootQueue_->async([self = shared_from_this(), request] {
        if (request->isCancelled()) return;
        self->activeRequests_.insert(request);
        self->requestQueue_->async([self, request] { self->performByKind(request); });
    });
}

void Session::performByKind(const RequestPtr& request) {
    switch (request->sessionSetupKind()) {
    case Request::SetupKind::plain:
    case Request::SetupKind::upload:
        platform::dispatchPreconditionOnQueue(*requestQueue_);
        // A plain pointer, which std::function keeps without an allocation:
        // every block that may ask it also holds the request.
        performSetupOperations(request, request->convertible(),
                               [asked = request.get()] { return asked->shouldCreateTask(); });
        return;
    case Request::SetupKind::download:
        platform::dispatchPreconditionOnQueue(*requestQueue_);
        if (auto data = request->resumeDataToStartFrom()) {
            rootQueue_->async([self = shared_from_this(), request, data = std::move(*data)] {
                self->didReceiveResumeData(data, request);
            });
        } else {
            performSetupOperations(request, request->convertible());
        }
        return;
    case Request::SetupKind::unsupported:
        break;
    }
    const Request& object = *request;
    platform::fatalError("Attempted to perform unsupported Request subclass: " + unqualifiedTypeName(typeid(object)));
}

void Session::performSetupOperations(const RequestPtr& request, std::shared_ptr<const URLRequestConvertible> convertible,
                                     std::function<bool()> shouldCreateTask) {
    platform::dispatchPreconditionOnQueue(*requestQueue_);
    auto self = shared_from_this();

    // Shared by the blocks below instead of copied into each of them.
    std::shared_ptr<const platform::URLRequest> initial;
    try {
        auto made = urlRequestOf(convertible);
        validate(made);
        initial = std::make_shared<const platform::URLRequest>(std::move(made));
    } catch (...) {
        // Converted when the work runs, on the root queue.
        rootQueue_->async([request, error = currentExceptionAsError()] {
            request->didFailToCreateURLRequest(
                DZError::castFromErrorOrDefault(error, [&] { return DZError::createURLRequestFailed(error); }));
        });
        return;
    }

    rootQueue_->async([request, initial] { request->didCreateInitialURLRequest(*initial); });
    if (request->isCancelled()) return;

    auto requestAdapter = adapter(request);
    if (!requestAdapter) {
        if (!shouldCreateTask()) return;
        // The request's last use here: it moves on.
        rootQueue_->async([self, request, initial = std::move(initial)] { self->didCreateURLRequest(*initial, request); });
        return;
    }

    RequestAdapterState state{request->id(), self};
    auto adaptationDone = [self, request, initial, shouldCreateTask = std::move(shouldCreateTask)](AdaptResult result) {
        platform::ErrorPtr failure;
        std::optional<platform::URLRequest> adapted;
        if (result.isFailure()) {
            // An adapter may fail without an error object; it is a failure all the same.
            failure = result.error();
        } else {
            try {
                validate(result.value());
                adapted = result.value();
            } catch (...) {
                failure = currentExceptionAsError();
            }
        }
        if (!adapted) {
            // Always wrapped, also when the adapter's error already is a DZError.
            self->rootQueue_->async([request, initial, failure] {
                request->didFailToAdaptURLRequest(*initial, DZError::requestAdaptationFailed(failure));
            });
            return;
        }
        self->rootQueue_->async([request, initial, adapted = *adapted] { request->didAdaptInitialRequest(*initial, adapted); });
        if (!shouldCreateTask()) return;
        self->rootQueue_->async([self, request, adapted = *adapted] { self->didCreateURLRequest(adapted, request); });
    };
    // An adapter answering twice must not adapt the request or make its task
    // twice. One that lets go of its completion unanswered never will answer:
    // the request fails then instead of waiting for good with its handlers
    // never called.
    AdaptCompletion answer = platform::engine::reply<AdaptResult>(adaptationDone, [adaptationDone] {
        adaptationDone(AdaptResult::failure(platform::makeError(
            "org.durizovad.adapter", 0, "The request adapter let go of its completion without answering.")));
    });
    try {
        requestAdapter->adapt(*initial, state, answer);
    } catch (...) {
        // Thrown instead of answered: the adapter failed, and the request
        // ends as with any failed adaptation rather than taking the request
        // queue's thread (and the process) down. An answer given before the
        // throw stands.
        answer(AdaptResult::failure(currentExceptionAsError()));
    }
}

void Session::didCreateURLRequest(const platform::URLRequest& urlRequest, const RequestPtr& request) {
    assertOnRootQueue();
    request->didCreateURLRequest(urlRequest);
    if (request->isCancelled() || finishIfInvalidated(request)) return;
    auto task = request->makeTaskForRequest(urlRequest, *session_);
    requestTaskMap_.insert(request, task);
    request->didCreateTask(task);
    updateStatesForTask(task, request);
}

void Session::didReceiveResumeData(const platform::Data& data, const RequestPtr& request) {
    assertOnRootQueue();
    if (request->isCancelled() || finishIfInvalidated(request)) return;
    TaskPtr task = session_->downloadTaskWithResumeData(data);
    requestTaskMap_.insert(request, task);
    request->didCreateTask(task);
    updateStatesForTask(task, request);
}

bool Session::finishIfInvalidated(const RequestPtr& request) {
    // A task made on an invalid URL session is never heard of again (the
    // session has let go of its delegate), so a request that reaches this
    // point late (after a retry's delay, or an adaptation held meanwhile)
    // ends as the requests the invalidation found did.
    if (!invalidation_) return false;
    request->finish(DZError::sessionInvalidated(*invalidation_));
    return true;
}

void Session::updateStatesForTask(const TaskPtr& task, const RequestPtr& request) {
    assertOnRootQueue();
    request->updateStateForNewTask(task);
}

std::shared_ptr<RequestAdapter> Session::adapter(const RequestPtr& request) const {
    const auto& own = request->interceptor();
    const auto& shared = policies_.interceptor;
    if (own && shared)
        return std::make_shared<Interceptor>(std::vector<std::shared_ptr<RequestAdapter>>{own, shared},
                                             std::vector<std::shared_ptr<RequestRetrier>>{});
    if (own) return own;
    return shared;
}

std::shared_ptr<RequestRetrier> Session::retrier(const RequestPtr& request) const {
    const auto& own = request->interceptor();
    const auto& shared = policies_.interceptor;
    if (own && shared)
        return std::make_shared<Interceptor>(std::vector<std::shared_ptr<RequestAdapter>>{},
                                             std::vector<std::shared_ptr<RequestRetrier>>{own, shared});
    if (own) return own;
    return shared;
}

// MARK: RequestDelegate

void Session::cleanup(const std::shared_ptr<Request>& request) { activeRequests_.erase(request); }

void Session::retryResult(const std::shared_ptr<Request>& request, const DZError& error,
                          std::function<void(RetryResult)> completion) {
    auto requestRetrier = retrier(request);
    if (!requestRetrier) {
        rootQueue_->async([completion = std::move(completion)] { completion(RetryResult::doNotRetry()); });
        return;
    }
    const auto original = error.asErrorPtr();
    auto retryDecided = [self = shared_from_this(), completion = std::move(completion), original](RetryResult result) {
        self->rootQueue_->async([completion, original, result = std::move(result)] {
            if (result.kind() == RetryResult::Case::doNotRetryWithError) {
                completion(RetryResult::doNotRetryWithError(
                    DZError::requestRetryFailed(result.error(), original).asErrorPtr()));
            } else {
                completion(result);
            }
        });
    };
    // A retrier answering twice must not retry or finish the request twice.
    // One that lets go of its completion unanswered asks for no retry: the
    // request ends with the error it has instead of waiting for good.
    RetryCompletion answer = platform::engine::reply<RetryResult>(
        retryDecided, [retryDecided] { retryDecided(RetryResult::doNotRetry()); });
    try {
        requestRetrier->retry(request, shared_from_this(), original, answer);
    } catch (...) {
        // Thrown instead of answered: no retry, and the request ends with
        // what was thrown as the retrier's error. An answer given before the
        // throw stands.
        answer(RetryResult::doNotRetryWithError(currentExceptionAsError()));
    }
}

void Session::retryRequest(const std::shared_ptr<Request>& request, std::optional<double> delay) {
    // A serializer that asks for the retry leaves its pass open; if the
    // request is cancelled before the retry, that pass must still be ended.
    const bool passAwaitsRetry = request->hasFinishInProgress();
    rootQueue_->async([self = shared_from_this(), request, delay, passAwaitsRetry] {
        // Set once the delay's timer runs.
        auto stopTimer = std::make_shared<std::function<void()>>();
        auto step = [self, request, passAwaitsRetry, stopTimer] {
            // Taken before its time (a cancel, the session's invalidation):
            // the timer is let go of too.
            if (*stopTimer) (*stopTimer)();
            if (request->isCancelled()) {
                if (passAwaitsRetry) request->finishAbandonedRetry();
                return;
            }
            request->prepareForRetry();
            self->perform(request);
        };
        if (!delay) {
            step();
            return;
        }
        // A cancel during the delay takes the attempt at once, so the request
        // ends then, and stops the timer: neither the request's memory nor
        // the root queue is kept for the rest of the delay, which may be
        // years. The timer holds the request only weakly.
        request->setDelayedRetry(step);
        // The session's invalidation may have come first; then nothing else
        // would take the attempt before the delay's end.
        if (request->isCancelled() || self->invalidation_) {
            if (auto next = request->takeDelayedRetry()) self->rootQueue_->async(std::move(next));
            return;
        }
        // Everything that takes the attempt runs on the root queue, as this
        // does: the stop is in place before anything can take it.
        *stopTimer = platform::afterUnlessStopped(self->rootQueue_, *delay, [weak = std::weak_ptr<Request>(request)] {
            if (auto waiting = weak.lock())
                if (auto next = waiting->takeDelayedRetry()) next();
        });
    });
}

// MARK: SessionStateProvider

std::shared_ptr<Request> Session::requestForTask(const TaskPtr& task) {
    assertOnRootQueue();
    return requestTaskMap_.requestFor(task);
}

void Session::didGatherMetricsForTask(const TaskPtr& task) {
    assertOnRootQueue();
    if (!requestTaskMap_.disassociateIfNecessaryAfterGatheringMetricsForTask(task)) return;
    auto it = waitingCompletions_.find(task);
    if (it == waitingCompletions_.end()) return;
    auto completion = std::move(it->second);
    waitingCompletions_.erase(it);
    completion();
}

void Session::didCompleteTask(const TaskPtr& task, std::function<void()> completion) {
    assertOnRootQueue();
    if (requestTaskMap_.disassociateIfNecessaryAfterCompletingTask(task)) {
        completion();
    } else {
        waitingCompletions_[task] = std::move(completion);
    }
}

std::optional<platform::URLCredential> Session::credentialForTask(const TaskPtr& task,
                                                                  const platform::URLProtectionSpace& space) {
    assertOnRootQueue();
    if (auto request = requestTaskMap_.requestFor(task))
        if (auto credential = request->credential()) return credential;
    const auto storage = session_->configuration().urlCredentialStorage;
    if (!storage) return std::nullopt;
    return storage->defaultCredential(space);
}

void Session::cancelRequestsForSessionInvalidation(const platform::ErrorPtr& error) {
    assertOnRootQueue();
    invalidation_ = error;
    for (const auto& request : requestTaskMap_.requests()) request->finish(DZError::sessionInvalidated(error));
    // A request waiting out a retry's delay has no task to end it: its next
    // attempt starts now, and finds the session invalid, instead of when a
    // delay of minutes or years is over.
    for (const auto& request : activeRequests_)
        if (auto next = request->takeDelayedRetry()) rootQueue_->async(std::move(next));
}

void Session::finishRequestsForDeinit() {
    // Once the URL session became invalid, every request still mapped was
    // ended by that invalidation (none is mapped after it); ending them again
    // would report a second finish and overwrite their error.
    if (invalidation_) return;
    for (const auto& request : requestTaskMap_.requests())
        rootQueue_->async([request] { request->finish(DZError::sessionDeinitialized()); });
}

} // namespace dz
