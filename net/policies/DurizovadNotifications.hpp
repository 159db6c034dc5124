#pragma once
#include "net/policies/EventMonitor.hpp"
#include "platform/foundation/NotificationCenter.hpp"

#include <string>

namespace dz {

// Names of the request notifications and the user-info key of the request.
namespace RequestNotification {
inline constexpr const char* didResume = "org.durizovad.notification.name.request.didResume";
inline constexpr const char* didSuspend = "org.durizovad.notification.name.request.didSuspend";
inline constexpr const char* didCancel = "org.durizovad.notification.name.request.didCancel";
inline constexpr const char* didFinish = "org.durizovad.notification.name.request.didFinish";
inline constexpr const char* didResumeTask = "org.durizovad.notification.name.request.didResumeTask";
inline constexpr const char* didSuspendTask = "org.durizovad.notification.name.request.didSuspendTask";
inline constexpr const char* didCancelTask = "org.durizovad.notification.name.request.didCancelTask";
inline constexpr const char* didCompleteTask = "org.durizovad.notification.name.request.didCompleteTask";
inline constexpr const char* requestKey = "org.durizovad.notification.key.request";
} // namespace RequestNotification

// Posts the main life-cycle steps of every request on the default
// notification centre, with the request as the one user-info entry.
class DurizovadNotifications final : public EventMonitor {
public:
    bool takesParsedResponses() const override { return false; }
    void requestDidResume(const RequestPtr& r) override { post(RequestNotification::didResume, r); }
    void requestDidSuspend(const RequestPtr& r) override { post(RequestNotification::didSuspend, r); }
    void requestDidCancel(const RequestPtr& r) override { post(RequestNotification::didCancel, r); }
    void requestDidFinish(const RequestPtr& r) override { post(RequestNotification::didFinish, r); }
    void requestDidResumeTask(const RequestPtr& r, const TaskPtr&) override {
        post(RequestNotification::didResumeTask, r);
    }
    void requestDidSuspendTask(const RequestPtr& r, const TaskPtr&) override {
        post(RequestNotification::didSuspendTask, r);
    }
    void requestDidCancelTask(const RequestPtr& r, const TaskPtr&) override {
        post(RequestNotification::didCancelTask, r);
    }
    void requestDidCompleteTaskWithError(const RequestPtr& r, const TaskPtr&, const std::optional<DZError>&) override {
        post(RequestNotification::didCompleteTask, r);
    }

private:
    static void post(const char* name, const RequestPtr& request);
};

// The request a notification carries, or none.
std::shared_ptr<Request> requestOf(const platform::Notification& notification);

} // namespace dz
