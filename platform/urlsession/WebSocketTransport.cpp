#include "platform/urlsession/WebSocketTransport.hpp"

#include "platform/foundation/ASCII.hpp"
#include "platform/foundation/HTTPURLResponse.hpp"
#include "platform/foundation/URLError.hpp"
#include "platform/security/ServerTrustStore.hpp"
#include "platform/urlsession/HTTPWireRules.hpp"
#include "platform/urlsession/OnceReply.hpp"
#include "platform/urlsession/ServerTrustChallenge.hpp"
#include "platform/urlsession/TaskAccess.hpp"
#include "platform/urlsession/TransferEngine.hpp"

// Optimised builds of asio's executor and scheduler code inside these headers
// raise a false -Wnull-dereference with g++ 12.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/detail/utf8_checker.hpp>
#include <boost/beast/websocket/ssl.hpp>
#pragma GCC diagnostic pop
#include <curl/curl.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace platform {

// The transport's door to the close code and reason a web-socket task reports.
struct URLSessionWebSocketTaskAccess {
    static void setClose(URLSessionWebSocketTask& t, std::int64_t code, std::optional<Data> reason) {
        t.setCloseCode(static_cast<URLSessionWebSocketTask::CloseCode>(code));
        t.setCloseReason(std::move(reason));
    }
};

namespace engine {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using Access = URLSessionTaskAccess;
using State = URLSessionTask::State;
using SysClock = std::chrono::system_clock;
using ReceiveCompletion = std::function<void(std::optional<WebSocketMessage>, ErrorPtr)>;
using SendCompletion = std::function<void(ErrorPtr)>;

// Messages received but not yet asked for. Above this the socket stops reading
// until the caller catches up, so a fast peer cannot fill memory.
constexpr std::size_t kInboxHighWater = 8 << 20;
// What a held message counts against that limit: its bytes and the message
// itself, so that a peer's empty messages by the million count too.
constexpr std::size_t inboxCost(std::size_t payload) { return payload + sizeof(WebSocketMessage); }
// The most a close frame's reason may carry.
constexpr std::size_t kMaxCloseReason = 123;
constexpr const char* kPOSIXDomain = "NSPOSIXErrorDomain";

ErrorPtr posixError(int code) { return makeError(kPOSIXDomain, code, std::strerror(code)); }

// Where the opening failed decides how a socket error reads to the caller.
enum class Phase { resolve, connect, tls, handshake, open };

// One table of failure codes for every transport of the session: socket
// errors are put in the terms of the HTTP transfers' table and looked up there.
URLError::Code failureCode(Phase phase, const error_code& ec) {
    if (ec == beast::error::timeout || ec == asio::error::timed_out) return URLError::timedOut;
    int osErrno = ec.category() == boost::system::system_category() ? ec.value() : 0;
    CURLcode curl = CURLE_RECV_ERROR;
    switch (phase) {
    case Phase::resolve: curl = CURLE_COULDNT_RESOLVE_HOST; break;
    case Phase::connect: curl = CURLE_COULDNT_CONNECT; break;
    case Phase::tls: curl = CURLE_SSL_CONNECT_ERROR; break;
    case Phase::handshake:
        // The peer hung up before answering; anything it did answer that is
        // not a web-socket upgrade is a bad response.
        if (ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset)
            curl = CURLE_GOT_NOTHING;
        else
            curl = CURLE_WEIRD_SERVER_REPLY;
        break;
    case Phase::open: curl = CURLE_RECV_ERROR; break;
    }
    return wire::errorCodeFor(curl, 0, osErrno);
}

// Close codes that may appear in a frame: not the ones that name a state
// (1005, 1006, 1015) nor the reserved 1004, which peers refuse as a protocol
// error.
bool sendableCloseCode(std::int64_t code) {
    if (code == 1004 || code == 1005 || code == 1006 || code == 1015) return false;
    return (code >= 1000 && code <= 1014) || (code >= 3000 && code <= 4999);
}

// How much of a close reason fits in the frame. A cut that would fall inside
// a UTF-8 sequence moves back to its start: peers refuse a reason that is not
// UTF-8, and no sequence is longer than four bytes.
std::size_t closeReasonLength(const Data& reason) {
    std::size_t cut = std::min(reason.size(), kMaxCloseReason);
    if (cut == reason.size()) return cut;
    for (int back = 0; back < 3 && cut > 0 && (reason[cut] & 0xC0) == 0x80; ++back) --cut;
    return cut;
}

// Whether `bytes` are UTF-8, as a text frame and a close reason must be: the
// stream's own check of what it reads.
bool isUTF8(std::string_view bytes) { return websocket::detail::check_utf8(bytes.data(), bytes.size()); }

// A time limit in seconds as a timer's duration. The limits come from the
// configuration and the request, which allow any value: an infinite or very
// long one stays very long, as for transfers, instead of overflowing the
// conversion into a negative duration that ends the wait at once.
std::chrono::steady_clock::duration timerDuration(double seconds) {
    return std::chrono::milliseconds(wire::milliseconds(seconds));
}

// The protocols a Sec-WebSocket-Protocol value offers: a comma-separated list.
std::vector<std::string> offeredProtocols(std::string_view value) {
    std::vector<std::string> out;
    while (!value.empty()) {
        auto comma = value.find(',');
        auto item = value.substr(0, comma);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
        if (!item.empty()) out.emplace_back(item);
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
    }
    return out;
}

struct Outgoing {
    enum class Kind { message, ping } kind = Kind::message;
    bool text = false;
    std::string bytes;
    SendCompletion done;
    std::uint64_t pingId = 0;
};

} // namespace

// Shared by the transport, its I/O thread and every connection.
struct WebSocketTransport::Hub : std::enable_shared_from_this<WebSocketTransport::Hub> {
    Hub(URLSessionConfiguration c, std::shared_ptr<OperationQueue> q, std::shared_ptr<TransferEngine> e)
        : configuration(std::move(c)), queue(std::move(q)), engine(std::move(e)) {}

    const URLSessionConfiguration configuration;
    const std::shared_ptr<OperationQueue> queue;
    const std::shared_ptr<TransferEngine> engine;
    std::weak_ptr<URLSession> session;
    asio::io_context io{1};
    std::atomic<bool> invalidated{false};

    std::mutex mutex;
    std::thread thread;
    bool started = false;
    bool stopped = false;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;

    // I/O thread only.
    struct Connection;
    std::unordered_map<URLSessionTask*, std::shared_ptr<Connection>> connections;
    bool stopping = false;
    bool cancelledAll = false; // invalidated with its tasks cancelled

    void startThread() {
        std::lock_guard lock(mutex);
        if (started || stopped) return;
        // Kept from a try that could not make the thread: letting go of it
        // would leave the context stopped, and its next run would end at once.
        if (!guard) guard.emplace(io.get_executor());
        // Set only once the thread is there: when it cannot be made, the next
        // task tries again.
        thread = std::thread([self = shared_from_this()]() mutable {
            self->io.run();
            self.reset();
            // OpenSSL keeps per-thread state that a TLS handshake creates; give
            // it back before the thread ends, or every session leaks it.
            OPENSSL_thread_stop();
        });
        started = true;
    }

    // Runs `work` on the I/O thread, later. Work never run is dropped with the
    // hub, so it must not own the hub: it holds it by plain pointer, which is
    // safe because only the I/O thread runs work and that thread owns the hub.
    // Work may be move-only: what it holds is dropped with it.
    template <class Work>
    void command(Work work) {
        asio::post(io, std::move(work));
    }

    // A delegate event, in order with every other event of this hub.
    void post(std::function<void(URLSession&, URLSessionDelegate&)> event) {
        auto weak = session;
        queue->addOperation([weak, event = std::move(event)] {
            auto s = weak.lock();
            if (!s) return;
            if (auto d = s->delegate()) event(*s, *d);
        });
    }
    // A caller's completion, on the delegate queue but without the delegate.
    void postRaw(std::function<void()> work) { queue->addOperation(std::move(work)); }

    // A completion the connection keeps (queued sends, pings, the waiting
    // receive) or a command carries: when the session goes first, the I/O
    // thread ends without answering it, and it then hears that the socket is
    // not there, once.
    std::function<void(ErrorPtr)> answeredOnce(std::function<void(ErrorPtr)> completion) {
        return engine::answeredOnce(queue, std::move(completion),
                                    [](const auto& c) { c(posixError(ENOTCONN)); });
    }
    std::function<void(std::optional<WebSocketMessage>, ErrorPtr)>
    answeredOnce(std::function<void(std::optional<WebSocketMessage>, ErrorPtr)> completion) {
        return engine::answeredOnce(queue, std::move(completion),
                                    [](const auto& c) { c(std::nullopt, posixError(ENOTCONN)); });
    }

    std::shared_ptr<Connection> find(URLSessionTask* task) {
        auto it = connections.find(task);
        return it == connections.end() ? nullptr : it->second;
    }
    void forget(URLSessionTask* task) { connections.erase(task); }

    // Messages read before a connection ended, kept for the receives that ask.
    // They hold their task only weakly: a task its caller has dropped can never
    // ask, and its messages go at the next end of a connection.
    struct Unread {
        std::weak_ptr<URLSessionWebSocketTask> task;
        std::deque<WebSocketMessage> messages;
    };
    std::unordered_map<URLSessionTask*, Unread> unread;

    void keepUnread(const std::shared_ptr<URLSessionWebSocketTask>& task, std::deque<WebSocketMessage> messages) {
        std::erase_if(unread, [](const auto& entry) { return entry.second.task.expired(); });
        unread[task.get()] = Unread{task, std::move(messages)};
    }
    // The next unread message of `task` to `completion`; false when it has none.
    bool takeUnread(const std::shared_ptr<URLSessionWebSocketTask>& task,
                    std::function<void(std::optional<WebSocketMessage>, ErrorPtr)>& completion) {
        auto it = unread.find(task.get());
        // The weak hold keeps the task's count alive, so the same address with
        // another count is another task.
        if (it == unread.end() || it->second.task.owner_before(task) || task.owner_before(it->second.task))
            return false;
        WebSocketMessage m = std::move(it->second.messages.front());
        it->second.messages.pop_front();
        if (it->second.messages.empty()) unread.erase(it);
        postRaw([completion = std::move(completion), m = std::move(m)]() mutable { completion(std::move(m), nullptr); });
        return true;
    }
};

// One task's connection; lives on the I/O thread. The stream-specific steps
// are in Socket<Secure> below.
struct WebSocketTransport::Hub::Connection : std::enable_shared_from_this<Connection> {
    Connection(Hub& h, std::shared_ptr<URLSessionWebSocketTask> t, bool holds)
        : hub(h), task(std::move(t)), request(*task->originalRequest()), holdsInvalidation(holds), timer(h.io),
          watch(h.io) {}
    virtual ~Connection() = default;

    Hub& hub;
    const std::shared_ptr<URLSessionWebSocketTask> task;
    URLRequest request;
    const bool holdsInvalidation;
    bool madeAfterInvalidation = false;

    bool began = false;
    bool opened = false;
    bool closing = false; // our close frame is on its way
    bool finished = false;
    bool paused = false;
    bool reading = false;
    bool writing = false;
    bool peerClosed = false; // the peer's close frame has been read
    bool ending = false;     // the stream is ending the connection on its own
    asio::steady_timer timer;
    asio::steady_timer watch; // see watchStream

    std::deque<WebSocketMessage> inbox;
    std::size_t inboxBytes = 0; // the inboxCost of what the inbox holds
    ReceiveCompletion pendingReceive;
    std::deque<Outgoing> outbox;
    std::map<std::uint64_t, SendCompletion> pings; // sent, waiting for their pong
    std::uint64_t nextPing = 0;
    std::int64_t sentBytes = 0;
    std::int64_t receivedBytes = 0;

    URLSessionTaskMetrics metrics;
    URLSessionTaskTransactionMetrics hop;

    // ---- stream steps ----
    virtual void open() = 0;
    virtual void readNext() = 0;
    virtual void write(Outgoing& item) = 0;
    virtual void sendClose(std::int64_t code, const std::string& reason) = 0;
    // Our close is decided: from here on the reader only has to get out of
    // the way of the closing handshake.
    virtual void closeDecided() = 0;
    // Closes the socket at once; outstanding operations end as aborted.
    virtual void drop() = 0;
    // Whether the stream still counts the connection as open.
    virtual bool streamOpen() const = 0;

    double idle() const { return wire::idleTimeout(hub.configuration, request); }

    void armTimer(std::function<void()> onExpiry) {
        timer.expires_after(timerDuration(idle()));
        timer.async_wait([self = shared_from_this(), onExpiry = std::move(onExpiry)](error_code ec) {
            if (!ec && !self->finished) onExpiry();
        });
    }

    // ---- task calls ----

    void resume() {
        if (finished) return;
        // Also a pause asked for before the connection began ends here: kept,
        // it would stop every read of the connection this resume opens.
        paused = false;
        if (!began) {
            began = true;
            metrics.taskInterval.start = SysClock::now();
            if (madeAfterInvalidation) return fail(URLError::cancelled);
            if (auto problem = checkRequest()) return fail(problem->first, problem->second);
            armTimer([this] { fail(URLError::timedOut); });
            open();
            return;
        }
        if (pendingReceive && !inbox.empty()) deliver(std::exchange(pendingReceive, nullptr));
        maybeRead();
    }

    void suspend() { paused = true; }

    void receive(ReceiveCompletion completion) {
        if (!inbox.empty() && (!paused || finished)) {
            deliver(std::move(completion));
            return;
        }
        if (finished) {
            hub.postRaw([completion = std::move(completion)] { completion(std::nullopt, posixError(ENOTCONN)); });
            return;
        }
        if (pendingReceive) {
            // One receive at a time: a second one while the first waits is refused.
            hub.postRaw([completion = std::move(completion)] {
                completion(std::nullopt, makeError(kPOSIXDomain, EBUSY, "Another receive is already waiting."));
            });
            return;
        }
        pendingReceive = std::move(completion);
        maybeRead();
    }

    void send(WebSocketMessage message, SendCompletion completion) {
        if (finished || closing) {
            hub.postRaw([completion = std::move(completion)] {
                if (completion) completion(posixError(ENOTCONN));
            });
            return;
        }
        if (message.isString() && !isUTF8(message.string())) {
            // The peer would fail the connection over such a frame.
            hub.postRaw([completion = std::move(completion)] {
                if (completion) completion(makeError(kPOSIXDomain, EINVAL, "The text is not UTF-8."));
            });
            return;
        }
        Outgoing item;
        item.text = message.isString();
        if (item.text) {
            item.bytes = message.string();
        } else {
            const auto& d = message.data();
            item.bytes.assign(reinterpret_cast<const char*>(d.data()), d.size());
        }
        item.done = std::move(completion);
        outbox.push_back(std::move(item));
        pump();
    }

    void ping(SendCompletion handler) {
        if (finished || closing) {
            hub.postRaw([handler = std::move(handler)] {
                if (handler) handler(posixError(ENOTCONN));
            });
            return;
        }
        Outgoing item;
        item.kind = Outgoing::Kind::ping;
        item.pingId = ++nextPing;
        item.done = std::move(handler);
        outbox.push_back(std::move(item));
        pump();
    }

    void closeWith(std::int64_t code, std::optional<Data> reason) {
        if (finished || closing) return;
        if (!opened) {
            // Nothing was said yet, so there is nothing to close politely.
            return fail(URLError::cancelled);
        }
        std::string text;
        if (reason) text.assign(reason->begin(), reason->begin() + static_cast<std::ptrdiff_t>(closeReasonLength(*reason)));
        // Peers refuse a reason that is not UTF-8: the close goes without it.
        // A code that may not appear in a frame sends a close without status,
        // which has no room for a reason either: the task reports what went out.
        if (!isUTF8(text) || !sendableCloseCode(code)) text.clear();
        std::optional<Data> sent;
        if (!text.empty()) sent = dataFromString(text);
        closing = true;
        closeDecided();
        URLSessionWebSocketTaskAccess::setClose(*task, code, sent);
        // Sends not yet on the wire would follow the close frame: they fail now.
        failQueued();
        armTimer([this] { closed(URLError::cancelled); });
        if (!writing) startClose();
        // else the write in flight starts the close when it is done
    }

    void cancel() {
        if (finished) return;
        fail(URLError::cancelled);
    }

    // The session is going: no more events.
    void abort() {
        finished = true;
        timer.cancel();
        watch.cancel();
        drop();
    }

    // ---- shared steps ----

    std::optional<std::pair<URLError::Code, std::optional<std::string>>> checkRequest() {
        if (!request.url) return std::pair{URLError::badURL, std::nullopt};
        auto scheme = asciiLowercased(request.url->scheme().value_or(""));
        if (scheme != "ws" && scheme != "wss" && scheme != "http" && scheme != "https")
            return std::pair{URLError::unsupportedURL, std::nullopt};
        if (auto host = request.url->host(); !host || host->empty()) return std::pair{URLError::badURL, std::nullopt};
        if (auto problem = wire::requestProblem(request)) return std::pair{URLError::badURL, problem};
        // The session's own fields go on the opening request too.
        if (auto problem = wire::fieldsProblem(hub.configuration.httpAdditionalHeaders))
            return std::pair{URLError::badURL, problem};
        return std::nullopt;
    }

    bool secure() const {
        auto scheme = asciiLowercased(request.url->scheme().value_or(""));
        return scheme == "wss" || scheme == "https";
    }

    void maybeRead() {
        if (!opened || finished || closing || reading || paused) return;
        if (!pendingReceive && inboxBytes >= kInboxHighWater) return;
        reading = true;
        readNext();
    }

    void pump() {
        if (!opened || finished || writing) return;
        if (closing) return;
        if (outbox.empty()) return;
        writing = true;
        auto& item = outbox.front();
        // Waiting for its pong from now on: the pong may be read before the
        // write's own completion runs.
        if (item.kind == Outgoing::Kind::ping) pings.emplace(item.pingId, std::move(item.done));
        write(item);
    }

    void wrote(const error_code& ec) {
        writing = false;
        if (finished) {
            // The write kept its bytes this long; it has been answered.
            outbox.clear();
            return;
        }
        if (outbox.empty()) return;
        Outgoing item = std::move(outbox.front());
        outbox.pop_front();
        if (ec) {
            if (item.done) hub.postRaw([done = item.done] { done(URLError::make(URLError::networkConnectionLost)); });
            // Our close frame cannot follow a failed write: the close ends here.
            if (closing)
                closed(URLError::cancelled);
            else
                fail(URLError::networkConnectionLost);
            return;
        }
        if (item.kind == Outgoing::Kind::message) {
            sentBytes += static_cast<std::int64_t>(item.bytes.size());
            Access::setSent(*task, sentBytes);
            if (item.done) hub.postRaw([done = std::move(item.done)] { done(nullptr); });
        }
        if (closing) return startClose();
        pump();
    }

    // Sends the close frame the task records. A code that may not appear in a
    // frame goes out as a close without status.
    void startClose() {
        auto code = static_cast<std::int64_t>(task->closeCode());
        auto reason = task->closeReason();
        sendClose(sendableCloseCode(code) ? code : 0,
                  reason ? stringFromData(*reason) : std::string());
    }

    // When the peer closes or breaks the protocol, the stream answers with a
    // close frame and then waits, without a limit, for the peer to hang up;
    // the read it does that in ends only then. A peer that never hangs up
    // would leave the task running for good: it gets the request's timeout,
    // then the socket is dropped, which ends that read and so the task. An
    // open stream is looked at once per timeout, so the end it makes by
    // itself is noticed within one and dropped after the next. However short
    // the timeout, the stream is looked at no more than once a second.
    void watchStream() {
        watch.expires_after(std::max<std::chrono::steady_clock::duration>(timerDuration(idle()), std::chrono::seconds(1)));
        watch.async_wait([self = shared_from_this()](error_code ec) {
            if (ec || self->finished || self->closing) return; // our close has a deadline of its own
            if (self->ending) return self->drop();
            self->ending = !self->streamOpen();
            self->watchStream();
        });
    }

    // The peer's close frame is in: the peer has the request's timeout from
    // now on to hang up.
    void peerClosing() {
        peerClosed = true;
        if (closing || ending || finished) return;
        ending = true;
        watchStream();
    }

    void pong(std::string_view payload) {
        // Ours carry the ping's number; anything else (a peer may send pongs
        // unasked, with any payload) answers nothing.
        if (payload.empty() || payload.size() > 19) return;
        std::uint64_t id = 0;
        for (char c : payload) {
            if (c < '0' || c > '9') return;
            id = id * 10 + static_cast<std::uint64_t>(c - '0');
        }
        if (id > nextPing) return;
        // A pong answers its ping and every earlier one still waiting.
        while (!pings.empty() && pings.begin()->first <= id) {
            auto done = std::move(pings.begin()->second);
            pings.erase(pings.begin());
            if (done) hub.postRaw([done = std::move(done)] { done(nullptr); });
        }
    }

    void received(WebSocketMessage message, std::size_t size) {
        receivedBytes += static_cast<std::int64_t>(size);
        Access::setReceived(*task, receivedBytes);
        inbox.push_back(std::move(message));
        inboxBytes += inboxCost(size);
        if (pendingReceive && !paused) deliver(std::exchange(pendingReceive, nullptr));
    }

    void deliver(ReceiveCompletion completion) {
        WebSocketMessage m = std::move(inbox.front());
        inbox.pop_front();
        inboxBytes -= inboxCost(m.isString() ? m.string().size() : m.data().size());
        hub.postRaw([completion = std::move(completion), m = std::move(m)]() mutable {
            completion(std::move(m), nullptr);
        });
        if (finished && inbox.empty()) hub.forget(task.get());
        else maybeRead();
    }

    void readFailed(const error_code& ec) {
        reading = false;
        if (finished || closing) return;
        if (ec == websocket::error::closed || peerClosed) {
            // The peer closed and the stream answered it, or could not: a
            // peer may hang up right after its close frame, before our answer
            // (or the secure channel's goodbye) goes out. Its close stands.
            auto reason = peerReason();
            URLSessionWebSocketTaskAccess::setClose(*task, reason.first, reason.second);
            postClosed(reason.first, reason.second);
            return complete(nullptr);
        }
        if (ec == websocket::error::message_too_big) {
            // The stream has already failed the connection with messageTooBig.
            URLSessionWebSocketTaskAccess::setClose(*task, 1009, std::nullopt);
            postClosed(1009, std::nullopt);
            return complete(posixError(EMSGSIZE));
        }
        fail(failureCode(Phase::open, ec));
    }

    virtual std::pair<std::int64_t, std::optional<Data>> peerReason() = 0;

    // Our close frame went out (or could not): report it and end as cancelled.
    void closed(URLError::Code code) {
        if (finished) return;
        postClosed(static_cast<std::int64_t>(task->closeCode()), task->closeReason());
        fail(code);
    }

    void postClosed(std::int64_t code, std::optional<Data> reason) {
        auto t = task;
        hub.post([t, code, reason](URLSession& s, URLSessionDelegate& d) {
            d.didCloseWithCode(s, t, static_cast<URLSessionWebSocketTask::CloseCode>(code), reason);
        });
    }

    void opening(std::shared_ptr<const HTTPURLResponse> response, std::optional<std::string> protocol) {
        timer.cancel();
        opened = true;
        watchStream();
        Access::setResponse(*task, response);
        hop.response = response;
        auto t = task;
        hub.post([t, protocol](URLSession& s, URLSessionDelegate& d) { d.didOpenWithProtocol(s, t, protocol); });
        pump();
        maybeRead();
    }

    void askTrust(std::shared_ptr<ServerTrust> trust, std::function<void()> proceed) {
        auto challenge = serverTrustChallenge(*request.url, trust);
        std::string host = challenge.protectionSpace().host();
        auto weak = std::weak_ptr<Connection>(shared_from_this());
        auto weakHub = hub.weak_from_this();
        auto answer = [weak, weakHub, trust, host, proceed](AuthChallengeDisposition d,
                                                             std::optional<URLCredential> c) {
            auto h = weakHub.lock();
            if (!h) return;
            h->command([weak, trust, host, proceed, d, c] {
                auto self = weak.lock();
                if (!self || self->finished) return;
                auto verdict = judgeServerTrust(d, c, *trust, host);
                if (verdict.accepted) return proceed();
                if (verdict.cancelled) return self->fail(URLError::cancelled);
                self->fail(wire::errorCodeFor(CURLE_PEER_FAILED_VERIFICATION, verdict.verifyResult, 0));
            });
        };
        auto once = reply<AuthChallengeDisposition, std::optional<URLCredential>>(
            answer, [answer] { answer(AuthChallengeDisposition::performDefaultHandling, std::nullopt); });
        auto t = std::static_pointer_cast<URLSessionTask>(task);
        hub.post([t, challenge, once](URLSession& s, URLSessionDelegate& d) {
            d.didReceiveChallenge(s, t, challenge, once);
        });
    }

    void fail(URLError::Code code, std::optional<std::string> description = std::nullopt) {
        complete(URLError::make(code, request.url, std::nullopt, std::move(description)));
    }

    // Fails the sends from `first` on and drops them, except the bytes of the
    // write in flight: the stream reads them until that write has stopped.
    void failOutbox(std::size_t first) {
        for (std::size_t i = first; i < outbox.size(); ++i)
            if (auto done = std::move(outbox[i].done)) hub.postRaw([done] { done(posixError(ENOTCONN)); });
        outbox.erase(outbox.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(writing ? 1 : 0, outbox.size())),
                     outbox.end());
    }
    // The sends not yet on the wire.
    void failQueued() { failOutbox(writing ? 1 : 0); }

    void complete(ErrorPtr error) {
        if (finished) return;
        finished = true;
        // A close or cancel that found the task unended, its command still
        // queued behind this end, wins: the task ends as cancelled.
        if (!error && !Access::claimGoodEnd(*task)) error = URLError::make(URLError::cancelled, request.url);
        timer.cancel();
        watch.cancel();
        drop(); // however it ended, the socket goes now, not when the session does
        // What is still waiting hears that the connection is gone; a receive
        // held back by a suspend takes a message read before the end first.
        if (pendingReceive && !inbox.empty()) {
            deliver(std::exchange(pendingReceive, nullptr));
        } else if (pendingReceive) {
            auto e = error && error->domain() == kPOSIXDomain ? error : posixError(ENOTCONN);
            hub.postRaw([done = std::exchange(pendingReceive, nullptr), e] { done(std::nullopt, e); });
        }
        failOutbox(0);
        for (auto& [id, done] : pings)
            if (done) hub.postRaw([done = std::move(done)] { done(posixError(ENOTCONN)); });
        pings.clear();

        auto now = SysClock::now();
        if (!began) metrics.taskInterval.start = now;
        metrics.taskInterval.duration = now - metrics.taskInterval.start;
        if (hop.fetchStartDate) {
            hop.request = request;
            hop.responseEndDate = hop.responseEndDate ? hop.responseEndDate : std::optional(now);
            metrics.transactionMetrics.push_back(hop);
        }
        Access::setError(*task, error);
        auto t = task;
        auto m = std::move(metrics);
        // Metrics, then completion, queued before the task reads as completed.
        hub.post([t, m = std::move(m)](URLSession& s, URLSessionDelegate& d) { d.didFinishCollectingMetrics(s, t, m); });
        hub.post([t, error](URLSession& s, URLSessionDelegate& d) {
            Access::setState(*t, State::completed);
            d.didCompleteWithError(s, t, error);
        });
        Access::setState(*task, State::completed);
        if (holdsInvalidation) hub.engine->releaseInvalidation();
        // Messages that arrived before the end stay for the receives that ask;
        // the connection and its hold on the task go now.
        if (!inbox.empty()) {
            hub.keepUnread(task, std::move(inbox));
            inbox.clear();
            inboxBytes = 0;
        }
        hub.forget(task.get());
    }
};

namespace {

using Connection = WebSocketTransport::Hub::Connection;

// The chain the server presented, kept for the trust question that follows
// the TLS handshake. Accepting it during the handshake sends nothing but TLS
// records: the upgrade request leaves only after the delegate said yes.
struct PresentedTrust {
    std::vector<Certificate> chain;
    std::shared_ptr<ServerTrust::Store> store;
};

int captureChain(X509_STORE_CTX* ctx, void* arg) {
    auto* seen = static_cast<PresentedTrust*>(arg);
    seen->chain = presentedChain(ctx);
    seen->store = std::make_shared<ServerTrust::Store>(X509_STORE_CTX_get0_store(ctx));
    return 1;
}

bool isIPLiteral(const std::string& host) {
    error_code ec;
    asio::ip::make_address(host, ec);
    return !ec;
}

template <bool Secure>
class Socket final : public Connection {
    using Next = std::conditional_t<Secure, beast::ssl_stream<beast::tcp_stream>, beast::tcp_stream>;

public:
    Socket(WebSocketTransport::Hub& h, std::shared_ptr<URLSessionWebSocketTask> t, bool holds)
        : Connection(h, std::move(t), holds), resolver_(h.io) {
        if constexpr (Secure) {
            tls_ = std::make_unique<ssl::context>(ssl::context::tls_client);
            tls_->set_default_verify_paths();
            tls_->set_verify_mode(ssl::verify_peer);
            SSL_CTX_set_cert_verify_callback(tls_->native_handle(), captureChain, &presented_);
            ws_.emplace(h.io, *tls_);
        } else {
            ws_.emplace(h.io);
        }
    }

private:
    std::shared_ptr<Socket> self() { return std::static_pointer_cast<Socket>(shared_from_this()); }

    void open() override {
        host_ = connectionHost(*request.url).value_or("");
        if (host_.size() > 2 && host_.front() == '[' && host_.back() == ']') host_ = host_.substr(1, host_.size() - 2);
        port_ = request.url->port().value_or(secure() ? 443 : 80);
        hop.fetchStartDate = SysClock::now();
        hop.domainLookupStartDate = hop.fetchStartDate;
        hop.resourceFetchType = URLSessionTaskMetricsResourceFetchType::networkLoad;
        hop.networkProtocolName = "http/1.1";
        resolver_.async_resolve(host_, std::to_string(port_),
                                [s = self()](error_code ec, tcp::resolver::results_type results) {
                                    s->resolved(ec, std::move(results));
                                });
    }

    void resolved(const error_code& ec, tcp::resolver::results_type results) {
        if (finished) return;
        hop.domainLookupEndDate = SysClock::now();
        if (ec) return fail(failureCode(Phase::resolve, ec));
        hop.connectStartDate = hop.domainLookupEndDate;
        beast::get_lowest_layer(*ws_).async_connect(results, [s = self()](error_code e, tcp::endpoint ep) {
            s->connected(e, ep);
        });
    }

    void connected(const error_code& ec, const tcp::endpoint& endpoint) {
        if (finished) return;
        if (ec) return fail(failureCode(Phase::connect, ec));
        hop.remoteAddress = endpoint.address().to_string();
        hop.remotePort = endpoint.port();
        if constexpr (Secure) {
            hop.secureConnectionStartDate = SysClock::now();
            if (!isIPLiteral(host_)) SSL_set_tlsext_host_name(ws_->next_layer().native_handle(), host_.c_str());
            ws_->next_layer().async_handshake(ssl::stream_base::client, [s = self()](error_code e) { s->secured(e); });
        } else {
            hop.connectEndDate = SysClock::now();
            upgrade();
        }
    }

    void secured(const error_code& ec) {
        if (finished) return;
        if (ec) return fail(failureCode(Phase::tls, ec));
        hop.secureConnectionEndDate = SysClock::now();
        hop.connectEndDate = hop.secureConnectionEndDate;
        auto trust = std::make_shared<ServerTrust>(std::move(presented_.chain), std::move(presented_.store));
        // The delegate may keep the question's completion past the session:
        // it holds the connection only weakly, as askTrust's answer does.
        askTrust(trust, [w = std::weak_ptr<Socket>(self())] {
            if (auto s = w.lock()) s->upgrade();
        });
    }

    void upgrade() {
        auto target = request.url->percentEncodedPath();
        if (target.empty()) target = "/";
        if (auto q = request.url->query()) target += "?" + *q;
        std::string hostHeader = host_.find(':') != std::string::npos ? "[" + host_ + "]" : host_;
        if (request.url->port()) hostHeader += ":" + std::to_string(port_);

        HTTPHeaderFields headers = wire::outgoingHeaders(hub.configuration, request);
        offered_ = offeredProtocols(headers.value("Sec-WebSocket-Protocol").value_or(""));
        ws_->set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
            // Only the request's own User-Agent goes out, not the stream's.
            req.erase(http::field::user_agent);
            for (const auto& [name, value] : headers.fields()) {
                auto n = asciiLowercased(name);
                // The stream owns the upgrade itself.
                if (n == "upgrade" || n == "connection" || n == "sec-websocket-key" ||
                    n == "sec-websocket-version" || n == "sec-websocket-extensions" || n == "content-length" ||
                    n == "transfer-encoding")
                    continue;
                req.set(name, value);
            }
        }));
        websocket::stream_base::timeout limits{};
        limits.handshake_timeout = timerDuration(idle());
        limits.idle_timeout = websocket::stream_base::none();
        limits.keep_alive_pings = false;
        beast::get_lowest_layer(*ws_).expires_never();
        ws_->set_option(limits);
        ws_->control_callback([this](websocket::frame_type kind, beast::string_view payload) {
            if (kind == websocket::frame_type::pong) pong(std::string_view(payload.data(), payload.size()));
            if (kind == websocket::frame_type::close) peerClosing();
        });
        hop.requestStartDate = SysClock::now();
        ws_->async_handshake(response_, hostHeader, target, [s = self()](error_code e) { s->upgraded(e); });
    }

    std::shared_ptr<const HTTPURLResponse> httpResponse() {
        HTTPHeaderFields fields;
        for (const auto& f : response_) {
            std::string name(f.name_string());
            std::string value(f.value());
            if (fields.value(name))
                fields.addValue(value, name);
            else
                fields.setValue(value, name);
        }
        std::string version = "HTTP/" + std::to_string(response_.version() / 10) + "." +
                              std::to_string(response_.version() % 10);
        return HTTPURLResponse::make(*request.url, static_cast<int>(response_.result_int()), version,
                                     std::move(fields));
    }

    void upgraded(const error_code& ec) {
        if (finished) return;
        hop.requestEndDate = hop.requestStartDate;
        hop.responseStartDate = SysClock::now();
        hop.responseEndDate = hop.responseStartDate;
        if (ec) {
            // Only the stream's checks of an answer it read fail with its own
            // errors; a failed read leaves the response as the stream preset
            // it (a 500 with no fields), which the server never sent.
            if (ec.category() == websocket::make_error_code(websocket::error::closed).category()) {
                // The server answered, but not with a web-socket upgrade.
                auto response = httpResponse();
                Access::setResponse(*task, response);
                hop.response = response;
                return fail(URLError::badServerResponse);
            }
            return fail(failureCode(Phase::handshake, ec));
        }
        auto response = httpResponse();
        std::optional<std::string> protocol = response->value("Sec-WebSocket-Protocol");
        if (protocol && protocol->empty()) protocol.reset();
        auto extensions = response->value("Sec-WebSocket-Extensions");
        bool unoffered = protocol && std::find(offered_.begin(), offered_.end(), *protocol) == offered_.end();
        if (unoffered || (extensions && !extensions->empty())) {
            // The server may only pick one of the protocols we offered, and
            // no extension: we offer none.
            Access::setResponse(*task, response);
            hop.response = response;
            return fail(URLError::badServerResponse);
        }
        opening(response, protocol);
    }

    void readNext() override {
        auto max = task->maximumMessageSize();
        ws_->read_message_max(static_cast<std::size_t>(std::max<std::int64_t>(1, max)));
        ws_->async_read(buffer_, asio::bind_cancellation_slot(readStop_.slot(), [s = self()](error_code ec, std::size_t) {
                            s->readDone(ec);
                        }));
    }

    void readDone(const error_code& ec) {
        if (ec) return readFailed(ec);
        reading = false;
        if (finished) return;
        auto bytes = buffer_.data();
        auto* p = static_cast<const std::uint8_t*>(bytes.data());
        std::size_t n = bytes.size();
        // Taken out of the buffer before anything can start the next read into it.
        auto message = ws_->got_text() ? WebSocketMessage(std::string(reinterpret_cast<const char*>(p), n))
                                       : WebSocketMessage(Data(p, p + n));
        buffer_.consume(n);
        received(std::move(message), n);
        maybeRead();
    }

    void write(Outgoing& item) override {
        if (item.kind == Outgoing::Kind::ping) {
            ws_->async_ping(websocket::ping_data(std::to_string(item.pingId).c_str()),
                            asio::bind_cancellation_slot(writeStop_.slot(), [s = self()](error_code ec) { s->wrote(ec); }));
            return;
        }
        ws_->text(item.text);
        ws_->async_write(asio::buffer(item.bytes),
                         asio::bind_cancellation_slot(writeStop_.slot(),
                                                      [s = self()](error_code ec, std::size_t) { s->wrote(ec); }));
    }

    void sendClose(std::int64_t code, const std::string& reason) override {
        websocket::close_reason cr;
        cr.code = static_cast<std::uint16_t>(code);
        if (code != 0) cr.reason = reason.substr(0, kMaxCloseReason);
        ws_->async_close(cr, asio::bind_cancellation_slot(closeStop_.slot(), [s = self()](error_code) {
            s->closed(URLError::cancelled);
        }));
    }

    void closeDecided() override {
        // A reader that meets a message over the limit fails the connection
        // itself: it sends a close frame of its own and so waits for the
        // write side, which our close holds while it waits for the read side.
        // Neither would ever go on. While we close, the buffer's cap bounds
        // what a message may take instead; going over it ends the read
        // without a frame of its own.
        auto max = static_cast<std::size_t>(std::max<std::int64_t>(1, task->maximumMessageSize()));
        buffer_.max_size(std::max(max, buffer_.size()));
        ws_->read_message_max(0);
    }

    std::pair<std::int64_t, std::optional<Data>> peerReason() override {
        const auto& r = ws_->reason();
        std::optional<Data> reason;
        if (!r.reason.empty()) reason = dataFromString(std::string_view(r.reason.data(), r.reason.size()));
        // No status in the frame reads as "no status received".
        return {r.code == 0 ? 1005 : static_cast<std::int64_t>(r.code), reason};
    }

    bool streamOpen() const override { return ws_->is_open(); }

    void drop() override {
        resolver_.cancel();
        error_code ignored;
        auto& socket = beast::get_lowest_layer(*ws_).socket();
        if (socket.is_open()) {
            socket.shutdown(tcp::socket::shutdown_both, ignored);
            socket.close(ignored);
        }
        // Closing the socket ends only the operations waiting on it; one that
        // waits inside the stream for another (a misbehaving peer can leave
        // the reader and our close each waiting for the other) is ended here.
        // Later, like the socket's own aborts, so that nothing answers while
        // the connection is still ending.
        asio::post(hub.io, [s = self()] {
            for (auto* stop : {&s->readStop_, &s->writeStop_, &s->closeStop_})
                stop->emit(asio::cancellation_type::terminal);
        });
    }

    tcp::resolver resolver_;
    PresentedTrust presented_;
    std::unique_ptr<ssl::context> tls_; // outlives the stream that uses it
    std::optional<websocket::stream<Next>> ws_;
    websocket::response_type response_;
    beast::flat_buffer buffer_;
    // One operation of each kind runs at a time, each bound to its signal.
    asio::cancellation_signal readStop_, writeStop_, closeStop_;
    std::string host_;
    int port_ = 0;
    std::vector<std::string> offered_; // the protocols the opening request offers
};

// Ends a connection as the session's invalidation cancels it.
void cancelForInvalidation(Connection& c) {
    if (c.finished) return;
    Access::transition(*c.task, State::running, State::canceling);
    Access::transition(*c.task, State::suspended, State::canceling);
    c.cancel();
}

bool wantsTLS(const URLRequest& request) {
    auto scheme = request.url ? asciiLowercased(request.url->scheme().value_or("")) : std::string();
    return scheme == "wss" || scheme == "https";
}

} // namespace

WebSocketTransport::WebSocketTransport(URLSessionConfiguration configuration,
                                       std::shared_ptr<OperationQueue> delegateQueue,
                                       std::shared_ptr<TransferEngine> engine)
    : hub_(std::make_shared<Hub>(std::move(configuration), std::move(delegateQueue), std::move(engine))) {}

WebSocketTransport::~WebSocketTransport() { shutdown(); }

void WebSocketTransport::attach(std::weak_ptr<URLSession> session) { hub_->session = std::move(session); }

void WebSocketTransport::shutdown() {
    std::thread thread;
    {
        std::lock_guard lock(hub_->mutex);
        if (hub_->stopped) return;
        hub_->stopped = true;
        thread.swap(hub_->thread);
    }
    if (!thread.joinable()) return; // never started: no connection was ever made
    Hub* hub = hub_.get();
    hub->command([hub] {
        hub->stopping = true;
        for (auto& [task, c] : hub->connections) c->abort();
        hub->connections.clear();
        hub->guard.reset(); // the loop ends once the aborted operations have run
    });
    if (thread.get_id() == std::this_thread::get_id())
        thread.detach();
    else
        thread.join();
}

std::shared_ptr<URLSessionWebSocketTask> WebSocketTransport::makeTask(std::uint64_t taskIdentifier,
                                                                      const URLRequest& request) {
    std::weak_ptr<WebSocketTransport> weak = shared_from_this();
    auto task = std::make_shared<URLSessionWebSocketTask>(taskIdentifier, request, weak, weak, hub_->queue);
    // Tasks made after invalidation never hold it up: they fail when resumed.
    // The hold goes out before the flag is read: an invalidation that the read
    // does not see reaches the transfer loop after the hold, and so waits for
    // this socket; one that it sees gets the hold back at once.
    hub_->engine->holdInvalidation();
    const bool late = hub_->invalidated.load();
    if (late) hub_->engine->releaseInvalidation();
    std::shared_ptr<Connection> c;
    try {
        hub_->startThread();
        if (wantsTLS(request))
            c = std::make_shared<Socket<true>>(*hub_, task, !late);
        else
            c = std::make_shared<Socket<false>>(*hub_, task, !late);
    } catch (...) {
        // No thread or no descriptor for the socket: the task is never made,
        // and the session must not wait for it.
        if (!late) hub_->engine->releaseInvalidation();
        throw;
    }
    c->madeAfterInvalidation = late;
    Hub* hub = hub_.get();
    hub->command([hub, c] {
        if (hub->stopping) return;
        hub->connections.emplace(c->task.get(), c);
        // Made before the invalidation, but placed after its cancel went by:
        // cancelled now, as that cancel would have done.
        if (hub->cancelledAll && !c->madeAfterInvalidation) cancelForInvalidation(*c);
    });
    return task;
}

void WebSocketTransport::invalidate(bool cancelTasks) {
    hub_->invalidated = true;
    if (!cancelTasks) return;
    Hub* hub = hub_.get();
    hub->command([hub] {
        hub->cancelledAll = true;
        std::vector<std::shared_ptr<Connection>> all;
        for (auto& [task, c] : hub->connections) all.push_back(c);
        for (auto& c : all) cancelForInvalidation(*c);
    });
}

void WebSocketTransport::resumeTask(const std::shared_ptr<URLSessionTask>& task) {
    if (!Access::transition(*task, State::suspended, State::running)) return;
    Hub* hub = hub_.get();
    // Run after the hub began to stop, the call is dropped as one never run:
    // the task ends as cancelled instead of staying running for good.
    hub->command([hub, called = CalledTask(task)]() mutable {
        if (hub->stopping) return;
        auto calledTask = called.take();
        if (calledTask->state() != State::running) return; // suspended or cancelled again since
        if (auto c = hub->find(calledTask.get())) c->resume();
    });
}

void WebSocketTransport::suspendTask(const std::shared_ptr<URLSessionTask>& task) {
    if (!Access::transition(*task, State::running, State::suspended)) return;
    Hub* hub = hub_.get();
    hub->command([hub, task] {
        if (task->state() != State::suspended) return;
        if (auto c = hub->find(task.get())) c->suspend();
    });
}

void WebSocketTransport::cancelTask(const std::shared_ptr<URLSessionTask>& task) {
    if (!Access::transition(*task, State::running, State::canceling) &&
        !Access::transition(*task, State::suspended, State::canceling))
        return;
    Hub* hub = hub_.get();
    hub->command([hub, called = CalledTask(task)]() mutable {
        if (hub->stopping) return; // dropped: the task ends as cancelled
        auto calledTask = called.take();
        if (auto c = hub->find(calledTask.get())) c->cancel();
    });
}

void WebSocketTransport::cancelProducingResumeData(const std::shared_ptr<URLSessionTask>& task,
                                                   std::function<void(std::optional<Data>)> completion) {
    // A connection has nothing to resume from.
    cancelTask(task);
    if (completion) hub_->postRaw([completion] { completion(std::nullopt); });
}

void WebSocketTransport::sendMessage(const std::shared_ptr<URLSessionWebSocketTask>& task, WebSocketMessage message,
                                     std::function<void(ErrorPtr)> completion) {
    if (completion) completion = hub_->answeredOnce(std::move(completion));
    Hub* hub = hub_.get();
    hub->command([hub, task, message = std::move(message), completion = std::move(completion)]() mutable {
        if (auto c = hub->find(task.get()))
            c->send(std::move(message), std::move(completion));
        else if (completion)
            hub->postRaw([completion] { completion(posixError(ENOTCONN)); });
    });
}

void WebSocketTransport::receiveMessage(const std::shared_ptr<URLSessionWebSocketTask>& task,
                                        std::function<void(std::optional<WebSocketMessage>, ErrorPtr)> completion) {
    if (!completion) return;
    completion = hub_->answeredOnce(std::move(completion));
    Hub* hub = hub_.get();
    hub->command([hub, task, completion = std::move(completion)]() mutable {
        if (auto c = hub->find(task.get()))
            c->receive(std::move(completion));
        else if (!hub->takeUnread(task, completion))
            hub->postRaw([completion] { completion(std::nullopt, posixError(ENOTCONN)); });
    });
}

void WebSocketTransport::sendPing(const std::shared_ptr<URLSessionWebSocketTask>& task,
                                  std::function<void(ErrorPtr)> pongReceiveHandler) {
    if (pongReceiveHandler) pongReceiveHandler = hub_->answeredOnce(std::move(pongReceiveHandler));
    Hub* hub = hub_.get();
    hub->command([hub, task, handler = std::move(pongReceiveHandler)]() mutable {
        if (auto c = hub->find(task.get()))
            c->ping(std::move(handler));
        else if (handler)
            hub->postRaw([handler] { handler(posixError(ENOTCONN)); });
    });
}

void WebSocketTransport::cancelWithCloseCode(const std::shared_ptr<URLSessionWebSocketTask>& task,
                                             std::int64_t closeCode, std::optional<Data> reason) {
    if (!Access::transition(*task, State::running, State::canceling) &&
        !Access::transition(*task, State::suspended, State::canceling))
        return;
    Hub* hub = hub_.get();
    hub->command([hub, called = CalledTask(task), closeCode, reason = std::move(reason)]() mutable {
        if (hub->stopping) return; // dropped: the task ends as cancelled
        auto c = hub->find(called.take().get());
        if (!c) return;
        if (!c->began)
            c->cancel();
        else
            c->closeWith(closeCode, std::move(reason));
    });
}

} // namespace engine
} // namespace platform
