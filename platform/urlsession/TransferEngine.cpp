#include "platform/urlsession/TransferEngine.hpp"

#include "platform/foundation/ASCII.hpp"
#include "platform/foundation/BlockPool.hpp"
#include "platform/foundation/FileSystem.hpp"
#include "platform/foundation/SystemLog.hpp"
#include "platform/foundation/URLError.hpp"
#include "platform/security/ServerTrustStore.hpp"
#include "platform/urlsession/ContentDecoding.hpp"
#include "platform/urlsession/HTTPWireRules.hpp"
#include "platform/urlsession/OnceReply.hpp"
#include "platform/urlsession/ResumeData.hpp"
#include "platform/urlsession/ServerTrustChallenge.hpp"
#include "platform/urlsession/TaskAccess.hpp"
#include "platform/urlsession/WebSocketTransport.hpp"

#include <curl/curl.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <system_error>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace engine {
namespace {

using Access = URLSessionTaskAccess;
using State = URLSessionTask::State;
using SysClock = std::chrono::system_clock;

// Bytes handed to the delegate queue but not yet consumed. Above the high mark
// the transfer pauses; it continues once the delegate has caught up.
constexpr std::int64_t kHighWater = 8 << 20;
constexpr std::int64_t kLowWater = 2 << 20;
// Bodies of redirects and 401s are held until the delegate has decided.
constexpr std::size_t kHeldBodyLimit = 1 << 20;
// Fields (and folded lines) in one header block, far more than any server
// sends: each line is looked up among the fields before it, and a folded one
// copies its field, so a hostile head of tens of thousands would hold the
// transfer thread for minutes. A field repeated (Set-Cookie) adds no field.
constexpr std::size_t kMaxFields = 1000;
// curl's own bounds on a response head: a line of CURL_MAX_HTTP_HEADER bytes,
// and all the lines of one request's heads (interim ones too) together. Past
// them it gives up as though memory (a line) or reading (the whole) had failed.
constexpr std::size_t kCurlHeadLimit = 300 * 1024;
// The rounds curl may take on its own to answer a challenge with a credential.
constexpr long kCurlAuthRounds = 2;
// How often a task's request goes out again after HTTP/2 streams that ended
// with nothing heard (see onDone).
constexpr int kUnheardResends = 4;

// Why a request cannot go out, found before a byte is sent: no URL, a scheme
// other than HTTP's, no host, or a method or field that cannot stand on the
// wire. The failure's code and, where there is one, its description.
std::optional<std::pair<int, std::optional<std::string>>> refusalOf(const URLRequest& request) {
    if (!request.url) return std::pair{int(URLError::badURL), std::optional<std::string>()};
    if (!request.url->hasScheme("http") && !request.url->hasScheme("https"))
        return std::pair{int(URLError::unsupportedURL), std::optional<std::string>()};
    if (auto host = request.url->host(); !host || host->empty())
        return std::pair{int(URLError::badURL), std::optional<std::string>()};
    if (auto problem = wire::requestProblem(request)) return std::pair{int(URLError::badURL), problem};
    return std::nullopt;
}

// Why a body file could not be opened, as the task tells it: a file that is
// not there, one we may not read, or one there is no descriptor (or memory)
// for just now, which exists all the same.
int bodyFileErrorCode(int error) {
    switch (error) {
    case ENOENT:
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP: return URLError::fileDoesNotExist;
    case EACCES:
    case EPERM: return URLError::noPermissionsToReadFile;
    default: return URLError::cannotOpenFile;
    }
}

std::optional<std::string> downloadFolder() {
    auto dir = perUserTemporaryDirectory();
    if (dir.isFailure()) return std::nullopt;
    return dir.value();
}

} // namespace

constexpr std::size_t kNoField = std::numeric_limits<std::size_t>::max();

struct Transfer {
    TransferEngine* engine = nullptr;
    std::shared_ptr<URLSessionTask> task;
    URLSessionTask::Kind kind = URLSessionTask::Kind::data;
    URLRequest request;
    TaskSetup setup;

    // Body of the request.
    enum class BodyKind { none, data, file, stream } bodyKind = BodyKind::none;
    std::shared_ptr<const Data> bodyData;
    int bodyFd = -1;
    std::int64_t bodySize = -1;
    std::int64_t bodyOffset = 0;
    std::shared_ptr<InputStream> bodyStream;
    bool bodyStreamRead = false;
    bool bodyWaiting = false; // sending paused until the body stream has bytes
    std::optional<int> bodyFailure; // URLError code when reading the body failed

    // curl state.
    CURL* easy = nullptr;
    bool easyPlain = false; // `easy` was set up for a plain GET (see configureEasy)
    bool easySessionLines = false; // and sends the session's header lines
    unsigned easyCABundleSetting = 0;
    EasyValues easyValues;
    curl_slist* headerList = nullptr;
    std::shared_ptr<void> parsedURL; // read by curl while the transfer connects
    bool added = false;
    bool began = false;
    bool madeAfterInvalidation = false;
    bool finished = false;
    bool userPaused = false;
    bool waitingForAnswer = false; // a delegate answer holds the transfer
    bool transferDone = false;     // curl finished this hop
    // The request timeout is a limit on silence, not on pace: it counts from
    // the last byte either way (or from the connection being ready, or the
    // end of a pause), never while the transfer is paused.
    std::chrono::steady_clock::duration idleLimit{};
    std::chrono::steady_clock::time_point lastActivity{};
    // Set by curl's callbacks (a byte either way); the loop turns it into
    // `lastActivity` once per turn instead of reading the clock per callback.
    bool active = false;
    bool connected = false; // before that, the connect timeout applies
    bool pausedOnWire = false;
    bool discarding = false; // the handle is being let go: what curl still hands over is dropped
    // curl sends a request again, on a new connection, when a reused one ends
    // before any answer. The server may have acted on it already: only a
    // request that may be repeated goes out twice.
    bool idempotent = true;
    int attempts = 0;            // of this hop's request
    int unheardResends = 0;      // of this task's requests, after HTTP/2 streams the server never took up
    // The request's own `Expect: 100-continue` goes out on this hop. A server
    // that refuses it with 417 gets the request once more without it (curl's
    // own retry would send the request's field again, and again).
    bool sendsExpect = false;
    bool expectRefused = false;
    bool heardSinceAttempt = false;
    bool delivered = false;        // the final response went to the delegate
    bool responseEventPending = false; // the response event waits for the end of the loop turn
    // An answer the delegate gave while the task was suspended (to the response,
    // a redirect, a challenge, the cache question, the call for a body stream):
    // acted on once the task is resumed, dropped if it ends first.
    std::function<void(Transfer&)> answerOnResume;
    // Set on the delegate queue when a small response was finished there in one
    // operation; the transfer thread then only tidies up.
    std::shared_ptr<std::atomic<bool>> finishedByDelegate;
    // The task's metrics, lent to that finish; they come back when this thread
    // finishes the task instead.
    std::shared_ptr<URLSessionTaskMetrics> metricsLent;
    // Ends the task on the delegate queue with an error, unless the delegate
    // queue has finished it meanwhile: a task cancelled while the delegate's
    // cache answer is outstanding must not wait for that answer.
    // It holds one shared pointer, kept in place.
    Work<void(URLSession&, URLSessionDelegate&, ErrorPtr), 16> endDelegateFinish;
    bool fromCache = false;
    std::optional<int> pendingFailure; // set in a callback, acted on when curl is done
    // A transfer that failed after its response went to the delegate, with part
    // of the body still held for the answer: the failure waits for the answer,
    // so that the part received reaches the delegate first.
    std::optional<int> failureAfterAnswer;
    struct Backlog {
        std::atomic<std::int64_t> bytes{0};
        std::atomic<bool> paused{false};
    };
    // Made when body bytes first go to the delegate one part at a time: a
    // small response the delegate queue finishes in one go never needs one.
    std::shared_ptr<Backlog> backlog;
    bool backlogPaused() const { return backlog && backlog->paused.load(); }

    // This hop's response.
    int status = 0;
    std::string httpVersion;
    HTTPHeaderFields headers;
    std::vector<HTTPHeaderFields::Field> setCookies; // one per line: joined values cannot be split
    // The field a folded line continues: its place among `headers`, or, when the
    // line was joined to a field spelled otherwise, the line's own spelling of it.
    std::size_t lastFieldAt = kNoField;
    std::string lastFieldName;
    std::size_t foldedLines = 0; // of the header block being read
    std::size_t headBytes = 0;   // of every head line heard since the attempt began
    bool headersComplete = false;
    std::shared_ptr<const HTTPURLResponse> response;
    bool responseHandled = false;
    enum class Hold { none, redirect, auth } hold = Hold::none;
    Data held;
    // The held body while the delegate has it, with the response, to finish
    // the task in one go.
    std::shared_ptr<const Data> heldByDelegate;
    std::int64_t received = 0;
    // The body's content codings are undone here, not by curl (see
    // ContentDecoding.hpp), when the request asked for codings.
    bool decodes = false;
    bool coded = false;       // this hop's head has a Content-Encoding field
    // and a Transfer-Encoding field naming more than "chunked": curl undoes
    // transfer codings only where it decodes content codings too, which it
    // does not here, so they are undone here whether or not the request asked
    // for content codings.
    bool transferCoded = false;
    bool codingsRead = false; // and it was looked at
    std::unique_ptr<ContentDecoder> decoder;
    // Decoded bytes the body's receiver has not taken yet (it paused), and
    // how much of curl's chunk they came from: curl hands that chunk again.
    Data decoded;
    std::size_t codedTaken = 0;

    // Caching.
    bool cacheCandidate = false;
    Data cacheBody;
    // What a cache entry for the answer counts besides its body (its URL and fields).
    std::size_t cacheEntryBase = 0;
    // The fields the request went out with when they are not the session's
    // alone (its own, stored cookies); kept for a cache to judge Vary by.
    std::optional<HTTPHeaderFields> sentFields;

    // Downloads.
    int fd = -1;
    std::string filePath;
    std::string fileName;
    std::int64_t written = 0;
    std::int64_t expectedTotal = -1;
    std::optional<resume::Info> resumeInfo;
    // The server answered a resumed download with nothing that goes on with
    // its file (an error status, a part that does not fit): the partial file
    // is left as it was, and can still be resumed later.
    bool resumeRefused = false;
    bool keepFile = false;

    // Authentication.
    bool leftOrigin = false; // a redirect went to another origin: no session Authorization or Cookie
    std::optional<URLCredential> credential;
    std::string credentialMethod;
    long authFailures = 0;
    std::optional<URLProtectionSpace> authSpace; // the space authFailures counts for

    // Server trust.
    bool trustCancelled = false;
    bool trustTimedOut = false;
    long verifyResult = 0;

    // Metrics.
    URLSessionTaskMetrics metrics;
    SysClock::time_point taskStart;
    SysClock::time_point hopStart;
    int redirects = 0;
    // Body bytes reported as sent, for the whole task: a hop that sends the
    // body again (a redirect keeping the method, an answered challenge) is
    // reported only once it gets past what was already counted, so the count
    // never goes backwards.
    std::int64_t lastSent = 0;

    ~Transfer() {
        if (headerList) curl_slist_free_all(headerList);
        if (easy) curl_easy_cleanup(easy);
        if (bodyFd >= 0) ::close(bodyFd);
        if (fd >= 0) ::close(fd);
    }
};

namespace {

// A task its caller suspended goes no further until resumed: an answer the
// delegate gives meanwhile is kept in `answerOnResume` and acted on then (see
// resumeTask). The state is read as well as the flag: a suspend's command may
// still be on its way here, and a resume's command comes after its state moved.
bool heldBySuspend(const Transfer& t) { return t.userPaused || t.task->state() == State::suspended; }

// Header fields as curl takes them: every field but Content-Length and
// Transfer-Encoding becomes a line after `lines`. How the body is framed is
// curl's to say (a length when the body has one, chunks for a stream): a
// caller's own framing field would go out beside curl's, or on a request
// without a body, and leave the server waiting for bytes that never come.
// An Accept-Encoding field has the body's codings undone (by the engine;
// curl's decoding stays off).
struct CurlHeaders {
    std::optional<std::string> acceptEncoding;
    curl_slist* lines = nullptr;
};

// The encodings the engine decodes, named as a request that takes any asks for them.
const std::string& decodableEncodings() {
    static const std::string names = "deflate, gzip, br, zstd";
    return names;
}

// `anyEncoding`: without a field of its own, the request asks for every
// encoding curl decodes (resumed downloads ask for none).
CurlHeaders curlHeaders(HTTPHeaderFields fields, curl_slist* lines, bool anyEncoding) {
    CurlHeaders out{fields.value("Accept-Encoding"), lines};
    fields.remove("Content-Length");
    fields.remove("Transfer-Encoding");
    if (!out.acceptEncoding && anyEncoding) {
        out.acceptEncoding = decodableEncodings();
        out.lines = curl_slist_append(out.lines, ("Accept-Encoding: " + decodableEncodings()).c_str());
    }
    for (const auto& [n, v] : fields.fields()) {
        const std::string line = HTTPHeaderFields::curlLine(n, v);
        out.lines = curl_slist_append(out.lines, line.c_str());
    }
    return out;
}

} // namespace

// The session's additional header fields, and their lines for curl, made once.
struct TransferEngine::SessionHeaders {
    HTTPHeaderFields fields;
    CurlHeaders curl;
    // Why no request of the session may go out with these fields, if so.
    std::optional<std::string> problem;
    explicit SessionHeaders(const URLSessionConfiguration& configuration)
        : fields(configuration.httpAdditionalHeaders), curl(curlHeaders(fields, nullptr, true)),
          problem(wire::fieldsProblem(fields.fields())) {}
    ~SessionHeaders() { curl_slist_free_all(curl.lines); }
    SessionHeaders(const SessionHeaders&) = delete;
    SessionHeaders& operator=(const SessionHeaders&) = delete;
};

namespace {

// ---- curl callbacks (transfer thread) ----

bool isFieldSpace(char c) { return c == ' ' || c == '\t'; }

// Called for every field line: kept inline, where a line's few blanks cost
// less than the call.
[[gnu::always_inline]] inline std::string_view withoutFieldSpace(std::string_view text) {
    while (!text.empty() && isFieldSpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && isFieldSpace(text.back())) text.remove_suffix(1);
    return text;
}

// The version and code of a status line ("HTTP/1.1 200 OK"), read as curl
// reads them: the code is the three digits after any run of blanks.
std::pair<std::string_view, int> statusLineParts(std::string_view line) {
    const auto blank = line.find_first_of(" \t");
    std::string_view version = line.substr(0, blank);
    if (blank == std::string_view::npos) return {version, 0};
    std::string_view code = withoutFieldSpace(line.substr(blank)).substr(0, 3);
    int status = 0;
    auto [end, ec] = std::from_chars(code.data(), code.data() + code.size(), status);
    return {version, ec == std::errc() ? status : 0};
}

// Whether the connection a transfer runs on agreed on HTTP/2 by ALPN: curl
// gives such an answer a status line of its own making, "HTTP/2 <code>".
bool agreedOnHTTP2(CURL* easy) {
    const curl_tlssessioninfo* tls = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_TLS_SSL_PTR, &tls) != CURLE_OK || !tls ||
        tls->backend != CURLSSLBACKEND_OPENSSL || !tls->internals)
        return false;
    const unsigned char* protocol = nullptr;
    unsigned int length = 0;
    SSL_get0_alpn_selected(static_cast<const SSL*>(tls->internals), &protocol, &length);
    return length == 2 && std::memcmp(protocol, "h2", 2) == 0;
}

size_t onHeader(char* buffer, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    if (t.discarding) return size * count;
    t.active = true;
    t.heardSinceAttempt = true;
    if (!t.headersComplete) t.headBytes += size * count;
    std::string_view line(buffer, size * count);
    if (line.ends_with("\r\n")) line.remove_suffix(2); // how nearly every line ends
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    // Compared as five bytes, which the compiler keeps inline.
    if (line.size() >= 5 && std::memcmp(line.data(), "HTTP/", 5) == 0) {
        // A new header block: interim 1xx answers and curl's own auth rounds
        // are replaced by the block that follows them.
        t.headers = HTTPHeaderFields();
        t.headers.reserve(12); // a typical block; under 1 KiB, which the allocator serves fastest
        t.setCookies.clear();
        t.lastFieldAt = kNoField;
        t.lastFieldName.clear();
        t.foldedLines = 0;
        t.headersComplete = false;
        t.coded = false;
        t.transferCoded = false;
        t.codingsRead = false;
        t.decoder.reset();
        t.decoded.clear();
        t.codedTaken = 0;
        const auto [version, status] = statusLineParts(line);
        t.httpVersion.assign(version);
        t.status = status;
        // A status line claiming HTTP/2 or later on a connection that never
        // agreed on it (plain HTTP/1.1, or TLS that chose HTTP/1.1) is no
        // answer: curl would take the connection for one that carries many
        // requests at once, and put other requests on it while it is busy
        // with this one, each to be given another's answer. Ending the
        // transfer here closes the connection before any other can use it.
        if (version.size() >= 6 && version[5] >= '2' && version[5] <= '9' && !agreedOnHTTP2(t.easy)) {
            t.engine->claimedHTTP2(t);
            t.pendingFailure = URLError::badServerResponse;
            return 0;
        }
        if (t.status == 417 && t.sendsExpect) {
            t.expectRefused = true;
            return 0; // ends the hop; onDone sends the request again
        }
        // A switch nobody asked for: what follows is another protocol's
        // bytes, which must not end as this request's body.
        if (t.status == 101 && !t.engine->askedToSwitchProtocols(t)) {
            t.pendingFailure = URLError::badServerResponse;
            return 0;
        }
    } else if (line.empty()) {
        if (t.status >= 200) t.headersComplete = true;
        // A body no length frames must not end as a success, cut short or not.
        if (t.headersComplete && wire::hasInvalidContentLength(t.headers)) {
            t.pendingFailure = URLError::badServerResponse;
            return 0;
        }
    } else if (t.headersComplete) {
        // Trailer fields after a chunked body: the response's head is already
        // whole, and they must not add to it (or set cookies).
    } else if (isFieldSpace(line.front())) {
        // A folded line continues the field before it, joined by one space.
        if (++t.foldedLines > kMaxFields) {
            t.pendingFailure = URLError::badServerResponse;
            return 0;
        }
        std::string_view more = withoutFieldSpace(line);
        const std::string lastName = t.lastFieldAt < t.headers.size() ? t.headers.fields()[t.lastFieldAt].first
                                                                       : t.lastFieldName;
        const std::string* value = lastName.empty() ? nullptr : t.headers.valueIfPresent(lastName);
        if (!value || more.empty()) return size * count;
        std::string joined = value->empty() ? std::string(more) : *value + ' ' + std::string(more);
        t.headers.setValue(std::move(joined), lastName);
        if (HTTPHeaderFields::namesEqual(lastName, "Set-Cookie") && !t.setCookies.empty()) {
            auto& cookie = t.setCookies.back().second;
            cookie = cookie.empty() ? std::string(more) : cookie + ' ' + std::string(more);
        }
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
        const std::string_view name(line.data(), colon);
        const std::string_view value =
            withoutFieldSpace(std::string_view(line.data() + colon + 1, line.size() - colon - 1));
        // Repeated fields (Set-Cookie, WWW-Authenticate) are kept one by one in
        // the raw list and joined for lookups, as the platform does.
        const std::size_t fieldsBefore = t.headers.size();
        t.headers.addValue(value, name);
        if (t.headers.size() > kMaxFields) {
            t.pendingFailure = URLError::badServerResponse;
            return 0;
        }
        // A new field keeps the line's spelling: its place is enough to find it
        // again, without a copy of its name for every line.
        if (t.headers.size() > fieldsBefore) {
            t.lastFieldAt = fieldsBefore;
        } else {
            t.lastFieldAt = kNoField;
            t.lastFieldName.assign(name);
        }
        constexpr std::string_view setCookie = "Set-Cookie", contentEncoding = "Content-Encoding",
                                   transferEncoding = "Transfer-Encoding";
        if (name.size() == setCookie.size() && HTTPHeaderFields::namesEqual(name, setCookie))
            t.setCookies.emplace_back(name, value);
        else if (name.size() == contentEncoding.size() && HTTPHeaderFields::namesEqual(name, contentEncoding))
            t.coded = true;
        else if (name.size() == transferEncoding.size() && HTTPHeaderFields::namesEqual(name, transferEncoding) &&
                 !asciiEqualsIgnoringCase(value, "chunked"))
            t.transferCoded = true;
    }
    return size * count;
}

size_t onWrite(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    if (t.discarding) return size * count;
    t.active = true;
    return t.decodes || t.transferCoded ? t.engine->onCodedBody(t, data, size * count)
                                        : t.engine->onBody(t, data, size * count);
}

// Whether reading a body stream now would wait for its bytes. A caller's
// stream may throw instead of answering: it is then read, and its read fails.
bool bodyStreamWaits(const InputStream& stream) {
    try {
        return stream.readWouldWait();
    } catch (...) {
        return false;
    }
}

size_t onRead(char* buffer, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    t.active = true;
    return t.engine->onReadBody(t, buffer, size * count);
}

int onSeek(void* user, curl_off_t offset, int origin) {
    auto& t = *static_cast<Transfer*>(user);
    if (origin != SEEK_SET) return CURL_SEEKFUNC_FAIL;
    if (t.bodyKind == Transfer::BodyKind::stream) {
        return offset == 0 && !t.bodyStreamRead ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_CANTSEEK;
    }
    t.bodyOffset = offset;
    return CURL_SEEKFUNC_OK;
}

// A connection is ready (new or reused) and the request is about to go out.
int onConnected(void* user, char*, char*, int, int) {
    auto& t = *static_cast<Transfer*>(user);
    t.connected = true;
    t.active = true; // the loop reads the clock for it at the end of the turn
    // A second attempt with nothing heard on the first (an answer to it, such
    // as an authentication round, leads to a new attempt too) is curl's retry.
    if (t.attempts++ > 0 && !t.heardSinceAttempt && !t.idempotent) {
        t.pendingFailure = URLError::networkConnectionLost;
        return CURL_PREREQFUNC_ABORT;
    }
    t.heardSinceAttempt = false;
    t.headBytes = 0;
    return CURL_PREREQFUNC_OK;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
    auto& t = *static_cast<Transfer*>(user);
    t.engine->onUploadProgress(t, ulnow);
    return 0;
}

int onVerify(X509_STORE_CTX* ctx, void* arg) {
    auto& t = *static_cast<Transfer*>(arg);
    return t.engine->verifyServerTrust(t, ctx);
}

// The CA bundle curl reads when none is named; empty if it was built without one.
const std::string& curlDefaultCABundle() {
    static const std::string path = [] {
        std::string found;
        if (CURL* probe = curl_easy_init()) {
            char* value = nullptr;
            if (curl_easy_getinfo(probe, CURLINFO_CAINFO, &value) == CURLE_OK && value) found = value;
            curl_easy_cleanup(probe);
        }
        return found;
    }();
    return path;
}

CURLcode onSSLContext(CURL*, void* sslctx, void* user) {
    SSL_CTX_set_cert_verify_callback(static_cast<SSL_CTX*>(sslctx), onVerify, user);
    return CURLE_OK;
}

} // namespace


// Sessions still winding down when the process exits: their last steps (curl
// and TLS clean-up, on their own threads) must not overlap the library
// clean-up that runs at exit, or both free the same memory. Exit waits for
// them, a little while at most; sessions never invalidated are not waited for.
struct TransferEngine::EndToken {
    std::atomic<bool> counted{false};
    ~EndToken();
};

namespace {
struct WindDown {
    std::mutex mutex;
    std::condition_variable cv;
    int pending = 0;
};

WindDown& windDown() {
    static auto* w = new WindDown(); // outlives every session: never destroyed
    return *w;
}

void awaitWindDownAtExit() {
    auto& w = windDown();
    std::unique_lock lock(w.mutex);
    w.cv.wait_for(lock, std::chrono::seconds(2), [&] { return w.pending == 0; });
}
} // namespace

TransferEngine::EndToken::~EndToken() {
    if (!counted.load()) return;
    auto& w = windDown();
    std::lock_guard lock(w.mutex);
    if (--w.pending == 0) w.cv.notify_all();
}

struct TransferEngine::TrustWait {
    URLSessionTask* task = nullptr;
    bool answered = false;
    AuthChallengeDisposition disposition = AuthChallengeDisposition::performDefaultHandling;
    std::optional<URLCredential> credential;
};

TransferEngine::TransferEngine(URLSessionConfiguration configuration, std::shared_ptr<OperationQueue> delegateQueue)
    : configuration_(std::move(configuration)), delegateQueue_(std::move(delegateQueue)),
      endToken_(std::make_shared<EndToken>()), sessionHeaders_(std::make_unique<SessionHeaders>(configuration_)) {
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        if (const char* value = std::getenv(name); value && *value) proxyInEnvironment_ = true;
    static std::once_flag global;
    std::call_once(global, [] {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        // Registered after the TLS library's own exit clean-up, so it runs first.
        std::atexit(awaitWindDownAtExit);
    });
    errno = 0;
    multi_ = curl_multi_init();
    // curl makes its handle without the socket pair that wakes a waiting loop
    // when no descriptor is left for it; every command would then wait for the
    // loop's next timeout, for as long as the session lives. Such an engine is
    // not made, as one without its thread is not. (The probe's wake only ends
    // the loop's first wait early.)
    if (!multi_ || curl_multi_wakeup(static_cast<CURLM*>(multi_)) != CURLM_OK) {
        const int error = errno != 0 ? errno : EMFILE;
        curl_multi_cleanup(static_cast<CURLM*>(multi_));
        throw std::system_error(error, std::generic_category(), "the transfer loop's wake-up socket");
    }
    curl_multi_setopt(static_cast<CURLM*>(multi_), CURLMOPT_MAX_HOST_CONNECTIONS,
                      static_cast<long>(std::max(1, configuration_.httpMaximumConnectionsPerHost)));
    curl_multi_setopt(static_cast<CURLM*>(multi_), CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    // Finished transfers leave the multi handle at once, and curl sizes its
    // connection cache by the handles it holds: between two requests the
    // cache would shrink and close live connections. Keep room for every
    // connection a host may have, and then some for other hosts.
    // Counted wide: a per-host limit as large as an int holds means "no limit".
    const long perHost = std::max(1, configuration_.httpMaximumConnectionsPerHost);
    curl_multi_setopt(static_cast<CURLM*>(multi_), CURLMOPT_MAXCONNECTS,
                      std::clamp(4 * perHost, 64L, static_cast<long>(std::numeric_limits<int>::max())));
}

TransferEngine::~TransferEngine() {
    shutdown();
    dropTasks(); // an engine whose loop never ran
    for (const auto& idle : idleEasy_) curl_easy_cleanup(idle.easy);
    curl_multi_cleanup(static_cast<CURLM*>(multi_));
}

void TransferEngine::start(std::weak_ptr<URLSession> session) {
    session_ = std::move(session);
    auto self = shared_from_this();
    thread_ = std::thread([self, token = endToken_]() mutable {
        self->run();
        self.reset();  // the engine (and curl's handles) may go here, still on this thread
        // OpenSSL keeps per-thread random-generator state that a TLS handshake
        // creates; give it back before the thread ends, or every session leaks it.
        OPENSSL_thread_stop();
        token.reset(); // with the engine gone too, this session has wound down
    });
}

void TransferEngine::shutdown() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    {
        std::lock_guard lock(trustMutex_);
        if (trustWait_) {
            trustWait_->answered = true;
            trustWait_->disposition = AuthChallengeDisposition::cancelAuthenticationChallenge;
        }
    }
    trustCv_.notify_all();
    curl_multi_wakeup(static_cast<CURLM*>(multi_));
    if (thread_.joinable()) {
        if (thread_.get_id() == std::this_thread::get_id())
            thread_.detach();
        else
            thread_.join();
    }
}

namespace {
// The engine whose loop runs on this thread, if any.
thread_local const TransferEngine* loopOwner = nullptr;
} // namespace

bool TransferEngine::onLoopThread() const {
    return loopOwner == this;
}

void TransferEngine::command(Work<void()> work) {
    bool wake;
    {
        std::lock_guard lock(mutex_);
        if (stop_) return;
        // A loop at work looks at its commands before it sleeps: only one that
        // sleeps (or is about to) needs the wake, and only the first command
        // since it went to sleep sends one.
        wake = sleeping_ && commands_.empty();
        commands_.push_back(std::move(work));
    }
    if (wake) curl_multi_wakeup(static_cast<CURLM*>(multi_));
}

// Events are gathered while the thread works and leave together, in order, as
// one operation of the delegate queue: a turn of the loop that finishes many
// small transfers costs one hop, not a hop per event.
void TransferEngine::flush(bool mayRunHere) {
    if (outbox_.empty()) return;
    // The batch leaves with the events; the outbox goes on with the room of
    // an earlier batch, so that a turn's events rarely make it grow.
    std::vector<Outgoing> batch;
    batch.swap(outbox_);
    outbox_.swap(spareOutbox_);
    auto session = session_.lock();
    if (!session) return;
    // At the end of a turn, with nothing else queued for the delegate, the
    // operation runs here as an operation of the delegate queue: the events
    // reach the delegate without waking another thread, and what it asks of its
    // tasks is picked up before the loop sleeps. A delegate that keeps the
    // operation long is called on its queue for a while, so that it does not
    // hold up the other transfers. So is one whose queue others want too:
    // when blocks were queued on it while the loop held it, they go to another
    // thread all the same, and holding the queue here only held them up.
    const auto start = mayRunHere ? Clock::now() : Clock::time_point();
    if (mayRunHere && start >= runHereAfter_) {
        runningHere_ = true;
        bool queuedMeanwhile = false;
        // Run here, the batch needs no home of its own: the operation only
        // refers to it (small enough for std::function to keep in place).
        URLSession* s = session.get();
        const std::function<void()> here = [&batch, s] { deliver(batch, *s); };
        bool ran = delegateQueue_->runIfIdle(here, &queuedMeanwhile);
        runningHere_ = false;
        if (ran) {
            auto now = Clock::now();
            auto took = now - start;
            if (took > kLongOperation) runHereAfter_ = now + 20 * took;
            else if (queuedMeanwhile) runHereAfter_ = now + kSharedQueuePause;
            // The events go as the operation would have let go of them, and
            // their room serves a later turn (the delegate may have flushed
            // meanwhile, and left a spare outbox of its own). The room of a
            // rare huge turn is not kept.
            batch.clear();
            if (batch.capacity() > spareOutbox_.capacity() && batch.capacity() <= kKeptOutboxRoom)
                spareOutbox_.swap(batch);
            keptBackTurns_ = 0;
            return;
        }
        // The queue is busy, most likely with a sibling engine's events: one
        // turn of work or two lets it finish. Keeping the events back for a
        // moment (ahead of the next ones, so their order holds) costs less than
        // waking a thread of the queue for them, and does not make the sibling
        // give up running its own events on its thread as blocks queued behind
        // it would. The loop waits at most a millisecond meanwhile (run).
        if (hasSiblings_ && keptBackTurns_ < kMaxKeptBackTurns &&
            (keptBackTurns_ == 0 || start - keptBackSince_ < kMaxKeptBack)) {
            if (keptBackTurns_++ == 0) keptBackSince_ = start;
            spareOutbox_.swap(outbox_); // the spare taken above goes back, empty
            outbox_.swap(batch);        // and the events become the outbox again
            return;
        }
    }
    keptBackTurns_ = 0;
    // The batch leaves with its room; the outbox's next spare gets room of the
    // same size now, in one piece, rather than growing a step at a time.
    if (spareOutbox_.capacity() < batch.size()) spareOutbox_.reserve(std::min(batch.size(), kKeptOutboxRoom));
    delegateQueue_->addOperation([session = std::move(session), batch = std::move(batch)]() mutable {
        deliver(batch, *session);
    });
}

void TransferEngine::deliver(std::vector<Outgoing>& batch, URLSession& session) {
    for (auto& e : batch) e(session, session.delegate().get());
}

void TransferEngine::run() {
    loopOwner = this;
    auto* multi = static_cast<CURLM*>(multi_);
    // The two lists trade places each turn, so neither is made again.
    std::vector<Work<void()>> work;
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            sleeping_ = false;
            if (stop_) break;
            work.swap(commands_);
        }
        for (auto& w : work) w();
        work.clear();
        if (!bodyWaiters_.empty()) resumeWaitingBodies();
        int running = 0;
        curl_multi_perform(multi, &running);
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
            if (msg->msg != CURLMSG_DONE) continue;
            Transfer* t = nullptr;
            curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &t);
            if (t) onDone(*t, msg->data.result);
        }
        emitPendingResponses();
        int wait = checkTimeLimits(Clock::now());
        flush(true);
        if (keptBackTurns_ > 0) wait = std::min(wait, 1); // events kept back try again soon
        if (!bodyWaiters_.empty()) wait = std::min(wait, kBodyWaitCheckMs); // nothing wakes the loop when bytes come
        {
            std::lock_guard lock(mutex_);
            if (stop_) break;
            if (!commands_.empty()) continue; // came while the loop was at work: no wake was sent
            // From here a command wakes the loop. One sent before the poll
            // below begins is kept by curl's wake-up socket, so none is lost.
            sleeping_ = true;
        }
        curl_multi_poll(multi, nullptr, 0, wait, nullptr);
    }
    loopOwner = nullptr;
    dropTasks();
}

void TransferEngine::resumeWaitingBodies() {
    std::vector<std::shared_ptr<URLSessionTask>> ready;
    std::erase_if(bodyWaiters_, [&](const std::shared_ptr<URLSessionTask>& task) {
        Transfer* t = find(task.get());
        if (!t || t->finished || !t->bodyWaiting) return true;
        if (t->bodyStream && bodyStreamWaits(*t->bodyStream)) return false;
        t->bodyWaiting = false;
        ready.push_back(task);
        return true;
    });
    // Sending goes on unless the transfer is paused for another reason; then
    // it goes on with the rest of the transfer.
    for (const auto& task : ready)
        if (Transfer* t = find(task.get()); t && !t->finished) applyPause(*t);
}

// Ends, as curl would end a timed-out transfer, every transfer on the wire that
// has heard and sent nothing for its request timeout. curl keeps the resource
// timeout of a transfer on the wire; a task whose delegate holds a decision (a
// redirect, a challenge, a body stream, the cache) has none there, and is held
// to its limit here. Gives the milliseconds (at most 1000) the loop may wait
// before the next limit of either kind could be due.
int TransferEngine::checkTimeLimits(Clock::time_point now) {
    long wait = 1000;
    if (transfers_.empty()) return static_cast<int>(wait);
    const double resourceLimit = configuration_.timeoutIntervalForResource;
    std::optional<SysClock::time_point> wallNow; // read only when a task is held
    std::vector<Transfer*> over;
    std::vector<std::shared_ptr<URLSessionTask>> idle;
    for (auto& [task, t] : transfers_) {
        if (!t->added) {
            if (resourceLimit > 0 && t->began && !t->finished && t->waitingForAnswer) {
                if (!wallNow) wallNow = SysClock::now();
                const auto left =
                    std::chrono::milliseconds(wire::milliseconds(resourceLimit)) - (*wallNow - t->taskStart);
                if (left <= left.zero())
                    over.push_back(t.get());
                else
                    wait = std::min(wait, static_cast<long>(std::chrono::ceil<std::chrono::milliseconds>(left).count()));
            }
            continue;
        }
        if (t->transferDone || t->finished || !t->connected) continue;
        if (t->active) {
            t->active = false;
            t->lastActivity = now;
        }
        if (t->userPaused || t->waitingForAnswer || t->backlogPaused()) continue;
        const auto due = t->lastActivity + t->idleLimit;
        if (due <= now) {
            idle.push_back(t->task);
        } else {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - now).count() + 1;
            wait = std::min(wait, static_cast<long>(left));
        }
    }
    for (Transfer* t : over) fail(*t, URLError::timedOut, std::nullopt, resumeDataFor(*t));
    for (const auto& task : idle)
        if (Transfer* t = find(task.get()); t && t->added && !t->transferDone && !t->finished)
            onDone(*t, CURLE_OPERATION_TIMEDOUT);
    return static_cast<int>(wait);
}

void TransferEngine::dropTasks() {
    // A task holds its engine, and the engine holds the transfers, commands and
    // events of its tasks: once the loop has stopped nothing would ever let go
    // of them (a task made as the session ended would keep it for good).
    // Commands and events are dropped outside the lock: a reply dropped
    // unanswered gives its fallback answer, which posts a command.
    std::vector<Work<void()>> commands;
    {
        std::lock_guard lock(mutex_);
        commands.swap(commands_);
    }
    commands.clear();
    std::vector<Outgoing>().swap(outbox_);
    pendingResponses_.clear();
    bodyWaiters_.clear();
    for (auto& [task, t] : transfers_)
        if (t->added) removeHandle(*t);
    transfers_.clear();
}

Transfer* TransferEngine::find(URLSessionTask* task) {
    auto it = transfers_.find(task);
    return it == transfers_.end() ? nullptr : it->second.get();
}

// ---- task calls: record a command, never call back ----

void TransferEngine::registerTask(const std::shared_ptr<URLSessionTask>& task, TaskSetup setup) {
    auto t = makePooled<Transfer>();
    t->engine = this;
    t->task = task;
    t->kind = task->kind();
    if (auto r = task->originalRequest()) t->request = std::move(*r);
    t->setup = std::move(setup);
    t->madeAfterInvalidation = invalidated_.load();
    load_.fetch_add(1, std::memory_order_relaxed);
    // Owned by the command until the loop takes it: a command dropped because the
    // session stopped frees its transfer (and the task in it) too.
    // A task whose registration reaches the loop after the invalidation did was
    // made after it too, whatever the flag said when it was read.
    command([t] {
        t->madeAfterInvalidation = t->madeAfterInvalidation || t->engine->invalidating_;
        t->engine->addTransfer(t);
    });
}

void TransferEngine::addTransfer(const std::shared_ptr<Transfer>& t) {
    if (spareEntries_.empty()) {
        transfers_.emplace(t->task.get(), t);
        return;
    }
    auto entry = std::move(spareEntries_.back());
    spareEntries_.pop_back();
    entry.key() = t->task.get();
    entry.mapped() = t;
    transfers_.insert(std::move(entry));
}

void TransferEngine::removeTransfer(URLSessionTask* task) {
    auto entry = transfers_.extract(task);
    if (entry.empty()) return;
    load_.fetch_sub(1, std::memory_order_relaxed);
    entry.mapped().reset();
    constexpr std::size_t kSpare = 64;
    if (spareEntries_.size() < kSpare) spareEntries_.push_back(std::move(entry));
}

void TransferEngine::resumeTask(const std::shared_ptr<URLSessionTask>& task) {
    if (!Access::transition(*task, State::suspended, State::running)) return;
    command([this, called = CalledTask(task)]() mutable {
        auto calledTask = called.take();
        Transfer* tr = find(calledTask.get());
        if (!tr || tr->finished) return;
        if (calledTask->state() != State::running) return; // suspended or cancelled again since
        tr->userPaused = false;
        if (!tr->began) {
            begin(*tr);
        } else if (tr->answerOnResume) {
            auto answer = std::move(tr->answerOnResume);
            tr->answerOnResume = nullptr;
            answer(*tr);
        } else {
            applyPause(*tr);
        }
    });
}

void TransferEngine::suspendTask(const std::shared_ptr<URLSessionTask>& task) {
    if (!Access::transition(*task, State::running, State::suspended)) return;
    command([this, task] {
        Transfer* tr = find(task.get());
        if (!tr || tr->finished || task->state() != State::suspended) return;
        tr->userPaused = true;
        applyPause(*tr);
    });
}

void TransferEngine::cancelTask(const std::shared_ptr<URLSessionTask>& task) {
    if (!Access::transition(*task, State::running, State::canceling) &&
        !Access::transition(*task, State::suspended, State::canceling))
        return;
    releaseTrustWait(task.get());
    command([this, called = CalledTask(task)]() mutable {
        auto calledTask = called.take();
        if (Transfer* tr = find(calledTask.get())) cancelNow(*tr, false, nullptr);
    });
}

void TransferEngine::cancelProducingResumeData(const std::shared_ptr<URLSessionTask>& task,
                                               std::function<void(std::optional<Data>)> completion) {
    // The command, or the event carrying the data, may be dropped by a session
    // stopping meanwhile: the caller then hears that there is nothing.
    if (completion)
        completion = answeredOnce(delegateQueue_, std::move(completion), [](const auto& c) { c(std::nullopt); });
    bool moved = Access::transition(*task, State::running, State::canceling) ||
                 Access::transition(*task, State::suspended, State::canceling);
    if (!moved) {
        // Already ending: the caller still hears, later, that there is nothing.
        auto q = delegateQueue_;
        if (completion) q->addOperation([completion] { completion(std::nullopt); });
        return;
    }
    releaseTrustWait(task.get());
    command([this, called = CalledTask(task), completion = std::move(completion)]() mutable {
        auto calledTask = called.take();
        if (Transfer* tr = find(calledTask.get()))
            cancelNow(*tr, true, std::move(completion));
        else if (completion)
            postRaw([completion](URLSession&) { completion(std::nullopt); });
    });
}

void TransferEngine::invalidate(bool cancelTasks) {
    if (!endToken_->counted.exchange(true)) {
        std::lock_guard lock(windDown().mutex);
        ++windDown().pending;
    }
    if (invalidated_.exchange(true) && !cancelTasks) return;
    if (cancelTasks) {
        std::lock_guard lock(trustMutex_);
        if (trustWait_) {
            trustWait_->answered = true;
            trustWait_->disposition = AuthChallengeDisposition::cancelAuthenticationChallenge;
        }
    }
    trustCv_.notify_all();
    command([this, cancelTasks] {
        invalidating_ = true;
        if (cancelTasks) {
            std::vector<Transfer*> all;
            for (auto& [k, t] : transfers_) all.push_back(t.get());
            for (Transfer* tr : all) {
                Access::transition(*tr->task, State::running, State::canceling);
                Access::transition(*tr->task, State::suspended, State::canceling);
                cancelNow(*tr, false, nullptr);
            }
        }
        checkInvalidation();
    });
}

void TransferEngine::releaseTrustWait(URLSessionTask* task) {
    {
        std::lock_guard lock(trustMutex_);
        if (!trustWait_ || trustWait_->task != task) return;
        trustWait_->answered = true;
        trustWait_->disposition = AuthChallengeDisposition::cancelAuthenticationChallenge;
    }
    trustCv_.notify_all();
}

void TransferEngine::holdInvalidation() {
    command([this] { ++held_; });
}

void TransferEngine::releaseInvalidation() {
    command([this] {
        --held_;
        checkInvalidation();
    });
}

void TransferEngine::checkInvalidation() {
    if (!invalidating_ || invalidPosted_ || held_ > 0) return;
    // A task made after invalidation can only fail, once resumed: left
    // unresumed it holds nothing back.
    for (const auto& [task, t] : transfers_)
        if (!t->madeAfterInvalidation || t->began) return;
    invalidPosted_ = true;
    if (drainedHook_) {
        // The session's own engine tells the delegate, after these events.
        flush();
        drainedHook_();
        return;
    }
    auto hook = invalidatedHook_;
    postRaw([hook](URLSession& s) {
        if (auto d = s.delegate()) d->didBecomeInvalid(s, nullptr);
        // The session lets go of its delegate (and of itself) once invalid.
        if (hook) hook(s);
    });
    flush();
}

// ---- starting a task ----

void TransferEngine::begin(Transfer& t) {
    t.began = true;
    t.taskStart = SysClock::now();
    t.metrics.taskInterval.start = t.taskStart;
    if (t.madeAfterInvalidation) {
        fail(t, URLError::cancelled);
        return;
    }
    if (t.setup.resumeData) {
        auto info = resume::decode(*t.setup.resumeData);
        if (!info || !resume::validatorFitsAField(*info)) {
            fail(t, URLError::cannotDecodeRawData, "The resume data is not valid.");
            return;
        }
        auto folder = downloadFolder();
        if (!folder) {
            // The partial file lies untouched, as valid as before (no
            // descriptor was left to open its folder, say): the same resume
            // data goes back with the failure, to go on from once it can.
            fail(t, URLError::cannotCreateFile, std::nullopt, *t.setup.resumeData);
            return;
        }
        auto check = resume::checkFile(*info, *folder);
        if (!check.path) {
            fail(t, URLError::cannotOpenFile, check.problem);
            return;
        }
        auto url = URL::make(info->url);
        if (!url) {
            fail(t, URLError::badURL);
            return;
        }
        t.fd = ::open(check.path->c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
        struct stat st {};
        if (t.fd < 0 || fstat(t.fd, &st) != 0 || st.st_size != info->bytesReceived) {
            fail(t, URLError::cannotOpenFile, "The partial download file changed.");
            return;
        }
        // One download at a time goes on with a partial file: another task
        // resumed from the same data would write into it too. The lock lasts
        // while the file is open here, and no longer.
        if (::flock(t.fd, LOCK_EX | LOCK_NB) != 0) {
            fail(t, URLError::cannotOpenFile, "The partial download file is in use by another download.");
            return;
        }
        t.filePath = *check.path;
        t.fileName = info->fileName;
        t.written = info->bytesReceived;
        URLRequest r(*url);
        r.setAllHTTPHeaderFields(info->headers);
        t.request = r;
        t.resumeInfo = std::move(info);
        Access::setCurrentRequest(*t.task, t.request);
    }
    // A resumed download refused here keeps its partial file, as valid as
    // before, and hands its resume data back (see resumeDataFor).
    if (auto refusal = refusalOf(t.request)) {
        fail(t, refusal->first, refusal->second, resumeDataFor(t));
        return;
    }
    if (sessionHeaders_->problem) {
        fail(t, URLError::badURL, *sessionHeaders_->problem, resumeDataFor(t));
        return;
    }

    // The body.
    switch (t.setup.body) {
    case TaskSetup::Body::data:
        t.bodyKind = Transfer::BodyKind::data;
        t.bodyData = std::make_shared<const Data>(std::move(t.setup.data));
        break;
    case TaskSetup::Body::file: {
        // Without O_NONBLOCK opening a pipe would wait for a writer, and hold up
        // every transfer of the session meanwhile.
        t.bodyFd = ::open(t.setup.filePath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        struct stat st {};
        if (t.bodyFd < 0 || fstat(t.bodyFd, &st) != 0) {
            const int code = bodyFileErrorCode(errno);
            // The system's reason says what the code cannot: why a file that is there cannot be opened.
            std::optional<std::string> why;
            if (code == URLError::cannotOpenFile) why = std::string("The body file cannot be opened: ") + std::strerror(errno);
            fail(t, code, std::move(why));
            return;
        }
        if (S_ISDIR(st.st_mode)) {
            fail(t, URLError::fileIsDirectory);
            return;
        }
        // A body is sent with its length: a pipe or device has none to give.
        if (!S_ISREG(st.st_mode)) {
            fail(t, URLError::cannotOpenFile, "The body file is not a regular file.");
            return;
        }
        ::fcntl(t.bodyFd, F_SETFL, ::fcntl(t.bodyFd, F_GETFL) & ~O_NONBLOCK);
        t.bodyKind = Transfer::BodyKind::file;
        t.bodySize = st.st_size;
        break;
    }
    case TaskSetup::Body::stream: t.bodyKind = Transfer::BodyKind::stream; break;
    case TaskSetup::Body::fromRequest: bodyFromRequest(t); break;
    }
    if (t.bodyKind == Transfer::BodyKind::data) t.bodySize = static_cast<std::int64_t>(t.bodyData->size());
    Access::setExpectedToSend(*t.task, t.bodyKind == Transfer::BodyKind::none ? 0 : t.bodySize);

    if (t.kind != URLSessionTask::Kind::download && serveFromCache(t)) return;

    if (t.bodyKind == Transfer::BodyKind::stream && t.setup.body == TaskSetup::Body::stream) {
        askForBodyStream(t, false);
        return;
    }
    startHop(t, true);
}

// The body a task made from a request sends is that request's.
void TransferEngine::bodyFromRequest(Transfer& t) {
    t.bodyKind = Transfer::BodyKind::none;
    t.bodyData.reset();
    t.bodySize = -1;
    if (t.request.httpBody) {
        t.bodyKind = Transfer::BodyKind::data;
        t.bodyData = std::make_shared<const Data>(*t.request.httpBody);
        t.bodySize = static_cast<std::int64_t>(t.bodyData->size());
    } else if (t.request.httpBodyStream) {
        if (t.request.httpBodyStream != t.bodyStream) {
            t.bodyStream = t.request.httpBodyStream;
            t.bodyStreamRead = false;
        }
        t.bodyKind = Transfer::BodyKind::stream;
    }
}

void TransferEngine::askForBodyStream(Transfer& t, bool forNewHop) {
    t.waitingForAnswer = true;
    auto task = t.task;
    auto weak = weak_from_this();
    auto answer = [weak, task, forNewHop](std::shared_ptr<InputStream> stream) {
        auto self = weak.lock();
        if (!self) return;
        self->command([self, task, stream, forNewHop] {
            Transfer* tr = self->find(task.get());
            if (!tr || tr->finished) return;
            if (heldBySuspend(*tr)) {
                tr->answerOnResume = [stream, forNewHop](Transfer& kept) {
                    kept.engine->takeBodyStream(kept, stream, forNewHop);
                };
                return;
            }
            self->takeBodyStream(*tr, stream, forNewHop);
        });
    };
    auto once = reply<std::shared_ptr<InputStream>>(answer, [answer] { answer(nullptr); });
    post([task, once](URLSession& s, URLSessionDelegate& d) { d.needNewBodyStream(s, task, once); });
}

void TransferEngine::takeBodyStream(Transfer& t, const std::shared_ptr<InputStream>& stream, bool forNewHop) {
    t.waitingForAnswer = false;
    // A stream already read cannot be sent again: fail rather than send it empty.
    bool stale = stream && forNewHop && stream == t.bodyStream && t.bodyStreamRead;
    if (stream && !stale) {
        t.bodyStream = stream;
        t.bodyStreamRead = false;
    } else if (!t.bodyStream || t.bodyStreamRead || stale) {
        fail(t, URLError::requestBodyStreamExhausted);
        return;
    }
    startHop(t);
}

// `atTaskStart`: the hop goes out as its task begins, and starts at the task's time.
void TransferEngine::startHop(Transfer& t, bool atTaskStart) {
    t.status = 0;
    t.headers = HTTPHeaderFields();
    t.headersComplete = false;
    t.response.reset();
    t.responseHandled = false;
    t.hold = Transfer::Hold::none;
    t.held.clear();
    t.received = 0;
    t.transferDone = false;
    t.bodyOffset = 0;
    t.cacheCandidate = false;
    t.cacheBody.clear();
    t.sentFields.reset();
    t.verifyResult = 0;
    t.trustCancelled = false;
    t.hopStart = atTaskStart ? t.taskStart : SysClock::now();
    if (t.bodyKind == Transfer::BodyKind::stream && t.bodyStream) {
        try {
            if (t.bodyStream->streamStatus() == StreamStatus::notOpen) t.bodyStream->open();
        } catch (...) { // a caller's stream that throws instead of failing its reads
            fail(t, URLError::requestBodyStreamExhausted);
            return;
        }
    }
    configureEasy(t);
    if (curl_multi_add_handle(static_cast<CURLM*>(multi_), t.easy) != CURLM_OK) {
        fail(t, URLError::unknown);
        return;
    }
    t.added = true;
    applyPause(t);
}

std::shared_ptr<void> TransferEngine::parsedURL(const URL& url) {
    const std::string& text = url.absoluteString();
    for (const auto& p : parsedURLs_)
        if (p.text == text) return p.handle;
    // Parsed as curl parses the text of a transfer, so that a URL it would refuse
    // is still refused, with the same error, from the text.
    CURLU* u = curl_url();
    if (!u) return nullptr;
    std::shared_ptr<void> handle(u, [](void* h) { curl_url_cleanup(static_cast<CURLU*>(h)); });
    if (curl_url_set(u, CURLUPART_URL, text.c_str(), CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return nullptr;
    // An international host name goes in its ASCII form, the one the
    // certificate is checked against: curl would make that form only in a
    // program that set a UTF-8 locale, and fail the transfer in any other.
    if (text.find('%') != std::string::npos)
        if (auto host = url.host(), ascii = connectionHost(url); ascii && ascii != host)
            if (curl_url_set(u, CURLUPART_HOST, ascii->c_str(), 0) != CURLUE_OK) return nullptr;
    constexpr std::size_t kKept = 16;
    if (parsedURLs_.size() < kKept) {
        parsedURLs_.push_back({text, handle});
    } else {
        parsedURLs_[nextParsedURL_] = {text, handle};
        nextParsedURL_ = (nextParsedURL_ + 1) % kKept;
    }
    return handle;
}

void TransferEngine::configureEasy(Transfer& t) {
    const URLRequest& r = t.request;
    const std::string methodText = r.httpMethod();
    const std::string_view method = methodText; // compared by length first, without strlen

    bool hasBody = t.bodyKind != Transfer::BodyKind::none;
    const char* bundle = std::getenv("SSL_CERT_FILE");
    if (bundle && !*bundle) bundle = nullptr;
    if (std::string_view(bundle ? bundle : "") != caBundle_ || caBundleSetting_ == 0) {
        caBundle_ = bundle ? bundle : "";
        ++caBundleSetting_;
        caBundleReadable_ = access(bundle ? bundle : curlDefaultCABundle().c_str(), R_OK) == 0;
    }
    // A plain GET sets no option beyond those every transfer sets. A handle
    // that served one keeps its options (as libcurl means handles to be used
    // again): a plain GET that follows on it, with the same CA bundle, only
    // sets what differs from one transfer to the next. Any other transfer
    // starts from a reset handle.
    const bool plain = method == "GET" && !hasBody && t.kind != URLSessionTask::Kind::download &&
                       !t.resumeInfo && !(t.credential && t.credential->user());
    bool keepsOptions = false;
    bool keepsSessionLines = false;
    EasyValues carried; // by a kept handle
    if (t.easy) {
        curl_easy_reset(t.easy); // a new hop of the same task
    } else if (!idleEasy_.empty()) {
        const IdleEasy idle = idleEasy_.back();
        idleEasy_.pop_back();
        t.easy = idle.easy;
        if (idle.plain) {
            keepsOptions = plain && idle.caBundleSetting == caBundleSetting_;
            keepsSessionLines = keepsOptions && idle.sessionLines;
            if (keepsOptions) carried = idle.values;
            else curl_easy_reset(t.easy);
        }
    } else {
        t.easy = curl_easy_init();
    }
    t.easyPlain = plain;
    t.easyCABundleSetting = caBundleSetting_;
    t.easyValues = carried;
    const auto setOnce = [&](CURLoption option, long value, long EasyValues::*field) {
        if (t.easyValues.*field != value) curl_easy_setopt(t.easy, option, value);
        t.easyValues.*field = value;
    };
    if (t.headerList) {
        curl_slist_free_all(t.headerList);
        t.headerList = nullptr;
    }
    CURL* e = t.easy;
    if (!keepsOptions) {
        curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onWrite);
        curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L); // see onCodedBody
        curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, onProgress);
        curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, onConnected);
        // Downloads go to a file: larger reads mean fewer writes and progress events.
        if (t.kind == URLSessionTask::Kind::download) curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 256L * 1024);
        // Upload progress is the only use of the progress callback.
        curl_easy_setopt(e, CURLOPT_NOPROGRESS, hasBody ? 0L : 1L);

        // TLS: every new connection is put to the delegate through the verify
        // callback. Peer verification stays on so OpenSSL honours a refusal; the
        // host check is ours, made in default handling.
        curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
        curl_easy_setopt(e, CURLOPT_SSL_SESSIONID_CACHE, 0L);
        curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, onSSLContext);
        // With peer verification on, curl refuses to connect at all when its CA
        // bundle cannot be read (a machine without a system bundle, or one named
        // in the environment that is not there), so no server would reach the
        // trust evaluation, not even one the delegate or an evaluator trusts by
        // itself. Such a bundle is left out: the evaluation starts from a store
        // without it, and default handling refuses what it cannot anchor.
        if (!caBundleReadable_) curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
        else if (bundle) curl_easy_setopt(e, CURLOPT_CAINFO, bundle);
        // Without a proxy in the environment when the session was made, curl need
        // not look for one on every transfer.
        if (!proxyInEnvironment_) {
            curl_easy_setopt(e, CURLOPT_PROXY, "");
            curl_easy_setopt(e, CURLOPT_NOPROXY, ""); // nor for the hosts that bypass one
        }
    }
    curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
    const std::string& url = r.url->absoluteString();
    t.parsedURL = parsedURL(*r.url);
    // A parsed URL is what curl goes by; the text is for one it could not parse.
    if (!t.parsedURL) curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_CURLU, t.parsedURL.get());
    // HTTP/2 comes only by ALPN, over TLS: a plain connection is HTTP/1.1. Said
    // for every transfer, so that curl never puts a plain request on a
    // connection that is still busy with another one. A server whose status
    // line claims HTTP/2 makes curl take every connection to that host as one
    // to share, and a request sent on a busy HTTP/1.1 connection gets the
    // answer meant for the other request; over TLS, a server seen doing so is
    // asked for HTTP/1.1 from then on.
    const bool plainHTTP = r.url->hasScheme("http");
    const bool http1 = plainHTTP || (!claimedHTTP2_.empty() && claimedHTTP2_.count(originKey(*r.url)));
    setOnce(CURLOPT_HTTP_VERSION, http1 ? CURL_HTTP_VERSION_1_1 : CURL_HTTP_VERSION_2TLS, &EasyValues::httpVersion);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(e, CURLOPT_PREREQDATA, &t);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, &t);

    // Timeouts: the request timeout is an idle limit, the resource timeout a
    // whole-transfer limit. curl's low-speed limit is no idle limit (it
    // averages over seconds, so a body that trickles in would fail on it): the
    // loop keeps the idle limit once the connection is ready.
    long idleMs = wire::milliseconds(wire::idleTimeout(configuration_, r));
    setOnce(CURLOPT_CONNECTTIMEOUT_MS, idleMs, &EasyValues::connectTimeoutMs);
    t.idleLimit = std::chrono::milliseconds(idleMs);
    t.connected = false;
    t.pausedOnWire = false;
    t.idempotent = method == "GET" || method == "HEAD" || method == "PUT" || method == "DELETE" ||
                   method == "OPTIONS" || method == "TRACE";
    t.attempts = 0;
    double resource = configuration_.timeoutIntervalForResource;
    long resourceMs = 0; // none
    if (resource > 0) {
        auto spent = std::chrono::duration<double>(t.hopStart - t.taskStart).count(); // the hop starts now
        resourceMs = wire::milliseconds(resource - spent);
    }
    setOnce(CURLOPT_TIMEOUT_MS, resourceMs, &EasyValues::timeoutMs);

    // Method and body.
    if (method == "HEAD") {
        curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (method == "GET" && !hasBody) {
        // A kept handle was last a plain GET too, and still is one.
        if (!keepsOptions) curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else {
        if (method != "POST" || hasBody) curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, methodText.c_str());
        if (hasBody) {
            curl_easy_setopt(e, CURLOPT_POST, 1L);
            curl_easy_setopt(e, CURLOPT_READFUNCTION, onRead);
            curl_easy_setopt(e, CURLOPT_READDATA, &t);
            curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, onSeek);
            curl_easy_setopt(e, CURLOPT_SEEKDATA, &t);
            curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.bodySize));
        } else if (method == "POST") {
            curl_easy_setopt(e, CURLOPT_POSTFIELDS, "");
            curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
        }
    }

    // Header fields. A request that adds none of its own, sends no body, is no
    // POST, has no stored cookies and resumes nothing goes out with the
    // session's lines. curl gives every POST, a bodiless one too, a form
    // Content-Type unless told not to.
    const CurlHeaders* headers = &sessionHeaders_->curl;
    CurlHeaders own;
    const bool posts = hasBody || method == "POST";
    t.sendsExpect = false;
    if (!r.allHTTPHeaderFields().empty() || posts || t.resumeInfo || t.leftOrigin ||
        wire::storedCookies(configuration_, r, sessionHeaders_->fields)) {
        HTTPHeaderFields merged = wire::outgoingHeaders(configuration_, r, !t.leftOrigin);
        if (configuration_.urlCache && method == "GET") t.sentFields = merged;
        if (t.resumeInfo) {
            merged.setValue("bytes=" + std::to_string(t.written) + "-", "Range");
            if (auto validator = resume::ifRangeValue(*t.resumeInfo)) merged.setValue(*validator, "If-Range");
        }
        if (t.expectRefused) merged.setValue(std::nullopt, "Expect");
        auto expect = merged.value("Expect");
        t.sendsExpect = hasBody && expect && asciiEqualsIgnoringCase(*expect, "100-continue");
        if (hasBody && !expect) own.lines = curl_slist_append(own.lines, "Expect:");
        if (posts && !merged.value("Content-Type")) own.lines = curl_slist_append(own.lines, "Content-Type:");
        own = curlHeaders(std::move(merged), own.lines, !t.resumeInfo);
        t.headerList = own.lines;
        headers = &own;
    }
    // Without an Accept-Encoding (a resumed download asks for the bytes as
    // stored) nothing is decoded. A kept handle that sent the session's lines
    // has them set already.
    t.decodes = headers->acceptEncoding.has_value();
    t.easySessionLines = headers == &sessionHeaders_->curl;
    if (!(keepsSessionLines && t.easySessionLines)) curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers->lines);

    if (t.credential && t.credential->user()) {
        curl_easy_setopt(e, CURLOPT_HTTPAUTH,
                         t.credentialMethod == URLAuthenticationMethod::httpDigest ? CURLAUTH_DIGEST : CURLAUTH_BASIC);
        curl_easy_setopt(e, CURLOPT_USERNAME, t.credential->user()->c_str());
        curl_easy_setopt(e, CURLOPT_PASSWORD, t.credential->password().value_or("").c_str());
        // curl answers a Digest challenge itself, and again for every nonce the
        // server calls stale, counting each round as a followed redirect. A
        // server that calls every nonce stale would keep it going round; past
        // the first challenge and one stale nonce the 401 is the hop's answer.
        curl_easy_setopt(e, CURLOPT_MAXREDIRS, kCurlAuthRounds);
    }
}

void TransferEngine::applyPause(Transfer& t) {
    if (!t.added || t.transferDone) return;
    bool paused = t.userPaused || t.waitingForAnswer || t.backlogPaused();
    if (paused != t.pausedOnWire) t.lastActivity = std::chrono::steady_clock::now(); // counted afresh after a pause
    t.pausedOnWire = paused;
    curl_easy_pause(t.easy, paused ? CURLPAUSE_ALL : CURLPAUSE_CONT);
}

// ---- cache ----

namespace {
// `sent()`: the fields the request goes out with, the session's among them;
// asked for only when the stored answer could be fresh at all.
template <class SentFields>
bool isFresh(const CachedURLResponse& cached, SentFields&& sent) {
    auto* http = dynamic_cast<const HTTPURLResponse*>(cached.response().get());
    if (!http) return false;
    const auto cc = http->value("Cache-Control").value_or("");
    if (wire::cacheDirective(cc, "no-cache")) return false;
    const auto maxAge = wire::cacheDirective(cc, "max-age");
    auto expires = http->value("Expires");
    // Without a lifetime nothing is fresh: dates are parsed only when one is given.
    if (!maxAge && !expires) return false;
    // A request may ask for the server itself (no-cache, or the older Pragma
    // form) or limit the age of what it takes (max-age).
    const HTTPHeaderFields& fields = sent();
    const auto asked = fields.value("Cache-Control");
    if (asked && wire::cacheDirective(*asked, "no-cache")) return false;
    if ((!asked || asked->empty()) && wire::cacheDirective(fields.value("Pragma").value_or(""), "no-cache")) return false;
    const auto askedAge = asked ? wire::cacheDirective(*asked, "max-age") : std::nullopt;
    // Its age: what it had when it arrived (by a Date before its receipt, or
    // the Age it came with, whichever is more) and the time since. An absent or
    // unparsable Date, or one ahead of the clock, adds nothing.
    const time_t now = time(nullptr);
    const time_t received =
        cached.storedDate() ? std::chrono::system_clock::to_time_t(*cached.storedDate()) : now;
    auto date = http->value("Date");
    const time_t served = date ? curl_getdate(date->c_str(), nullptr) : -1;
    long long age = served != -1 && served < received ? static_cast<long long>(received - served) : 0;
    if (auto field = http->value("Age"); field && !field->empty() && std::isdigit(static_cast<unsigned char>((*field)[0])))
        age = std::max(age, std::strtoll(field->c_str(), nullptr, 10)); // saturates at the largest number
    const long long resident = now > received ? static_cast<long long>(now - received) : 0;
    age = age > std::numeric_limits<long long>::max() - resident ? std::numeric_limits<long long>::max() : age + resident;
    // A lifetime near the largest number never overflows.
    if (askedAge && age >= wire::directiveSeconds(*askedAge)) return false;
    if (maxAge) return age < wire::directiveSeconds(*maxAge);
    // Expires is a date on the server's clock: the lifetime runs from its Date,
    // or from the receipt without one. An invalid Expires ("0") is in the past.
    const time_t e = curl_getdate(expires->c_str(), nullptr);
    return e != -1 && age < static_cast<long long>(e) - (served != -1 ? served : received);
}
} // namespace

const HTTPHeaderFields& TransferEngine::fieldsSent(const Transfer& t) const {
    return t.sentFields ? *t.sentFields : sessionHeaders_->fields;
}

std::string TransferEngine::originKey(const URL& url) {
    return asciiLowercased(url.host().value_or("")) + ':' + std::to_string(url.port().value_or(443));
}

void TransferEngine::claimedHTTP2(const Transfer& t) {
    if (t.request.url && !t.request.url->hasScheme("http"))
        claimedHTTP2_.insert(originKey(*t.request.url));
}

bool TransferEngine::askedToSwitchProtocols(const Transfer& t) const {
    return fieldsSent(t).valueIfPresent("Upgrade") != nullptr;
}

// The request as a cache keeps it: with the fields it went out with, by
// which a stored answer's Vary is judged.
URLRequest TransferEngine::sentRequest(const Transfer& t) const {
    URLRequest sent = t.request;
    sent.setHeaderFields(fieldsSent(t));
    return sent;
}

bool TransferEngine::serveFromCache(Transfer& t) {
    auto policy = t.request.cachePolicy;
    if (policy == URLRequest::CachePolicy::useProtocolCachePolicy) policy = configuration_.requestCachePolicy;
    auto& cache = configuration_.urlCache;
    std::optional<CachedURLResponse> cached;
    // The fields the request would go out with, the session's and the stored
    // cookies among them: a stored answer's Vary and the request's own cache
    // directives are judged by them.
    std::optional<HTTPHeaderFields> sent;
    auto sentFields = [&]() -> const HTTPHeaderFields& {
        if (!sent) sent = wire::outgoingHeaders(configuration_, t.request, !t.leftOrigin);
        return *sent;
    };
    bool mayUse = policy == URLRequest::CachePolicy::useProtocolCachePolicy ||
                  policy == URLRequest::CachePolicy::returnCacheDataElseLoad ||
                  policy == URLRequest::CachePolicy::returnCacheDataDontLoad;
    if (cache && mayUse && t.bodyKind == Transfer::BodyKind::none)
        cached = cache->cachedResponse(t.request, [&](std::string_view name) { return sentFields().value(name); });
    // A delegate may have stored something other than an HTTP answer (a bare
    // response, or none) in the proposed one's place: it answers no request.
    auto http = cached ? std::dynamic_pointer_cast<const HTTPURLResponse>(cached->response()) : nullptr;
    if (!http) cached.reset();
    if (cached && policy == URLRequest::CachePolicy::useProtocolCachePolicy && !isFresh(*cached, sentFields))
        cached.reset();
    if (!cached) {
        if (policy == URLRequest::CachePolicy::returnCacheDataDontLoad) {
            fail(t, URLError::resourceUnavailable);
            return true;
        }
        return false;
    }
    URLSessionTaskTransactionMetrics m;
    m.request = t.request;
    m.response = cached->response();
    m.fetchStartDate = SysClock::now();
    m.responseEndDate = m.fetchStartDate;
    m.resourceFetchType = URLSessionTaskMetricsResourceFetchType::localCache;
    t.metrics.transactionMetrics.push_back(m);
    t.response = http;
    t.held = cached->data();
    t.hold = Transfer::Hold::none;
    t.transferDone = true;
    t.headersComplete = true;
    t.fromCache = true;
    Access::setResponse(*t.task, cached->response());
    Access::setExpectedToReceive(*t.task, static_cast<std::int64_t>(t.held.size()));
    deliverFinalResponse(t, false);
    return true;
}

// ---- response handling ----

// The first body byte (or the end of a body-less hop) makes the header block final.
void TransferEngine::settleHeaders(Transfer& t) {
    if (t.responseHandled) return;
    t.responseHandled = true;
    t.response = HTTPURLResponse::make(*t.request.url, t.status, t.httpVersion.empty() ? "HTTP/1.1" : t.httpVersion,
                                       std::move(t.headers));
    t.headers = HTTPHeaderFields();
    const auto& config = configuration_;
    if (config.httpShouldSetCookies && config.httpCookieStorage && t.request.httpShouldHandleCookies &&
        config.httpCookieAcceptPolicy != HTTPCookieAcceptPolicy::never)
        config.httpCookieStorage->setCookiesFromResponseHeaders(t.setCookies, *t.request.url);
    // An answer other than an error to a method that may change the resource
    // makes what the cache holds for its address stale.
    if (config.urlCache && t.status >= 200 && t.status < 400) {
        const auto method = t.request.httpMethod();
        if (method != "GET" && method != "HEAD" && method != "OPTIONS" && method != "TRACE")
            config.urlCache->removeCachedResponse(URLRequest(t.request.url));
    }
    if (wire::proposedRedirect(t.request, *t.response))
        t.hold = Transfer::Hold::redirect;
    else if (t.status == 401 && wire::authChallenge(*t.response))
        t.hold = Transfer::Hold::auth;
}

// Appends to the download file and reports what was written. Every byte that
// reached the file counts, also those of a write the disk cut short: the count
// is the length resume data records, and resuming refuses a file of another length.
bool TransferEngine::writeToDownloadFile(Transfer& t, const char* data, std::size_t n) {
    std::size_t off = 0;
    while (off < n) {
        ssize_t w = ::write(t.fd, data + off, n - off);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;
        off += static_cast<std::size_t>(w);
    }
    t.written += static_cast<std::int64_t>(off);
    Access::setReceived(*t.task, t.written);
    if (off == 0) return n == 0;
    auto task = std::static_pointer_cast<URLSessionDownloadTask>(t.task);
    std::int64_t total = t.written, expected = t.expectedTotal, bytes = static_cast<std::int64_t>(off);
    post([task, bytes, total, expected](URLSession& s, URLSessionDelegate& d) {
        d.didWriteData(s, task, bytes, total, expected);
    });
    return off == n;
}

std::size_t TransferEngine::onBody(Transfer& t, char* data, std::size_t n) {
    if (!t.responseHandled) {
        settleHeaders(t);
        if (t.hold == Transfer::Hold::none) {
            deliverFinalResponse(t, true);
            if (t.pendingFailure) return 0;
        }
    }
    if (t.hold != Transfer::Hold::none) {
        // The body of a redirect or challenge is kept until the hop ends and
        // the delegate decides. One larger than we keep has the delegate asked
        // now, while the transfer waits: declined, the rest of the body
        // follows; followed, the hop is left where it is.
        if (t.waitingForAnswer) return CURL_WRITEFUNC_PAUSE;
        if (t.held.size() + n > kHeldBodyLimit) {
            handleHeldResponse(t);
            return CURL_WRITEFUNC_PAUSE;
        }
        appendBytes(t.held, data, n);
        return n;
    }
    if (t.kind == URLSessionTask::Kind::download) {
        if (!writeToDownloadFile(t, data, n)) {
            t.pendingFailure = URLError::cannotWriteToFile;
            return 0;
        }
        t.received += static_cast<std::int64_t>(n);
        return n;
    }
    if (t.waitingForAnswer) {
        // Bytes that arrive before the disposition wait here; past the limit
        // the transfer pauses and curl hands the same bytes again later.
        if (t.held.size() + n > kHeldBodyLimit) return CURL_WRITEFUNC_PAUSE;
        appendBytes(t.held, data, n);
        return n;
    }
    if (!t.backlog) t.backlog = std::make_shared<Transfer::Backlog>();
    auto backlog = t.backlog;
    if (backlog->bytes.load() > kHighWater) {
        // Mark first, then look again: a delegate that caught up in between
        // would otherwise never wake the transfer.
        backlog->paused.store(true);
        if (backlog->bytes.load() > kLowWater) return CURL_WRITEFUNC_PAUSE;
        backlog->paused.store(false);
    }
    t.received += static_cast<std::int64_t>(n);
    Access::setReceived(*t.task, t.received);
    if (t.cacheCandidate && cacheKeeps(t, n)) appendBytes(t.cacheBody, data, n);
    auto task = std::static_pointer_cast<URLSessionDataTask>(t.task);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
    auto chunk = std::make_shared<const Data>(bytes, bytes + n);
    backlog->bytes.fetch_add(static_cast<std::int64_t>(n));
    std::weak_ptr<TransferEngine> weak = weak_from_this();
    post([task, chunk, backlog, weak](URLSession& s, URLSessionDelegate& d) {
        d.didReceiveData(s, task, *chunk);
        auto size = static_cast<std::int64_t>(chunk->size());
        if (backlog->bytes.fetch_sub(size) - size < kLowWater && backlog->paused.exchange(false)) {
            if (auto e = weak.lock()) {
                e->command([e, task] {
                    if (Transfer* tr = e->find(task.get()); tr && !tr->finished) e->applyPause(*tr);
                });
            }
        }
    });
    return n;
}

// The body as it came, when the request asked for codings: decoded here a
// slice at a time and handed to onBody. A slice onBody cannot take yet (it
// pauses) is kept, with how much of curl's chunk it came from; curl hands the
// same chunk again later, perhaps with more behind it, and decoding goes on
// from there.
std::size_t TransferEngine::onCodedBody(Transfer& t, char* data, std::size_t n) {
    if (!t.codingsRead && ((t.decodes && t.coded) || t.transferCoded)) {
        t.codingsRead = true;
        const auto field = [&t](const char* name, std::optional<std::string>& settled) -> const std::string* {
            if (!t.responseHandled) return t.headers.valueIfPresent(name);
            return t.response && (settled = t.response->value(name)) ? &*settled : nullptr;
        };
        std::optional<std::string> settledContent, settledTransfer;
        const std::string* codings = t.decodes && t.coded ? field("Content-Encoding", settledContent) : nullptr;
        const std::string* transfer = t.transferCoded ? field("Transfer-Encoding", settledTransfer) : nullptr;
        if ((codings || transfer) &&
            ContentDecoder::make(codings ? *codings : std::string_view(), transfer ? *transfer : std::string_view(),
                                 t.decoder) == ContentDecoder::Setup::unsupported) {
            t.pendingFailure = URLError::cannotDecodeContentData;
            return 0;
        }
    }
    if (!t.decoder) return onBody(t, data, n);
    constexpr std::size_t kDecodedSlice = 64 * 1024;
    const auto* coded = reinterpret_cast<const std::uint8_t*>(data);
    if (n < t.codedTaken) { // curl hands a paused chunk again whole; anything else is not ours to guess
        t.pendingFailure = URLError::cannotDecodeContentData;
        return 0;
    }
    bool full = true; // a slice that filled up may leave more inside the decoder
    for (;;) {
        if (!t.decoded.empty()) {
            const std::size_t size = t.decoded.size();
            const std::size_t taken = onBody(t, reinterpret_cast<char*>(t.decoded.data()), size);
            if (taken == CURL_WRITEFUNC_PAUSE) return CURL_WRITEFUNC_PAUSE;
            if (taken != size) return 0; // onBody said why
            t.decoded.clear();
        }
        if (t.codedTaken == n && !full) break;
        const std::size_t before = t.codedTaken;
        if (!t.decoder->decode(coded, n, t.codedTaken, t.decoded, kDecodedSlice)) {
            t.pendingFailure = URLError::cannotDecodeContentData;
            return 0;
        }
        full = t.decoded.size() >= kDecodedSlice;
        if (t.decoded.empty() && t.codedTaken == before) {
            if (t.codedTaken == n) break;
            t.pendingFailure = URLError::cannotDecodeContentData; // it would never move on
            return 0;
        }
    }
    t.codedTaken = 0;
    return n;
}

std::size_t TransferEngine::onReadBody(Transfer& t, char* buffer, std::size_t n) {
    switch (t.bodyKind) {
    case Transfer::BodyKind::data: {
        auto left = static_cast<std::int64_t>(t.bodyData->size()) - t.bodyOffset;
        std::size_t take = static_cast<std::size_t>(std::max<std::int64_t>(0, std::min<std::int64_t>(left, n)));
        std::memcpy(buffer, t.bodyData->data() + t.bodyOffset, take);
        t.bodyOffset += static_cast<std::int64_t>(take);
        return take;
    }
    case Transfer::BodyKind::file: {
        auto left = t.bodySize - t.bodyOffset;
        if (left <= 0) return 0;
        ssize_t r = ::pread(t.bodyFd, buffer, static_cast<std::size_t>(std::min<std::int64_t>(left, n)), t.bodyOffset);
        if (r <= 0) {
            // The file shrank or failed under us: never send a short body as if whole.
            t.bodyFailure = URLError::requestBodyStreamExhausted;
            return CURL_READFUNC_ABORT;
        }
        t.bodyOffset += r;
        return static_cast<std::size_t>(r);
    }
    case Transfer::BodyKind::stream: {
        if (!t.bodyStream) {
            t.bodyFailure = URLError::requestBodyStreamExhausted;
            return CURL_READFUNC_ABORT;
        }
        // Bytes still on their way (a pipe fed by another transfer) are not
        // waited for here: that would hold this thread, and every transfer of
        // the session with it, a cancel of this very task included. Sending
        // pauses instead, and goes on once the stream has bytes or has ended.
        if (bodyStreamWaits(*t.bodyStream)) {
            if (!t.bodyWaiting) bodyWaiters_.push_back(t.task);
            t.bodyWaiting = true;
            return CURL_READFUNC_PAUSE;
        }
        // A caller's stream may throw instead of reporting its error: nothing
        // may leave this callback through curl, which would end the process.
        long r = -1;
        try {
            r = t.bodyStream->read(reinterpret_cast<std::uint8_t*>(buffer), n);
        } catch (...) {
        }
        if (r < 0) {
            t.bodyFailure = URLError::requestBodyStreamExhausted;
            return CURL_READFUNC_ABORT;
        }
        if (r > 0) t.bodyStreamRead = true;
        t.bodyOffset += r;
        return static_cast<std::size_t>(r);
    }
    case Transfer::BodyKind::none: return 0;
    }
    return 0;
}

void TransferEngine::onUploadProgress(Transfer& t, std::int64_t sent) {
    // curl counts chunk framing as sent; report body bytes only.
    sent = std::min(sent, t.bodyOffset);
    if (sent <= t.lastSent) return;
    std::int64_t delta = sent - t.lastSent;
    t.lastSent = sent;
    Access::setSent(*t.task, sent);
    emitPendingResponse(t, false);
    auto task = t.task;
    std::int64_t expected = t.bodySize;
    post([task, delta, sent, expected](URLSession& s, URLSessionDelegate& d) {
        d.didSendBodyData(s, task, delta, sent, expected);
    });
}

int TransferEngine::verifyServerTrust(Transfer& t, void* storeCtx) {
    auto* ctx = static_cast<X509_STORE_CTX*>(storeCtx);
    auto trust = std::make_shared<ServerTrust>(presentedChain(ctx),
                                               std::make_shared<ServerTrust::Store>(X509_STORE_CTX_get0_store(ctx)));
    auto challenge = serverTrustChallenge(*t.request.url, trust);
    const std::string& host = challenge.protectionSpace().host();

    auto wait = std::make_shared<TrustWait>();
    wait->task = t.task.get();
    {
        std::lock_guard lock(mutex_);
        if (stop_) return 0;
    }
    {
        std::lock_guard lock(trustMutex_);
        // A task cancelled while the thread was busy elsewhere (another
        // connection's challenge) has its cancel still queued: its own
        // connection is refused at once instead of asking the delegate and
        // holding every transfer until it answers. A cancel made from here
        // on finds the wait and releases it.
        auto state = t.task->state();
        if (state == State::canceling || state == State::completed) {
            t.trustCancelled = true;
            X509_STORE_CTX_set_error(ctx, X509_V_ERR_APPLICATION_VERIFICATION);
            return 0;
        }
        trustWait_ = wait;
    }
    std::weak_ptr<TransferEngine> weak = weak_from_this();
    auto answer = [weak, wait](AuthChallengeDisposition d, std::optional<URLCredential> c) {
        auto self = weak.lock();
        if (!self) return;
        {
            std::lock_guard lock(self->trustMutex_);
            if (wait->answered) return;
            wait->answered = true;
            wait->disposition = d;
            wait->credential = std::move(c);
        }
        self->trustCv_.notify_all();
    };
    auto once = reply<AuthChallengeDisposition, std::optional<URLCredential>>(
        answer, [answer] { answer(AuthChallengeDisposition::performDefaultHandling, std::nullopt); });
    auto task = t.task;
    post([task, challenge, once](URLSession& s, URLSessionDelegate& d) {
        d.didReceiveChallenge(s, task, challenge, once);
    });
    flush();

    // The one place the transfer thread waits: no request byte may leave before
    // the answer. The wait is bounded by the request timeout, and by what is
    // left of the resource timeout, and cancel, invalidation and shutdown end
    // it with "cancel".
    auto idle = std::chrono::milliseconds(wire::milliseconds(wire::idleTimeout(configuration_, t.request)));
    if (const double resource = configuration_.timeoutIntervalForResource; resource > 0) {
        const double spent = std::chrono::duration<double>(SysClock::now() - t.taskStart).count();
        idle = std::min(idle, std::chrono::milliseconds(wire::milliseconds(resource - spent)));
    }
    AuthChallengeDisposition disposition;
    std::optional<URLCredential> credential;
    {
        std::unique_lock lock(trustMutex_);
        bool answered = trustCv_.wait_for(lock, idle, [&] { return wait->answered; });
        trustWait_.reset();
        if (!answered) {
            t.trustCancelled = true;
            t.trustTimedOut = true;
            X509_STORE_CTX_set_error(ctx, X509_V_ERR_APPLICATION_VERIFICATION);
            return 0;
        }
        disposition = wait->disposition;
        credential = wait->credential;
    }
    auto verdict = judgeServerTrust(disposition, credential, *trust, host);
    if (verdict.accepted) return 1;
    t.trustCancelled = verdict.cancelled;
    t.verifyResult = verdict.verifyResult;
    X509_STORE_CTX_set_error(ctx, verdict.cancelled ? X509_V_ERR_APPLICATION_VERIFICATION
                                                    : static_cast<int>(verdict.verifyResult));
    return 0;
}

namespace {
// `sent`: the fields the request went out with, the session's among them.
bool isCacheable(const URLRequest& request, const HTTPHeaderFields& sent, const HTTPURLResponse& response) {
    if (request.httpMethod() != "GET" || response.statusCode() != 200) return false;
    if (request.cachePolicy == URLRequest::CachePolicy::reloadIgnoringLocalAndRemoteCacheData) return false;
    auto no = [](const std::optional<std::string>& v) { return v && wire::cacheDirective(*v, "no-store"); };
    return !no(response.value("Cache-Control")) && !no(sent.value("Cache-Control"));
}

// The first byte of a 206's part, when that part runs to the end of the file
// (as far as the total is known): a part that stops short cannot complete it.
std::optional<std::int64_t> contentRangeStart(const HTTPURLResponse& r, std::int64_t* total) {
    auto v = r.value("Content-Range");
    if (!v) return std::nullopt;
    auto range = wire::contentRange(*v);
    // Only a part that runs to the end of the file completes it.
    if (!range || (range->total >= 0 && range->last != range->total - 1)) return std::nullopt;
    if (total) *total = range->total;
    return range->first;
}
} // namespace

// Hands the final response to the delegate. Data tasks wait for the
// disposition; downloads open their file (or continue the partial one).
void TransferEngine::deliverFinalResponse(Transfer& t, bool bodyPending) {
    t.delivered = true;
    Access::setResponse(*t.task, t.response);
    Access::setExpectedToReceive(*t.task, t.response->expectedContentLength());
    if (t.kind == URLSessionTask::Kind::download) {
        auto task = std::static_pointer_cast<URLSessionDownloadTask>(t.task);
        std::int64_t length = t.response->expectedContentLength();
        if (t.resumeInfo && t.fd >= 0) {
            std::int64_t total = -1;
            auto start = t.status == 206 ? contentRangeStart(*t.response, &total) : std::nullopt;
            if (t.status == 206 && start && *start == t.written) {
                // Without a told total the file ends after this part; a length
                // no file can reach past what is on disk leaves it unknown.
                const bool countable = length >= 0 && length <= std::numeric_limits<std::int64_t>::max() - t.written;
                t.expectedTotal = total >= 0 ? total : (countable ? t.written + length : -1);
                ::lseek(t.fd, 0, SEEK_END);
            } else if (t.status == 200) {
                // The server sent the whole body again: start the file over, never splice.
                if (::ftruncate(t.fd, 0) != 0 || ::lseek(t.fd, 0, SEEK_SET) != 0) {
                    t.pendingFailure = URLError::cannotWriteToFile;
                } else {
                    t.written = 0;
                    t.expectedTotal = length;
                }
            } else {
                t.resumeRefused = true;
                t.pendingFailure = URLError::badServerResponse;
            }
            if (t.pendingFailure) {
                if (!bodyPending) fail(t, *t.pendingFailure, std::nullopt, resumeDataIfRefused(t));
                return;
            }
            Access::setExpectedToReceive(*t.task, t.expectedTotal);
            std::int64_t offset = t.written, expected = t.expectedTotal;
            post([task, offset, expected](URLSession& s, URLSessionDelegate& d) {
                d.didResumeAtOffset(s, task, offset, expected);
            });
        } else if (t.fd < 0) {
            auto folder = downloadFolder();
            auto file = folder ? createUniqueFile(*folder, "download-") : Result<UniqueFile, ErrorPtr>::failure(nullptr);
            if (file.isFailure()) {
                t.pendingFailure = URLError::cannotCreateFile;
                if (!bodyPending) fail(t, URLError::cannotCreateFile);
                return;
            }
            t.fd = file.value().fd;
            t.filePath = file.value().path;
            t.fileName = t.filePath.substr(t.filePath.rfind('/') + 1);
            t.expectedTotal = length;
        }
        if (!t.held.empty()) {
            // A redirect or 401 body the delegate chose to keep.
            Data held;
            held.swap(t.held);
            if (!writeToDownloadFile(t, reinterpret_cast<const char*>(held.data()), held.size())) {
                fail(t, URLError::cannotWriteToFile);
                return;
            }
        }
        if (!bodyPending) finishSuccess(t);
        return;
    }

    t.cacheCandidate = configuration_.urlCache && !t.fromCache &&
                       isCacheable(t.request, fieldsSent(t), *t.response);
    if (t.cacheCandidate) t.cacheEntryBase = URLCache::entrySize(t.request, t.response.get(), 0);
    // A new answer the server forbids storing supersedes the stored one.
    if (configuration_.urlCache && !t.fromCache && !t.cacheCandidate && t.status == 200 &&
        wire::cacheDirective(t.response->value("Cache-Control").value_or(""), "no-store"))
        configuration_.urlCache->removeCachedResponse(t.request);
    t.waitingForAnswer = true;
    // The event leaves at the end of this loop turn: a body that is complete by
    // then can be finished on the delegate queue in the same operation.
    t.responseEventPending = true;
    pendingResponses_.push_back(t.task);
    // Any body stays held until the answer.
}

void TransferEngine::answerResponse(const std::shared_ptr<URLSessionDataTask>& task,
                                    URLSessionResponseDisposition disposition) {
    command([self = shared_from_this(), task, disposition] {
        Transfer* tr = self->find(task.get());
        if (!tr || tr->finished) return;
        if (disposition != URLSessionResponseDisposition::cancel && heldBySuspend(*tr)) {
            tr->answerOnResume = [disposition](Transfer& t) { t.engine->applyResponseAnswer(t, disposition); };
            return;
        }
        self->applyResponseAnswer(*tr, disposition);
    });
}

void TransferEngine::applyResponseAnswer(Transfer& t, URLSessionResponseDisposition disposition) {
    auto task = std::static_pointer_cast<URLSessionDataTask>(t.task);
    t.waitingForAnswer = false;
    // A body handed to the delegate with the response comes back here when
    // the delegate answers late.
    if (auto body = std::move(t.heldByDelegate)) {
        t.heldByDelegate.reset();
        if (t.held.empty()) t.held = *body;
    }
    if (disposition == URLSessionResponseDisposition::cancel) {
        Access::transition(*task, State::running, State::canceling);
        Access::transition(*task, State::suspended, State::canceling);
        cancelNow(t, false, nullptr);
        return;
    }
    if (!t.held.empty()) {
        auto chunk = std::make_shared<const Data>(std::move(t.held));
        t.held.clear();
        t.received += static_cast<std::int64_t>(chunk->size());
        Access::setReceived(*task, t.received);
        if (t.cacheCandidate && cacheKeeps(t, chunk->size()))
            t.cacheBody.insert(t.cacheBody.end(), chunk->begin(), chunk->end());
        post([task, chunk](URLSession& s, URLSessionDelegate& d) { d.didReceiveData(s, task, *chunk); });
    }
    if (!t.transferDone) {
        applyPause(t);
        return;
    }
    if (t.failureAfterAnswer) {
        fail(t, *t.failureAfterAnswer);
        return;
    }
    finishSuccess(t);
}

namespace {

// What the delegate queue needs to finish a small response on its own: the
// answers to the response (and cache) questions usually come back while the
// delegate is still being called, and then nothing has to go back to the
// transfer thread but a note to tidy up.
// An answer given while the delegate is still being called is kept for the
// caller; a later one goes to `late`.
template <class T, class Late = std::function<void(T)>>
struct InCallAnswer {
    std::mutex mutex;
    bool open = true;
    std::optional<T> value;
    Late late;

    static auto handler(std::shared_ptr<InCallAnswer> self) {
        return [self = std::move(self)](T v) {
            {
                std::lock_guard lock(self->mutex);
                if (self->open) {
                    self->value = std::move(v);
                    return;
                }
            }
            self->late(std::move(v));
        };
    }
    // Closes the call; answers whether an answer came during it.
    std::optional<T> close() {
        std::lock_guard lock(mutex);
        open = false;
        return std::move(value);
    }
};

struct DelegateFinish {
    std::shared_ptr<URLSessionDataTask> task;
    std::shared_ptr<const URLResponse> response;
    // The body that came with the response. It is kept here, but one a cache
    // may store is shared on its own: a stored answer must not hold this
    // record, and the cache in it, alive.
    Data ownBody;
    std::shared_ptr<const Data> sharedBody;
    const Data& body() const { return sharedBody ? *sharedBody : ownBody; }
    std::shared_ptr<URLCache> cache; // set when the response may be cached
    URLRequest request;
    URLSessionTaskMetrics metrics;
    // Both are handed out through pointers that share this record's life.
    std::atomic<bool> claimed{false};
    // Set by whoever reports the completion: the delegate queue's own finish,
    // or the end of a task cancelled while the cache answer was awaited.
    std::atomic<bool> finished{false};
    // Its late answer is a small closure, kept in place.
    using Answer = InCallAnswer<URLSessionResponseDisposition, Work<void(URLSessionResponseDisposition), 32>>;
    Answer answer;
    std::weak_ptr<TransferEngine> engine;
};

void finishOnDelegateQueue(const std::shared_ptr<DelegateFinish>& f, URLSession& s, URLSessionDelegate& d,
                           ErrorPtr error = nullptr) {
    if (f->finished.exchange(true)) return;
    if (!error && !Access::claimGoodEnd(*f->task)) {
        auto request = f->task->currentRequest();
        error = URLError::make(URLError::cancelled, request ? request->url : std::nullopt);
    }
    if (error) Access::setError(*f->task, error);
    // Metrics, then completion, queued before the task reads as completed.
    Access::setState(*f->task, State::completed);
    d.didFinishCollectingMetrics(s, f->task, f->metrics);
    d.didCompleteWithError(s, f->task, error);
    if (auto engine = f->engine.lock()) engine->tidyFinished(f->task);
}

void endAfterCacheAnswer(const std::shared_ptr<DelegateFinish>& f, URLSession& s) {
    if (auto delegate = s.delegate())
        finishOnDelegateQueue(f, s, *delegate);
    else if (auto engine = f->engine.lock())
        engine->tidyFinished(f->task);
}

// The cache's answer ends the task, on the delegate queue; a task its caller
// suspended meanwhile ends once resumed.
void endOnceCacheAnswered(const std::shared_ptr<DelegateFinish>& f, URLSession& s) {
    auto engine = f->engine.lock();
    if (engine && f->task->state() == State::suspended) {
        engine->endWhenResumed(f->task, [f](URLSession& session) { endAfterCacheAnswer(f, session); });
        return;
    }
    endAfterCacheAnswer(f, s);
}

} // namespace

void TransferEngine::endWhenResumed(const std::shared_ptr<URLSessionTask>& task, std::function<void(URLSession&)> end) {
    command([this, task, end = std::move(end)]() mutable {
        Transfer* tr = find(task.get());
        if (tr && !tr->finished && heldBySuspend(*tr)) {
            tr->answerOnResume = [end = std::move(end)](Transfer& t) { t.engine->postRaw(end); };
            return;
        }
        postRaw(std::move(end));
    });
}

void TransferEngine::emitPendingResponse(Transfer& t, bool mayFinishThere) {
    if (!t.responseEventPending) return;
    t.responseEventPending = false;
    auto task = std::static_pointer_cast<URLSessionDataTask>(t.task);
    std::weak_ptr<TransferEngine> weak = weak_from_this();
    auto normal = [weak, task](URLSessionResponseDisposition disposition) {
        if (auto self = weak.lock()) self->answerResponse(task, disposition);
    };
    std::shared_ptr<const URLResponse> response = t.response;
    if (!mayFinishThere || !t.transferDone || t.finished || t.pendingFailure || t.failureAfterAnswer ||
        t.kind == URLSessionTask::Kind::download) {
        auto once = reply<URLSessionResponseDisposition>(normal, [normal] { normal(URLSessionResponseDisposition::allow); });
        post([task, response, once = std::move(once)](URLSession& s, URLSessionDelegate& d) mutable {
            d.didReceiveResponse(s, task, response, std::move(once));
        });
        return;
    }

    auto f = makePooled<DelegateFinish>();
    f->task = std::move(task);
    f->response = std::move(response);
    // The transfer keeps a hold on the body for the usual way (see answerResponse).
    if (t.cacheCandidate && cacheKeeps(t, t.held.size())) {
        f->cache = configuration_.urlCache;
        f->request = sentRequest(t); // the cache's key
        f->sharedBody = std::make_shared<const Data>(std::move(t.held));
        t.heldByDelegate = f->sharedBody;
    } else {
        f->ownBody = std::move(t.held);
        t.heldByDelegate = std::shared_ptr<const Data>(f, &f->ownBody);
    }
    t.held.clear();
    f->metrics = std::move(t.metrics);
    t.metricsLent = std::shared_ptr<URLSessionTaskMetrics>(f, &f->metrics);
    f->metrics.taskInterval.duration = SysClock::now() - f->metrics.taskInterval.start;
    f->metrics.redirectCount = t.redirects;
    t.finishedByDelegate = std::shared_ptr<std::atomic<bool>>(f, &f->claimed);
    t.endDelegateFinish = [f](URLSession& s, URLSessionDelegate& d, ErrorPtr error) {
        finishOnDelegateQueue(f, s, d, std::move(error));
    };
    f->engine = std::move(weak);
    std::int64_t received = t.received + static_cast<std::int64_t>(f->body().size());

    // A late answer, or a task cancelled meanwhile, takes the usual way back
    // through the transfer thread.
    auto fallback = [normal] { normal(URLSessionResponseDisposition::allow); };
    f->answer.late = std::move(normal);
    auto once = reply<URLSessionResponseDisposition>(
        DelegateFinish::Answer::handler(std::shared_ptr<DelegateFinish::Answer>(f, &f->answer)), std::move(fallback));
    post([f = std::move(f), once = std::move(once), received](URLSession& s, URLSessionDelegate& d) mutable {
        // The delegate has the only copy: dropped unanswered, it gives the fallback answer.
        d.didReceiveResponse(s, f->task, f->response, std::move(once));
        auto given = f->answer.close();
        if (!given) return; // the late answer goes the usual way
        if (*given == URLSessionResponseDisposition::cancel || f->task->state() != State::running ||
            f->claimed.exchange(true)) {
            f->answer.late(*given);
            return;
        }
        if (!f->body().empty()) {
            Access::setReceived(*f->task, received);
            d.didReceiveData(s, f->task, f->body());
        }
        if (!f->cache) {
            finishOnDelegateQueue(f, s, d);
            return;
        }
        CachedURLResponse proposed(f->response, f->sharedBody, URLCacheStoragePolicy::allowed);
        auto store = std::make_shared<InCallAnswer<std::optional<CachedURLResponse>>>();
        std::weak_ptr<URLSession> session = s.shared_from_this();
        store->late = [f, session](std::optional<CachedURLResponse> chosen) {
            // A task ended meanwhile (cancelled) leaves nothing in the cache.
            if (chosen && !f->finished) f->cache->storeCachedResponse(std::move(*chosen), f->request);
            auto owner = session.lock();
            if (!owner) return;
            owner->delegateQueue()->addOperation([f, owner] { endOnceCacheAnswered(f, *owner); });
        };
        auto cacheOnce = reply<std::optional<CachedURLResponse>>(store->handler(store),
                                                                 [late = store->late] { late(std::nullopt); });
        d.willCacheResponse(s, f->task, proposed, cacheOnce);
        cacheOnce = nullptr;
        if (auto chosen = store->close()) {
            if (*chosen) f->cache->storeCachedResponse(std::move(**chosen), f->request);
            endOnceCacheAnswered(f, s);
        }
    });
}

void TransferEngine::emitPendingResponses() {
    if (pendingResponses_.empty()) return;
    std::vector<std::shared_ptr<URLSessionTask>> pending;
    pending.swap(pendingResponses_);
    for (auto& task : pending)
        if (Transfer* tr = find(task.get())) emitPendingResponse(*tr, true);
    // The list keeps its room for the next turn.
    pending.clear();
    if (pendingResponses_.empty()) pendingResponses_.swap(pending);
}

void TransferEngine::tidyFinished(const std::shared_ptr<URLSessionTask>& task) {
    auto tidy = [this, task] {
        Transfer* tr = find(task.get());
        if (!tr || tr->finished) return;
        tr->finished = true;
        detach(*tr);
        removeTransfer(task.get());
        checkInvalidation();
    };
    // Delegate events run by the loop itself at the end of a turn may tidy at
    // once: no curl call is under way there.
    if (loopOwner == this && runningHere_) {
        tidy();
        return;
    }
    // Commands run only on the loop, which holds the engine: the command need
    // not hold it too (and touch its count, which every thread shares, twice).
    command(std::move(tidy));
}

void TransferEngine::recordHop(Transfer& t) {
    auto& m = t.metrics.transactionMetrics.emplace_back();
    m.request = t.request;
    m.response = t.response;
    m.resourceFetchType = URLSessionTaskMetricsResourceFetchType::networkLoad;
    CURL* e = t.easy;
    auto at = [&](CURLINFO info) -> std::optional<SysClock::time_point> {
        curl_off_t us = 0;
        if (curl_easy_getinfo(e, info, &us) != CURLE_OK || us <= 0) return std::nullopt;
        return t.hopStart + std::chrono::microseconds(us);
    };
    m.fetchStartDate = t.hopStart;
    long connects = 0;
    curl_easy_getinfo(e, CURLINFO_NUM_CONNECTS, &connects);
    m.isReusedConnection = connects == 0;
    if (!m.isReusedConnection) {
        m.domainLookupStartDate = t.hopStart;
        m.domainLookupEndDate = at(CURLINFO_NAMELOOKUP_TIME_T);
        m.connectStartDate = m.domainLookupEndDate ? m.domainLookupEndDate : t.hopStart;
        auto connected = at(CURLINFO_CONNECT_TIME_T);
        auto tls = at(CURLINFO_APPCONNECT_TIME_T);
        if (tls) {
            m.secureConnectionStartDate = connected;
            m.secureConnectionEndDate = tls;
        }
        m.connectEndDate = tls ? tls : connected;
    }
    m.requestStartDate = at(CURLINFO_PRETRANSFER_TIME_T);
    m.responseStartDate = at(CURLINFO_STARTTRANSFER_TIME_T);
    m.requestEndDate = m.responseStartDate ? m.responseStartDate : m.requestStartDate;
    m.responseEndDate = at(CURLINFO_TOTAL_TIME_T);
    long version = 0;
    curl_easy_getinfo(e, CURLINFO_HTTP_VERSION, &version);
    if (version == CURL_HTTP_VERSION_1_0) m.networkProtocolName = "http/1.0";
    if (version == CURL_HTTP_VERSION_1_1) m.networkProtocolName = "http/1.1";
    if (version == CURL_HTTP_VERSION_2_0) m.networkProtocolName = "h2";
    long requestSize = 0, headerSize = 0;
    curl_easy_getinfo(e, CURLINFO_REQUEST_SIZE, &requestSize);
    curl_easy_getinfo(e, CURLINFO_HEADER_SIZE, &headerSize);
    curl_off_t up = 0, down = 0;
    if (t.bodyKind != Transfer::BodyKind::none) curl_easy_getinfo(e, CURLINFO_SIZE_UPLOAD_T, &up); // else none went out
    curl_easy_getinfo(e, CURLINFO_SIZE_DOWNLOAD_T, &down);
    m.countOfRequestBodyBytesSent = up;
    // curl's request size counts the heads it sent and a body only where it
    // went out inside the head's buffer, which happens to a body given to curl
    // as a whole; ours are read through the callback (a bodiless POST's empty
    // one aside), so the size is the head's alone.
    m.countOfRequestHeaderBytesSent = requestSize;
    m.countOfResponseHeaderBytesReceived = headerSize;
    m.countOfResponseBodyBytesReceived = down;
    char* ip = nullptr;
    if (curl_easy_getinfo(e, CURLINFO_PRIMARY_IP, &ip) == CURLE_OK && ip && *ip) m.remoteAddress = std::string(ip);
    long port = 0;
    if (curl_easy_getinfo(e, CURLINFO_PRIMARY_PORT, &port) == CURLE_OK && port > 0) m.remotePort = static_cast<int>(port);
}

void TransferEngine::onDone(Transfer& t, int curlCode) {
    t.transferDone = true;
    // Redirects are never curl's to follow: running out of them means curl's
    // own authentication rounds ran out, and their last 401 is the answer.
    if (curlCode == CURLE_TOO_MANY_REDIRECTS && t.status == 401 && t.headersComplete) curlCode = CURLE_OK;
    // A head curl gave up on for its size (a line past its limit, or lines
    // that came within one line of its limit on them all) is the server's
    // doing, as a head of too many fields is: not a lost connection, and not
    // a failure of no known kind.
    if (!t.headersComplete && !t.pendingFailure &&
        (curlCode == CURLE_OUT_OF_MEMORY ||
         (curlCode == CURLE_RECV_ERROR && t.headBytes + CURL_MAX_HTTP_HEADER >= kCurlHeadLimit)))
        t.pendingFailure = URLError::badServerResponse;
    // A coded body whose stream stopped before its end, in an answer that
    // came whole, was cut short by the server: it is no answer.
    if (curlCode == CURLE_OK && !t.pendingFailure && t.decoder && t.decoder->sawInput() && !t.decoder->finished())
        t.pendingFailure = URLError::cannotDecodeContentData;
    // An answer without body bytes (HEAD, 204, 304, an empty redirect) becomes
    // final only now; settle it first so that its hop records the response.
    if (curlCode == CURLE_OK && !t.pendingFailure && !t.responseHandled && t.status >= 100 && t.headersComplete)
        settleHeaders(t);
    leaveHop(t);
    if (t.pendingFailure) {
        fail(t, *t.pendingFailure, std::nullopt, curlCode == CURLE_OK ? resumeDataIfRefused(t) : resumeDataFor(t));
        return;
    }
    if (t.sendsExpect && t.expectRefused) {
        restartHop(t);
        return;
    }
    // A stream an HTTP/2 server never took up (it went away naming an earlier
    // stream its last) ends with nothing heard; curl sends such a request
    // again on a new connection only some of the time. One that may be
    // repeated goes out again here, a few times at most.
    if (curlCode == CURLE_HTTP2 && !t.heardSinceAttempt && t.idempotent && t.unheardResends < kUnheardResends) {
        ++t.unheardResends;
        restartHop(t);
        return;
    }
    if (curlCode != CURLE_OK) {
        if (t.trustCancelled) {
            // A resumed download stopped here keeps its partial file.
            fail(t, t.trustTimedOut ? URLError::timedOut : URLError::cancelled, std::nullopt, resumeDataFor(t));
            return;
        }
        if (t.bodyFailure) {
            fail(t, *t.bodyFailure);
            return;
        }
        long osErrno = 0;
        curl_easy_getinfo(t.easy, CURLINFO_OS_ERRNO, &osErrno);
        // Only HTTP URLs reach curl (see refusalOf): a protocol it refuses is
        // an answer without a status line.
        int code = curlCode == CURLE_SEND_FAIL_REWIND
                       ? URLError::requestBodyStreamExhausted
                       : wire::errorCodeFor(curlCode, t.verifyResult, static_cast<int>(osErrno));
        if (t.waitingForAnswer && t.delivered && !t.held.empty() && t.kind != URLSessionTask::Kind::download) {
            t.failureAfterAnswer = code;
            return;
        }
        fail(t, code, std::nullopt, resumeDataFor(t));
        return;
    }
    if (!t.responseHandled) {
        if (t.status < 100 || !t.headersComplete) {
            fail(t, URLError::badServerResponse);
            return;
        }
        settleHeaders(t);
    }
    if (t.hold != Transfer::Hold::none) {
        handleHeldResponse(t);
    } else if (!t.delivered) {
        deliverFinalResponse(t, false);
    } else if (!t.waitingForAnswer) {
        finishSuccess(t);
    }
}

void TransferEngine::handleHeldResponse(Transfer& t) {
    auto task = t.task;
    auto response = t.response;
    std::weak_ptr<TransferEngine> weak = weak_from_this();
    t.waitingForAnswer = true;
    if (t.hold == Transfer::Hold::redirect) {
        auto proposed = *wire::proposedRedirect(t.request, *t.response);
        auto answer = [weak, task](std::optional<URLRequest> next) {
            auto self = weak.lock();
            if (!self) return;
            self->command([self, task, next] {
                Transfer* tr = self->find(task.get());
                if (!tr || tr->finished) return;
                if (heldBySuspend(*tr)) {
                    tr->answerOnResume = [next](Transfer& kept) { kept.engine->answerRedirect(kept, next); };
                    return;
                }
                self->answerRedirect(*tr, next);
            });
        };
        auto once = reply<std::optional<URLRequest>>(answer, [answer] { answer(std::nullopt); });
        post([task, response, proposed, once](URLSession& s, URLSessionDelegate& d) {
            d.willPerformHTTPRedirection(s, task, response, proposed, once);
        });
        return;
    }
    // A 401 with a challenge we answer.
    auto challengeInfo = *wire::authChallenge(*t.response);
    const URL& url = *t.request.url;
    std::string scheme = asciiLowercased(url.scheme().value_or("http"));
    URLProtectionSpace space(asciiLowercased(url.host().value_or("")), url.port().value_or(scheme == "https" ? 443 : 80), scheme,
                             challengeInfo.realm, challengeInfo.method);
    // Failures count per protection space: a challenge for another realm or
    // scheme (after a redirect) is the first of its own space.
    if (!t.authSpace || *t.authSpace < space || space < *t.authSpace) t.authFailures = 0;
    t.authSpace = space;
    std::optional<URLCredential> stored;
    if (configuration_.urlCredentialStorage) stored = configuration_.urlCredentialStorage->defaultCredential(space);
    URLAuthenticationChallenge challenge(space, stored, t.authFailures, t.response, nullptr);
    std::string method = challengeInfo.method;
    auto answer = [weak, task, stored, method](AuthChallengeDisposition d, std::optional<URLCredential> c) {
        auto self = weak.lock();
        if (!self) return;
        self->command([self, task, d, c, stored, method] {
            Transfer* tr = self->find(task.get());
            if (!tr || tr->finished) return;
            // Cancelling ends the task, suspended or not, as a cancel does.
            if (d != AuthChallengeDisposition::cancelAuthenticationChallenge && heldBySuspend(*tr)) {
                tr->answerOnResume = [d, c, stored, method](Transfer& kept) {
                    kept.engine->answerAuth(kept, d, c, stored, method);
                };
                return;
            }
            self->answerAuth(*tr, d, c, stored, method);
        });
    };
    auto once = reply<AuthChallengeDisposition, std::optional<URLCredential>>(
        answer, [answer] { answer(AuthChallengeDisposition::performDefaultHandling, std::nullopt); });
    post([task, challenge, once](URLSession& s, URLSessionDelegate& d) { d.didReceiveChallenge(s, task, challenge, once); });
}

void TransferEngine::answerRedirect(Transfer& t, const std::optional<URLRequest>& next) {
    t.waitingForAnswer = false;
    if (!next) {
        deliverHeldAsFinal(t);
        return;
    }
    leaveHop(t); // recorded with the request it went out with
    // The hop past the limit is refused, not followed: the metrics
    // count only the redirects that went out.
    if (t.redirects >= configuration_.httpMaximumRedirects) {
        fail(t, URLError::httpTooManyRedirects, std::nullopt, resumeDataFor(t));
        return;
    }
    bool hadBody = t.bodyKind != Transfer::BodyKind::none;
    // Credentials given for this origin (an answered challenge, the
    // session's Authorization field) stay with it.
    if (next->url && wire::origin(*t.request.url) != wire::origin(*next->url)) {
        t.leftOrigin = true;
        t.credential.reset();
        t.credentialMethod.clear();
        t.authFailures = 0;
    }
    t.request = *next;
    Access::setCurrentRequest(*t.task, t.request);
    if (t.setup.body == TaskSetup::Body::fromRequest) {
        // The answered request's body goes out, not the one the task started with.
        bodyFromRequest(t);
    } else if (!next->httpBody && !next->httpBodyStream && hadBody &&
               (next->httpMethod() == "GET" || next->httpMethod() == "HEAD")) {
        t.bodyKind = Transfer::BodyKind::none;
        t.bodySize = -1;
    }
    // A target that cannot be asked for (another scheme, say) ends
    // the task here: no request went out, so no redirect was followed.
    // A resumed download keeps its partial file either way (see resumeDataFor).
    if (auto refusal = refusalOf(*next)) {
        fail(t, refusal->first, refusal->second, resumeDataFor(t));
        return;
    }
    ++t.redirects;
    restartHop(t);
}

void TransferEngine::answerAuth(Transfer& t, AuthChallengeDisposition d, std::optional<URLCredential> c,
                                std::optional<URLCredential> stored, const std::string& method) {
    t.waitingForAnswer = false;
    std::optional<URLCredential> use;
    switch (d) {
    case AuthChallengeDisposition::useCredential: use = c; break;
    case AuthChallengeDisposition::performDefaultHandling:
        if (t.authFailures == 0) use = stored; // a stored credential gets one try
        break;
    case AuthChallengeDisposition::rejectProtectionSpace: break;
    case AuthChallengeDisposition::cancelAuthenticationChallenge:
        // A resumed download keeps its partial file, as for a refused trust.
        fail(t, URLError::cancelled, std::nullopt, resumeDataFor(t));
        return;
    }
    // curl writes a Digest user name into the field as it is, where a line
    // break would add fields of its own, and a NUL would cut any name short:
    // such a name is no credential that can be sent. curl takes the password
    // up to a NUL too, and would send a shorter one than was given.
    const auto holdsNUL = [](const std::optional<std::string>& text) {
        return text && text->find('\0') != std::string::npos;
    };
    if (!use || !use->user() || !HTTPHeaderFields::isValidValue(*use->user()) || holdsNUL(use->password())) {
        deliverHeldAsFinal(t);
        return;
    }
    t.credential = use;
    t.credentialMethod = method;
    ++t.authFailures;
    restartHop(t);
}

void TransferEngine::restartHop(Transfer& t) {
    leaveHop(t);
    if (t.bodyKind == Transfer::BodyKind::stream && t.bodyStreamRead) {
        askForBodyStream(t, true);
        return;
    }
    startHop(t);
}

void TransferEngine::deliverHeldAsFinal(Transfer& t) {
    t.hold = Transfer::Hold::none;
    // An answer decided before its body ended goes on receiving the rest.
    const bool bodyPending = !t.transferDone;
    deliverFinalResponse(t, bodyPending);
    if (!bodyPending || t.finished) return;
    if (t.pendingFailure) {
        fail(t, *t.pendingFailure, std::nullopt, resumeDataIfRefused(t));
        return;
    }
    applyPause(t);
}

void TransferEngine::finishSuccess(Transfer& t) {
    if (t.kind == URLSessionTask::Kind::download) {
        // Claimed before the file is handed over: a cancelled task has none.
        if (!Access::claimGoodEnd(*t.task)) {
            fail(t, URLError::cancelled);
            return;
        }
        if (t.fd < 0) {
            t.held.clear();
            deliverFinalResponse(t, true); // opens the (empty) file
            if (t.pendingFailure) {
                fail(t, *t.pendingFailure);
                return;
            }
        }
        ::close(t.fd);
        t.fd = -1;
        auto task = std::static_pointer_cast<URLSessionDownloadTask>(t.task);
        std::string path = t.filePath;
        t.filePath.clear(); // the callback below owns the file now
        // Removed even when no delegate is there to be handed the file.
        postRaw([task, path](URLSession& s) {
            if (auto d = s.delegate()) d->didFinishDownloadingTo(s, task, URL::fileURL(path));
            ::unlink(path.c_str()); // whatever the delegate left behind
        });
        complete(t, nullptr);
        return;
    }
    if (t.cacheCandidate) {
        offerCache(t);
        return;
    }
    complete(t, nullptr);
}

bool TransferEngine::cacheKeeps(Transfer& t, std::size_t more) {
    const auto& cache = configuration_.urlCache;
    if (cache && t.cacheEntryBase + t.cacheBody.size() + more <= cache->memoryCapacity() / 20) return true;
    // Too large to keep: the older answer it replaces goes all the same.
    t.cacheCandidate = false;
    Data().swap(t.cacheBody);
    if (cache) cache->removeCachedResponse(t.request);
    return false;
}

void TransferEngine::offerCache(Transfer& t) {
    t.cacheCandidate = false;
    t.waitingForAnswer = true;
    CachedURLResponse proposed(t.response, std::move(t.cacheBody), URLCacheStoragePolicy::allowed);
    t.cacheBody.clear();
    auto task = std::static_pointer_cast<URLSessionDataTask>(t.task);
    auto cache = configuration_.urlCache;
    URLRequest request = sentRequest(t);
    std::weak_ptr<TransferEngine> weak = weak_from_this();
    auto answer = [weak, task, cache, request](std::optional<CachedURLResponse> chosen) {
        auto self = weak.lock();
        if (!self) return;
        self->command([self, task, cache, request, chosen = std::move(chosen)]() mutable {
            Transfer* tr = self->find(task.get());
            // A task ended meanwhile (cancelled) leaves nothing in the cache.
            if (!tr || tr->finished) return;
            if (chosen) cache->storeCachedResponse(std::move(*chosen), request);
            auto end = [](Transfer& kept) {
                kept.waitingForAnswer = false;
                kept.engine->complete(kept, nullptr);
            };
            if (heldBySuspend(*tr))
                tr->answerOnResume = end;
            else
                end(*tr);
        });
    };
    auto once = reply<std::optional<CachedURLResponse>>(answer, [answer] { answer(std::nullopt); });
    post([task, proposed, once](URLSession& s, URLSessionDelegate& d) { d.willCacheResponse(s, task, proposed, once); });
}

std::optional<Data> TransferEngine::resumeDataFor(Transfer& t) {
    if (t.kind != URLSessionTask::Kind::download || t.fd < 0 || t.written <= 0) return std::nullopt;
    if (!t.response || (t.resumeInfo && (!t.delivered || t.resumeRefused))) {
        // A resumed download that ends before the server answered (or while a
        // redirect or challenge of its answer waits, or with an answer that
        // did not go on with the file) still has the partial file it started
        // from, as valid as before: hand the same resume data back rather
        // than throw those bytes away.
        if (!t.resumeInfo) return std::nullopt;
        t.keepFile = true;
        return resume::encode(*t.resumeInfo);
    }
    // A part the request asked for itself (its own Range field) cannot be
    // resumed: resuming asks for the bytes from the file's length onwards.
    if (t.request.httpMethod() != "GET" || (t.status != 200 && !(t.status == 206 && t.resumeInfo))) return std::nullopt;
    auto encoding = t.response->value("Content-Encoding");
    if (encoding && !asciiEqualsIgnoringCase(*encoding, "identity")) return std::nullopt;
    auto ranges = t.response->value("Accept-Ranges");
    if (ranges && asciiEqualsIgnoringCase(*ranges, "none")) return std::nullopt;
    resume::Info info;
    info.url = t.request.url->absoluteString();
    for (const auto& [n, v] : t.request.allHTTPHeaderFields()) {
        if (!asciiEqualsIgnoringCase(n, "Range") && !asciiEqualsIgnoringCase(n, "If-Range"))
            info.headers.emplace_back(n, v);
    }
    info.fileName = t.fileName;
    info.bytesReceived = t.written;
    info.etag = t.response->value("ETag");
    info.lastModified = t.response->value("Last-Modified");
    // A part sent for the resume's If-Range says the file is still the one
    // those validators named: a part without validators of its own leaves
    // them standing, rather than the whole file being thrown away.
    if (t.status == 206 && !info.etag && !info.lastModified) {
        info.etag = t.resumeInfo->etag;
        info.lastModified = t.resumeInfo->lastModified;
    }
    if (!resume::ifRangeValue(info)) return std::nullopt; // no strong validator: the bytes cannot be trusted later
    ::fsync(t.fd);
    t.keepFile = true;
    return resume::encode(info);
}

std::optional<Data> TransferEngine::resumeDataIfRefused(Transfer& t) {
    return t.resumeRefused ? resumeDataFor(t) : std::nullopt;
}

void TransferEngine::cancelNow(Transfer& t, bool produceResumeData, std::function<void(std::optional<Data>)> reply) {
    if (t.finished) return;
    std::optional<Data> data;
    if (produceResumeData) data = resumeDataFor(t);
    if (reply) postRaw([reply, data](URLSession&) { reply(data); });
    fail(t, URLError::cancelled, std::nullopt, data);
}

void TransferEngine::fail(Transfer& t, int code, std::optional<std::string> description, std::optional<Data> resumeData) {
    if (resumeData) t.keepFile = true;
    complete(t, URLError::make(static_cast<URLError::Code>(code), t.request.url, std::move(resumeData),
                               std::move(description)));
}

void TransferEngine::leaveHop(Transfer& t) {
    if (!t.added) return;
    recordHop(t);
    removeHandle(t);
}

// curl keeps what arrives for a paused transfer until the transfer goes on.
// Taking the handle out while other streams still use its connection does
// not free those bytes, and neither does freeing the handle: a transfer that
// may hold some goes on first, its bytes dropped, and then leaves.
void TransferEngine::removeHandle(Transfer& t) {
    if (!t.transferDone) {
        t.discarding = true;
        curl_easy_pause(t.easy, CURLPAUSE_CONT);
    }
    curl_multi_remove_handle(static_cast<CURLM*>(multi_), t.easy);
    t.discarding = false;
    t.added = false;
}

void TransferEngine::detach(Transfer& t) {
    if (t.added) removeHandle(t);
    // Easy handles are kept for the next tasks: making one costs more than a reset.
    if (t.easy && idleEasy_.size() < 64) {
        // A handle that served a plain GET keeps its options for the next one.
        if (!t.easyPlain) curl_easy_reset(t.easy);
        idleEasy_.push_back(
            {t.easy, t.easyPlain, t.easyPlain && t.easySessionLines, t.easyCABundleSetting, t.easyValues});
        t.easy = nullptr;
    }
    if (t.fd >= 0) {
        ::close(t.fd);
        t.fd = -1;
    }
    if (!t.filePath.empty() && !t.keepFile) ::unlink(t.filePath.c_str());
    if (t.bodyStream && t.setup.body == TaskSetup::Body::stream) {
        try {
            t.bodyStream->close();
        } catch (...) { // the task has ended either way
        }
    }
}

void TransferEngine::complete(Transfer& t, ErrorPtr error) {
    if (t.finished) return;
    t.answerOnResume = nullptr; // an answer kept for a resume that will not come
    // The delegate queue already finished it; tidyFinished will clear it away.
    // Whoever claims the transfer first finishes it.
    if (t.finishedByDelegate && t.finishedByDelegate->exchange(true)) {
        // Queued behind the delegate queue's own finish, so it ends the task
        // only when that finish still waits for the cache answer.
        if (error && t.endDelegateFinish)
            post([end = std::move(t.endDelegateFinish), error](URLSession& s, URLSessionDelegate& d) mutable {
                end(s, d, error);
            });
        t.endDelegateFinish = nullptr;
        return;
    }
    // A cancel that came before this end, its command still queued, wins.
    if (!error && !Access::claimGoodEnd(*t.task)) error = URLError::make(URLError::cancelled, t.request.url);
    // Claimed here first, the delegate queue leaves the lent metrics alone.
    if (auto lent = std::move(t.metricsLent)) t.metrics = std::move(*lent);
    emitPendingResponse(t, false);
    t.finished = true;
    // A hop still on the wire (cancelled, or failed by us) is one of the task's
    // transactions too; a hop curl ended was recorded then.
    leaveHop(t);
    detach(t);
    if (!t.began) t.metrics.taskInterval.start = SysClock::now();
    t.metrics.taskInterval.duration = SysClock::now() - t.metrics.taskInterval.start;
    t.metrics.redirectCount = t.redirects;
    Access::setError(*t.task, error);
    auto task = t.task;
    auto metrics = std::move(t.metrics);
    // Metrics, then completion, queued before the task reads as completed: who
    // sees "completed" knows both events are on their way.
    post([task, metrics = std::move(metrics)](URLSession& s, URLSessionDelegate& d) {
        d.didFinishCollectingMetrics(s, task, metrics);
    });
    post([task, error](URLSession& s, URLSessionDelegate& d) {
        Access::setState(*task, State::completed);
        d.didCompleteWithError(s, task, error);
    });
    Access::setState(*task, State::completed);
    removeTransfer(task.get());
    checkInvalidation();
}

} // namespace engine

// ---- the session on this engine ----

namespace {

// glibc gives every thread that allocates a heap of its own and hands the
// free top of a heap back to the system once it passes a threshold (128 KiB,
// until the program frees a large block the allocator had mapped). A
// transfer thread's heap swings by more than that: curl takes a 16 KiB buffer
// for each transfer and lets it go when the transfer ends, with the rest of a
// request's memory, so dozens of transfers ending together free hundreds of
// KiB at the top. Each time the top crosses the threshold the heap is cut
// back (an madvise that makes every core running our threads drop its cached
// page mappings) and the next transfers fault the same pages back in: at 64
// in flight that was a cut every 30 to 40 requests, and up to a fifth more
// CPU per request. glibc raises the threshold by itself to twice the size of the
// largest mapped block a program has freed; freeing one block of 1 MiB once
// sets it to 2 MiB, above what the threads swing by. A program that set its
// own limits with mallopt keeps them (glibc then stops adapting), and other
// allocators only see one allocation.
void keepThreadHeapsFromTrimming() {
#if defined(__GLIBC__)
    static std::once_flag once;
    std::call_once(once, [] {
        void* volatile block = std::malloc(std::size_t{1} << 20);
        std::free(block);
    });
#endif
}

class CurlURLSession final : public URLSession {
public:
    CurlURLSession(const URLSessionConfiguration& configuration, std::shared_ptr<URLSessionDelegate> delegate,
                   std::shared_ptr<OperationQueue> queue)
        : URLSession(configuration, std::move(delegate), queue),
          engines_(makeEngines(configuration, queue)), engine_(engines_.front()),
          sockets_(std::make_shared<engine::WebSocketTransport>(configuration, queue, engine_)) {}

    ~CurlURLSession() override {
        sockets_->shutdown();
        for (const auto& e : engines_) e->shutdown();
    }

    void begin(const std::shared_ptr<CurlURLSession>& self) {
        self_ = self;
        std::weak_ptr<CurlURLSession> weak = self;
        engine_->setInvalidatedHook([weak](URLSession&) {
            if (auto s = weak.lock()) s->finishInvalidation();
        });
        // The first engine speaks for the session: it tells the delegate that
        // the session became invalid once the others have done their part.
        if (engines_.size() > 1)
            for (const auto& e : engines_) e->shareDelegateQueueWithSiblings();
        for (std::size_t i = 1; i < engines_.size(); ++i) {
            engine_->holdInvalidation();
            std::weak_ptr<engine::TransferEngine> first = engine_;
            engines_[i]->setDrainedHook([first] {
                if (auto e = first.lock()) e->releaseInvalidation();
            });
        }
        try {
            for (const auto& e : engines_) e->start(self);
        } catch (...) {
            self_.reset(); // no transfer thread: the session goes with the caller's reference
            throw;
        }
        sockets_->attach(self);
    }

    std::shared_ptr<URLSessionDataTask> dataTask(const URLRequest& request) override {
        return make<URLSessionDataTask>(request, {});
    }
    std::shared_ptr<URLSessionUploadTask> uploadTask(const URLRequest& request, const Data& body) override {
        engine::TaskSetup setup;
        setup.body = engine::TaskSetup::Body::data;
        setup.data = body;
        return make<URLSessionUploadTask>(request, std::move(setup));
    }
    std::shared_ptr<URLSessionUploadTask> uploadTask(const URLRequest& request, const URL& fileURL) override {
        engine::TaskSetup setup;
        setup.body = engine::TaskSetup::Body::file;
        // Only a file URL names a body file: the path of a web address is no
        // local file, even when a file of that name exists (an empty path opens
        // nothing and the task fails as for a missing file). Nor does a path
        // holding a NUL byte, which the system would read as a shorter one.
        setup.filePath = fileURL.fileSystemPath().value_or(std::string());
        return make<URLSessionUploadTask>(request, std::move(setup));
    }
    std::shared_ptr<URLSessionUploadTask> uploadTaskWithStreamedRequest(const URLRequest& request) override {
        engine::TaskSetup setup;
        setup.body = engine::TaskSetup::Body::stream;
        return make<URLSessionUploadTask>(request, std::move(setup));
    }
    std::shared_ptr<URLSessionDownloadTask> downloadTask(const URLRequest& request) override {
        auto& e = pick();
        auto task = std::make_shared<URLSessionDownloadTask>(nextTaskIdentifier(), request, e, delegateQueue());
        e->registerTask(task, {});
        return task;
    }
    std::shared_ptr<URLSessionDownloadTask> downloadTaskWithResumeData(const Data& resumeData) override {
        engine::TaskSetup setup;
        setup.resumeData = resumeData;
        std::optional<URLRequest> original;
        if (auto info = resume::decode(resumeData)) {
            if (auto url = URL::make(info->url)) {
                URLRequest r(*url);
                r.setAllHTTPHeaderFields(info->headers);
                original = r;
            }
        }
        auto& e = pick();
        auto task = std::make_shared<URLSessionDownloadTask>(nextTaskIdentifier(), original, e, delegateQueue());
        e->registerTask(task, std::move(setup));
        return task;
    }

    std::shared_ptr<URLSessionWebSocketTask> webSocketTask(const URLRequest& request) override {
        return sockets_->makeTask(nextTaskIdentifier(), request);
    }

    // Sockets first: their cancellations are then on the way before the
    // engine looks at what still holds the session.
    void invalidateAndCancel() override {
        sockets_->invalidate(true);
        for (const auto& e : engines_) e->invalidate(true);
    }
    void finishTasksAndInvalidate() override {
        sockets_->invalidate(false);
        for (const auto& e : engines_) e->invalidate(false);
    }

private:
    template <class T>
    std::shared_ptr<T> make(const URLRequest& request, engine::TaskSetup setup) {
        auto& e = pick();
        auto task = makePooled<T>(nextTaskIdentifier(), request, e);
        e->registerTask(task, std::move(setup));
        return task;
    }

    // One transfer thread takes its turn over every socket of its transfers,
    // and that turn bounds how many small requests it can carry. A session
    // allowed many connections to a host spreads its transfers over several
    // engines, each with its own thread and a share of the connection limit
    // (the shares add up to the limit, so the host never sees more). Below a
    // limit of 64 a session keeps one engine, as most do: threads working side
    // by side spend more CPU time per request than one alone, and a thread
    // with few sockets sleeps and wakes for each of them where one with many
    // finds several ready at each turn (at 64 in flight, four threads of 16
    // spent a tenth to a quarter more CPU per request than two of 32, and two
    // already carry more requests per second than one thread can).
    static constexpr int kConnectionsPerEngine = 32;
    static std::vector<std::shared_ptr<engine::TransferEngine>>
    makeEngines(const URLSessionConfiguration& configuration, const std::shared_ptr<OperationQueue>& queue) {
        keepThreadHeapsFromTrimming();
        const int perHost = std::max(1, configuration.httpMaximumConnectionsPerHost);
        const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
        const int count = std::clamp(perHost / kConnectionsPerEngine, 1, std::clamp(cores / 2, 1, 4));
        std::vector<std::shared_ptr<engine::TransferEngine>> engines;
        for (int i = 0; i < count; ++i) {
            auto share = configuration;
            share.httpMaximumConnectionsPerHost = perHost / count + (i < perHost % count ? 1 : 0);
            engines.push_back(std::make_shared<engine::TransferEngine>(std::move(share), queue));
        }
        return engines;
    }

    // A new task goes to the engine whose thread makes it (a delegate making
    // the next task as one ends) while that has room under its share: the
    // task stays with the thread that has its session's data at hand, and the
    // thread needs no wake. Else to the first engine with room, so that a
    // session at ease keeps its tasks (and their connections) on one; when
    // all are full, to the one with the fewest.
    const std::shared_ptr<engine::TransferEngine>& pick() const {
        if (engines_.size() == 1) return engine_;
        for (const auto& e : engines_)
            if (e->onLoopThread() && e->hasRoom()) return e;
        for (const auto& e : engines_)
            if (e->hasRoom()) return e;
        return *std::min_element(engines_.begin(), engines_.end(),
                                 [](const auto& a, const auto& b) { return a->load() < b->load(); });
    }

    void finishInvalidation() {
        releaseDelegate();
        std::shared_ptr<CurlURLSession> keep;
        {
            std::lock_guard lock(selfMutex_);
            keep.swap(self_);
        }
    }

    const std::vector<std::shared_ptr<engine::TransferEngine>> engines_;
    const std::shared_ptr<engine::TransferEngine> engine_; // the first: it speaks for the session
    std::shared_ptr<engine::WebSocketTransport> sockets_;
    std::mutex selfMutex_;
    // A session lives until it has become invalid, as the platform's do.
    std::shared_ptr<CurlURLSession> self_;
};

} // namespace

std::shared_ptr<URLSession> URLSession::make(const URLSessionConfiguration& configuration,
                                             std::shared_ptr<URLSessionDelegate> delegate,
                                             std::shared_ptr<OperationQueue> delegateQueue) {
    if (!delegateQueue)
        delegateQueue = std::make_shared<OperationQueue>("URLSession.delegateQueue",
                                                         DispatchQueue::serial("URLSession.delegateQueue"));
    auto session = std::make_shared<CurlURLSession>(configuration, std::move(delegate), std::move(delegateQueue));
    session->begin(session);
    return session;
}

} // namespace platform
