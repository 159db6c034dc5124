#pragma once
#include "platform/foundation/Error.hpp"
#include "platform/urlsession/URLCredential.hpp"
#include "platform/urlsession/URLProtectionSpace.hpp"
#include "platform/urlsession/URLSessionTask.hpp"

#include <functional>
#include <memory>
#include <optional>

namespace dz {

class Request;
class ServerTrustManager;
class RedirectHandler;
class CachedResponseHandler;

// How the session delegate reaches its session; held weakly. Everything but
// the three policy reads runs on the session's root queue.
class SessionStateProvider {
public:
    using TaskPtr = std::shared_ptr<platform::URLSessionTask>;
    virtual ~SessionStateProvider() = default;

    virtual std::shared_ptr<ServerTrustManager> serverTrustManager() const = 0;
    virtual std::shared_ptr<RedirectHandler> redirectHandler() const = 0;
    virtual std::shared_ptr<CachedResponseHandler> cachedResponseHandler() const = 0;
    virtual std::shared_ptr<Request> requestForTask(const TaskPtr& task) = 0;
    virtual void didGatherMetricsForTask(const TaskPtr& task) = 0;
    // Runs `completion` once both end events of the task have arrived.
    virtual void didCompleteTask(const TaskPtr& task, std::function<void()> completion) = 0;
    virtual std::optional<platform::URLCredential> credentialForTask(const TaskPtr& task,
                                                                     const platform::URLProtectionSpace& space) = 0;
    virtual void cancelRequestsForSessionInvalidation(const platform::ErrorPtr& error) = 0;
};

} // namespace dz
