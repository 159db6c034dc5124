// Every event a session reports, for every request kind, through the life
// cycles a caller meets: success, a failed validation, redirects followed and
// refused, a failing adapter, retries, cancels at each stage, suspend and
// resume, cancel with resume data and the session's invalidation. A monitor
// records every event; the request notifications are observed beside it. Each
// request must report each step once, in order, on the monitor's own queue,
// nothing of a task after the request's finish, and the notifications must
// be the monitor's life-cycle events, in its order, on the main queue.
#include "net/core/Session.hpp"
#include "net/core/SessionConfigurationPresets.hpp"
#include "net/policies/DurizovadNotifications.hpp"
#include "net/policies/EventMonitor.hpp"
#include "net/policies/RedirectHandler.hpp"
#include "net/policies/RequestInterceptor.hpp"
#include "net/requests/DataStreamRequest.hpp"
#include "net/requests/DownloadRequest.hpp"
#include "net/requests/MultipartFormData.hpp"
#include "net/requests/SessionRequests.hpp"
#include "net/requests/SessionTransferRequests.hpp"
#include "net/requests/SessionWebSocketRequests.hpp"
#include "net/requests/WebSocketRequest.hpp"
#include "platform/foundation/InputStream.hpp"
#include "platform/foundation/NotificationCenter.hpp"

// After the library: its printed forms must not meet std::quoted first.
#include "../servers/Peers.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

namespace dz {
namespace {

using namespace std::chrono_literals;
using platform::Data;
using platform::URLRequest;

// One event as a monitor heard it: its name, the request's task it names
// (its position among the request's tasks, or -1) and whether it ran on the
// monitor's own queue.
struct Seen {
    // `task` stays -1 both for events that name no task and for a task this request was never seen
    // to make.
    std::string name;
    int task = -1;
    bool onQueue = true;
};

// The session reports to `queue()`. Each record notes whether it ran there, and the readers `of`
// and `taskEventsOf` copy under `queue_->sync` so they see every event already delivered on that
// queue.
class Recorder final : public EventMonitor {
public:
    platform::DispatchQueuePtr queue() const override { return queue_; }

    // Session-level task events are kept per task in `taskSeen_`, apart from the request's own
    // list, and are checked through `taskEventsOf`.
    void taskDidFinishCollectingMetrics(const SessionPtr&, const TaskPtr& t, const platform::URLSessionTaskMetrics&) override {
        onTask(t, "taskMetrics");
    }
    void taskDidComplete(const SessionPtr&, const TaskPtr& t, const platform::ErrorPtr&) override {
        onTask(t, "taskComplete");
    }
    void downloadTaskDidFinishDownloadingToURL(const SessionPtr&, const DownloadTaskPtr& t, const platform::URL&) override {
        onTask(t, "taskDownloaded");
    }

    void requestDidCreateInitialURLRequest(const RequestPtr& r, const URLRequest&) override { add(r, "initialURLRequest"); }
    void requestDidFailToCreateURLRequestWithError(const RequestPtr& r, const DZError&) override { add(r, "createFailed"); }
    void requestDidAdaptInitialRequestToAdaptedRequest(const RequestPtr& r, const URLRequest&, const URLRequest&) override {
        add(r, "adapted");
    }
    void requestDidFailToAdaptURLRequestWithError(const RequestPtr& r, const URLRequest&, const DZError&) override {
        add(r, "adaptFailed");
    }
    void requestDidCreateURLRequest(const RequestPtr& r, const URLRequest&) override { add(r, "urlRequest"); }
    // The task is appended before `add` runs, so the "task" event itself gets the new task's
    // index: 0 for the first attempt, 1 after one retry.
    void requestDidCreateTask(const RequestPtr& r, const TaskPtr& t) override {
        tasks_[r->id()].push_back(t);
        add(r, "task", t);
    }
    void requestDidGatherMetrics(const RequestPtr& r, const platform::URLSessionTaskMetrics&) override { add(r, "metrics"); }
    void requestDidFailTaskEarlyWithError(const RequestPtr& r, const TaskPtr& t, const DZError&) override {
        add(r, "failEarly", t);
    }
    void requestDidCompleteTaskWithError(const RequestPtr& r, const TaskPtr& t, const std::optional<DZError>&) override {
        add(r, "complete", t);
    }
    void requestIsRetrying(const RequestPtr& r) override { add(r, "retrying"); }
    void requestDidFinish(const RequestPtr& r) override { add(r, "finish"); }
    void requestDidResume(const RequestPtr& r) override { add(r, "resume"); }
    void requestDidResumeTask(const RequestPtr& r, const TaskPtr& t) override { add(r, "resumeTask", t); }
    void requestDidSuspend(const RequestPtr& r) override { add(r, "suspend"); }
    void requestDidSuspendTask(const RequestPtr& r, const TaskPtr& t) override { add(r, "suspendTask", t); }
    void requestDidCancel(const RequestPtr& r) override { add(r, "cancel"); }
    void requestDidCancelTask(const RequestPtr& r, const TaskPtr& t) override { add(r, "cancelTask", t); }

    // The validation events of every request kind are all recorded as "validated", so the rules in
    // `brokenRules` need not care about the kind.
    void requestDidValidateRequestResponseDataWithResult(const std::shared_ptr<DataRequest>& r,
                                                         const std::optional<URLRequest>&, const HTTPResponsePtr&,
                                                         const std::optional<Data>&, const ValidationResult&) override {
        add(r, "validated");
    }
    // Both parse events become "parsed", as do the download ones below.
    void requestDidParseResponse(const std::shared_ptr<DataRequest>& r, const std::any&) override { add(r, "parsed"); }
    void requestDidParseSerializedResponse(const std::shared_ptr<DataRequest>& r, const std::any&) override {
        add(r, "parsed");
    }
    void requestDidValidateRequestResponseWithResult(const std::shared_ptr<DataStreamRequest>& r,
                                                     const std::optional<URLRequest>&, const HTTPResponsePtr&,
                                                     const ValidationResult&) override {
        add(r, "validated");
    }
    void requestDidCreateUploadable(const std::shared_ptr<UploadRequest>& r, const std::any&) override {
        add(r, "uploadable");
    }
    void requestDidFinishDownloadingUsingTaskWithResult(const std::shared_ptr<DownloadRequest>& r, const TaskPtr& t,
                                                        const platform::Result<platform::URL, DZError>&) override {
        // A download's move of its file is recorded as "moved" under the task it came from, so a
        // move after the finish breaks the late-event rule.
        add(r, "moved", t);
    }
    void requestDidCreateDestinationURL(const std::shared_ptr<DownloadRequest>& r, const platform::URL&) override {
        add(r, "destination");
    }
    void requestDidValidateRequestResponseFileURLWithResult(const std::shared_ptr<DownloadRequest>& r,
                                                            const std::optional<URLRequest>&, const HTTPResponsePtr&,
                                                            const std::optional<platform::URL>&,
                                                            const ValidationResult&) override {
        add(r, "validated");
    }
    void requestDidParseDownloadResponse(const std::shared_ptr<DownloadRequest>& r, const std::any&) override {
        add(r, "parsed");
    }
    void requestDidParseSerializedDownloadResponse(const std::shared_ptr<DownloadRequest>& r, const std::any&) override {
        add(r, "parsed");
    }

    // The copy is made on the recorder's queue, so it cannot race an event being recorded.
    std::vector<Seen> of(const RequestPtr& r) {
        std::vector<Seen> out;
        queue_->sync([&] { out = seen_[r->id()]; });
        return out;
    }
    // The session's own events for each of the request's tasks, in task order.
    std::vector<std::vector<Seen>> taskEventsOf(const RequestPtr& r) {
        std::vector<std::vector<Seen>> out;
        // Tasks come out in creation order. A task with no session events yields an empty list,
        // because `operator[]` inserts one.
        queue_->sync([&] {
            for (const auto& t : tasks_[r->id()]) out.push_back(taskSeen_[t.get()]);
        });
        return out;
    }

private:
    // Position of `t` among the tasks made for request `id`, or -1 if it was not one of them.
    int taskIndex(const platform::UUID& id, const TaskPtr& t) {
        const auto& tasks = tasks_[id];
        auto at = std::find(tasks.begin(), tasks.end(), t);
        return at == tasks.end() ? -1 : static_cast<int>(at - tasks.begin());
    }
    void add(const RequestPtr& r, const char* name, const TaskPtr& t = nullptr) {
        // `isCurrent()` is sampled per event, which is how an off-queue delivery is caught.
        seen_[r->id()].push_back({name, t ? taskIndex(r->id(), t) : -1, queue_->isCurrent()});
    }
    void onTask(const TaskPtr& t, const char* name) {
        taskSeen_[t.get()].push_back({name, -1, queue_->isCurrent()});
        // Holding the task keeps its address from being reused by a later task, which would merge
        // two histories in `taskSeen_`.
        keep_.push_back(t); // its address names it until the test ends
    }

    // By identifier: a request gone since may leave its address to a new one.
    std::map<platform::UUID, std::vector<Seen>> seen_;
    std::map<platform::UUID, std::vector<TaskPtr>> tasks_;
    // Keyed by task address, which `keep_` pins for the test's lifetime.
    std::map<const void*, std::vector<Seen>> taskSeen_;
    std::vector<TaskPtr> keep_;
    // A serial queue, so the recorded order is the order of delivery.
    platform::DispatchQueuePtr queue_ = platform::DispatchQueue::serial("test.events.recorder");
};

// The request notifications posted for the requests of one test, in order,
// with whether each was posted on the main thread.
class NotificationLog {
public:
    // Observes the eight request notifications on the default center. Each is labelled with the
    // monitor's event name, so the two lists can be compared entry by entry.
    NotificationLog() {
        namespace N = RequestNotification;
        const std::pair<const char*, const char*> names[] = {
            {N::didResume, "resume"},         {N::didSuspend, "suspend"},
            {N::didCancel, "cancel"},         {N::didFinish, "finish"},
            {N::didResumeTask, "resumeTask"}, {N::didSuspendTask, "suspendTask"},
            {N::didCancelTask, "cancelTask"}, {N::didCompleteTask, "complete"}};
        for (const auto& [name, label] : names) {
            observations_.push_back(platform::NotificationCenter::defaultCenter().addObserver(
                name, [this, label = std::string(label)](const platform::Notification& n) {
                    auto r = requestOf(n);
                    // Notifications that carry no request are ignored.
                    if (!r) return;
                    std::lock_guard lock(mutex_);
                    // Here `onQueue` means "posted on the main thread".
                    posted_[r->id()].push_back({label, -1, platform::DispatchQueue::isMainThread()});
                }));
        }
    }
    std::vector<Seen> of(const RequestPtr& r) {
        // An empty `sync` on the main queue waits until work queued there earlier has run, so
        // notifications already on their way are logged before the list is read.
        platform::DispatchQueue::main()->sync([] {});
        std::lock_guard lock(mutex_);
        return posted_[r->id()];
    }

private:
    std::mutex mutex_;
    std::map<platform::UUID, std::vector<Seen>> posted_;
    std::vector<platform::NotificationObservation> observations_;
};

// The same eight names `NotificationLog` listens for; the two lists must stay in step or the
// comparison in `check` goes wrong.
bool isNotified(const std::string& name) {
    static const std::vector<std::string> names = {"resume",     "suspend",     "cancel",     "finish",
                                                   "resumeTask", "suspendTask", "cancelTask", "complete"};
    return std::find(names.begin(), names.end(), name) != names.end();
}

int count(const std::vector<Seen>& events, const std::string& name) {
    return static_cast<int>(std::count_if(events.begin(), events.end(), [&](const Seen& s) { return s.name == name; }));
}

// For example, "task" for task 0 followed by an off-queue "complete" for task 0 prints as "task#0
// complete#0(off queue) ".
std::string joined(const std::vector<Seen>& events) {
    std::string out;
    for (const auto& e : events) {
        out += e.name;
        if (e.task >= 0) out += "#" + std::to_string(e.task);
        if (!e.onQueue) out += "(off queue)";
        out += " ";
    }
    return out;
}

// The order and exactly-once rules every request's events keep, whatever
// its kind and whatever happened to it. Returns the rules broken.
std::vector<std::string> brokenRules(const std::vector<Seen>& events, const std::vector<std::vector<Seen>>& taskEvents,
                                     bool invalidated) {
    std::vector<std::string> broken;
    // Records `what` only when `kept` is false, so every broken rule is listed instead of stopping
    // at the first.
    auto rule = [&](bool kept, const std::string& what) {
        if (!kept) broken.push_back(what);
    };
    for (const auto& e : events) rule(e.onQueue, e.name + " ran off the monitor's queue");

    rule(count(events, "finish") == 1, "finish heard " + std::to_string(count(events, "finish")) + " times");
    rule(count(events, "cancel") <= 1, "cancel heard more than once");
    // With 3 retries, for instance, up to 4 "initialURLRequest" events are allowed.
    rule(count(events, "initialURLRequest") <= 1 + count(events, "retrying"), "more initial URL requests than attempts");

    // Nothing of a task or an attempt after the finish. A request cancelled
    // (or whose session ended) while its set-up was under way still hears of
    // the steps of that set-up, but no task is made for it.
    const bool endedEarly = invalidated || count(events, "cancel") > 0;
    // With no finish this is `end()`, and the loop below checks nothing; the `finish == 1` rule
    // above has already reported it.
    const auto finish = std::find_if(events.begin(), events.end(), [](const Seen& s) { return s.name == "finish"; });
    for (auto it = finish; it != events.end(); ++it) {
        static const std::vector<std::string> setUp = {"initialURLRequest", "adapted", "adaptFailed", "uploadable",
                                                       "urlRequest"};
        static const std::vector<std::string> late = {"task",     "resumeTask", "suspendTask", "cancelTask",
                                                      "metrics",  "complete",   "retrying",    "failEarly",
                                                      "moved",    "validated",  "suspend"};
        const bool setUpStep = std::find(setUp.begin(), setUp.end(), it->name) != setUp.end();
        // A request that ended before it had a task (its adapter failed) may
        // still hear the start that adding its handler queued.
        const bool lateStart = it->name == "resume" && count(events, "task") > 0;
        // Set-up steps after the finish are allowed only when a cancel or invalidation cut the
        // set-up short. Any late task event, or a "resume" after the finish of a request that had
        // a task, is a break.
        if ((setUpStep && !endedEarly) || lateStart || std::find(late.begin(), late.end(), it->name) != late.end())
            broken.push_back(it->name + " after finish");
    }

    // Each task: made once, its metrics and completion at most once each,
    // the metrics first; its state events after the request's own.
    const int tasks = count(events, "task");
    // Task indexes run from 0 to the number of "task" events minus one, matching the positions
    // `taskIndex` assigns.
    for (int t = 0; t < tasks; ++t) {
        const auto tag = " of task " + std::to_string(t);
        int metrics = 0, completes = 0, current = -1;
        bool made = false, metricsAfterComplete = false;
        for (const auto& e : events) {
            if (e.name == "task") {
                current = e.task;
                if (e.task == t) made = true;
            }
            // Metrics name no task: they belong to the task last made.
            if (e.name == "metrics" && current == t) {
                ++metrics;
                if (completes > 0) metricsAfterComplete = true;
            }
            if (e.name == "complete" && e.task == t) {
                ++completes;
                rule(made, "complete before the task was made" + tag);
            }
        }
        rule(metrics <= 1, "metrics heard " + std::to_string(metrics) + " times" + tag);
        rule(completes <= 1, "complete heard " + std::to_string(completes) + " times" + tag);
        rule(!metricsAfterComplete, "metrics after complete" + tag);
        // When the session is invalidated, a task may complete without metrics, so that case is
        // excused.
        if (completes == 1 && !invalidated) rule(metrics == 1, "a completed task without its metrics" + tag);
        // `taskEvents` can be shorter than the task count; tasks missing from it skip the
        // session-level checks.
        if (t < static_cast<int>(taskEvents.size())) {
            const auto& session = taskEvents[t];
            rule(count(session, "taskMetrics") <= 1, "the session's metrics event twice" + tag);
            rule(count(session, "taskComplete") <= 1, "the session's completion event twice" + tag);
            if (completes == 1) rule(count(session, "taskComplete") == 1, "completed without the session's event" + tag);
            for (const auto& e : session) rule(e.onQueue, e.name + " ran off the monitor's queue" + tag);
        }
    }

    // A state event comes before the task events it leads to (a retry's
    // task is brought into the state the request is already in).
    for (const auto& [state, task] : std::vector<std::pair<std::string, std::string>>{
             {"resume", "resumeTask"}, {"suspend", "suspendTask"}, {"cancel", "cancelTask"}}) {
        bool stateSeen = false;
        for (const auto& e : events) {
            if (e.name == state) stateSeen = true;
            if (e.name == task) rule(stateSeen, task + " before any " + state);
        }
    }
    rule(count(events, "cancelTask") <= 1, "cancelTask heard more than once");
    return broken;
}

// What each row expects beyond the common rules.
struct Expected {
    // Defaults: one task, no retries, no cancels, no suspends. A negative `tasks` or `suspends`
    // tells `check` to loosen that count.
    int tasks = 1;
    int retries = 0;
    int cancels = 0;
    int suspends = 0; // -1: as the calls' race decides
};

enum class Kind { data, stream, download, uploadData, uploadFile, uploadStream, multipart, webSocket };
// Indexed by the enum's value, so the names must stay in the order of `Kind`.
const char* kindName(Kind k) {
    static const char* names[] = {"data", "stream", "download", "upload data", "upload file", "upload stream",
                                  "multipart", "web socket"};
    return names[static_cast<int>(k)];
}
const std::vector<Kind> allKinds = {Kind::data,       Kind::stream,       Kind::download,  Kind::uploadData,
                                    Kind::uploadFile, Kind::uploadStream, Kind::multipart, Kind::webSocket};
bool isUpload(Kind k) {
    return k == Kind::uploadData || k == Kind::uploadFile || k == Kind::uploadStream || k == Kind::multipart;
}

// Where each kind goes for the situation a row sets up.
enum class Target { quick, failing, redirect, slow };

class EventOrder : public ::testing::Test {
protected:
    void SetUp() override { TESTPEERS_REQUIRE(); }
    // Removes the upload body file, but only if this test created one.
    void TearDown() override {
        if (!bodyFile_.empty()) std::remove(bodyFile_.c_str());
    }

    // Every session reports to the shared recorder and to `DurizovadNotifications`. With
    // `startImmediately` false, requests wait for an explicit resume, which the "start later" rows
    // rely on.
    std::shared_ptr<Session> makeSession(std::shared_ptr<RequestInterceptor> interceptor = nullptr,
                                         bool startImmediately = true) {
        Session::Policies policies;
        policies.interceptor = std::move(interceptor);
        return Session::make(dz::ephemeralConfiguration(), nullptr, nullptr, startImmediately, nullptr, nullptr,
                             policies,
                             std::vector<EventMonitorPtr>{recorder, std::make_shared<DurizovadNotifications>()});
    }

    // Sockets always use the same echo path whatever the target. Uploads use `/post` or a 307
    // redirect to it, so the method and body carry over; the other kinds fetch bytes or follow one
    // redirect.
    std::string url(Kind kind, Target target) {
        if (kind == Kind::webSocket) return testpeers::url("ws", "/events");
        const bool upload = isUpload(kind);
        switch (target) {
        case Target::quick: return testpeers::url("httpbin", upload ? "/post" : "/bytes/2000");
        case Target::failing: return testpeers::url("httpbin", "/status/503");
        case Target::redirect:
            return testpeers::url("httpbin", upload ? "/redirect-to?url=/post&status_code=307" : "/redirect/1");
        case Target::slow:
            // Uploads go to a peer that reads and never answers; the rest drip.
            return upload ? testpeers::url("fault.never_answer", "/") : testpeers::url("fault.connections", "/drip/12/100");
        }
        // Reached only for a `Target` value outside the switch.
        return {};
    }

    // Makes one request of `kind`, with a handler that counts its calls.
    RequestPtr make(Kind kind, const std::shared_ptr<Session>& session, Target target, bool validate,
                    std::shared_ptr<RequestInterceptor> interceptor = nullptr) {
        // Upload kinds POST and the rest GET. Multipart builds its own request from the URL below.
        URLRequest urlRequest(platform::URL::make(url(kind, target)));
        urlRequest.setHTTPMethod(isUpload(kind) ? "POST" : "GET");
        // The handler captures the shared counter, not the fixture, so it only bumps
        // `handlerCalls_` through its own copy of the pointer.
        auto counted = [calls = handlerCalls_] { ++*calls; };
        const Data body(3000, 'b');
        switch (kind) {
        case Kind::data: {
            auto r = request(session, urlRequest, interceptor);
            if (validate) r->validate();
            // Each kind adds exactly one handler that calls `counted` once at its end, so `check`
            // can demand exactly one call.
            r->addResponseHandler(handlerQueue_, [counted](const auto&) { counted(); });
            return r;
        }
        case Kind::stream: {
            auto r = streamRequest(session, urlRequest, false, interceptor);
            if (validate) r->validate(std::vector<int>{200});
            r->addStreamHandler(handlerQueue_, [counted](const DataStreamRequest::Stream<Data, Never>& s) {
                // A stream handler runs for every chunk; only the completion chunk counts.
                if (s.completion()) counted();
            });
            return r;
        }
        case Kind::download: {
            auto r = download(session, urlRequest, nullptr, interceptor);
            if (validate) r->validate();
            r->appendRawResponseHandler(handlerQueue_, [counted](const auto& response) {
                // The downloaded file is deleted inside the handler, before the call is counted.
                if (auto file = response.fileURL) std::remove(file->path().c_str());
                counted();
            });
            return r;
        }
        case Kind::uploadData:
        case Kind::uploadFile:
        case Kind::uploadStream:
        case Kind::multipart: {
            std::shared_ptr<UploadRequest> r;
            if (kind == Kind::uploadData) r = upload(session, body, urlRequest, interceptor);
            if (kind == Kind::uploadFile) r = upload(session, platform::URL::fileURL(bodyFile()), urlRequest, interceptor);
            if (kind == Kind::uploadStream)
                r = upload(session, std::make_shared<platform::DataInputStream>(body), urlRequest, interceptor);
            if (kind == Kind::multipart) {
                auto form = std::make_shared<MultipartFormData>();
                form->append(body, "field");
                r = uploadMultipart(session, form, AnyURLConvertible(url(kind, target)),
                                    MultipartFormData::encodingMemoryThreshold, HTTPMethod::post(), std::nullopt,
                                    interceptor);
            }
            if (validate) r->validate();
            r->addResponseHandler(handlerQueue_, [counted](const auto&) { counted(); });
            return r;
        }
        case Kind::webSocket: {
            auto r = websocketRequest(session, urlRequest, WebSocketRequest::Configuration::defaults(), interceptor);
            using Case = WebSocketEventKind<WebSocketRequest::Message, Never>::Case;
            // Only the completed event counts. For targets other than slow, "hello" is sent and
            // then "close:1000", which asks the peer to close the socket itself.
            r->addMessageEventHandler(handlerQueue_,
                                      [counted](const WebSocketRequest::Event<WebSocketRequest::Message, Never>& e) {
                                          if (e.kind().kind() == Case::completed) counted();
                                      });
            // Quick sockets are closed by the peer; slow ones stay open.
            if (target != Target::slow)
                for (const char* text : {"hello", "close:1000"})
                    r->sendMessage(WebSocketRequest::Message(std::string(text)), handlerQueue_, [](const auto&) {});
            return r;
        }
        }
        return nullptr;
    }

    // Waits for the request's finish, then a while longer for anything that
    // would come after it, and checks the rules and the row's expectations.
    void check(const RequestPtr& r, const Expected& expected, bool invalidated = false) {
        // Polls every 5 ms for up to 20 s until a finish is recorded; a request that never
        // finishes then fails the `finish == 1` rule.
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < deadline && count(recorder->of(r), "finish") == 0)
            std::this_thread::sleep_for(5ms);
        // The extra 200 ms gives late events a chance to show up, and the `sync` drains handlers
        // still queued.
        std::this_thread::sleep_for(200ms);
        handlerQueue_->sync([] {});
        const auto events = recorder->of(r);
        SCOPED_TRACE(joined(events));
        // Each broken rule is its own failure, shown with the joined event list from
        // `SCOPED_TRACE`.
        for (const auto& broken : brokenRules(events, recorder->taskEventsOf(r), invalidated)) ADD_FAILURE() << broken;
        // A request cancelled before it starts may or may not have had its task made.
        if (expected.tasks < 0)
            EXPECT_LE(count(events, "task"), 1);
        else
            EXPECT_EQ(count(events, "task"), expected.tasks);
        // Retries, cancels and suspends are counted from the monitor's events, not from the calls
        // the row made.
        EXPECT_EQ(count(events, "retrying"), expected.retries);
        EXPECT_EQ(count(events, "cancel"), expected.cancels);
        if (expected.suspends >= 0) EXPECT_EQ(count(events, "suspend"), expected.suspends);
        // The counter is reset at the end of `check`, so the next kind in the same test starts
        // from zero.
        EXPECT_EQ(*handlerCalls_, 1) << "handler calls";

        // The notifications are the monitor's life-cycle events, in its order,
        // each on the main thread.
        std::vector<std::string> lifeCycle, posted;
        // Only the eight notified names are kept, in the monitor's order, so `posted` must match
        // them one for one.
        for (const auto& e : events)
            if (isNotified(e.name)) lifeCycle.push_back(e.name);
        for (const auto& n : notifications.of(r)) {
            posted.push_back(n.name);
            EXPECT_TRUE(n.onQueue) << n.name << " posted off the main thread";
        }
        EXPECT_EQ(posted, lifeCycle);
        *handlerCalls_ = 0;
    }

    // Created once per test with 3000 'f' bytes. The process id in the name keeps concurrent test
    // processes from sharing the file.
    const std::string& bodyFile() {
        if (bodyFile_.empty()) {
            bodyFile_ = "/tmp/dz-event-order-" + std::to_string(::getpid()) + ".bin";
            std::ofstream(bodyFile_, std::ios::binary) << std::string(3000, 'f');
        }
        return bodyFile_;
    }

    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
    NotificationLog notifications;
    platform::DispatchQueuePtr handlerQueue_ = platform::DispatchQueue::serial("test.events.handler");
    // A shared pointer, so the handlers' captured copies stay valid wherever they run.
    std::shared_ptr<std::atomic<int>> handlerCalls_ = std::make_shared<std::atomic<int>>(0);
    std::string bodyFile_;
};

// Assuming `retryCount()` is 0 on the first failure, `attempts` of 2 works out as: first failure,
// 0 + 1 < 2, so retry; second failure, 1 + 1 >= 2, so stop. That is 2 tasks and 1 retry.
std::shared_ptr<RequestInterceptor> retryingUpTo(int attempts, double delay = 0) {
    return makeRetrier([attempts, delay](const std::shared_ptr<Request>& r, const auto&, const auto&, RetryCompletion done) {
        if (r->retryCount() + 1 >= attempts) return done(RetryResult::doNotRetry());
        done(delay > 0 ? RetryResult::retryWithDelay(delay) : RetryResult::retry());
    });
}

TEST_F(EventOrder, EndsWithoutACallerReportEachStepOnce) {
    struct Row {
        const char* name;
        Target target;
        bool validate;
        int attempts; // retries allowed, as attempts in all
        bool refuseRedirect;
        Expected expected;
    };
    // Each row's `expected` lists tasks, then retries, e.g. `{4, 3}` for four attempts.
    const std::vector<Row> rows = {
        {"success", Target::quick, true, 1, false, {1, 0}},
        {"validation fails", Target::failing, true, 1, false, {1, 0}},
        {"redirect followed", Target::redirect, true, 1, false, {1, 0}},
        {"redirect refused", Target::redirect, false, 1, true, {1, 0}},
        {"one retry", Target::failing, true, 2, false, {2, 1}},
        {"retried to the limit", Target::failing, true, 4, false, {4, 3}},
    };
    for (const auto& row : rows) {
        for (Kind kind : allKinds) {
            // A socket has no status to validate or redirect to refuse.
            if (kind == Kind::webSocket && row.target != Target::quick) continue;
            SCOPED_TRACE(std::string(row.name) + ", " + kindName(kind));
            // A retrier is installed only when the row allows more than one attempt.
            auto session = makeSession(row.attempts > 1 ? retryingUpTo(row.attempts) : nullptr);
            auto r = make(kind, session, row.target, row.validate);
            // `doNotFollow` makes the redirect response end the request, still with a single task.
            if (row.refuseRedirect) r->setRedirectHandler(Redirector::doNotFollow());
            check(r, row.expected);
        }
    }
}

// The adapter fails every request. Each kind must still finish exactly once, with no task made and
// no completion reported.
TEST_F(EventOrder, AFailingAdapterFinishesTheRequestWithoutATask) {
    for (Kind kind : allKinds) {
        SCOPED_TRACE(kindName(kind));
        auto session = makeSession();
        auto failing = makeAdapter([](const URLRequest&, const auto&, AdaptCompletion done) {
            done(AdaptResult::failure(platform::makeError("test.events", 1, "no signing key")));
        });
        auto r = make(kind, session, Target::quick, true, failing);
        // Zero tasks and zero retries; the handler must still be called once.
        check(r, {0, 0});
        const auto events = recorder->of(r);
        EXPECT_EQ(count(events, "adaptFailed"), 1);
        EXPECT_EQ(count(events, "complete"), 0);
    }
}

TEST_F(EventOrder, CallerActionsReportEachStepOnce) {
    struct Row {
        const char* name;
        bool startLater;  // the session does not start requests itself
        Target target;
        std::function<void(const RequestPtr&, Kind, const std::shared_ptr<Session>&)> act;
        Expected expected;
        bool invalidated = false;
    };
    auto later = [](auto ms) { std::this_thread::sleep_for(ms); };
    // Each row's `expected` lists tasks, retries, cancels and suspends.
    const std::vector<Row> rows = {
        {"cancel before resume", true, Target::slow, [](const RequestPtr& r, Kind, const auto&) { r->cancel(); }, {-1, 0, 1}},
        {"cancel mid-transfer", false, Target::slow,
         [later](const RequestPtr& r, Kind, const auto&) {
             later(400ms);
             r->cancel();
         },
         {1, 0, 1}},
        {"suspend and resume", false, Target::slow,
         [later](const RequestPtr& r, Kind kind, const auto&) {
             later(250ms);
             r->suspend();
             later(250ms);
             r->resume();
             // Uploads and sockets never end by themselves here.
             if (isUpload(kind) || kind == Kind::webSocket) {
                 later(250ms);
                 r->cancel();
             }
         },
         {1, 0, -1, 1}},
        {"cancel with resume data", false, Target::slow,
         [later](const RequestPtr& r, Kind, const auto&) {
             later(400ms);
             if (auto d = std::dynamic_pointer_cast<DownloadRequest>(r))
                 d->cancelWithResumeDataHandler([](std::optional<Data>) {});
             else
                 r->cancel();
         },
         {1, 0, 1}},
        {"session invalidated", false, Target::slow,
         [later](const RequestPtr&, Kind, const std::shared_ptr<Session>& session) {
             later(400ms);
             // The whole session is cancelled, not the request, so no request-level cancel is
             // expected. Passing `invalidated` to `check` relaxes the rules that depend on it.
             session->session()->invalidateAndCancel();
         },
         {1, 0, 0},
         true},
        {"closed with a code", false, Target::slow,
         [later](const RequestPtr& r, Kind, const auto&) {
             later(400ms);
             // Only sockets close with a code; the other kinds are cancelled instead.
             if (auto socket = std::dynamic_pointer_cast<WebSocketRequest>(r))
                 socket->closeWithCode(WebSocketRequest::CloseCode::normalClosure);
             else
                 r->cancel();
         },
         {1, 0, 1}},
        {"suspended before it starts, then resumed", true, Target::quick,
         [later](const RequestPtr& r, Kind, const auto&) {
             // The session does not start requests itself, so this suspend comes before any task
             // exists and the resume starts the request.
             r->suspend();
             later(200ms);
             r->resume();
         },
         {1, 0, 0, 1}},
        {"cancelled while suspended", false, Target::slow,
         [later](const RequestPtr& r, Kind, const auto&) {
             later(250ms);
             r->suspend();
             later(250ms);
             r->cancel();
         },
         {1, 0, 1, 1}},
        {"calls racing from threads", false, Target::slow,
         [](const RequestPtr& r, Kind, const auto&) {
             std::this_thread::sleep_for(100ms);
             std::vector<std::thread> callers;
             for (int i = 0; i < 4; ++i)
                 callers.emplace_back([r, i] {
                     for (int n = 0; n < 20; ++n) {
                         if ((n + i) % 3 == 0) r->suspend();
                         if ((n + i) % 3 == 1) r->resume();
                     }
                     r->cancel();
                 });
             for (auto& t : callers) t.join();
         },
         {1, 0, 1, -1}},
    };
    for (const auto& row : rows) {
        for (Kind kind : allKinds) {
            SCOPED_TRACE(std::string(row.name) + ", " + kindName(kind));
            auto session = makeSession(nullptr, !row.startLater);
            auto r = make(kind, session, row.target, false);
            row.act(r, kind, session);
            // A negative `cancels` resolves per kind: 1 for uploads and sockets, which this row
            // cancels, and 0 for the rest.
            auto expected = row.expected;
            // Uploads and sockets of the suspend row end by the cancel.
            if (expected.cancels < 0) expected.cancels = isUpload(kind) || kind == Kind::webSocket ? 1 : 0;
            check(r, expected, row.invalidated);
            // For a request the session never started and that was never suspended, the cancel
            // must not be followed by a resume.
            if (row.startLater && expected.suspends == 0) EXPECT_EQ(count(recorder->of(r), "resume"), 0);
        }
    }
}

// A caller's cancel or the session's end while an adapter or a retrier holds
// its answer, or while a retry waits out its delay: the request ends once,
// and an answer given afterwards starts nothing.
TEST_F(EventOrder, ActionsWhileAPolicyDecidesReportEachStepOnce) {
    enum class Held { adapter, retrier, retryDelay };
    enum class Action { cancel, invalidate };
    struct Row {
        const char* name;
        Held held;
        Action action;
        Expected expected;
    };
    const std::vector<Row> rows = {
        {"cancel while the adapter decides", Held::adapter, Action::cancel, {0, 0, 1}},
        {"cancel while the retrier decides", Held::retrier, Action::cancel, {1, 0, 1}},
        {"cancel while a retry waits", Held::retryDelay, Action::cancel, {1, 0, 1}},
        {"session invalidated while the adapter decides", Held::adapter, Action::invalidate, {0, 0, 0}},
        // The wait ends at once and the attempt is prepared; it ends as
        // invalidated before a task is made.
        {"session invalidated while a retry waits", Held::retryDelay, Action::invalidate, {1, 1, 0}},
    };
    for (const auto& row : rows) {
        for (Kind kind : allKinds) {
            SCOPED_TRACE(std::string(row.name) + ", " + kindName(kind));
            // Holds the completion the adapter or retrier was given, so the test decides when to
            // answer. The mutex guards it because the policy is called off the test thread.
            struct Answers {
                std::mutex mutex;
                AdaptCompletion adapt;
                URLRequest adapting;
                RetryCompletion retry;
            };
            auto answers = std::make_shared<Answers>();
            std::shared_ptr<RequestInterceptor> interceptor;
            if (row.held == Held::adapter) {
                // The adapter keeps the request and its completion, so the request stays mid-adapt
                // until the test answers.
                interceptor = makeAdapter([answers](const URLRequest& r, const auto&, AdaptCompletion done) {
                    std::lock_guard lock(answers->mutex);
                    answers->adapting = r;
                    answers->adapt = std::move(done);
                });
            } else {
                const bool delay = row.held == Held::retryDelay;
                interceptor = makeRetrier([answers, delay](const auto&, const auto&, const auto&, RetryCompletion done) {
                    // A retry delay answers at once with 60 s, so the request sits in its wait
                    // when the action hits.
                    if (delay) return done(RetryResult::retryWithDelay(60));
                    std::lock_guard lock(answers->mutex);
                    answers->retry = std::move(done);
                });
            }
            auto session = makeSession(interceptor);
            // Sockets cannot fail with a status, so a retry waits only for the others.
            if (kind == Kind::webSocket && row.held != Held::adapter) continue;
            auto r = make(kind, session, row.held == Held::adapter ? Target::quick : Target::failing, true);
            // Until the policy is asked, and a little more for an answer to land.
            const auto asked = [&] {
                if (row.held == Held::retryDelay) return count(recorder->of(r), "complete") > 0;
                std::lock_guard lock(answers->mutex);
                return bool(row.held == Held::adapter ? bool(answers->adapt) : bool(answers->retry));
            };
            // Waits up to 2000 × 5 ms, i.e. 10 s, for the policy to be reached.
            for (int i = 0; i < 2000 && !asked(); ++i) std::this_thread::sleep_for(5ms);
            ASSERT_TRUE(asked());
            std::this_thread::sleep_for(100ms);
            // The action falls while the policy still holds its answer.
            if (row.action == Action::cancel)
                r->cancel();
            else
                session->session()->invalidateAndCancel();
            std::this_thread::sleep_for(100ms);
            {
                std::lock_guard lock(answers->mutex);
                // The held answers are given only after the cancel or invalidation; any task or
                // attempt they started would then show up as an event after the finish.
                if (answers->adapt) answers->adapt(AdaptResult::success(answers->adapting));
                if (answers->retry) answers->retry(RetryResult::retry());
            }
            // Invalidation rows pass `invalidated`, loosening the metrics and set-up rules.
            check(r, row.expected, row.action == Action::invalidate);
        }
    }
}

// The task's end, which a cancel brings about at once on a transfer thread,
// is queued behind the report of the cancel: the report never comes after
// the request's finish (nor its notification after the finish's).
TEST_F(EventOrder, ACancelledTaskIsReportedBeforeTheRequestFinishes) {
    struct Row {
        const char* name;
        Kind kind;
        std::function<void(const RequestPtr&)> cancel;
    };
    const std::vector<Row> rows = {
        {"cancel", Kind::data, [](const RequestPtr& r) { r->cancel(); }},
        {"cancel", Kind::download, [](const RequestPtr& r) { r->cancel(); }},
        {"cancel with resume data", Kind::download,
         [](const RequestPtr& r) {
             std::static_pointer_cast<DownloadRequest>(r)->cancelWithResumeDataHandler([](std::optional<Data>) {});
         }},
        {"close with a code", Kind::webSocket,
         [](const RequestPtr& r) {
             std::static_pointer_cast<WebSocketRequest>(r)->closeWithCode(WebSocketRequest::CloseCode::normalClosure);
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.name) + ", " + kindName(row.kind));
        auto session = makeSession();
        // Twelve rounds on one session give the race between the task's end and the cancel report
        // several chances to show.
        for (int round = 0; round < 12; ++round) {
            auto r = make(row.kind, session, Target::slow, false);
            // Under way: the task is running, and a download has bytes to resume from.
            for (int i = 0; i < 400 && count(recorder->of(r), "resumeTask") == 0; ++i) std::this_thread::sleep_for(5ms);
            std::this_thread::sleep_for(150ms);
            row.cancel(r);
            check(r, {1, 0, 1});
            const auto events = recorder->of(r);
            EXPECT_EQ(count(events, "cancelTask"), 1);
            // Stops repeating this row after the first failure.
            if (::testing::Test::HasFailure()) break;
        }
    }
}

} // namespace
} // namespace dz
