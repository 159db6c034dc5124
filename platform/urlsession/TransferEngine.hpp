#pragma once
// The transfer thread of one URL session. Internal to platform/urlsession.
#include "platform/dispatch/OperationQueue.hpp"
#include "platform/urlsession/URLSession.hpp"
#include "platform/urlsession/Work.hpp"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

namespace platform::engine {

struct Transfer;

// The options that may differ from one plain GET to the next, as an easy
// handle carries them: a transfer on a kept handle sets only those that changed.
struct EasyValues {
    long httpVersion = -1;          // -1: not set
    long connectTimeoutMs = -1;
    long timeoutMs = 0; // curl's own default, none
};

// How a task's body and start are set up by its factory.
struct TaskSetup {
    enum class Body { fromRequest, data, file, stream };
    Body body = Body::fromRequest;
    Data data;
    std::string filePath;
    std::optional<Data> resumeData; // download from resume data
};

// One thread owns the curl multi handle and every easy handle. Everyone else
// posts commands and wakes it; every delegate event leaves through `post`, in
// the order the thread produced it.
class TransferEngine final : public URLSessionTaskDriver, public std::enable_shared_from_this<TransferEngine> {
public:
    TransferEngine(URLSessionConfiguration configuration, std::shared_ptr<OperationQueue> delegateQueue);
    ~TransferEngine() override;

    void start(std::weak_ptr<URLSession> session);
    // Stops the thread; transfers still running end without events.
    void shutdown();

    void registerTask(const std::shared_ptr<URLSessionTask>& task, TaskSetup setup);
    void invalidate(bool cancelTasks);
    bool isInvalidated() const { return invalidated_.load(); }
    // Tasks the session runs on another transport (web sockets) count like
    // transfers: the session becomes invalid only after every one has let go.
    // Release only after the task's last delegate event was queued.
    void holdInvalidation();
    void releaseInvalidation();

    void resumeTask(const std::shared_ptr<URLSessionTask>& task) override;
    void suspendTask(const std::shared_ptr<URLSessionTask>& task) override;
    void cancelTask(const std::shared_ptr<URLSessionTask>& task) override;
    void cancelProducingResumeData(const std::shared_ptr<URLSessionTask>& task,
                                   std::function<void(std::optional<Data>)> completion) override;

    // Used by the transfer's callbacks (transfer thread only).
    // An event for the delegate: `event(session, delegate)`, skipped once the delegate is gone.
    template <class F>
    void post(F event) {
        outbox_.emplace_back([event = std::move(event)](URLSession& s, URLSessionDelegate* d) mutable {
            if (d) event(s, *d);
        });
    }
    // Work for the delegate queue that runs whether or not there is a delegate.
    template <class F>
    void postRaw(F work) {
        outbox_.emplace_back([work = std::move(work)](URLSession& s, URLSessionDelegate*) mutable { work(s); });
    }
    void command(Work<void()> work);
    // mayRunHere: the loop's end of turn, where the delegate may be called on this thread.
    void flush(bool mayRunHere = false);
    int verifyServerTrust(Transfer& t, void* storeCtx);
    std::size_t onBody(Transfer& t, char* data, std::size_t n);
    std::size_t onCodedBody(Transfer& t, char* data, std::size_t n);
    // Whether the request went out asking the server to switch protocols.
    bool askedToSwitchProtocols(const Transfer& t) const;
    // Notes a TLS server whose status line claimed HTTP/2 on a connection that
    // agreed on HTTP/1.1: its later transfers ask for HTTP/1.1.
    void claimedHTTP2(const Transfer& t);
    std::size_t onReadBody(Transfer& t, char* buffer, std::size_t n);
    void onUploadProgress(Transfer& t, std::int64_t sent);
    // Clears away a transfer the delegate queue finished (any thread).
    void tidyFinished(const std::shared_ptr<URLSessionTask>& task);
    // Queues `end` for the delegate queue, at once, or once the task is
    // resumed when its caller suspended it (any thread).
    void endWhenResumed(const std::shared_ptr<URLSessionTask>& task, std::function<void(URLSession&)> end);
    void setInvalidatedHook(std::function<void(URLSession&)> hook) { invalidatedHook_ = std::move(hook); }
    // An engine that carries a share of a session's transfers beside the one
    // that speaks for the session: once its part of an invalidation is done
    // (its events on their way to the delegate) it calls `drained` instead of
    // telling the delegate that the session became invalid.
    void setDrainedHook(std::function<void()> drained) { drainedHook_ = std::move(drained); }
    // Called before start on each engine of a session that has several: they
    // take turns on one delegate queue (see flush).
    void shareDelegateQueueWithSiblings() { hasSiblings_ = true; }
    // Tasks registered and not yet ended: what picks an engine for a new task reads it.
    int load() const { return load_.load(std::memory_order_relaxed); }
    // Whether a new task would find a connection of this engine's share free.
    bool hasRoom() const { return load() < configuration_.httpMaximumConnectionsPerHost; }
    // Whether the calling thread is this engine's transfer thread.
    bool onLoopThread() const;
    const URLSessionConfiguration& configuration() const { return configuration_; }

private:
    struct TrustWait;
    struct EndToken;
    void run();
    // After the loop has stopped: lets go of every task and the work still held for one.
    void dropTasks();
    Transfer* find(URLSessionTask* task);
    void begin(Transfer& t);
    void startHop(Transfer& t, bool atTaskStart = false);
    void configureEasy(Transfer& t);
    void onDone(Transfer& t, int curlCode);
    void handleHeldResponse(Transfer& t);
    void settleHeaders(Transfer& t);
    void recordHop(Transfer& t);
    // Records a hop still added to curl and takes it off the wire.
    void leaveHop(Transfer& t);
    void answerRedirect(Transfer& t, const std::optional<URLRequest>& next);
    void answerAuth(Transfer& t, AuthChallengeDisposition d, std::optional<URLCredential> c,
                    std::optional<URLCredential> stored, const std::string& method);
    void restartHop(Transfer& t);
    void deliverHeldAsFinal(Transfer& t);
    void deliverFinalResponse(Transfer& t, bool bodyPending);
    bool writeToDownloadFile(Transfer& t, const char* data, std::size_t n);
    void answerResponse(const std::shared_ptr<URLSessionDataTask>& task, URLSessionResponseDisposition disposition);
    void applyResponseAnswer(Transfer& t, URLSessionResponseDisposition disposition);
    void emitPendingResponse(Transfer& t, bool mayFinishThere);
    void emitPendingResponses();
    void finishSuccess(Transfer& t);
    void offerCache(Transfer& t);
    // Whether the body kept for the cache still fits with `more` bytes; when
    // not, the transfer is no candidate and the answer stored before goes.
    bool cacheKeeps(Transfer& t, std::size_t more);
    void complete(Transfer& t, ErrorPtr error);
    void fail(Transfer& t, int code, std::optional<std::string> description = std::nullopt,
              std::optional<Data> resumeData = std::nullopt);
    void detach(Transfer& t);
    void removeHandle(Transfer& t);
    void applyPause(Transfer& t);
    void bodyFromRequest(Transfer& t);
    void askForBodyStream(Transfer& t, bool forNewHop);
    void takeBodyStream(Transfer& t, const std::shared_ptr<InputStream>& stream, bool forNewHop);
    // The fields a transfer's request went out with, the session's among them.
    const HTTPHeaderFields& fieldsSent(const Transfer& t) const;
    URLRequest sentRequest(const Transfer& t) const;
    bool serveFromCache(Transfer& t);
    std::optional<Data> resumeDataFor(Transfer& t);
    // The resume data a resumed download refused by the server's answer still has.
    std::optional<Data> resumeDataIfRefused(Transfer& t);
    void cancelNow(Transfer& t, bool produceResumeData, std::function<void(std::optional<Data>)> reply);
    void checkInvalidation();
    // `now`: the loop's reading of the clock for this turn.
    int checkTimeLimits(std::chrono::steady_clock::time_point now);
    void releaseTrustWait(URLSessionTask* task);

    const URLSessionConfiguration configuration_;
    const std::shared_ptr<OperationQueue> delegateQueue_;
    std::weak_ptr<URLSession> session_;
    std::function<void(URLSession&)> invalidatedHook_;
    std::function<void()> drainedHook_;
    std::atomic<int> load_{0};

    std::mutex mutex_;
    std::vector<Work<void()>> commands_;
    bool stop_ = false;
    bool sleeping_ = false; // the loop waits in curl_multi_poll, or is on its way there
    void* multi_ = nullptr;
    std::thread thread_;
    std::atomic<bool> invalidated_{false};
    // Held by the engine and by its thread; gone when both are.
    std::shared_ptr<EndToken> endToken_;
    struct SessionHeaders;
    const std::unique_ptr<SessionHeaders> sessionHeaders_; // freed after the easy handles that use it
    bool proxyInEnvironment_ = false; // the variables curl reads for proxies

    // Transfer thread only.
    using Outgoing = Work<void(URLSession&, URLSessionDelegate*)>;
    std::vector<Outgoing> outbox_;
    std::vector<Outgoing> spareOutbox_; // empty: room kept from a batch run here
    static constexpr std::size_t kKeptOutboxRoom = 1024; // events
    static void deliver(std::vector<Outgoing>& batch, URLSession& session);
    using Clock = std::chrono::steady_clock;
    static constexpr auto kLongOperation = std::chrono::milliseconds(5);
    static constexpr auto kSharedQueuePause = std::chrono::milliseconds(10);
    Clock::time_point runHereAfter_{};
    // Events kept back because a sibling engine held the delegate queue at the
    // end of a turn: for how many turns, and since when.
    bool hasSiblings_ = false;
    int keptBackTurns_ = 0;
    Clock::time_point keptBackSince_{};
    static constexpr int kMaxKeptBackTurns = 8;
    static constexpr auto kMaxKeptBack = std::chrono::microseconds(500);
    bool runningHere_ = false; // delegate events run by the loop at the end of a turn
    struct IdleEasy {
        void* easy;
        bool plain; // keeps the options of a plain GET; otherwise reset
        bool sessionLines; // its header lines and encodings are the session's
        unsigned caBundleSetting;
        EasyValues values;
    };
    std::vector<IdleEasy> idleEasy_;
    // The CA bundle named in the environment at the last transfer, and a count
    // that moves on each time it changes; whether that bundle (or, without
    // one, curl's own) is a file curl can read.
    std::string caBundle_;
    unsigned caBundleSetting_ = 0;
    bool caBundleReadable_ = true;
    // The URLs of the last transfers as curl parsed them: a transfer to one of
    // them hands curl the parsed form instead of having it parse the text again.
    struct ParsedURL {
        std::string text;
        std::shared_ptr<void> handle; // a CURLU
    };
    std::vector<ParsedURL> parsedURLs_;
    std::size_t nextParsedURL_ = 0;
    std::shared_ptr<void> parsedURL(const URL& url);
    std::vector<std::shared_ptr<URLSessionTask>> pendingResponses_;
    // Transfers whose sending waits for their body stream to have bytes: the
    // loop looks at them every few milliseconds.
    std::vector<std::shared_ptr<URLSessionTask>> bodyWaiters_;
    static constexpr int kBodyWaitCheckMs = 5;
    void resumeWaitingBodies();
    using Transfers = std::unordered_map<URLSessionTask*, std::shared_ptr<Transfer>>;
    Transfers transfers_;
    // Entries of transfers gone, kept for the next ones: a task then costs the
    // map no allocation.
    std::vector<Transfers::node_type> spareEntries_;
    void addTransfer(const std::shared_ptr<Transfer>& t);
    void removeTransfer(URLSessionTask* task);
    bool invalidating_ = false;
    // Hosts ("host:port") seen claiming HTTP/2 where TLS agreed on HTTP/1.1.
    std::unordered_set<std::string> claimedHTTP2_;
    static std::string originKey(const URL& url);
    int held_ = 0; // holds of tasks on other transports
    bool invalidPosted_ = false;

    std::mutex trustMutex_;
    std::condition_variable trustCv_;
    std::shared_ptr<TrustWait> trustWait_;
};

} // namespace platform::engine
