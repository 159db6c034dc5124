#include "net/policies/DurizovadNotifications.hpp"

#include "net/core/Request.hpp"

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

std::shared_ptr<Request> requestOf(const platform::Notification& notification) {
    auto it = notification.userInfo.find(RequestNotification::requestKey);
    if (it == notification.userInfo.end()) return nullptr;
    if (auto request = std::any_cast<std::shared_ptr<Request>>(&it->second)) return *request;
    return nullptr;
}

} // namespace dz
