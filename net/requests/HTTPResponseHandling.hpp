#pragma once
#include "net/core/Request.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/foundation/HTTPURLResponse.hpp"
#include "platform/urlsession/URLSessionDelegate.hpp"

#include <functional>
#include <memory>
#include <optional>

namespace dz {

// The caller's look at a response head before its body, shared by the
// request kinds that receive bodies: the handler answers allow or cancel.
using HTTPResponseDispositionHandler =
    std::function<void(const std::shared_ptr<const platform::HTTPURLResponse>&,
                       std::function<void(Request::ResponseDisposition)> completion)>;
using PlainHTTPResponseHandler = std::function<void(const std::shared_ptr<const platform::HTTPURLResponse>&)>;
using PlatformResponseCompletion = std::function<void(platform::URLSessionResponseDisposition)>;

struct HTTPResponseHandlerEntry {
    platform::DispatchQueuePtr queue;
    HTTPResponseDispositionHandler handler;
};

// A handler that looks and always answers allow.
HTTPResponseDispositionHandler allowingHTTPResponseHandler(PlainHTTPResponseHandler handler);

// Without a handler the platform is told allow on `underlyingQueue`. With one,
// the handler runs on its queue and the platform hears nothing until it has
// answered; a cancel runs `markCancelled` first. The platform's completion
// always runs on `underlyingQueue`.
void answerHTTPResponse(const std::optional<HTTPResponseHandlerEntry>& entry,
                        const std::shared_ptr<const platform::HTTPURLResponse>& response,
                        platform::DispatchQueuePtr underlyingQueue, std::function<void()> markCancelled,
                        PlatformResponseCompletion completion);

} // namespace dz
