/*
 * Names the request life-cycle notifications and the user-info key under which each carries its
 * request, and defines the monitor that posts them. The poster turns eight request events into
 * posts on the default notification centre, ignoring the task and error they also carry. The
 * composite monitor maps the same eight events to these names to drop events nobody observes.
 */
#pragma once
#include "net/core/Request.hpp"
#include "net/policies/EventMonitor.hpp"
#include "platform/foundation/NotificationCenter.hpp"

#include <string>

namespace dz {

// Names of the request notifications and the user-info key of the request.
namespace RequestNotification {
// Aliases of Request's own constants, so the poster and the composite's lookup name the same
// notifications.
inline constexpr const char* didResume = Request::didResumeNotification;
inline constexpr const char* didSuspend = Request::didSuspendNotification;
inline constexpr const char* didCancel = Request::didCancelNotification;
inline constexpr const char* didFinish = Request::didFinishNotification;
inline constexpr const char* didResumeTask = Request::didResumeTaskNotification;
inline constexpr const char* didSuspendTask = Request::didSuspendTaskNotification;
inline constexpr const char* didCancelTask = Request::didCancelTaskNotification;
inline constexpr const char* didCompleteTask = Request::didCompleteTaskNotification;
// requestOf reads the request back under this key, accepting it typed as any of the request kinds.
inline constexpr const char* requestKey = "org.durizovad.notification.key.request";
} // namespace RequestNotification

// Posts the main life-cycle steps of every request on the default
// notification centre, with the request as the one user-info entry.
class DurizovadNotifications final : public EventMonitor {
public:
    // It overrides none of the parsed-response events, so a composite of posters only reports
    // false.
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
    // Returns before building a notification when the centre has no observers for name.
    static void post(const char* name, const RequestPtr& request);
};

// The request a notification carries, or none.
std::shared_ptr<Request> requestOf(const platform::Notification& notification);

} // namespace dz
