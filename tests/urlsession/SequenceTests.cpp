// Seeded random sequences of task calls from several threads against the real
// session, with the delegate answering now, later, or never. Whatever the
// order, every task ends exactly once, its metrics come once and before its
// end, nothing is heard of a task after its end, a body that ends well is the
// peer's byte for byte, a task that was cancelled does not end well, the
// session's last word is that it became invalid, and then the session and its
// tasks go away. A failing run names its seed; DZ_SEQ_FIRST=<seed>
// DZ_SEQ_SEEDS=1 runs it again.
#include "tests/Sequences.hpp"
#include "Support.hpp"

#include "platform/foundation/InputStream.hpp"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

using namespace testsupport;
using namespace std::chrono_literals;

namespace {

using sequences::Dice;
using sequences::Later;
using sequences::pattern;
using sequences::readAll;

// Kinds in the order make draws them: dice.below(6) picks among the first six, webSocket comes
// only from a separate 8% chance, and a draw of resumed is turned into a plain download, so
// resumed marks only tasks made from resume data.
enum class Kind { data, uploadData, uploadFile, uploadStream, download, resumed, webSocket };

// What one task should give when it ends well.
struct Record {
    // Built in make as kind name, target label and task identifier, e.g. "upload(data) httpbin
    // /anything #7"; placeholders made by find read "a task not yet noted".
    std::string label;
    Kind kind = Kind::data;
    // Left empty for targets whose body is not known, and then judge checks how the task ended but
    // not its bytes.
    std::optional<Data> expected; // the exact body, where the peer's is known
    // Compared in judge with the "data" field of httpbin's JSON reply; for a streamed upload it is
    // also the text that needNewBodyStream hands over.
    std::string echoed;           // an upload httpbin should echo back
    std::weak_ptr<URLSessionTask> weak;
    // A task made before any invalidation call must reach completed and be heard exactly once; one
    // made after it only must not end twice.
    bool madeBeforeInvalidation = false;
    // Set by Driver::resume; a resumed task must reach completed even if it was made after the
    // invalidation.
    std::atomic<bool> everResumed{false};
    // Only set when the cancel found the task running or suspended and left it canceling; judge
    // then refuses an error code of zero.
    std::atomic<bool> cancelled{false}; // a cancel of ours moved it to canceling

    // On the delegate's side, under its lock.
    int metrics = 0;
    // judge reports any count above one, and exactly one for a task made before invalidation.
    int completions = 0;
    int finishedFiles = 0;
    // Appended by didReceiveData in the order the chunks arrive.
    Data body;
    Data file;
    ErrorPtr error;
    std::string wsSent;
    // The receiveMessage callback writes wsEcho outside the delegate's lock, so this mutex guards
    // it, and judge takes it too.
    std::mutex wsMutex; // the echo arrives on a thread of its own
    std::optional<std::string> wsEcho;
};

// The delegate under test: each callback checks the event against the task's record under mutex_,
// noting an event after the task's completion or after invalidation as a fault, and hands
// completion handlers to answer, which gives them at once, later or never.
class Chaos : public URLSessionDelegate {
public:
    // dice and later are the Driver's own; callbacks on the delegate queue draw from the same Dice
    // as the Driver's run.
    Chaos(Dice& dice, Later& later) : dice_(dice), later_(later) {}

    // Events may come before the run took note of the task (an invalidation
    // on another thread cancels it as it is made): they wait in a record of
    // their own, taken over here.
    void track(const std::shared_ptr<URLSessionTask>& task, std::shared_ptr<Record> r) {
        std::lock_guard lock(mutex_);
        auto& slot = records_[task.get()];
        // A filled slot is a placeholder that find made for events heard before the run noted the
        // task: its counts, body, file and error carry over into the real record.
        if (slot) {
            r->metrics = slot->metrics;
            r->completions = slot->completions;
            r->finishedFiles = slot->finishedFiles;
            r->body = std::move(slot->body);
            r->file = std::move(slot->file);
            r->error = slot->error;
        }
        slot = std::move(r);
    }

    // Each invalidation is counted; a second is a fault, and waitForInvalid wakes on the first.
    void didBecomeInvalid(URLSession&, const ErrorPtr&) override {
        std::lock_guard lock(mutex_);
        if (++invalid_ > 1) fault("the session became invalid twice");
        cv_.notify_all();
    }
    void didReceiveChallenge(URLSession&, const TaskPtr& task, const URLAuthenticationChallenge& c,
                             ChallengeCompletion done) override {
        // The challenge is answered with the peer's CA through answer, so it may also come late or
        // never.
        event(task, "challenge");
        answer([c, done] { answerWithPeersCA(c, done); });
    }
    void needNewBodyStream(URLSession&, const TaskPtr& task, StreamCompletion done) override {
        // The body is read under the lock and the stream built outside it; each call makes a new
        // stream over the same text, so a resent body still matches echoed.
        std::string body;
        {
            std::lock_guard lock(mutex_);
            if (auto* r = live(task, "stream")) body = r->echoed;
        }
        answer([done, body] { done(std::make_shared<DataInputStream>(dataFromString(body))); });
    }
    void didSendBodyData(URLSession&, const TaskPtr& task, std::int64_t, std::int64_t, std::int64_t) override {
        event(task, "sent");
    }
    void willPerformHTTPRedirection(URLSession&, const TaskPtr& task, const std::shared_ptr<const HTTPURLResponse>&,
                                    const URLRequest& next, RedirectCompletion done) override {
        event(task, "redirect");
        // One redirect in ten is refused at once with no next request; the rest are followed
        // through answer.
        if (dice_.chance(10)) return done(std::nullopt);
        answer([done, next] { done(next); });
    }
    // didCompleteWithError insists that exactly one metrics report came before the end.
    void didFinishCollectingMetrics(URLSession&, const TaskPtr& task, const URLSessionTaskMetrics&) override {
        std::lock_guard lock(mutex_);
        if (auto* r = live(task, "metrics")) ++r->metrics;
    }
    void didCompleteWithError(URLSession& s, const TaskPtr& task, const ErrorPtr& e) override {
        // A download cut short hands back resume data: often, a new download goes on from it.
        auto urlError = std::dynamic_pointer_cast<const URLError>(e);
        // Seven in ten cut-short downloads with resume data, and only once onResumeData is set,
        // start a new download; this runs before the lock below because resumeFrom reaches track,
        // which takes mutex_, and std::mutex cannot be taken twice by one thread.
        if (urlError && urlError->resumeData() && onResumeData && dice_.chance(70)) {
            std::string label;
            std::optional<Data> expected;
            {
                std::lock_guard lock(mutex_);
                auto* r = find(task, "completion");
                label = r->label;
                expected = r->expected;
            }
            onResumeData(s.shared_from_this(), *urlError->resumeData(), label, expected);
        }
        // The checks: no completion after invalidation, exactly one metrics before it, and the
        // task already in state completed when its end is heard.
        std::lock_guard lock(mutex_);
        auto* r = find(task, "completion");
        if (!r) return;
        if (invalid_) fault(r->label + ": completion after the session became invalid");
        if (r->metrics != 1) fault(r->label + ": completion after " + std::to_string(r->metrics) + " metrics");
        if (task->state() != URLSessionTask::State::completed) fault(r->label + ": completion before state completed");
        ++r->completions;
        r->error = e;
        cv_.notify_all();
    }
    void didReceiveResponse(URLSession&, const DataTaskPtr& task, const std::shared_ptr<const URLResponse>&,
                            ResponseCompletion done) override {
        event(task, "response");
        // pick runs 0–99; 0–4 cancel at once, so five responses in a hundred are refused.
        const int pick = dice_.below(100);
        if (pick < 5) return done(URLSessionResponseDisposition::cancel);
        answer([done] { done(URLSessionResponseDisposition::allow); });
    }
    void didReceiveData(URLSession&, const DataTaskPtr& task, const Data& d) override {
        std::lock_guard lock(mutex_);
        if (auto* r = live(task, "data")) r->body.insert(r->body.end(), d.begin(), d.end());
    }
    void willCacheResponse(URLSession&, const DataTaskPtr& task, const CachedURLResponse& p,
                           CacheCompletion done) override {
        event(task, "will-cache");
        answer([done, p] { done(p); });
    }
    void didWriteData(URLSession&, const DownloadTaskPtr& task, std::int64_t, std::int64_t, std::int64_t) override {
        event(task, "write");
    }
    void didResumeAtOffset(URLSession&, const DownloadTaskPtr& task, std::int64_t, std::int64_t) override {
        event(task, "resumed");
    }
    void didFinishDownloadingTo(URLSession&, const DownloadTaskPtr& task, const URL& location) override {
        // The file is read before mutex_ is taken, so reading from disk does not hold up other
        // callbacks waiting on the lock.
        auto bytes = readAll(location.filePath());
        std::lock_guard lock(mutex_);
        if (auto* r = live(task, "finished")) {
            ++r->finishedFiles;
            r->file = std::move(bytes);
        }
    }
    void didOpenWithProtocol(URLSession&, const WebSocketTaskPtr& task, const std::optional<std::string>&) override {
        // The record is taken as a shared_ptr under the lock, so the send and receive below can go
        // on without it; their send errors are ignored.
        std::shared_ptr<Record> record;
        {
            std::lock_guard lock(mutex_);
            if (!live(task, "open")) return;
            record = records_[task.get()];
        }
        task->sendMessage(WebSocketMessage(record->wsSent), [](ErrorPtr) {});
        // The receive callback holds the task weakly, so a waiting receive does not keep the task
        // alive.
        std::weak_ptr<URLSessionWebSocketTask> weak = task;
        task->receiveMessage([record, weak](std::optional<WebSocketMessage> m, ErrorPtr) {
            {
                std::lock_guard lock(record->wsMutex);
                if (m && m->isString()) record->wsEcho = m->string();
            }
            // Then the peer closes, so that a session left to finish its tasks can.
            if (auto t = weak.lock()) t->sendMessage(WebSocketMessage(std::string("close:1000")), [](ErrorPtr) {});
        });
    }
    void didCloseWithCode(URLSession&, const WebSocketTaskPtr& task, URLSessionWebSocketTask::CloseCode,
                          const std::optional<Data>&) override {
        event(task, "close");
    }

    // True as soon as invalid_ is above zero; false if limit passes first.
    bool waitForInvalid(std::chrono::seconds limit) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, limit, [&] { return invalid_ > 0; });
    }
    std::vector<std::string> faults() const {
        std::lock_guard lock(mutex_);
        return faults_;
    }
    int invalidCount() const {
        std::lock_guard lock(mutex_);
        return invalid_;
    }

    // Public so that Driver::run and Driver::pending can read records_ and faults_ while holding
    // it.
    mutable std::mutex mutex_;
    // Keyed by the task's raw address; find adds placeholders for tasks not yet tracked.
    std::map<const URLSessionTask*, std::shared_ptr<Record>> records_;
    // Set before the session starts.
    std::function<void(std::shared_ptr<URLSession>, const Data&, const std::string&, const std::optional<Data>&)>
        onResumeData;

private:
    // Lets Driver::run read faults_ and invalid_ directly under mutex_.
    friend class Driver;
    void fault(std::string what) { faults_.push_back(std::move(what)); }

    // Never returns null: an unknown task gets a placeholder, which track later takes over; run
    // reports any placeholder never taken over.
    Record* find(const TaskPtr& task, const char*) {
        auto& slot = records_[task.get()];
        if (!slot) {
            slot = std::make_shared<Record>();
            slot->label = "a task not yet noted";
        }
        return slot.get();
    }
    // The task's record, noting any event after its end or the session's.
    Record* live(const TaskPtr& task, const char* what) {
        auto* r = find(task, what);
        if (!r) return nullptr;
        // Both checks may fire for one event, each adding its own fault.
        if (r->completions > 0) fault(r->label + ": " + what + " after its completion");
        if (invalid_) fault(r->label + ": " + what + " after the session became invalid");
        return r;
    }
    // For callbacks whose only work is the check against the record.
    void event(const TaskPtr& task, const char* what) {
        std::lock_guard lock(mutex_);
        live(task, what);
    }
    // Answers at once, later from another thread, or never (the dropped
    // completion then answers for itself).
    template <class F>
    void answer(F give) {
        // A pick of 0–49 answers on this thread, 50–84 after 0–39 ms through later_, 85–99 not at
        // all; e.g. pick 60 with below(40) giving 12 answers after 12 ms.
        const int pick = dice_.below(100);
        if (pick < 50) return give();
        if (pick < 85) return later_.after(std::chrono::milliseconds(dice_.below(40)), std::move(give));
        // dropped
    }

    Dice& dice_;
    Later& later_;
    std::condition_variable cv_;
    // How many times didBecomeInvalid was heard; run wants exactly one.
    int invalid_ = 0;
    std::vector<std::string> faults_;
};

// One peer URL to fetch, with the body it is known to serve, or none where the body is not known.
struct Target {
    const char* label;
    std::string url;
    std::optional<Data> body;
    bool resumable = false;
};

std::vector<Target> targets() {
    std::vector<Target> t;
    // Expected bodies are read from the local copies of the files the peer serves.
    t.push_back({"nginx 1k", peer("nginx_http") + testpeers::file("1k"), readAll(testpeers::localFile("1k"))});
    t.push_back({"nginx 4m", peer("nginx_http") + testpeers::file("4m"), readAll(testpeers::localFile("4m")), true});
    // The expected body is empty Data, not nothing, so a task that ends well must bring exactly
    // zero bytes.
    t.push_back({"nginx empty", peer("nginx_http") + testpeers::file("empty"), Data()});
    t.push_back({"tls 1k", peer("nginx_https") + testpeers::file("1k"), readAll(testpeers::localFile("1k"))});
    // Cut short after half: only a download resumed from it ends well, whole.
    t.push_back({"cut", fault("close_mid_body") + "/30000/60000", pattern(60000), true});
    // No known body: only how the task ends is judged.
    t.push_back({"drip", fault("connections") + "/drip/8/25", std::nullopt});
    t.push_back({"redirect", peer("httpbin") + "/redirect/2", std::nullopt});
    t.push_back({"status", peer("httpbin") + "/status/503", std::nullopt});
    // Answers nothing; such tasks can end through the 2 s request timeout that run sets, a cancel,
    // or invalidation.
    t.push_back({"never", fault("never_answer") + "/", std::nullopt});
    return t;
}

// Indexes by the enum's value, so names must follow Kind's order.
const char* kindName(Kind k) {
    static const char* names[] = {"data", "upload(data)", "upload(file)", "upload(stream)", "download", "resumed", "web-socket"};
    return names[static_cast<int>(k)];
}

// One seeded run.
class Driver : public std::enable_shared_from_this<Driver> {
public:
    // dice_ is seeded with seed, so run's draws and each caller's seed repeat for a seed; only the
    // thread timing differs between runs.
    Driver(std::uint64_t seed, const std::vector<Target>& targets, const std::string& uploadFile)
        : seed_(seed), dice_(seed), targets_(targets), uploadFile_(uploadFile) {}

    std::vector<std::string> run() {
        std::vector<std::string> out;
        auto delegate = std::make_shared<Chaos>(dice_, later_);
        std::weak_ptr<Driver> weak = weak_from_this();
        // The Driver is held weakly: the delegate goes to the session, and a strong capture would
        // keep the Driver alive as long as the session.
        delegate->onResumeData = [weak](std::shared_ptr<URLSession> s, const Data& data, const std::string& from,
                                        const std::optional<Data>& expected) {
            if (auto self = weak.lock()) self->resumeFrom(s, data, from, expected);
        };
        auto config = URLSessionConfiguration::ephemeral();
        // Two seconds per request, so that tasks on "never" and "drip" can end on their own.
        config.timeoutIntervalForRequest = 2;
        // A session allowed many connections may carry its tasks on several
        // transfer threads.
        if (dice_.chance(30)) config.httpMaximumConnectionsPerHost = 1;
        else if (dice_.chance(30)) config.httpMaximumConnectionsPerHost = 64;
        // Delegate callbacks arrive on queue_, which settleDelegateQueue later waits on.
        session_ = URLSession::make(config, delegate, queue_);
        // weakSession_ still reaches the session after callers drop session_.
        weakSession_ = session_;
        delegate_ = delegate;

        // Two to four callers of 6 to 15 steps each; their seeds are drawn from dice_ before any
        // thread starts, so each caller's calls depend only on the run's seed.
        const int threads = 2 + dice_.below(3);
        const int steps = 6 + dice_.below(10);
        std::vector<std::thread> callers;
        std::vector<std::uint64_t> seeds;
        for (int i = 0; i < threads; ++i) seeds.push_back(dice_.next());
        for (int i = 0; i < threads; ++i)
            callers.emplace_back([this, steps, s = seeds[i]] { caller(s, steps); });
        for (auto& t : callers) t.join();

        // The end, if no caller ended the session: one of the ways to end it.
        // A session that lets its tasks finish waits for suspended ones too,
        // so every task left suspended is resumed.
        auto s = weakSession_.lock(); // alive until invalid, dropped or not
        // exchange makes this the only invalidation call when no caller made one; if a caller did,
        // suspended tasks are still resumed so that they can reach their end.
        if (!invalidated_.exchange(true)) {
            if (dice_.chance(40)) {
                s->invalidateAndCancel();
            } else {
                resumeSuspended();
                s->finishTasksAndInvalidate();
            }
        } else {
            resumeSuspended();
        }
        // The local reference goes; half the time session_ goes too, so runs cover a session the
        // run still holds as well as one it has dropped.
        s.reset();
        if (dice_.chance(50)) {
            std::lock_guard lock(dropMutex_);
            session_.reset();
        }

        // Up to 40 s for didBecomeInvalid; if it never comes, the tasks with no completion are
        // listed.
        if (!delegate->waitForInvalid(40s))
            out.push_back("the session never became invalid; tasks left:" + pending(*delegate));
        // A task made after the invalidation holds nothing back: it may still
        // be on its way to its end.
        auto unended = [&] {
            for (auto& [task, r] : snapshot())
                if ((r->madeBeforeInvalidation || r->everResumed) && task->state() != URLSessionTask::State::completed)
                    return true;
            return false;
        };
        // Up to 10 s for every task that must end to reach completed.
        sequences::waitWhile(unended, 10s);
        // Answers still waiting are given now, and the delegate queue drained.
        later_.stop();
        // A queue that does not drain within 10 s is reported.
        if (!settleDelegateQueue()) out.push_back("the delegate queue never drained");

        std::lock_guard lock(delegate->mutex_);
        out.insert(out.end(), delegate->faults_.begin(), delegate->faults_.end());
        // A record whose key matches no made task is a placeholder that was never taken over.
        for (auto& [task, r] : delegate->records_)
            if (std::none_of(tasks_.begin(), tasks_.end(), [&](const auto& t) { return t.first.get() == task; }))
                out.push_back("events for a task the run never made");
        for (auto& [task, r] : tasks_) judge(*task, *r, out);
        // Becoming invalid must be heard exactly once, neither missing nor repeated.
        if (delegate->invalid_ != 1) out.push_back("invalid heard " + std::to_string(delegate->invalid_) + " times");
        return out;
    }

    // Whatever was made goes once the run lets go of it.
    std::vector<std::string> released(std::weak_ptr<URLSession> session, std::weak_ptr<URLSessionDelegate> delegate) {
        // Weak references are watched, then the run's own strong ones in tasks_ and delegate_ are
        // dropped, so Leftovers reports whatever still lives 10 s later.
        sequences::Leftovers left;
        left.watch("session", session);
        left.watch("delegate", delegate);
        for (auto& [task, r] : tasks_) left.watch("task", std::weak_ptr<URLSessionTask>(task));
        tasks_.clear();
        delegate_.reset();
        return left.after(10s);
    }

    std::weak_ptr<URLSession> weakSession() const { return weakSession_; }
    std::weak_ptr<URLSessionDelegate> weakDelegate() const { return delegate_; }
    // Drops the callers' reference, as a caller's drop step would.
    void dropSession() {
        std::lock_guard lock(dropMutex_);
        session_.reset();
    }

private:
    using TaskList = std::vector<std::pair<std::shared_ptr<URLSessionTask>, std::shared_ptr<Record>>>;

    void resumeSuspended() {
        // Works on a copy, so tasksMutex_ is not held while tasks are resumed.
        for (auto& [task, r] : snapshot())
            if (task->state() == URLSessionTask::State::suspended) resume(task, *r);
    }

    // May return null after a drop; callers then skip making tasks, while steps on tasks already
    // made go on.
    std::shared_ptr<URLSession> sessionRef() {
        std::lock_guard lock(dropMutex_);
        return session_;
    }

    // A copy of the pairs; its shared_ptrs keep the tasks and records alive while it is used.
    TaskList snapshot() {
        std::lock_guard lock(tasksMutex_);
        return tasks_;
    }

    void resume(const std::shared_ptr<URLSessionTask>& task, Record& r) {
        // Set before the call, so judge already requires the task to end even if resume then races
        // with an end.
        r.everResumed = true;
        const auto before = task->state();
        task->resume();
        // The trace keeps the state before and after as numbers, e.g. "#3 resume 1->0".
        note("#" + std::to_string(task->taskIdentifier()) + " resume " + std::to_string(int(before)) + "->" +
             std::to_string(int(task->state())));
    }

    // What the callers did, in order, for the report of a failing seed.
    void note(std::string what) {
        // Callers on several threads append here, so the lock keeps entries whole and in the order
        // they were noted.
        std::lock_guard lock(traceMutex_);
        trace_.push_back(std::move(what));
    }

public:
    // Added to the report only when DZ_SEQ_TRACE is set.
    std::string trace() {
        std::lock_guard lock(traceMutex_);
        std::string out;
        for (auto& t : trace_) out += "\n    " + t;
        return out;
    }

private:

    // A cancel that finds the task already completed or canceling does not set cancelled.
    void cancelled(const std::shared_ptr<URLSessionTask>& task, Record& r, URLSessionTask::State before) {
        // Our call moved it: from then on it may only end as cancelled.
        if ((before == URLSessionTask::State::running || before == URLSessionTask::State::suspended) &&
            task->state() == URLSessionTask::State::canceling)
            r.cancelled = true;
    }

    std::shared_ptr<URLSessionTask> make(Dice& dice, std::shared_ptr<URLSession> s) {
        auto rec = std::make_shared<Record>();
        // Draws the target first, then the kind: e.g. below(6) giving 5 (resumed) becomes a
        // download of this target, unless chance(8) then makes it a web socket.
        const auto& target = targets_[dice.below(static_cast<int>(targets_.size()))];
        rec->kind = static_cast<Kind>(dice.below(6)); // resumed ones come from resume data
        if (dice.chance(8)) rec->kind = Kind::webSocket;
        std::shared_ptr<URLSessionTask> task;
        URLRequest request = requestFor(target.url);
        switch (rec->kind) {
        case Kind::data:
        case Kind::download:
        case Kind::resumed:
            if (rec->kind == Kind::resumed) rec->kind = Kind::download;
            // Data and download tasks fetch the target itself and expect its body.
            task = rec->kind == Kind::data ? std::shared_ptr<URLSessionTask>(s->dataTask(request)) : s->downloadTask(request);
            rec->expected = target.body;
            rec->label = target.label;
            break;
        case Kind::uploadData:
        case Kind::uploadFile:
        case Kind::uploadStream: {
            // Every upload goes to httpbin /anything with PUT, whatever target was drawn.
            URLRequest post = requestFor(peer("httpbin") + "/anything");
            post.setHTTPMethod("PUT");
            rec->label = "httpbin /anything";
            if (rec->kind == Kind::uploadFile) {
                rec->echoed = fileBody();
                task = s->uploadTask(post, URL::fileURL(uploadFile_));
            } else {
                // 1 to 70000 copies of one letter, e.g. below(70000) giving 4 and below(26) giving
                // 2 make "ccccc".
                rec->echoed = std::string(1 + dice.below(70000), static_cast<char>('a' + dice.below(26)));
                // The streamed upload is given no body here; needNewBodyStream supplies echoed.
                task = rec->kind == Kind::uploadData ? s->uploadTask(post, dataFromString(rec->echoed))
                                                     : s->uploadTaskWithStreamedRequest(post);
            }
            break;
        }
        case Kind::webSocket:
            task = s->webSocketTask(requestFor(peer("ws") + "/seq"));
            rec->label = "echo";
            rec->wsSent = "hello " + std::to_string(dice.next());
            break;
        }
        // The label is finished only once the task exists, since it ends with the task's
        // identifier.
        rec->label = std::string(kindName(rec->kind)) + " " + rec->label + " #" + std::to_string(task->taskIdentifier());
        rec->weak = task;
        rec->madeBeforeInvalidation = !invalidated_.load();
        add(task, rec);
        note("#" + std::to_string(task->taskIdentifier()) + " made " + rec->label);
        return task;
    }

    void add(const std::shared_ptr<URLSessionTask>& task, const std::shared_ptr<Record>& rec) {
        // The delegate learns of the task before tasks_ does, so events already waiting under a
        // placeholder move into this record.
        delegate_->track(task, rec);
        std::lock_guard lock(tasksMutex_);
        tasks_.emplace_back(task, rec);
    }

    std::string fileBody() {
        // The whole upload file, which httpbin should echo back.
        std::ifstream in(uploadFile_);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    void caller(std::uint64_t seed, int steps) {
        Dice dice(seed);
        for (int i = 0; i < steps; ++i) {
            // A pause of 0–29 ms before each step varies how the callers interleave.
            std::this_thread::sleep_for(std::chrono::milliseconds(dice.below(30)));
            auto s = sessionRef();
            auto list = snapshot();
            const int op = dice.below(100);
            // op picks the step: 0–29 make a task (also whenever none exist yet), 30–49 resume,
            // 50–59 suspend, 60–71 cancel, 72–83 cancel with resume data, 84–87 close a web
            // socket, 88–91 invalidate, 92–94 drop; e.g. op 90 with the session already dropped
            // falls through to the drop branch.
            if (op < 30 || list.empty()) {
                if (!s) continue;
                auto task = make(dice, s);
                // Eight in ten new tasks are resumed at once; the rest wait for a later step or
                // for resumeSuspended.
                if (dice.chance(80)) resume(task, *recordOf(task));
                continue;
            }
            // A reference into the local copy, which stays alive for the whole step.
            auto& [task, r] = list[dice.below(static_cast<int>(list.size()))];
            const auto before = task->state();
            if (op < 50) {
                resume(task, *r);
            } else if (op < 60) {
                task->suspend();
                note("#" + std::to_string(task->taskIdentifier()) + " suspend");
                // Six in ten suspends are undone after up to 19 ms.
                if (dice.chance(60)) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(dice.below(20)));
                    resume(task, *r);
                }
            } else if (op < 72) {
                task->cancel();
                note("#" + std::to_string(task->taskIdentifier()) + " cancel");
                cancelled(task, *r, before);
            } else if (op < 84) {
                auto download = std::dynamic_pointer_cast<URLSessionDownloadTask>(task);
                // A drawn task that is not a download makes the step do nothing.
                if (!download) continue;
                std::weak_ptr<URLSession> ws = s;
                auto label = r->label;
                auto expected = r->expected;
                auto again = dice.chance(70);
                std::weak_ptr<Driver> weak = weak_from_this();
                // The callback holds the Driver and session weakly; a new download starts only if
                // data came, the 70% draw made beforehand passed, and both still live.
                download->cancelByProducingResumeData([weak, ws, label, expected, again](std::optional<Data> data) {
                    auto self = weak.lock();
                    auto session = ws.lock();
                    if (!self || !data || !again || !session) return;
                    self->resumeFrom(session, *data, label, expected);
                });
                cancelled(task, *r, before);
            } else if (op < 88) {
                if (auto ws = std::dynamic_pointer_cast<URLSessionWebSocketTask>(task)) {
                    ws->cancelWithCloseCode(URLSessionWebSocketTask::CloseCode::goingAway, std::nullopt);
                    note("#" + std::to_string(task->taskIdentifier()) + " close");
                    cancelled(task, *r, before);
                }
            } else if (op < 92 && s) {
                // Only the first invalidation across all threads and run's ending goes ahead.
                if (invalidated_.exchange(true)) continue;
                note("invalidate");
                if (dice.chance(50))
                    s->invalidateAndCancel();
                else {
                    // Suspended tasks are resumed first, since finishTasksAndInvalidate waits for
                    // suspended ones too.
                    for (auto& [t, rr] : list)
                        if (t->state() == URLSessionTask::State::suspended) resume(t, *rr);
                    s->finishTasksAndInvalidate();
                }
            } else if (op < 95) {
                // The caller's own reference goes; the session lives on until invalid.
                std::lock_guard lock(dropMutex_);
                // Only three in ten steps of this branch drop the reference.
                if (dice.chance(30)) {
                    session_.reset();
                    note("drop");
                }
            }
        }
    }

    // Called on the delegate queue with resume data: a new download goes on from it.
    void resumeFrom(const std::shared_ptr<URLSession>& s, const Data& data, const std::string& from,
                    const std::optional<Data>& expected) {
        auto task = s->downloadTaskWithResumeData(data);
        // The new record carries the old task's expected body, so a resumed download that ends
        // well must bring the whole body.
        auto rec = std::make_shared<Record>();
        rec->kind = Kind::resumed;
        rec->expected = expected;
        rec->label = "resumed from " + from + " #" + std::to_string(task->taskIdentifier());
        rec->weak = task;
        // Runs with resume data, which can still come after an invalidation; then the new task is
        // marked as made after it.
        rec->madeBeforeInvalidation = !invalidated_.load();
        add(task, rec);
        resume(task, *rec);
    }

    // Null when the task is not in tasks_.
    std::shared_ptr<Record> recordOf(const std::shared_ptr<URLSessionTask>& task) {
        std::lock_guard lock(tasksMutex_);
        for (auto& [t, r] : tasks_)
            if (t == task) return r;
        return nullptr;
    }

    std::string pending(Chaos& d) {
        // d.mutex_ is held while snapshot takes tasksMutex_.
        std::lock_guard lock(d.mutex_);
        std::string out;
        for (auto& [task, r] : snapshot())
            if (r->completions == 0)
                out += "\n  " + r->label + " state " + std::to_string(static_cast<int>(task->state())) +
                       " metrics " + std::to_string(r->metrics);
        return out;
    }

    // Everything queued for the delegate until now has been delivered.
    bool settleDelegateQueue() {
        auto done = std::make_shared<std::promise<void>>();
        auto future = done->get_future();
        queue_->addOperation([done] { done->set_value(); });
        // Waits at most 10 s for the marker operation to run.
        return future.wait_for(10s) == std::future_status::ready;
    }

    static std::string describe(URLSessionTask& task, const Data& body) {
        std::string out;
        // Status and headers if the task got an HTTP response; the body only if under 200 bytes.
        if (auto http = std::dynamic_pointer_cast<const HTTPURLResponse>(task.response())) {
            out += " (status " + std::to_string(http->statusCode());
            for (const auto& f : http->allHeaderFields()) out += "; " + f.first + ": " + f.second;
            out += ")";
        }
        if (body.size() < 200) out += " [" + stringFromData(body) + "]";
        return out;
    }

    void judge(URLSessionTask& task, Record& r, std::vector<std::string>& out) {
        const auto state = task.state();
        // Ends are demanded only of tasks made before invalidation or ever resumed.
        const bool mustEnd = r.madeBeforeInvalidation || r.everResumed;
        if (mustEnd && state != URLSessionTask::State::completed)
            out.push_back(r.label + ": never ended (state " + std::to_string(static_cast<int>(state)) + ")");
        if (r.completions > 1) out.push_back(r.label + ": ended " + std::to_string(r.completions) + " times");
        if (r.madeBeforeInvalidation && r.completions != 1)
            out.push_back(r.label + ": completion heard " + std::to_string(r.completions) + " times");
        if (r.metrics > 1) out.push_back(r.label + ": metrics heard " + std::to_string(r.metrics) + " times");
        // The checks below need exactly one completion.
        if (r.completions != 1) return;
        // A code of zero counts as ending well.
        const long code = codeOf(r.error);
        if (r.cancelled && code == 0) out.push_back(r.label + ": cancelled, yet it ended well");
        if (code != 0) return;
        switch (r.kind) {
        case Kind::data:
            if (r.expected && r.body != *r.expected)
                out.push_back(r.label + ": body of " + std::to_string(r.body.size()) + " bytes, not the peer's " +
                              std::to_string(r.expected->size()));
            break;
        case Kind::download:
        case Kind::resumed:
            if (r.finishedFiles != 1)
                out.push_back(r.label + ": ended well with " + std::to_string(r.finishedFiles) + " files");
            else if (r.expected && r.file != *r.expected)
                out.push_back(r.label + ": file of " + std::to_string(r.file.size()) + " bytes, not the peer's " +
                              std::to_string(r.expected->size()) + describe(task, r.file));
            break;
        case Kind::uploadData:
        case Kind::uploadFile:
        case Kind::uploadStream: {
            auto http = std::dynamic_pointer_cast<const HTTPURLResponse>(task.response());
            // Only a 200 reply is checked, so 503s or other failures from httpbin are not judged
            // as bodies.
            if (!http || http->statusCode() != 200) break;
            // Parsed without exceptions; bad JSON comes back discarded and counts as the body not
            // received.
            auto json = nlohmann::json::parse(stringFromData(r.body), nullptr, false);
            if (json.is_discarded() || !json.contains("data") || json["data"] != r.echoed)
                out.push_back(r.label + ": the peer did not get the body sent");
            break;
        }
        case Kind::webSocket:
            std::lock_guard lock(r.wsMutex);
            // A missing echo is not a fault; only one that differs from what was sent.
            if (r.wsEcho && *r.wsEcho != r.wsSent) out.push_back(r.label + ": echo differs");
            break;
        }
    }

    // Kept with the run; the report names the seed through sequences::report.
    const std::uint64_t seed_;
    Dice dice_;
    Later later_;
    const std::vector<Target>& targets_;
    const std::string uploadFile_;
    // The queue given to the session for delegate callbacks.
    std::shared_ptr<OperationQueue> queue_ = delegateQueue();
    std::shared_ptr<URLSession> session_; // the callers' reference, under dropMutex_
    std::shared_ptr<Chaos> delegate_;
    std::weak_ptr<URLSession> weakSession_;
    // Set by the first invalidation, whether it comes from a caller or from run's ending.
    std::atomic<bool> invalidated_{false};
    std::mutex tasksMutex_, dropMutex_;
    TaskList tasks_;
    std::mutex traceMutex_;
    std::vector<std::string> trace_;
};

// A temporary file of known text, for uploads from a file.
struct UploadFile {
    std::string path;
    UploadFile() {
        char name[] = "/tmp/dz-seq-upload-XXXXXX";
        const int fd = ::mkstemp(name);
        path = name;
        std::string text;
        for (int i = 0; i < 3000; ++i) text += "line " + std::to_string(i) + "\n";
        (void)!::write(fd, text.data(), text.size());
        ::close(fd);
    }
    // The file is removed when the test's UploadFile goes out of scope.
    ~UploadFile() { ::unlink(path.c_str()); }
};

} // namespace

using RandomSequences = PeerTest;

// Each seed from sequences::seeds(4) gets a fresh Driver; faults from the run and from what
// outlives it are reported together under that seed.
TEST_F(RandomSequences, EveryTaskEndsOnceAndTheSessionLastWhateverTheCallsAndAnswers) {
    const auto all = targets();
    UploadFile upload;
    for (auto seed : sequences::seeds(4)) {
        auto driver = std::make_shared<Driver>(seed, all, upload.path);
        auto faults = driver->run();
        auto session = driver->weakSession();
        auto delegate = driver->weakDelegate();
        // The callers' reference must go before released, or session_ alone would keep the session
        // alive.
        driver->dropSession();
        for (auto& f : driver->released(session, delegate)) faults.push_back(f);
        if (faults.empty()) continue;
        sequences::report(seed, faults, std::getenv("DZ_SEQ_TRACE") ? "\n  calls:" + driver->trace() : std::string());
    }
}
