/*
 * Runs a request's lifecycle. Events arriving on the underlying queue record URL requests, tasks
 * and metrics, then let the delegate choose between retrying and finishing. Response serializers
 * run one at a time on the serialization queue, and after them come the completions, the finish
 * handlers and the delegate's clean-up. Nearly all shared state sits in one locked MutableState,
 * reached through withState, inspectState and readKeyPath; validators have a lock of their own.
 * Resume, suspend and cancel change the recorded state under that lock, post the matching event to
 * the underlying queue and move the last task along with it. The file also builds a curl command
 * and a one-line description of the latest request.
 */
#include "net/core/Request.hpp"

#include "net/core/HTTPHeaders.hpp"
#include "net/core/URLRequestExtensions.hpp"
#include "net/policies/CachedResponseHandler.hpp"
#include "net/policies/EventMonitor.hpp"
#include "net/policies/RedirectHandler.hpp"
#include "platform/foundation/Fatal.hpp"
#include "platform/foundation/HTTPHeaderFields.hpp"
#include "platform/foundation/HandlerOrNothing.hpp"
#include "platform/urlsession/HTTPCookie.hpp"
#include "platform/urlsession/URLCredentialStorage.hpp"
#include "platform/urlsession/URLProtectionSpace.hpp"

#include <algorithm>
#include <utility>

namespace dz {

namespace {

// Text that goes between double quotes in a shell command: everything that
// keeps a special meaning inside double quotes is escaped, so a pasted
// command runs nothing but curl. An interactive shell also expands history
// at "!" there, and no backslash stops it: the mark goes between single
// quotes of its own.
std::string shellDoubleQuoted(std::string_view text) {
    // Two extra bytes cover the surrounding quotes; any escapes grow the string past that.
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (char c : text) {
        // The mark closes the double quotes, sits alone in single quotes, then reopens them.
        // Example: a!b becomes "a"'!'"b", which the shell reads back as a!b.
        if (c == '!') {
            out += "\"'!'\"";
            continue;
        }
        // These four characters still mean something inside double quotes. Example: $HOME becomes
        // "\$HOME", so the variable is never expanded.
        if (c == '"' || c == '\\' || c == '$' || c == '`') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

// A word of its own on the command line: left bare when the shell gives none
// of its characters a meaning (so "-X POST" reads as usual), quoted as above
// otherwise.
std::string shellWord(std::string_view text) {
    // Empty text never counts as plain, so it is written as "" and still forms a word. Example:
    // POST stays bare, while GET X (with a space) becomes "GET X".
    const bool plain = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               std::string_view("-_.:@%+=,/").find(c) != std::string_view::npos;
    });
    return plain ? std::string(text) : shellDoubleQuoted(text);
}

// Text for the request line or a header line on curl's side (the method, a
// header field). curl sends it as it is, so a line break in it would start a
// line of its own and smuggle in fields the request never had (the request
// itself is refused for one). Line breaks and NULs are written out as escape
// text instead.
std::string withLineBreaksEscaped(std::string_view text) {
    // Example: a CR LF pair becomes the four visible characters \r\n, so the line stays a single
    // line.
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '\r': out += "\\r"; break;
        case '\n': out += "\\n"; break;
        case '\0': out += "\\0"; break;
        default: out += c;
        }
    }
    return out;
}

// Replaces every ill-formed UTF-8 sequence by U+FFFD.
std::string decodeUTF8Lossy(const platform::Data& bytes) {
    // The three UTF-8 bytes of U+FFFD, appended for each bad sequence.
    static const char replacement[] = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    const std::size_t n = bytes.size();
    while (i < n) {
        const unsigned char b = bytes[i];
        std::size_t length = 0;
        std::uint32_t min = 0;
        // A byte below 0x80 is ASCII and is copied as it is.
        if (b < 0x80) {
            out += static_cast<char>(b);
            ++i;
            continue;
        } else if (b >= 0xC2 && b <= 0xDF) {
            length = 2, min = 0x80;
        } else if (b >= 0xE0 && b <= 0xEF) {
            length = 3, min = 0x800;
        } else if (b >= 0xF0 && b <= 0xF4) {
            length = 4, min = 0x10000;
        } else {
            out += replacement;
            ++i;
            continue;
        }
        // The mask keeps the payload bits of the lead byte. For length 2 it is 0xFF>>3 = 0x1F, for
        // length 3 it is 0x0F, and for length 4 it is 0x07.
        std::uint32_t cp = b & (0xFF >> (length + 1));
        // j counts how many bytes of the sequence are accepted. It starts at 1 for the lead byte
        // and stops early at the end of the input or at a byte that is not a continuation byte.
        std::size_t j = 1;
        for (; j < length && i + j < n; ++j) {
            const unsigned char c = bytes[i + j];
            if ((c & 0xC0) != 0x80) break;
            cp = (cp << 6) | (c & 0x3F);
            // Reject overlong forms and surrogates as early as the second byte decides.
            if (j == 1) {
                // E0 followed by a byte below A0 would encode something under U+0800 (overlong).
                // ED above 9F reaches the surrogates D800..DFFF. F0 below 90 is overlong under
                // U+10000. F4 above 8F goes past U+10FFFF.
                if (length == 3 && b == 0xE0 && c < 0xA0) break;
                if (length == 3 && b == 0xED && c > 0x9F) break;
                if (length == 4 && b == 0xF0 && c < 0x90) break;
                if (length == 4 && b == 0xF4 && c > 0x8F) break;
            }
        }
        // The cp >= min test also rejects overlong values. Example: C2 A9 gives cp = 0x02<<6 |
        // 0x29 = 0xA9, which is at least 0x80, so both bytes are copied.
        if (j == length && cp >= min) {
            out.append(reinterpret_cast<const char*>(&bytes[i]), length);
            i += length;
        } else {
            out += replacement;
            // j is at least 1, so the loop always moves forward. One replacement covers the lead
            // byte and the continuation bytes accepted so far, and the byte that broke the
            // sequence is read again as a new start. Example: E2 82 41 gives one U+FFFD and then
            // 'A'.
            i += j == 0 ? 1 : j;
        }
    }
    return out;
}

// Returns a copy of the first element, or nullopt for an empty list. Callers holding pointer lists
// turn the nullopt into nullptr with value_or.
template <class T>
std::optional<T> frontOf(const std::vector<T>& list) {
    if (list.empty()) return std::nullopt;
    return list.front();
}

// Same as frontOf, but for the last element.
template <class T>
std::optional<T> backOf(const std::vector<T>& list) {
    if (list.empty()) return std::nullopt;
    return list.back();
}

} // namespace

// A request's two progress objects, made in one allocation; either pointer
// handed out keeps both alive.
struct Request::ProgressPair {
    // Both progress objects start with a total of zero units.
    platform::Progress upload{0};
    platform::Progress download{0};
};

// Delegates to the full constructor with a freshly made pair, so upload and download progress
// share one allocation.
Request::Request(platform::UUID id, platform::DispatchQueuePtr underlyingQueue,
                 platform::DispatchQueuePtr serializationQueue, std::shared_ptr<EventMonitor> eventMonitor,
                 std::shared_ptr<RequestInterceptor> interceptor, std::weak_ptr<RequestDelegate> delegate)
    : Request(std::move(id), std::move(underlyingQueue), std::move(serializationQueue), std::move(eventMonitor),
              std::move(interceptor), std::move(delegate), std::make_shared<ProgressPair>()) {}

// The aliasing shared_ptr constructor makes each progress pointer share ownership of the whole
// pair while pointing at one member.
Request::Request(platform::UUID id, platform::DispatchQueuePtr underlyingQueue,
                 platform::DispatchQueuePtr serializationQueue, std::shared_ptr<EventMonitor> eventMonitor,
                 std::shared_ptr<RequestInterceptor> interceptor, std::weak_ptr<RequestDelegate> delegate,
                 const std::shared_ptr<ProgressPair>& progress)
    : id_(std::move(id)),
      underlyingQueue_(std::move(underlyingQueue)),
      serializationQueue_(std::move(serializationQueue)),
      eventMonitor_(std::move(eventMonitor)),
      interceptor_(std::move(interceptor)),
      delegate_(std::move(delegate)),
      uploadProgress_(progress, &progress->upload),
      downloadProgress_(progress, &progress->download) {}

Request::~Request() = default;

// MARK: reads

Request::State Request::state() const {
    // Each reader takes one locked step and copies the value out. Two reads in a row may therefore
    // see different states.
    return mutableState.readKeyPath(&MutableState::state);
}
std::optional<Request::ProgressHandlerEntry> Request::uploadProgressHandler() const {
    return mutableState.readKeyPath(&MutableState::uploadProgressHandler);
}
std::optional<Request::ProgressHandlerEntry> Request::downloadProgressHandler() const {
    return mutableState.readKeyPath(&MutableState::downloadProgressHandler);
}
std::shared_ptr<RedirectHandler> Request::redirectHandler() const {
    return mutableState.readKeyPath(&MutableState::redirectHandler);
}
std::shared_ptr<CachedResponseHandler> Request::cachedResponseHandler() const {
    return mutableState.readKeyPath(&MutableState::cachedResponseHandler);
}
std::optional<platform::URLCredential> Request::credential() const {
    return mutableState.readKeyPath(&MutableState::credential);
}
std::vector<platform::URLRequest> Request::requests() const {
    return mutableState.readKeyPath(&MutableState::requests);
}
// Only one element is copied under the lock, not the whole list of requests.
std::optional<platform::URLRequest> Request::firstRequest() const {
    return inspectState([](const MutableState& s) { return frontOf(s.requests); });
}
std::optional<platform::URLRequest> Request::lastRequest() const {
    return inspectState([](const MutableState& s) { return backOf(s.requests); });
}
// The task list is copied under the lock once; each task is then asked for its current request
// outside the lock, and tasks that have none are skipped.
std::vector<platform::URLRequest> Request::performedRequests() const {
    std::vector<platform::URLRequest> out;
    for (const auto& task : tasks())
        if (auto current = task->currentRequest()) out.push_back(std::move(*current));
    return out;
}
// Gives nullptr when there is no task yet, or when the last task's response is not an HTTP
// response.
std::shared_ptr<const platform::HTTPURLResponse> Request::response() const {
    auto last = lastTask();
    if (!last) return nullptr;
    return std::dynamic_pointer_cast<const platform::HTTPURLResponse>(last->response());
}
std::vector<Request::TaskPtr> Request::tasks() const {
    return mutableState.readKeyPath(&MutableState::tasks);
}
Request::TaskPtr Request::firstTask() const {
    return inspectState([](const MutableState& s) { return frontOf(s.tasks).value_or(nullptr); });
}
Request::TaskPtr Request::lastTask() const {
    return inspectState([](const MutableState& s) { return backOf(s.tasks).value_or(nullptr); });
}
// Every shared record is copied into the result while the lock is held.
std::vector<platform::URLSessionTaskMetrics> Request::allMetrics() const {
    return inspectState([](const MutableState& s) {
        std::vector<platform::URLSessionTaskMetrics> out;
        out.reserve(s.metrics.size());
        for (const auto& record : s.metrics) out.push_back(*record);
        return out;
    });
}
// Only the shared pointer is taken under the lock. It keeps the record alive while it is copied
// outside the lock.
std::optional<platform::URLSessionTaskMetrics> Request::firstMetrics() const {
    auto record = inspectState([](const MutableState& s) { return frontOf(s.metrics).value_or(nullptr); });
    return record ? std::optional<platform::URLSessionTaskMetrics>(*record) : std::nullopt;
}
std::optional<platform::URLSessionTaskMetrics> Request::lastMetrics() const {
    auto record = lastMetricsRecord();
    return record ? std::optional<platform::URLSessionTaskMetrics>(*record) : std::nullopt;
}
std::shared_ptr<const platform::URLSessionTaskMetrics> Request::lastMetricsRecord() const {
    return inspectState([](const MutableState& s) { return backOf(s.metrics).value_or(nullptr); });
}
std::int64_t Request::retryCount() const {
    return mutableState.readKeyPath(&MutableState::retryCount);
}
std::optional<DZError> Request::error() const {
    return mutableState.readKeyPath(&MutableState::error);
}
void Request::setError(std::optional<DZError> error) {
    mutableState.writeKeyPath(&MutableState::error, std::move(error));
}
bool Request::hasFinishInProgress() const {
    return mutableState.readKeyPath(&MutableState::isFinishing);
}
// True only while a finish is marked, the serializer list has run out and no retried attempt is
// under way.
bool Request::isHandingOutAfterItsEnd() const {
    return inspectState([](const MutableState& s) {
        return s.isFinishing && s.responseSerializerProcessingFinished && !s.retriedAttemptRunning;
    });
}

// A null queue becomes the main queue and a serial queue is kept as it is. A concurrent queue is
// wrapped in a serial queue aimed at it. Example: label net.work becomes net.work.ordered.
platform::DispatchQueuePtr Request::oneAtATime(platform::DispatchQueuePtr queue) {
    queue = platform::queueOrMain(std::move(queue));
    if (queue->isSerial()) return queue;
    // Blocks of a concurrent queue overtake each other: a slow piece would
    // reach the handler after later ones, or two would reach it at once.
    const auto label = queue->label() + ".ordered";
    return platform::DispatchQueue::serial(label, std::move(queue));
}

void Request::preconditionOnUnderlyingQueue() const {
    platform::dispatchPreconditionOnQueue(*underlyingQueue_);
}

// Validators live in their own protected cell. Task completion can then copy and run them without
// holding the state lock, which lets them call setError.
void Request::appendValidator(Work validator) {
    validators_.write([&](std::vector<Work>& list) { list.push_back(std::move(validator)); });
}

// MARK: events

void Request::didCreateInitialURLRequest(const platform::URLRequest& request) {
    // Every event handler checks that it runs on the underlying queue, the one queue that orders
    // events.
    preconditionOnUnderlyingQueue();
    // Recording the first request also makes registerCURLHandler and setURLRequestHandler act at
    // once from now on, instead of waiting.
    withState([&](MutableState& s) { s.requests.push_back(request); });
    if (eventMonitor_) eventMonitor_->requestDidCreateInitialURLRequest(self(), request);
}

// On this failure path the error is recorded first. A curl handler registered earlier is then
// still called, with the could-not-be-created text when no request exists, before the delegate is
// asked about a retry.
void Request::didFailToCreateURLRequest(const DZError& error) {
    preconditionOnUnderlyingQueue();
    setError(error);
    if (eventMonitor_) eventMonitor_->requestDidFailToCreateURLRequestWithError(self(), error);
    deliverPendingCURLDescription();
    retryOrFinish(error);
}

void Request::didAdaptInitialRequest(const platform::URLRequest& initial, const platform::URLRequest& adapted) {
    preconditionOnUnderlyingQueue();
    withState([&](MutableState& s) { s.requests.push_back(adapted); });
    if (eventMonitor_) eventMonitor_->requestDidAdaptInitialRequestToAdaptedRequest(self(), initial, adapted);
}

void Request::didFailToAdaptURLRequest(const platform::URLRequest& request, const DZError& error) {
    preconditionOnUnderlyingQueue();
    setError(error);
    if (eventMonitor_) eventMonitor_->requestDidFailToAdaptURLRequestWithError(self(), request, error);
    deliverPendingCURLDescription();
    retryOrFinish(error);
}

void Request::didCreateURLRequest(const platform::URLRequest& request) {
    preconditionOnUnderlyingQueue();
    auto handler = mutableState.readKeyPath(&MutableState::urlRequestHandler);
    // The handler runs on its own queue with a copy of the request. The captured self keeps the
    // request alive until the block has run.
    if (handler) handler->queue->async([self = self(), h = handler->handler, request] { h(request); });
    if (eventMonitor_) eventMonitor_->requestDidCreateURLRequest(self(), request);
    // A curl handler that was waiting for a request is served now.
    deliverPendingCURLDescription();
}

// The entry is taken out and cleared under the lock, so it fires at most once even though both
// failure paths and creation call this.
void Request::deliverPendingCURLDescription() {
    withState([&](MutableState& s) {
        if (!s.cURLHandler) return;
        auto entry = std::move(*s.cURLHandler);
        s.cURLHandler.reset();
        // Only dispatched here: the description is built when the work runs,
        // outside the lock.
        entry.queue->async([self = self(), h = std::move(entry.handler)] { h(self->cURLDescription()); });
    });
}

void Request::didCreateTask(const TaskPtr& task) {
    preconditionOnUnderlyingQueue();
    // The task is appended and the task handler read in one locked step, so a handler set at the
    // same moment sees the task exactly once.
    auto handler = withState([&](MutableState& s) {
        s.tasks.push_back(task);
        return s.urlSessionTaskHandler;
    });
    if (handler) handler->queue->async([self = self(), h = handler->handler, task] { h(task); });
    if (eventMonitor_) eventMonitor_->requestDidCreateTask(self(), task);
}

void Request::didResume() {
    preconditionOnUnderlyingQueue();
    if (eventMonitor_) eventMonitor_->requestDidResume(self());
}
void Request::didResumeTask(const TaskPtr& task) {
    preconditionOnUnderlyingQueue();
    if (eventMonitor_) eventMonitor_->requestDidResumeTask(self(), task);
}
void Request::didSuspend() {
    preconditionOnUnderlyingQueue();
    if (eventMonitor_) eventMonitor_->requestDidSuspend(self());
}
void Request::didSuspendTask(const TaskPtr& task) {
    preconditionOnUnderlyingQueue();
    if (eventMonitor_) eventMonitor_->requestDidSuspendTask(self(), task);
}
void Request::didCancel() {
    preconditionOnUnderlyingQueue();
    // Cancelling keeps an error recorded earlier; the cancellation error is set only when there is
    // none.
    withState([](MutableState& s) {
        if (!s.error) s.error = DZError::explicitlyCancelled();
    });
    if (eventMonitor_) eventMonitor_->requestDidCancel(self());
    // After the finish the cancel queued, as when the delay ends.
    if (auto next = takeDelayedRetry()) underlyingQueue_->async(std::move(next));
}
void Request::didCancelTask(const TaskPtr& task) {
    preconditionOnUnderlyingQueue();
    if (eventMonitor_) eventMonitor_->requestDidCancelTask(self(), task);
}

void Request::didGatherMetrics(const platform::URLSessionTaskMetrics& metrics) {
    preconditionOnUnderlyingQueue();
    auto record = std::make_shared<const platform::URLSessionTaskMetrics>(metrics);
    // Metrics that arrive after a cancel has ended the request are dropped, and the monitor is not
    // told about them.
    const bool taken = withState([&](MutableState& s) {
        if (endedByCancel(s)) return false;
        s.metrics.push_back(std::move(record));
        return true;
    });
    if (!taken) return;
    if (eventMonitor_) eventMonitor_->requestDidGatherMetrics(self(), metrics);
}

void Request::didFailTaskEarly(const TaskPtr& task, const DZError& error) {
    preconditionOnUnderlyingQueue();
    setError(error);
    if (eventMonitor_) eventMonitor_->requestDidFailTaskEarlyWithError(self(), task, error);
}

void Request::didCompleteTask(const TaskPtr& task, const std::optional<DZError>& error) {
    preconditionOnUnderlyingQueue();
    // A completion that arrives after a cancel has ended the request is ignored entirely: no
    // validators, no monitor, no retry.
    const bool taken = withState([&](MutableState& s) {
        if (endedByCancel(s)) return false;
        // The first recorded error wins over the task's own.
        if (!s.error) s.error = error;
        return true;
    });
    if (!taken) return;
    // The validators are copied out and run without the lock. They may record an error of their
    // own.
    const auto validators = validators_.load();
    for (const auto& validator : validators) validator();
    if (eventMonitor_) eventMonitor_->requestDidCompleteTaskWithError(self(), task, error);
    // The error is read again, so an error set by a validator takes part in the retry decision.
    retryOrFinish(this->error());
}

// The total is set before the completed count, and both are set even when no handler is
// registered, so the progress object stays current.
void Request::updateUploadProgress(std::int64_t totalBytesSent, std::int64_t totalBytesExpectedToSend) {
    uploadProgress_->setTotalUnitCount(totalBytesExpectedToSend);
    uploadProgress_->setCompletedUnitCount(totalBytesSent);
    auto entry = uploadProgressHandler();
    if (!entry) return;
    // The handler in place when the work runs decides: one removed or
    // replaced meanwhile is not called.
    entry->queue->async([self = self()] {
        if (auto current = self->uploadProgressHandler()) current->handler(*self->uploadProgress_);
    });
}

// MARK: retry and finish

void Request::prepareForRetry() {
    // retriedAttemptRunning keeps appendResponseSerializer from starting a serializer pass while
    // the new attempt runs. Any finish clears the flag.
    preconditionOnUnderlyingQueue();
    withState([](MutableState& s) {
        s.retryCount += 1;
        s.retriedAttemptRunning = true;
    });
    reset();
    if (eventMonitor_) eventMonitor_->requestIsRetrying(self());
}

void Request::retryOrFinish(const std::optional<DZError>& error) {
    preconditionOnUnderlyingQueue();
    auto delegate = delegate_.lock();
    // Finishes directly when the request is cancelled, when there is no error, or when the
    // delegate's weak pointer has expired.
    if (state() == State::cancelled || !error || !delegate) {
        finish();
        return;
    }
    // The delegate answers asynchronously. The callback holds strong references to both the
    // request and the delegate until it runs.
    delegate->retryResult(self(), *error, [self = self(), delegate](RetryResult result) {
        // A cancel while the retrier was deciding has already queued the
        // finish (the task is done). Asking for a retry now could end a pass
        // that finish is running, as if it were one left waiting for a retry.
        if (result.retryRequired() && self->isCancelled()) return;
        switch (result.kind()) {
        case RetryResult::Case::retry:
            delegate->retryRequest(self, std::nullopt);
            break;
        case RetryResult::Case::retryWithDelay:
            delegate->retryRequest(self, result.delay());
            break;
        case RetryResult::Case::doNotRetry:
            self->finish();
            break;
        case RetryResult::Case::doNotRetryWithError:
            // castFromErrorOrTrap stops the process with the given message when the retrier's
            // error is not a DZError.
            self->finish(DZError::castFromErrorOrTrap(result.error(),
                                                      [] { return std::string("Received retryError was not already DZError"); }));
            break;
        }
    });
}

void Request::finish(std::optional<DZError> error) {
    preconditionOnUnderlyingQueue();
    // Clearing retriedAttemptRunning happens on every path, so even a finish that is turned away
    // ends the retried attempt.
    const bool alreadyFinishing = withState([](MutableState& s) {
        s.retriedAttemptRunning = false;
        if (s.isFinishing) return true;
        // Cancelled is for good, so one finish is all.
        if (endedByCancel(s)) return true;
        s.finishBegun = true;
        s.isFinishing = true;
        return false;
    });
    if (alreadyFinishing) return;
    // An error passed in replaces the recorded one before the serializers read it.
    if (error) setError(std::move(error));
    Request::processNextResponseSerializer();
    if (eventMonitor_) eventMonitor_->requestDidFinish(self());
}

// Clears both finishing flags so the finish below is not mistaken for a repeat and goes through.
void Request::finishAbandonedRetry() {
    preconditionOnUnderlyingQueue();
    // The pass that asked for the retry recorded nothing and is still marked
    // as running; nothing else will end it now.
    withState([](MutableState& s) {
        s.isFinishing = false;
        s.finishBegun = false;
    });
    finish();
}

void Request::setDelayedRetry(Work next) {
    withState([&](MutableState& s) { s.delayedRetry = std::move(next); });
}

Request::Work Request::takeDelayedRetry() {
    // std::exchange leaves null behind, so the stored retry is handed out at most once, whichever
    // caller takes it first.
    return withState([](MutableState& s) { return std::exchange(s.delayedRetry, nullptr); });
}

// MARK: serializer queue

Request::Work Request::nextResponseSerializer() {
    // The next serializer is the one whose index equals the number of recorded completions.
    // Example: with 3 serializers and 1 completion, serializers[1] runs next.
    return withState([](MutableState& s) -> Work {
        const auto index = s.responseSerializerCompletions.size();
        if (index >= s.responseSerializers.size()) return nullptr;
        return s.responseSerializers[index];
    });
}

// Either posts the next serializer to the serialization queue, or ends the pass. Ending it means
// taking the completions, clearing both lists, marking the state, and then running the completions
// and clean-up outside the lock.
void Request::processNextResponseSerializer() {
    if (auto serializer = nextResponseSerializer()) {
        serializationQueue_->async([self = self(), serializer = std::move(serializer)] { serializer(); });
        return;
    }
    Work late;
    auto completions = withState([&](MutableState& s) {
        // A serializer appended since the look above (from another thread)
        // runs first: clearing the list now would drop it, and its handler
        // would never be called.
        if (s.responseSerializerCompletions.size() < s.responseSerializers.size()) {
            late = s.responseSerializers[s.responseSerializerCompletions.size()];
            return std::vector<Work>{};
        }
        auto taken = std::move(s.responseSerializerCompletions);
        s.responseSerializerCompletions.clear();
        s.responseSerializers.clear();
        // States ordered from cancelled onward keep their value; earlier states become finished.
        if (s.state < State::cancelled) s.state = State::finished;
        s.responseSerializerProcessingFinished = true;
        s.isFinishing = false;
        return taken;
    });
    if (late) {
        serializationQueue_->async([self = self(), late = std::move(late)] { late(); });
        return;
    }
    // Completions run in the order their serializers recorded them, and finish handlers come after
    // all of them.
    for (auto& completion : completions) completion();
    cleanup();
}

void Request::appendResponseSerializer(Work serializer) {
    withState([&](MutableState& s) {
        s.responseSerializers.push_back(std::move(serializer));
        // A finished request goes back to resumed, because the new serializer still has to run.
        if (s.state == State::finished) s.state = State::resumed;
        // Only one pass at a time: a pass already under way reaches the new
        // serializer by itself, and a second pass would run its serializers twice.
        if (s.responseSerializerProcessingFinished && !s.isFinishing && !s.retriedAttemptRunning) {
            s.isFinishing = true;
            underlyingQueue_->async([self = self()] { self->processNextResponseSerializer(); });
        }
        // The first serializer on an unstarted or suspended request may start it, if the delegate
        // asks for requests to start immediately.
        if (s.state == State::initialized || s.state == State::suspended)
            underlyingQueue_->async([self = self()] { self->resumeIfStartingImmediately(); });
    });
}

void Request::resumeIfStartingImmediately() {
    auto delegate = delegate_.lock();
    if (delegate && delegate->startImmediately()) transition(Transition::resume);
}

void Request::recordResponseSerializerCompletion(Work completion) {
    // The pass only moves on to the next serializer once a completion is recorded. A serializer
    // that never records one leaves the pass waiting at it.
    withState([&](MutableState& s) { s.responseSerializerCompletions.push_back(std::move(completion)); });
    processNextResponseSerializer();
}

// Prepares for a retry: clears the error, zeroes both progress objects and forgets recorded
// completions, so the next pass starts again from the first serializer.
void Request::reset() {
    setError(std::nullopt);
    uploadProgress_->setTotalUnitCount(0);
    uploadProgress_->setCompletedUnitCount(0);
    downloadProgress_->setTotalUnitCount(0);
    downloadProgress_->setCompletedUnitCount(0);
    withState([](MutableState& s) {
        s.isFinishing = false;
        s.finishBegun = false;
        s.responseSerializerCompletions.clear();
    });
}

Request::TaskPtr Request::makeTaskForRequest(const platform::URLRequest&, platform::URLSession&) {
    // The base request can make no task; calling this stops the process.
    platform::fatalError("Subclasses must override.");
}

void Request::cleanup() {
    // Taken and cleared in one step, so a handler added while these run is
    // kept for the next clean-up instead of being dropped.
    auto handlers = withState([](MutableState& s) {
        auto taken = std::move(s.finishHandlers);
        s.finishHandlers.clear();
        return taken;
    });
    for (auto& handler : handlers) handler();
    // The delegate's clean-up runs after every finish handler, and only if the delegate still
    // exists.
    if (auto delegate = delegate_.lock()) delegate->cleanup(self());
}

void Request::appendFinishHandler(Work handler) {
    withState([&](MutableState& s) { s.finishHandlers.push_back(std::move(handler)); });
}

bool Request::appendFinishHandlerUnlessEnded(Work handler) {
    return withState([&](MutableState& s) {
        // Refuses the handler once the request has ended, meaning it is finished, or cancelled
        // with its serializer pass over. On false the handler was not stored.
        const bool passDone = s.responseSerializerProcessingFinished && !s.isFinishing;
        if (s.state == State::finished || (s.state == State::cancelled && passDone)) return false;
        s.finishHandlers.push_back(std::move(handler));
        return true;
    });
}

// MARK: transitions

void Request::transition(Transition what) {
    // Each transition changes the state, posts its event and moves the task in one locked step. A
    // repeated or out-of-order transition returns early and does nothing.
    withState([&](MutableState& s) {
        switch (what) {
        case Transition::resume:
            // Resume only acts from initialized or suspended.
            if (s.state != State::initialized && s.state != State::suspended) return;
            s.state = State::resumed;
            underlyingQueue_->async([self = self()] { self->didResume(); });
            break;
        case Transition::suspend:
            // Suspend only acts from states ordered before suspended.
            if (s.state >= State::suspended) return;
            s.state = State::suspended;
            underlyingQueue_->async([self = self()] { self->didSuspend(); });
            break;
        case Transition::cancel:
            // Cancel acts once, from any state ordered before cancelled.
            if (s.state >= State::cancelled) return;
            s.state = State::cancelled;
            underlyingQueue_->async([self = self()] { self->didCancel(); });
            break;
        }
        // Only the last task is moved. When there is none, or it has completed, a cancel still
        // posts a finish.
        TaskPtr task = s.tasks.empty() ? nullptr : s.tasks.back();
        if (!task || task->state() == platform::URLSessionTask::State::completed) {
            if (what == Transition::cancel) finishAfterCancelWithoutTask(task);
            return;
        }
        // Task calls only post to the transfer thread, so they are safe under
        // the lock and keep request and task state moving together.
        s.taskMovedByTransition = task;
        switch (what) {
        case Transition::resume:
            queueTaskEvent(&Request::didResumeTask, task);
            task->resume();
            break;
        case Transition::suspend:
            queueTaskEvent(&Request::didSuspendTask, task);
            task->suspend();
            break;
        case Transition::cancel:
            queueTaskEvent(&Request::didCancelTask, task);
            // The task is resumed and then cancelled, the same order updateStateForNewTask uses
            // for a cancelled request.
            task->resume();
            task->cancel();
            break;
        }
    });
}

void Request::queueTaskEvent(void (Request::*event)(const TaskPtr&), const TaskPtr& task) {
    // The event is posted rather than called, so it reaches the monitor on the underlying queue in
    // order with the other events.
    underlyingQueue_->async([self = self(), task, event] {
        (void)self->inspectState([](const MutableState&) { return 0; });
        ((*self).*event)(task);
    });
}

void Request::finishAfterCancelWithoutTask(TaskPtr seen) {
    underlyingQueue_->async([self = self(), seen = std::move(seen)] {
        // Finishes only if no newer task appeared meanwhile. Example: when none existed, seen is
        // null, and a task created before this block runs makes the check fail.
        if (self->lastTask() != seen) return;
        self->finish();
    });
}

std::shared_ptr<Request> Request::cancel() {
    // Each public transition returns the request itself, so calls can be chained.
    transition(Transition::cancel);
    return self();
}
std::shared_ptr<Request> Request::suspend() {
    transition(Transition::suspend);
    return self();
}
std::shared_ptr<Request> Request::resume() {
    transition(Transition::resume);
    return self();
}

// MARK: conveniences

std::shared_ptr<Request> Request::setCredential(std::string user, std::string password,
                                                platform::URLCredentialPersistence persistence) {
    return setCredential(platform::URLCredential(std::move(user), std::move(password), persistence));
}
std::shared_ptr<Request> Request::setCredential(platform::URLCredential credential) {
    // A later call replaces the stored credential.
    mutableState.writeKeyPath(&MutableState::credential, std::optional<platform::URLCredential>(std::move(credential)));
    return self();
}
std::shared_ptr<Request> Request::setDownloadProgressHandler(platform::DispatchQueuePtr queue, ProgressHandler handler) {
    // A null queue becomes main and a null handler becomes one that does nothing; a later call
    // replaces the entry.
    mutableState.writeKeyPath(&MutableState::downloadProgressHandler,
                              std::optional<ProgressHandlerEntry>(
                                  ProgressHandlerEntry{platform::handlerOrNothing(std::move(handler)),
                                                       platform::queueOrMain(std::move(queue))}));
    return self();
}
std::shared_ptr<Request> Request::setUploadProgressHandler(platform::DispatchQueuePtr queue, ProgressHandler handler) {
    mutableState.writeKeyPath(&MutableState::uploadProgressHandler,
                              std::optional<ProgressHandlerEntry>(
                                  ProgressHandlerEntry{platform::handlerOrNothing(std::move(handler)),
                                                       platform::queueOrMain(std::move(queue))}));
    return self();
}
std::shared_ptr<Request> Request::setRedirectHandler(std::shared_ptr<RedirectHandler> handler) {
    // Checking and setting happen in one locked step, so of two racing calls exactly one wins and
    // the other stops the process.
    const bool alreadySet = withState([&](MutableState& s) {
        if (s.redirectHandler) return true;
        s.redirectHandler = std::move(handler);
        return false;
    });
    platform::precondition(!alreadySet, "Redirect handler has already been set.");
    return self();
}
std::shared_ptr<Request> Request::setCachedResponseHandler(std::shared_ptr<CachedResponseHandler> handler) {
    const bool alreadySet = withState([&](MutableState& s) {
        if (s.cachedResponseHandler) return true;
        s.cachedResponseHandler = std::move(handler);
        return false;
    });
    platform::precondition(!alreadySet, "Cached response handler has already been set.");
    return self();
}
std::shared_ptr<Request> Request::registerCURLHandler(platform::DispatchQueuePtr queue,
                                                      std::function<void(const std::string&)> handler) {
    queue = platform::queueOrMain(std::move(queue));
    handler = platform::handlerOrNothing(std::move(handler));
    // With a request already recorded, the description is posted at once. Otherwise the entry is
    // stored for deliverPendingCURLDescription; only one entry is held, so a second registration
    // replaces the first.
    withState([&](MutableState& s) {
        if (!s.requests.empty()) {
            queue->async([self = self(), h = std::move(handler)] { h(self->cURLDescription()); });
        } else {
            s.cURLHandler = CURLHandlerEntry{std::move(queue), std::move(handler)};
        }
    });
    return self();
}
std::shared_ptr<Request> Request::registerCURLHandler(std::function<void(const std::string&)> handler) {
    // Without a queue given, the handler runs on the underlying queue.
    return registerCURLHandler(underlyingQueue_, std::move(handler));
}
std::shared_ptr<Request> Request::setURLRequestHandler(platform::DispatchQueuePtr queue,
                                                       std::function<void(const platform::URLRequest&)> handler) {
    queue = platform::queueOrMain(std::move(queue));
    handler = platform::handlerOrNothing(std::move(handler));
    withState([&](MutableState& s) {
        // The latest request is replayed at once, and the handler is also kept for requests
        // created later.
        if (!s.requests.empty())
            queue->async([self = self(), h = handler, last = s.requests.back()] { h(last); });
        s.urlRequestHandler = URLRequestHandlerEntry{std::move(queue), std::move(handler)};
    });
    return self();
}
std::shared_ptr<Request> Request::setURLSessionTaskHandler(platform::DispatchQueuePtr queue,
                                                           std::function<void(const TaskPtr&)> handler) {
    queue = platform::queueOrMain(std::move(queue));
    handler = platform::handlerOrNothing(std::move(handler));
    withState([&](MutableState& s) {
        // The latest task is replayed at once, and the handler is also kept for tasks created
        // later.
        if (!s.tasks.empty()) queue->async([self = self(), h = handler, last = s.tasks.back()] { h(last); });
        s.urlSessionTaskHandler = URLSessionTaskHandlerEntry{std::move(queue), std::move(handler)};
    });
    return self();
}

// MARK: descriptions

std::string Request::cURLDescription() const {
    const auto request = lastRequest();
    const std::optional<std::string> host = request && request->url ? request->url->host() : std::nullopt;
    // A curl command needs the last request's URL, its host and an explicit method; without any of
    // these the fixed text is returned.
    if (!request || !request->url || !host || !request->methodIfSet())
        return "$ curl command could not be created";
    const platform::URL& url = *request->url;

    const std::string& method = *request->methodIfSet();
    // Components are joined at the end with a backslash, newline and tab, so the command spans
    // several pasteable lines.
    std::vector<std::string> components{"$ curl -v", "-X " + shellWord(withLineBreaksEscaped(method))};
    // With "-X HEAD" alone curl waits for the body the response announces,
    // which never comes, until the server closes the connection; "-I" tells
    // it that none follows.
    const bool head = method == "HEAD";
    if (head) components.push_back("-I");
    const auto delegate = delegate_.lock();
    const auto configuration =
        delegate ? std::optional<platform::URLSessionConfiguration>(delegate->sessionConfiguration()) : std::nullopt;

    if (configuration && configuration->urlCredentialStorage) {
        // The protection space uses the URL's host, its port (0 when the URL has none) and its
        // scheme, with basic authentication.
        const platform::URLProtectionSpace space(*host, url.port().value_or(0), url.scheme(), *host,
                                                 platform::URLAuthenticationMethod::httpBasic);
        // Stored credentials take precedence; the request's own credential is used only when
        // storage has none for this space. Each stored entry with both a user and a password adds
        // its own -u.
        if (auto credentials = configuration->urlCredentialStorage->credentials(space)) {
            for (const auto& [name, credential] : *credentials) {
                (void)name;
                if (credential.user() && credential.password())
                    components.push_back("-u " + shellWord(*credential.user() + ":" + *credential.password()));
            }
        } else if (auto own = credential(); own && own->user() && own->password()) {
            components.push_back("-u " + shellWord(*own->user() + ":" + *own->password()));
        }
    }

    // Only the stored cookies the request sends: none when it handles no
    // cookies, and none that the cookie header leaves out (one stored by hand
    // with control characters in it).
    if (configuration && configuration->httpShouldSetCookies && configuration->httpCookieStorage &&
        request->httpShouldHandleCookies) {
        // Each cookie's header value is computed on its own, so one that yields nothing is skipped
        // without affecting the rest. The others are joined with ";".
        if (auto cookies = configuration->httpCookieStorage->cookies(url); cookies && !cookies->empty()) {
            std::string joined;
            for (const auto& cookie : *cookies) {
                const auto sent = platform::HTTPCookie::requestHeaderValue({cookie});
                if (sent.empty()) continue;
                if (!joined.empty()) joined += ';';
                joined += sent;
            }
            if (!joined.empty()) components.push_back("-b " + shellDoubleQuoted(joined));
        }
    }

    // Session headers go in first, then the request's own fields replace any with the same name
    // regardless of case. Fields named exactly Cookie are left out, because cookies were taken
    // from storage above.
    HTTPHeaders headers;
    if (configuration)
        for (const auto& [name, value] : configuration->httpAdditionalHeaders)
            if (name != "Cookie") headers.update(name, value);
    for (const auto& header : dz::headers(*request))
        if (header.name != "Cookie") headers.update(header.name, header.value);
    for (const auto& header : headers) {
        // What goes out says how long its body is and how it is framed,
        // whatever a field says: a stale length or a framing given to curl
        // would have the server wait for bytes that never come, or take the
        // next request's for them.
        if (platform::HTTPHeaderFields::namesEqual(header.name, "Content-Length") ||
            platform::HTTPHeaderFields::namesEqual(header.name, "Transfer-Encoding"))
            continue;
        // curlLine gives the header text. Escaping its line breaks and then quoting it keeps it
        // one shell word.
        components.push_back("-H " + shellDoubleQuoted(withLineBreaksEscaped(
                                              platform::HTTPHeaderFields::curlLine(header.name, header.value))));
    }

    // A HEAD request sends no body, whatever it holds (and curl refuses "-I"
    // together with "-d").
    if (request->httpBody && !head) {
        // Curl reads a "-d" value that begins with "@" as the name of a file
        // whose contents it sends instead; such a body goes as it is.
        const auto body = decodeUTF8Lossy(*request->httpBody);
        // Example: a body of @data is sent as --data-raw "@data", so curl does not read a file
        // named data.
        components.push_back((body.starts_with('@') ? "--data-raw " : "-d ") + shellDoubleQuoted(body));
    }

    // The URL comes last, quoted as one word.
    components.push_back(shellDoubleQuoted(url.absoluteString()));

    std::string out;
    // Example: three components give two separators, one before each component after the first.
    for (std::size_t i = 0; i < components.size(); ++i) {
        if (i) out += " \\\n\t";
        out += components[i];
    }
    return out;
}

std::string Request::description() const {
    // Prefers the current request of the last task that has one, and falls back to the last
    // recorded request.
    const auto performed = performedRequests();
    std::optional<platform::URLRequest> request =
        performed.empty() ? lastRequest() : std::optional<platform::URLRequest>(performed.back());
    if (!request || !request->url || !request->methodIfSet()) return "No request created yet.";
    std::string text = *request->methodIfSet() + " " + request->url->absoluteString();
    // The status code is appended only when the last task has an HTTP response.
    if (auto http = response()) text += " (" + std::to_string(http->statusCode()) + ")";
    return text;
}

} // namespace dz

namespace dz {

void Request::handleHTTPResponse(const std::shared_ptr<const platform::HTTPURLResponse>&,
                                 std::function<void(ResponseDisposition)> completion) {
    // Allows every response straight away.
    completion(ResponseDisposition::allow);
}

// Ignores received data.
void Request::handleReceivedData(const platform::Data&) {}

// Provides no body stream.
std::shared_ptr<platform::InputStream> Request::bodyStreamForTask() { return nullptr; }

// Ignores download progress.
void Request::handleDownloadProgress(std::int64_t, std::int64_t) {}

// Ignores a finished download.
void Request::handleFinishedDownload(const TaskPtr&, const platform::URL&) {}

// Ignores an opened connection.
void Request::handleOpen(const std::optional<std::string>&) {}

// Ignores a close.
void Request::handleClose(platform::URLSessionWebSocketTask::CloseCode, const std::optional<platform::Data>&) {}

void Request::updateStateForNewTask(const TaskPtr& task) {
    preconditionOnUnderlyingQueue();
    // The lock spans the task calls so that a cancel from another thread
    // cannot slip in between reading the state and moving the task.
    withState([&](MutableState& s) {
        // A task already moved by a transition is left alone, so it is never resumed or cancelled
        // twice.
        if (s.taskMovedByTransition == task) return;
        switch (s.state) {
        // An unstarted or finished request leaves the new task as it was created.
        case State::initialized:
        case State::finished:
            break;
        case State::resumed:
            queueTaskEvent(&Request::didResumeTask, task);
            task->resume();
            break;
        case State::suspended:
            queueTaskEvent(&Request::didSuspendTask, task);
            task->suspend();
            break;
        case State::cancelled:
            queueTaskEvent(&Request::didCancelTask, task);
            task->resume();
            task->cancel();
            break;
        }
    });
}

} // namespace dz
