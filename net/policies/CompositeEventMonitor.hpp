/*
 * Raising an event on the composite copies its arguments into one closure and appends it to a
 * pending list shared with the composite's serial queue. Only the append that finds that list
 * empty schedules a drain there. The drain takes the whole batch, copies the member list, and
 * sends each member queue one block, running events in report order and, per event, members in
 * list order. The member list is fixed at construction, so flags derived from it let fan drop an
 * event before any copy: when there are no members, or when every member is the notification
 * poster and the event has no observed notification.
 */
#pragma once
#include "net/core/Protected.hpp"
#include "net/policies/DurizovadNotifications.hpp"
#include "net/policies/EventMonitor.hpp"

#include <functional>
#include <mutex>
#include <tuple>
#include <type_traits>
#include <vector>

namespace dz {

// Fans every event out to a fixed list of monitors: the caller only captures
// the arguments and enqueues once on the composite's own serial queue, which
// then hands the event to each monitor, in list order, on that monitor's queue.
// No monitor ever runs inside the raising call.
class CompositeEventMonitor final : public EventMonitor {
public:
    // Label of the serial queue the constructor creates; the drain of pending events runs on that
    // queue, not on any member's.
    static constexpr const char* queueLabel = "org.durizovad.compositeEventMonitor";

    // Null entries are dropped first, so a list holding only nulls counts as empty; the three
    // flags are computed once from the filtered list and stay valid because the composite never
    // changes that list afterwards.
    explicit CompositeEventMonitor(std::vector<EventMonitorPtr> monitors);

    // The composite's own serial queue, where batches are split up by member queue; a composite
    // nested inside another gets its events here and fans them out again.
    platform::DispatchQueuePtr queue() const override { return queue_; }
    // Returned by value, without the dropped null entries.
    std::vector<EventMonitorPtr> monitors() const { return monitors_->load(); }
    // True when at least one member takes parsed responses: false for an empty list, and false
    // when every member is the notification poster, whose override returns false.
    bool takesParsedResponses() const override { return takesParsedResponses_; }

    // Each override only hands its member pointer and arguments to fan; no member code runs inside
    // this call, and the same holds for every event below.
    void sessionDidBecomeInvalidWithError(const SessionPtr& s, const platform::ErrorPtr& e) override {
        fan(&EventMonitor::sessionDidBecomeInvalidWithError, s, e);
    }
    void taskDidReceiveChallenge(const SessionPtr& s, const TaskPtr& t,
                                 const platform::URLAuthenticationChallenge& c) override {
        fan(&EventMonitor::taskDidReceiveChallenge, s, t, c);
    }
    void taskDidSendBodyData(const SessionPtr& s, const TaskPtr& t, std::int64_t a, std::int64_t b,
                             std::int64_t c) override {
        fan(&EventMonitor::taskDidSendBodyData, s, t, a, b, c);
    }
    void taskNeedNewBodyStream(const SessionPtr& s, const TaskPtr& t) override {
        fan(&EventMonitor::taskNeedNewBodyStream, s, t);
    }
    void taskWillPerformHTTPRedirection(const SessionPtr& s, const TaskPtr& t, const HTTPResponsePtr& r,
                                        const platform::URLRequest& n) override {
        fan(&EventMonitor::taskWillPerformHTTPRedirection, s, t, r, n);
    }
    void taskDidFinishCollectingMetrics(const SessionPtr& s, const TaskPtr& t,
                                        const platform::URLSessionTaskMetrics& m) override {
        fan(&EventMonitor::taskDidFinishCollectingMetrics, s, t, m);
    }
    void taskDidComplete(const SessionPtr& s, const TaskPtr& t, const platform::ErrorPtr& e) override {
        fan(&EventMonitor::taskDidComplete, s, t, e);
    }
    void taskIsWaitingForConnectivity(const SessionPtr& s, const TaskPtr& t) override {
        fan(&EventMonitor::taskIsWaitingForConnectivity, s, t);
    }
    void dataTaskDidReceiveResponse(const SessionPtr& s, const DataTaskPtr& t,
                                    const std::shared_ptr<const platform::URLResponse>& r) override {
        fan(&EventMonitor::dataTaskDidReceiveResponse, s, t, r);
    }
    void dataTaskDidReceiveData(const SessionPtr& s, const DataTaskPtr& t, const platform::Data& d) override {
        fan(&EventMonitor::dataTaskDidReceiveData, s, t, d);
    }
    void dataTaskWillCacheResponse(const SessionPtr& s, const DataTaskPtr& t,
                                   const platform::CachedURLResponse& c) override {
        fan(&EventMonitor::dataTaskWillCacheResponse, s, t, c);
    }
    void downloadTaskDidResumeAtOffset(const SessionPtr& s, const DownloadTaskPtr& t, std::int64_t o,
                                       std::int64_t x) override {
        fan(&EventMonitor::downloadTaskDidResumeAtOffset, s, t, o, x);
    }
    void downloadTaskDidWriteData(const SessionPtr& s, const DownloadTaskPtr& t, std::int64_t a, std::int64_t b,
                                  std::int64_t c) override {
        fan(&EventMonitor::downloadTaskDidWriteData, s, t, a, b, c);
    }
    void downloadTaskDidFinishDownloadingToURL(const SessionPtr& s, const DownloadTaskPtr& t,
                                               const platform::URL& u) override {
        fan(&EventMonitor::downloadTaskDidFinishDownloadingToURL, s, t, u);
    }

    void requestDidCreateInitialURLRequest(const RequestPtr& r, const platform::URLRequest& u) override {
        fan(&EventMonitor::requestDidCreateInitialURLRequest, r, u);
    }
    void requestDidFailToCreateURLRequestWithError(const RequestPtr& r, const DZError& e) override {
        fan(&EventMonitor::requestDidFailToCreateURLRequestWithError, r, e);
    }
    void requestDidAdaptInitialRequestToAdaptedRequest(const RequestPtr& r, const platform::URLRequest& i,
                                                       const platform::URLRequest& a) override {
        fan(&EventMonitor::requestDidAdaptInitialRequestToAdaptedRequest, r, i, a);
    }
    void requestDidFailToAdaptURLRequestWithError(const RequestPtr& r, const platform::URLRequest& u,
                                                  const DZError& e) override {
        fan(&EventMonitor::requestDidFailToAdaptURLRequestWithError, r, u, e);
    }
    void requestDidCreateURLRequest(const RequestPtr& r, const platform::URLRequest& u) override {
        fan(&EventMonitor::requestDidCreateURLRequest, r, u);
    }
    void requestDidCreateTask(const RequestPtr& r, const TaskPtr& t) override {
        fan(&EventMonitor::requestDidCreateTask, r, t);
    }
    void requestDidGatherMetrics(const RequestPtr& r, const platform::URLSessionTaskMetrics& m) override {
        fan(&EventMonitor::requestDidGatherMetrics, r, m);
    }
    void requestDidFailTaskEarlyWithError(const RequestPtr& r, const TaskPtr& t, const DZError& e) override {
        fan(&EventMonitor::requestDidFailTaskEarlyWithError, r, t, e);
    }
    void requestDidCompleteTaskWithError(const RequestPtr& r, const TaskPtr& t,
                                         const std::optional<DZError>& e) override {
        fan(&EventMonitor::requestDidCompleteTaskWithError, r, t, e);
    }
    void requestIsRetrying(const RequestPtr& r) override { fan(&EventMonitor::requestIsRetrying, r); }
    void requestDidFinish(const RequestPtr& r) override { fan(&EventMonitor::requestDidFinish, r); }
    void requestDidResume(const RequestPtr& r) override { fan(&EventMonitor::requestDidResume, r); }
    void requestDidResumeTask(const RequestPtr& r, const TaskPtr& t) override {
        fan(&EventMonitor::requestDidResumeTask, r, t);
    }
    void requestDidSuspend(const RequestPtr& r) override { fan(&EventMonitor::requestDidSuspend, r); }
    void requestDidSuspendTask(const RequestPtr& r, const TaskPtr& t) override {
        fan(&EventMonitor::requestDidSuspendTask, r, t);
    }
    void requestDidCancel(const RequestPtr& r) override { fan(&EventMonitor::requestDidCancel, r); }
    void requestDidCancelTask(const RequestPtr& r, const TaskPtr& t) override {
        fan(&EventMonitor::requestDidCancelTask, r, t);
    }

    void requestDidValidateRequestResponseDataWithResult(const std::shared_ptr<DataRequest>& r,
                                                         const std::optional<platform::URLRequest>& u,
                                                         const HTTPResponsePtr& h,
                                                         const std::optional<platform::Data>& d,
                                                         const ValidationResult& v) override {
        fan(&EventMonitor::requestDidValidateRequestResponseDataWithResult, r, u, h, d, v);
    }
    // Like every argument, the std::any and the record it holds are copied into the captured tuple
    // unless fan returns early.
    void requestDidParseResponse(const std::shared_ptr<DataRequest>& r, const std::any& a) override {
        fan(&EventMonitor::requestDidParseResponse, r, a);
    }
    void requestDidParseSerializedResponse(const std::shared_ptr<DataRequest>& r, const std::any& a) override {
        fan(&EventMonitor::requestDidParseSerializedResponse, r, a);
    }
    void requestDidValidateRequestResponseWithResult(const std::shared_ptr<DataStreamRequest>& r,
                                                     const std::optional<platform::URLRequest>& u,
                                                     const HTTPResponsePtr& h, const ValidationResult& v) override {
        fan(&EventMonitor::requestDidValidateRequestResponseWithResult, r, u, h, v);
    }
    void requestDidParseStreamValue(const std::shared_ptr<DataStreamRequest>& r, const std::any& a) override {
        fan(&EventMonitor::requestDidParseStreamValue, r, a);
    }
    void requestDidCreateUploadable(const std::shared_ptr<UploadRequest>& r, const std::any& a) override {
        fan(&EventMonitor::requestDidCreateUploadable, r, a);
    }
    void requestDidFailToCreateUploadableWithError(const std::shared_ptr<UploadRequest>& r, const DZError& e) override {
        fan(&EventMonitor::requestDidFailToCreateUploadableWithError, r, e);
    }
    void requestDidProvideInputStream(const std::shared_ptr<UploadRequest>& r,
                                      const std::shared_ptr<platform::InputStream>& s) override {
        fan(&EventMonitor::requestDidProvideInputStream, r, s);
    }
    void requestDidFinishDownloadingUsingTaskWithResult(const std::shared_ptr<DownloadRequest>& r, const TaskPtr& t,
                                                        const platform::Result<platform::URL, DZError>& res) override {
        fan(&EventMonitor::requestDidFinishDownloadingUsingTaskWithResult, r, t, res);
    }
    void requestDidCreateDestinationURL(const std::shared_ptr<DownloadRequest>& r, const platform::URL& u) override {
        fan(&EventMonitor::requestDidCreateDestinationURL, r, u);
    }
    void requestDidValidateRequestResponseFileURLWithResult(const std::shared_ptr<DownloadRequest>& r,
                                                            const std::optional<platform::URLRequest>& u,
                                                            const HTTPResponsePtr& h,
                                                            const std::optional<platform::URL>& f,
                                                            const ValidationResult& v) override {
        fan(&EventMonitor::requestDidValidateRequestResponseFileURLWithResult, r, u, h, f, v);
    }
    void requestDidParseDownloadResponse(const std::shared_ptr<DownloadRequest>& r, const std::any& a) override {
        fan(&EventMonitor::requestDidParseDownloadResponse, r, a);
    }
    void requestDidParseSerializedDownloadResponse(const std::shared_ptr<DownloadRequest>& r,
                                                   const std::any& a) override {
        fan(&EventMonitor::requestDidParseSerializedDownloadResponse, r, a);
    }

private:
    using Delivery = std::function<void(EventMonitor&)>;
    using MonitorList = Protected<std::vector<EventMonitorPtr>>;

    // Captures the arguments by value (each copied once) and starts one fan-out.
    template <class... P, class... A>
    void fan(void (EventMonitor::*event)(P...), const A&... args) {
        if (empty_) return; // nobody listens: no copies, no queue hop
        // The notification poster (a final class) acts on a few life-cycle
        // events only; when it is the only member, the rest cost nothing, and
        // so does an event whose notification nobody observes when it happens.
        if (onlyNotifications_) {
            // Null means the poster does nothing for this event, so delivering it would cost a
            // copy and a queue hop for no effect.
            const char* name = notificationFor(event);
            // An event dropped here stays dropped even if an observer registers a moment later;
            // the poster checks observers again when it posts, so one removed while the event
            // waits gets nothing either.
            if (!name || !platform::NotificationCenter::defaultCenter().hasObservers(name)) return;
        }
        // The tuple holds decayed copies of each argument, so the closure owns everything it needs
        // after the raising call returns and its references go out of scope.
        deliver([event, captured = std::make_tuple(args...)](EventMonitor& monitor) {
            // std::apply unpacks the copies as const lvalues and calls through the member pointer,
            // so virtual dispatch reaches the member's override or the empty default.
            std::apply([&](const auto&... a) { (monitor.*event)(a...); }, captured);
        });
    }
    // Appends to pending_ and schedules a drain only when the list was empty; the drain groups
    // (event, member) pairs by each member's current queue and sends one block per distinct queue.
    // Order holds within a queue; members on different queues make no progress in step with each
    // other.
    void deliver(Delivery delivery);

    // The notification the poster sends for an event, if any.
    template <class... P>
    static const char* notificationFor(void (EventMonitor::*event)(P...)) {
        using Event = void (EventMonitor::*)(P...);
        // Compares only candidates of the exact member-pointer type of event; others become false
        // at compile time. For fan(&EventMonitor::requestDidFinish, r) the type is void
        // (EventMonitor::*)(const RequestPtr&): the four single-request candidates are compared
        // and didFinish returned, while requestIsRetrying, of that same type but unlisted, yields
        // nullptr.
        auto is = [event](auto candidate) {
            if constexpr (std::is_same_v<decltype(candidate), Event>)
                return candidate == event;
            else
                return false;
        };
        namespace N = RequestNotification;
        // These eight match the poster's overrides one for one; an override added to the poster
        // without a line here would go undelivered whenever the poster is the only member.
        if (is(&EventMonitor::requestDidResume)) return N::didResume;
        if (is(&EventMonitor::requestDidSuspend)) return N::didSuspend;
        if (is(&EventMonitor::requestDidCancel)) return N::didCancel;
        if (is(&EventMonitor::requestDidFinish)) return N::didFinish;
        if (is(&EventMonitor::requestDidResumeTask)) return N::didResumeTask;
        if (is(&EventMonitor::requestDidSuspendTask)) return N::didSuspendTask;
        if (is(&EventMonitor::requestDidCancelTask)) return N::didCancelTask;
        if (is(&EventMonitor::requestDidCompleteTaskWithError)) return N::didCompleteTask;
        return nullptr;
    }

    // Serial, so drains of successive batches run one after another and batches keep their report
    // order.
    const platform::DispatchQueuePtr queue_;
    // Shared with the work in flight, which may outlive the composite.
    const std::shared_ptr<MonitorList> monitors_;
    // True when the filtered list has no members; fan then returns before copying anything.
    const bool empty_;
    // True when every member is a DurizovadNotifications, exact by dynamic_cast since that class
    // is final; never consulted for an empty list, because empty_ returns first.
    const bool onlyNotifications_;
    const bool takesParsedResponses_; // by any member
    // Events not yet taken by a drain; a non-empty items list means a drain is already queued and
    // will take everything appended before it swaps the list out.
    struct Pending {
        std::mutex mutex;
        std::vector<Delivery> items;
    };
    // Shared with queued drains, like monitors_, so a queued drain keeps the pending events and
    // the lock alive even if the composite is gone.
    const std::shared_ptr<Pending> pending_;
};

} // namespace dz
