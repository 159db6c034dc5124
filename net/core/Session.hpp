#pragma once
#include "net/core/Request.hpp"
#include "net/core/RequestDelegate.hpp"
#include "net/core/RequestTaskMap.hpp"
#include "net/core/SessionStateProvider.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/urlsession/URLSession.hpp"
#include "platform/urlsession/URLSessionConfiguration.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

namespace dz {

class CompositeEventMonitor;
class EventMonitor;
class RequestAdapter;
class RequestRetrier;
class RequestInterceptor;
class ServerTrustManager;
class RedirectHandler;
class CachedResponseHandler;
class SessionDelegate;
class URLRequestConvertible;

// Makes and runs requests through one URL session. All session state lives on
// `rootQueue`; URL requests are built and adapted on `requestQueue`; response
// serializers run on `serializationQueue`. Sessions live in std::shared_ptr;
// requests hold them weakly, and dropping a session with requests in flight
// ends those requests with sessionDeinitialized.
class Session : public RequestDelegate,
                public SessionStateProvider,
                public std::enable_shared_from_this<Session> {
public:
    struct Policies {
        std::shared_ptr<RequestInterceptor> interceptor;
        std::shared_ptr<ServerTrustManager> serverTrustManager;
        std::shared_ptr<RedirectHandler> redirectHandler;
        std::shared_ptr<CachedResponseHandler> cachedResponseHandler;
    };

    static constexpr const char* defaultRootQueueLabel = "org.durizovad.session.rootQueue";

    // Over an existing URL session whose delegate queue runs on `rootQueue`
    // (anything else, or a background configuration, stops the process).
    static std::shared_ptr<Session> make(std::shared_ptr<platform::URLSession> session,
                                         std::shared_ptr<SessionDelegate> delegate,
                                         platform::DispatchQueuePtr rootQueue, bool startRequestsImmediately = true,
                                         platform::DispatchQueuePtr requestQueue = nullptr,
                                         platform::DispatchQueuePtr serializationQueue = nullptr,
                                         Policies policies = {}, std::vector<std::shared_ptr<EventMonitor>> eventMonitors = {});
    // Builds its own URL session from `configuration`. Any root queue other
    // than the main queue is wrapped in a serial queue of the same label that
    // targets it.
    static std::shared_ptr<Session> make(const platform::URLSessionConfiguration& configuration,
                                         std::shared_ptr<SessionDelegate> delegate = nullptr,
                                         platform::DispatchQueuePtr rootQueue = nullptr,
                                         bool startRequestsImmediately = true,
                                         platform::DispatchQueuePtr requestQueue = nullptr,
                                         platform::DispatchQueuePtr serializationQueue = nullptr,
                                         Policies policies = {},
                                         std::optional<std::vector<std::shared_ptr<EventMonitor>>> eventMonitors = std::nullopt);

    // The shared session; created once, on first use, never released.
    static const std::shared_ptr<Session>& defaultSession();

    ~Session() override;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    const std::shared_ptr<platform::URLSession>& session() const { return session_; }
    const std::shared_ptr<SessionDelegate>& delegate() const { return delegate_; }
    const platform::DispatchQueuePtr& rootQueue() const { return rootQueue_; }
    bool startRequestsImmediately() const { return startRequestsImmediately_; }
    const platform::DispatchQueuePtr& requestQueue() const { return requestQueue_; }
    const platform::DispatchQueuePtr& serializationQueue() const { return serializationQueue_; }
    const std::shared_ptr<RequestInterceptor>& interceptor() const { return policies_.interceptor; }
    std::shared_ptr<ServerTrustManager> serverTrustManager() const override { return policies_.serverTrustManager; }
    std::shared_ptr<RedirectHandler> redirectHandler() const override { return policies_.redirectHandler; }
    std::shared_ptr<CachedResponseHandler> cachedResponseHandler() const override {
        return policies_.cachedResponseHandler;
    }
    const std::shared_ptr<CompositeEventMonitor>& eventMonitor() const { return eventMonitor_; }
    const std::vector<std::shared_ptr<EventMonitor>>& defaultEventMonitors() const { return defaultEventMonitors_; }

    // Root-queue state; read it only on rootQueue.
    const RequestTaskMap& requestTaskMap() const { return requestTaskMap_; }
    const RequestSet& activeRequests() const { return activeRequests_; }
    std::size_t waitingCompletionCount() const { return waitingCompletions_.size(); }

    // Runs `body` later on rootQueue with the requests in flight at that moment (a copy).
    void withAllRequests(std::function<void(const RequestSet&)> body);
    // Cancels every request in flight, then runs `completion` on `queue`.
    void cancelAllRequests(platform::DispatchQueuePtr queue = platform::DispatchQueue::main(),
                           std::function<void()> completion = nullptr);

    // Registers a request made for this session and starts its pipeline.
    virtual void perform(const RequestPtr& request);

    // The pipeline steps; each checks the queue it must run on.
    void performSetupOperations(const RequestPtr& request, std::shared_ptr<const URLRequestConvertible> convertible,
                                std::function<bool()> shouldCreateTask = [] { return true; });
    void didCreateURLRequest(const platform::URLRequest& urlRequest, const RequestPtr& request);
    void didReceiveResumeData(const platform::Data& data, const RequestPtr& request);
    void updateStatesForTask(const TaskPtr& task, const RequestPtr& request);
    // The request's and the session's interceptors combined, the request's first.
    std::shared_ptr<RequestAdapter> adapter(const RequestPtr& request) const;
    std::shared_ptr<RequestRetrier> retrier(const RequestPtr& request) const;

    // RequestDelegate
    platform::URLSessionConfiguration sessionConfiguration() const override { return session_->configuration(); }
    bool startImmediately() const override { return startRequestsImmediately_; }
    void cleanup(const std::shared_ptr<Request>& request) override;
    void retryResult(const std::shared_ptr<Request>& request, const DZError& error,
                     std::function<void(RetryResult)> completion) override;
    void retryRequest(const std::shared_ptr<Request>& request, std::optional<double> delay) override;

    // SessionStateProvider
    std::shared_ptr<Request> requestForTask(const TaskPtr& task) override;
    void didGatherMetricsForTask(const TaskPtr& task) override;
    void didCompleteTask(const TaskPtr& task, std::function<void()> completion) override;
    std::optional<platform::URLCredential> credentialForTask(const TaskPtr& task,
                                                             const platform::URLProtectionSpace& space) override;
    void cancelRequestsForSessionInvalidation(const platform::ErrorPtr& error) override;

protected:
    struct Token {};

public:
    Session(Token, std::shared_ptr<platform::URLSession> session, std::shared_ptr<SessionDelegate> delegate,
            platform::DispatchQueuePtr rootQueue, bool startRequestsImmediately,
            platform::DispatchQueuePtr requestQueue, platform::DispatchQueuePtr serializationQueue,
            Policies policies, std::vector<std::shared_ptr<EventMonitor>> eventMonitors);

private:
    void performByKind(const RequestPtr& request);
    void finishRequestsForDeinit();
    void assertOnRootQueue() const;
    bool finishIfInvalidated(const RequestPtr& request);

    std::vector<std::shared_ptr<EventMonitor>> defaultEventMonitors_;
    RequestTaskMap requestTaskMap_;
    RequestSet activeRequests_;
    std::unordered_map<TaskPtr, std::function<void()>> waitingCompletions_;
    // Set once the URL session has become invalid, with its error (which may
    // be absent); on the root queue only.
    std::optional<platform::ErrorPtr> invalidation_;

    const std::shared_ptr<platform::URLSession> session_;
    const std::shared_ptr<SessionDelegate> delegate_;
    const platform::DispatchQueuePtr rootQueue_;
    const bool startRequestsImmediately_;
    const platform::DispatchQueuePtr requestQueue_;
    const platform::DispatchQueuePtr serializationQueue_;
    const Policies policies_;
    const std::shared_ptr<CompositeEventMonitor> eventMonitor_;
};

// The library's global handle on the default session.
inline const std::shared_ptr<Session>& DZ() { return Session::defaultSession(); }

} // namespace dz
