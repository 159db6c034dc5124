#include "net/policies/DurizovadNotifications.hpp"

#include "net/core/Request.hpp"
#include "net/requests/DataStreamRequest.hpp"
#include "net/requests/DownloadRequest.hpp"
#include "net/requests/UploadRequest.hpp"
#include "net/requests/WebSocketRequest.hpp"

namespace dz {

void DurizovadNotifications::post(const char* name, const RequestPtr& request) {
    auto& center = platform::NotificationCenter::defaultCenter();
    // Several per request, nearly always unobserved: build nothing then.
    if (!center.hasObservers(name)) return;
    platform::Notification notification;
    notification.name = name;
    notification.userInfo[RequestNotification::requestKey] = request;
    center.post(notification);
}

namespace {
template <class Kind>
std::shared_ptr<Request> heldAs(const std::any& value) {
    auto held = std::any_cast<std::shared_ptr<Kind>>(&value);
    return held ? *held : nullptr;
}

// The first kind the value holds a request of wins.
template <class... Kinds>
std::shared_ptr<Request> requestHeldAs(const std::any& value) {
    std::shared_ptr<Request> found;
    (void)((found = heldAs<Kinds>(value)) || ...);
    return found;
}
} // namespace

std::shared_ptr<Request> requestOf(const platform::Notification& notification) {
    auto it = notification.userInfo.find(RequestNotification::requestKey);
    if (it == notification.userInfo.end()) return nullptr;
    // A request may be held typed as its own kind: any kind answers, as the
    // request it is.
    return requestHeldAs<Request, DataRequest, UploadRequest, DataStreamRequest, DownloadRequest, WebSocketRequest>(
        it->second);
}

} // namespace dz
