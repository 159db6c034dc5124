// Web-socket tasks of the real URL session against the local echo peer:
// opening, messages, pings, closing from either side, server trust, failures
// and invalidation.
#include "tests/urlsession/Support.hpp"

#include "platform/urlsession/HTTPCookie.hpp"
#include "platform/urlsession/HTTPCookieStorage.hpp"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <future>
#include <limits>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <variant>

using namespace testsupport;
using namespace std::chrono_literals;
using CloseCode = URLSessionWebSocketTask::CloseCode;
using Message = URLSessionWebSocketTask::Message;

namespace {

// Also records the socket's own events: "open <protocol or ->" and
// "close <code> <reason or ->".
class SocketRecorder : public Recorder {
public:
    void didOpenWithProtocol(URLSession&, const WebSocketTaskPtr&, const std::optional<std::string>& p) override {
        add("open " + p.value_or("-"));
    }
    void didCloseWithCode(URLSession&, const WebSocketTaskPtr&, CloseCode code, const std::optional<Data>& r) override {
        add("close " + std::to_string(static_cast<std::int64_t>(code)) + " " +
            (r ? std::string(r->begin(), r->end()) : std::string("-")));
    }
};

struct SocketFixture : BasicSessionFixture<SocketRecorder> {
    using BasicSessionFixture::BasicSessionFixture;
    std::shared_ptr<URLSessionWebSocketTask> open(const URLRequest& request) {
        auto task = session->webSocketTask(request);
        task->resume();
        EXPECT_TRUE(recorder->waitFor("open")) << ::testing::PrintToString(recorder->events());
        return task;
    }
};

struct Received {
    std::optional<Message> message;
    ErrorPtr error;
};

ErrorPtr timedOut() { return makeError("test", -1, "no answer in time"); }

// Asks now and answers later: the call is made before this returns.
std::future<Received> receiveLater(URLSessionWebSocketTask& task) {
    auto p = std::make_shared<std::promise<Received>>();
    task.receiveMessage([p](std::optional<Message> m, ErrorPtr e) { p->set_value({m, e}); });
    return p->get_future();
}

std::future<ErrorPtr> pingLater(URLSessionWebSocketTask& task) {
    auto p = std::make_shared<std::promise<ErrorPtr>>();
    task.sendPing([p](ErrorPtr e) { p->set_value(e); });
    return p->get_future();
}

template <class T>
T await(std::future<T> f, T late) {
    return f.wait_for(20s) == std::future_status::ready ? f.get() : late;
}
Received await(std::future<Received> f) { return await(std::move(f), Received{std::nullopt, timedOut()}); }
ErrorPtr await(std::future<ErrorPtr> f) { return await(std::move(f), timedOut()); }

Received receive(URLSessionWebSocketTask& task) { return await(receiveLater(task)); }
ErrorPtr ping(URLSessionWebSocketTask& task) { return await(pingLater(task)); }

ErrorPtr send(URLSessionWebSocketTask& task, Message m) {
    auto p = std::make_shared<std::promise<ErrorPtr>>();
    task.sendMessage(m, [p](ErrorPtr e) { p->set_value(e); });
    return await(p->get_future());
}

std::string describe(const Received& r) {
    if (r.error) return r.error->debugDescription();
    if (!r.message) return "nothing";
    return r.message->isString() ? "text " + r.message->string() : "data";
}

std::string lowercase(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char ch) { return std::tolower(ch); });
    return s;
}

Message text(std::string s) { return Message(std::move(s)); }
Data bytes(std::string_view s) { return Data(s.begin(), s.end()); }

bool isPOSIX(const ErrorPtr& e, int code) { return e && e->domain() == "NSPOSIXErrorDomain" && e->code() == code; }

// A peer that speaks frames byte by byte, for what a well-behaved server never
// sends and for looking at what the client puts on the wire. It takes one
// connection, answers the upgrade, writes `script` (frames, and pauses
// between them) and then reads the client's frames (unmasked) until the
// client's close, which it echoes.
class RawPeer {
public:
    // Ends the connection at once with a reset, without reading on.
    struct HangUp {};
    // Reads on, answering nothing (not even a close), until the client goes away.
    struct Mute {};
    // Keeps the connection open, reading nothing and never closing, until the
    // peer itself goes.
    struct Hold {};
    using Step = std::variant<std::string, std::chrono::milliseconds, HangUp, Mute, Hold>;
    struct Frame {
        bool fin = true;
        int opcode = 1;
        std::string payload;
    };

    // `head` holds further field lines ("Name: value\r\n") for the upgrade answer;
    // `answer`, when given, is sent instead of the whole upgrade answer.
    explicit RawPeer(std::vector<Step> script, std::string head = {}, std::optional<std::string> answer = std::nullopt)
        : script_(std::move(script)), head_(std::move(head)), answer_(std::move(answer)) {
        listener_ = listenOnLoopback(1, port_);
        thread_ = std::thread([this] { serve(); });
    }
    ~RawPeer() {
        leaving_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        ::close(listener_);
    }

    std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/"; }

    // The frames the client sent, once it closed or went away.
    std::vector<Frame> received() {
        if (thread_.joinable()) thread_.join();
        return received_;
    }

    static std::string frame(int opcode, std::string_view payload, bool fin = true) {
        std::string f(1, static_cast<char>((fin ? 0x80 : 0) | opcode));
        if (payload.size() < 126) {
            f += static_cast<char>(payload.size());
        } else {
            f += static_cast<char>(126);
            f += static_cast<char>(payload.size() >> 8);
            f += static_cast<char>(payload.size() & 0xff);
        }
        return f + std::string(payload);
    }

private:
    void serve() {
        int fd = ::accept(listener_, nullptr, nullptr);
        if (fd < 0) return;
        timeval limit{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        std::string head;
        char c;
        while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) head += c;
        std::string lowered = lowercase(head);
        auto at = lowered.find("sec-websocket-key:");
        std::string key;
        if (at != std::string::npos) {
            at = head.find_first_not_of(' ', at + 18);
            key = head.substr(at, head.find("\r\n", at) - at);
        }
        send(fd, answer_ ? *answer_
                         : "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                           "Sec-WebSocket-Accept: " + acceptFor(key) + "\r\n" + head_ + "\r\n");
        for (const auto& step : script_) {
            if (const auto* bytes = std::get_if<std::string>(&step)) {
                send(fd, *bytes);
            } else if (const auto* pause = std::get_if<std::chrono::milliseconds>(&step)) {
                std::this_thread::sleep_for(*pause);
            } else if (std::holds_alternative<Mute>(step)) {
                while (auto f = readFrame(fd)) received_.push_back(*f);
                ::close(fd);
                return;
            } else if (std::holds_alternative<Hold>(step)) {
                while (!leaving_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
                ::close(fd);
                return;
            } else {
                linger now{1, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
                ::close(fd);
                return;
            }
        }
        while (auto f = readFrame(fd)) {
            received_.push_back(*f);
            if (f->opcode == 8) {
                send(fd, frame(8, f->payload));
                break;
            }
        }
        ::close(fd);
    }

    static std::string acceptFor(const std::string& key) {
        std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
        unsigned char digest[SHA_DIGEST_LENGTH];
        SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
        unsigned char out[64];
        int n = EVP_EncodeBlock(out, digest, SHA_DIGEST_LENGTH);
        return std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
    }

    static void send(int fd, const std::string& bytes) {
        if (!bytes.empty()) ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }

    static bool readExactly(int fd, std::string& into, std::size_t n) {
        into.resize(n);
        std::size_t got = 0;
        while (got < n) {
            auto r = ::recv(fd, into.data() + got, n - got, 0);
            if (r <= 0) return false;
            got += static_cast<std::size_t>(r);
        }
        return true;
    }

    static std::optional<Frame> readFrame(int fd) {
        std::string h;
        if (!readExactly(fd, h, 2)) return std::nullopt;
        Frame f;
        f.fin = (h[0] & 0x80) != 0;
        f.opcode = h[0] & 0x0f;
        std::uint64_t length = static_cast<unsigned char>(h[1]) & 0x7f;
        std::string ext;
        if (length == 126) {
            if (!readExactly(fd, ext, 2)) return std::nullopt;
            length = (std::uint64_t(static_cast<unsigned char>(ext[0])) << 8) | static_cast<unsigned char>(ext[1]);
        } else if (length == 127) {
            if (!readExactly(fd, ext, 8)) return std::nullopt;
            length = 0;
            for (char b : ext) length = (length << 8) | static_cast<unsigned char>(b);
        }
        std::string mask;
        if ((h[1] & 0x80) && !readExactly(fd, mask, 4)) return std::nullopt;
        if (!readExactly(fd, f.payload, length)) return std::nullopt;
        if (!mask.empty())
            for (std::size_t i = 0; i < f.payload.size(); ++i) f.payload[i] ^= mask[i % 4];
        return f;
    }

    std::vector<Step> script_;
    std::string head_;
    std::optional<std::string> answer_;
    std::atomic<bool> leaving_{false};
    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::vector<Frame> received_;
};

bool isWholeUTF8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        auto b = static_cast<unsigned char>(s[i]);
        std::size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
        if (n == 0 || i + n > s.size()) return false;
        for (std::size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) return false;
        i += n;
    }
    return true;
}

class WebSocketTask : public PeerTest {};

TEST_F(WebSocketTask, EchoesTextAsTextAndBinaryAsBinaryInArrivalOrder) {
    SocketFixture f;
    auto task = f.session->webSocketTask(requestFor(peer("ws")));
    // A receive may wait before the task opens; later messages wait for their receive.
    auto first = receiveLater(*task);
    EXPECT_TRUE(isPOSIX(receive(*task).error, EBUSY)); // one receive waits at a time
    task->resume();
    EXPECT_EQ(send(*task, text("hello")), nullptr);
    EXPECT_EQ(send(*task, Message(Data{0, 1, 2, 255})), nullptr);
    EXPECT_EQ(send(*task, text("")), nullptr);

    auto a = await(std::move(first));
    ASSERT_TRUE(a.message) << (a.error ? a.error->debugDescription() : "");
    EXPECT_EQ(*a.message, text("hello"));
    auto b = receive(*task);
    ASSERT_TRUE(b.message);
    ASSERT_TRUE(b.message->isData());
    EXPECT_EQ(b.message->data(), (Data{0, 1, 2, 255}));
    auto c = receive(*task);
    ASSERT_TRUE(c.message);
    EXPECT_EQ(*c.message, text(""));
    EXPECT_EQ(task->state(), URLSessionTask::State::running);
    EXPECT_EQ(task->countOfBytesSent(), 9);
    EXPECT_EQ(task->countOfBytesReceived(), 9);
}

// Payload lengths where a frame's length field changes size (7 bits up to
// 125, 16 bits up to 65535, 64 bits past it), and a message exactly as large
// as the standard limit: each comes back whole, in both directions.
TEST_F(WebSocketTask, MessagesAtTheFrameLengthBoundariesComeBackWhole) {
    SocketFixture f;
    auto task = f.open(requestFor(peer("ws")));
    std::int64_t total = 0;
    for (std::size_t length : {125u, 126u, 127u, 65535u, 65536u, 65537u, 1u << 20}) {
        SCOPED_TRACE(length);
        Data payload(length);
        for (std::size_t i = 0; i < length; ++i) payload[i] = static_cast<std::uint8_t>(i % 251);
        EXPECT_EQ(send(*task, Message(payload)), nullptr);
        auto echoed = receive(*task);
        ASSERT_TRUE(echoed.message) << (echoed.error ? echoed.error->debugDescription() : "");
        ASSERT_TRUE(echoed.message->isData());
        EXPECT_EQ(echoed.message->data().size(), length);
        EXPECT_TRUE(echoed.message->data() == payload);
        total += static_cast<std::int64_t>(length);
    }
    EXPECT_EQ(task->countOfBytesSent(), total);
    EXPECT_EQ(task->countOfBytesReceived(), total);
    EXPECT_EQ(task->state(), URLSessionTask::State::running);
}

// A task resumed and suspended again before its connection began, then
// resumed for good, reads as any other: the pause asked for before the start
// ends with the resume that starts it.
TEST_F(WebSocketTask, ATaskPausedBeforeItsConnectionBeganReadsOnceResumed) {
    SocketFixture f;
    auto task = f.session->webSocketTask(requestFor(peer("ws")));
    task->resume();
    task->suspend();
    // The transport takes calls in order: once a later task's cancel has
    // ended it, the resume and the suspend have both been acted on (the
    // resume finding the task suspended again, the suspend finding it unbegun).
    auto probe = f.session->webSocketTask(requestFor(peer("ws")));
    probe->cancel();
    ASSERT_TRUE(f.recorder->waitFor("complete"));
    task->resume();
    ASSERT_TRUE(f.recorder->waitFor("open")) << ::testing::PrintToString(f.recorder->events());
    EXPECT_EQ(send(*task, text("hello")), nullptr);
    auto echoed = receive(*task);
    ASSERT_TRUE(echoed.message) << (echoed.error ? echoed.error->debugDescription() : "");
    EXPECT_EQ(*echoed.message, text("hello"));
}

TEST_F(WebSocketTask, PeerCloseReportsCodeAndReasonThenCompletesWithoutError) {
    SocketFixture f;
    auto task = f.open(requestFor(peer("ws")));
    EXPECT_EQ(send(*task, text("close:4001:bye now")), nullptr);
    ASSERT_TRUE(f.recorder->waitForCompletion());

    EXPECT_EQ(f.recorder->events(),
              (std::vector<std::string>{"open -", "close 4001 bye now", "metrics", "complete"}));
    EXPECT_EQ(task->closeCode(), static_cast<CloseCode>(4001));
    EXPECT_EQ(task->closeReason(), bytes("bye now"));
    EXPECT_EQ(task->error(), nullptr);
    EXPECT_EQ(task->state(), URLSessionTask::State::completed);
    // The opening exchange is the task's response and its one transaction.
    auto response = std::dynamic_pointer_cast<const HTTPURLResponse>(task->response());
    ASSERT_TRUE(response);
    EXPECT_EQ(response->statusCode(), 101);
    ASSERT_TRUE(f.recorder->metrics);
    ASSERT_EQ(f.recorder->metrics->transactionMetrics.size(), 1u);
    const auto& hop = f.recorder->metrics->transactionMetrics[0];
    EXPECT_EQ(hop.remoteAddress, "127.0.0.1");
    EXPECT_TRUE(hop.connectEndDate.has_value());

    // After the end, receives, sends and pings fail instead of waiting forever.
    EXPECT_TRUE(isPOSIX(receive(*task).error, ENOTCONN));
    EXPECT_TRUE(isPOSIX(send(*task, text("late")), ENOTCONN));
    EXPECT_TRUE(isPOSIX(ping(*task), ENOTCONN));
}

// The peer's close frame is its close, also when the connection is gone
// before our answering frame or the secure channel's own goodbye could go out.
TEST_F(WebSocketTask, APeerCloseFrameIsReportedEvenIfTheConnectionEndsRightAfterIt) {
    const auto status = [](int code, std::string reason) {
        return std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xff)} + reason;
    };
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        RawPeer raw({std::chrono::milliseconds(100), RawPeer::frame(8, status(4001, "bye")), RawPeer::HangUp{}});
        SocketFixture f;
        auto task = f.open(requestFor(raw.url()));
        auto waiting = receiveLater(*task); // keeps the socket reading
        ASSERT_TRUE(f.recorder->waitForCompletion());
        EXPECT_EQ(f.recorder->events(), (std::vector<std::string>{"open -", "close 4001 bye", "metrics", "complete"}));
        EXPECT_EQ(task->closeCode(), static_cast<CloseCode>(4001));
        EXPECT_EQ(task->error(), nullptr);
        EXPECT_TRUE(await(std::move(waiting)).error);
    }
}

// What the peer's close frame says is what the task reports, a frame without
// a status reads as "no status received"; a connection that ends with no close
// frame at all is a lost connection, with no close to report.
TEST_F(WebSocketTask, ThePeersCloseFrameIsReportedAsItCame) {
    const auto status = [](int code, std::string reason) {
        return std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xff)} + reason;
    };
    const std::string longest(123, 'r');
    struct Case {
        const char* name;
        std::vector<RawPeer::Step> script;
        std::vector<std::string> events;
        std::int64_t code;
        std::optional<Data> reason;
    };
    const Case cases[] = {
        {"normal without reason", {RawPeer::frame(8, status(1000, ""))},
         {"open -", "close 1000 -", "metrics", "complete"}, 1000, std::nullopt},
        {"longest reason", {RawPeer::frame(8, status(4001, longest))},
         {"open -", "close 4001 " + longest, "metrics", "complete"}, 4001, bytes(longest)},
        {"no status", {RawPeer::frame(8, "")}, {"open -", "close 1005 -", "metrics", "complete"}, 1005, std::nullopt},
        {"no close frame", {std::chrono::milliseconds(50), RawPeer::HangUp{}},
         {"open -", "metrics", "complete -1005"}, 0, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawPeer raw(c.script);
        SocketFixture f;
        auto task = f.open(requestFor(raw.url()));
        auto waiting = receiveLater(*task); // keeps the socket reading
        ASSERT_TRUE(f.recorder->waitForCompletion());
        EXPECT_EQ(f.recorder->events(), c.events);
        EXPECT_EQ(static_cast<std::int64_t>(task->closeCode()), c.code);
        EXPECT_EQ(task->closeReason(), c.reason);
        EXPECT_TRUE(await(std::move(waiting)).error);
    }
}

TEST_F(WebSocketTask, MessagesThatArrivedBeforeThePeerClosedAreStillDelivered) {
    SocketFixture f;
    auto task = f.open(requestFor(peer("ws")));
    EXPECT_EQ(send(*task, text("one")), nullptr);
    EXPECT_EQ(send(*task, text("two")), nullptr);
    EXPECT_EQ(send(*task, text("close:1000")), nullptr);
    ASSERT_TRUE(f.recorder->waitForCompletion());
    EXPECT_EQ(receive(*task).message, text("one"));
    EXPECT_EQ(receive(*task).message, text("two"));
    EXPECT_TRUE(isPOSIX(receive(*task).error, ENOTCONN));
    EXPECT_EQ(f.recorder->count("close 1000 -"), 1);
}

// Unread messages of an ended socket wait for the receives that ask, but do
// not keep the task: one its caller has dropped can never ask, and a long-lived
// session would otherwise keep every such task and its messages.
TEST_F(WebSocketTask, AnEndedSocketsUnreadMessagesDoNotKeepItsTask) {
    SocketFixture f;
    std::weak_ptr<URLSessionWebSocketTask> dropped;
    {
        auto task = f.open(requestFor(peer("ws")));
        dropped = task;
        EXPECT_EQ(send(*task, text("never read")), nullptr);
        std::this_thread::sleep_for(300ms); // echoed and read, with no receive asking
        task->cancel();
        ASSERT_TRUE(f.recorder->waitForCompletion());
    }
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!dropped.expired() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(dropped.expired());

    // A socket kept by its caller still reads what came before its end.
    SocketFixture g;
    auto kept = g.open(requestFor(peer("ws")));
    EXPECT_EQ(send(*kept, text("read later")), nullptr);
    std::this_thread::sleep_for(300ms);
    kept->cancel();
    ASSERT_TRUE(g.recorder->waitForCompletion());
    EXPECT_EQ(receive(*kept).message, text("read later"));
    EXPECT_TRUE(isPOSIX(receive(*kept).error, ENOTCONN));
}

TEST_F(WebSocketTask, CloseWithCodeSendsItTruncatesTheReasonAndEndsAsCancelled) {
    SocketFixture f;
    auto task = f.open(requestFor(peer("ws")));
    auto waiting = receiveLater(*task);
    std::string longReason(200, 'r');
    task->cancelWithCloseCode(CloseCode::goingAway, bytes(longReason));
    EXPECT_NE(task->state(), URLSessionTask::State::running);
    ASSERT_TRUE(f.recorder->waitForCompletion());

    std::string sent(123, 'r');
    EXPECT_EQ(f.recorder->events(),
              (std::vector<std::string>{"open -", "close 1001 " + sent, "metrics", "complete -999"}));
    EXPECT_EQ(task->closeCode(), CloseCode::goingAway);
    EXPECT_EQ(task->closeReason(), bytes(sent));
    EXPECT_EQ(task->state(), URLSessionTask::State::completed);
    EXPECT_TRUE(await(std::move(waiting)).error);
    EXPECT_TRUE(isPOSIX(send(*task, text("late")), ENOTCONN));
}

// A close asked for while the peer's own close is being taken in: once the
// call left the task canceling, it ends as cancelled, never well. The call is
// made the moment the peer's close code shows, so it lands while the I/O
// thread ends the task; each round is one more chance at that moment.
TEST_F(WebSocketTask, ACloseThatFindsTheTaskUnendedEndsItCancelledEvenAsThePeerCloses) {
    int landed = 0;
    for (int round = 0; round < 60 && !HasFailure(); ++round) {
        SocketFixture f;
        auto task = f.open(requestFor(peer("ws")));
        task->sendMessage(text("close:1000"), [](ErrorPtr) {});
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (task->closeCode() == CloseCode::invalid && std::chrono::steady_clock::now() < deadline) {
        }
        task->cancelWithCloseCode(CloseCode::goingAway, std::nullopt);
        const bool found = task->state() == URLSessionTask::State::canceling;
        ASSERT_TRUE(f.recorder->waitForCompletion());
        ASSERT_TRUE(f.recorder->settle(*f.session));
        if (!found) continue;
        ++landed;
        EXPECT_EQ(codeOf(task->error()), URLError::cancelled) << "round " << round;
        EXPECT_EQ(f.recorder->count("complete -999"), 1) << "round " << round;
    }
    RecordProperty("closesThatFoundTheTaskUnended", landed);
}

// What our close frame carries: a code a peer accepts (anything else goes out
// as a close without status) and at most 123 bytes of reason, never cut inside
// a character, since peers refuse a reason that is not UTF-8.
TEST_F(WebSocketTask, OurCloseFrameCarriesAValidCodeAndAWholeReason) {
    std::string accents;
    for (int i = 0; i < 62; ++i) accents += "\xc3\xa9"; // 124 bytes of two-byte characters
    struct Case {
        const char* name;
        std::int64_t code;
        std::string reason;
        std::string wire; // the close frame's payload
    };
    const auto status = [](int code, std::string reason) {
        return std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xff)} + reason;
    };
    const Case cases[] = {
        {"short", 4000, "bye", status(4000, "bye")},
        {"long text", 1001, std::string(200, 'r'), status(1001, std::string(123, 'r'))},
        {"cut between characters", 1000, accents, status(1000, accents.substr(0, 122))},
        {"reserved code", 1004, "x", ""},
        {"state, not a code", 1006, "x", ""},
        {"reason that is not UTF-8", 1000, "bad \xff", status(1000, "")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawPeer raw({});
        SocketFixture f;
        auto task = f.open(requestFor(raw.url()));
        task->cancelWithCloseCode(static_cast<CloseCode>(c.code), bytes(c.reason));
        ASSERT_TRUE(f.recorder->waitForCompletion());
        // The task reports the reason that went out with the frame, if any.
        std::optional<Data> sentReason;
        if (c.wire.size() > 2) sentReason = bytes(c.wire.substr(2));
        EXPECT_EQ(task->closeReason(), sentReason);
        EXPECT_EQ(f.recorder->count("close " + std::to_string(c.code) + " " +
                                    (sentReason ? c.wire.substr(2) : std::string("-"))),
                  1)
            << ::testing::PrintToString(f.recorder->events());
        auto frames = raw.received();
        ASSERT_FALSE(frames.empty());
        EXPECT_EQ(frames.back().opcode, 8);
        EXPECT_EQ(frames.back().payload, c.wire);
        EXPECT_TRUE(isWholeUTF8(frames.back().payload.size() > 2 ? frames.back().payload.substr(2) : ""));
    }
}

// A text frame must hold UTF-8, or the peer fails the connection: text that
// is not UTF-8 is refused before it goes out, and the socket stays open.
TEST_F(WebSocketTask, TextThatIsNotUTF8IsRefusedAndNotSent) {
    RawPeer raw({});
    SocketFixture f;
    auto task = f.open(requestFor(raw.url()));
    EXPECT_TRUE(isPOSIX(send(*task, text("cut \xc3")), EINVAL));
    EXPECT_TRUE(isPOSIX(send(*task, text("\xff\xfe")), EINVAL));
    EXPECT_EQ(send(*task, text("whole \xc3\xa9")), nullptr);
    task->cancelWithCloseCode(CloseCode::normalClosure, std::nullopt);
    ASSERT_TRUE(f.recorder->waitForCompletion());
    EXPECT_EQ(f.recorder->events(), (std::vector<std::string>{"open -", "close 1000 -", "metrics", "complete -999"}));
    auto frames = raw.received();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].opcode, 1);
    EXPECT_EQ(frames[0].payload, "whole \xc3\xa9");
    EXPECT_EQ(frames[1].opcode, 8);
}

// A message in fragments, with a character split between them and a ping
// from the peer in between, arrives whole; the ping is answered at once.
TEST_F(WebSocketTask, FragmentsAreJoinedAndControlFramesBetweenThemAnswered) {
    RawPeer raw({RawPeer::frame(1, "h\xc3", false), RawPeer::frame(9, "p1"), RawPeer::frame(0, "\xa9l", false),
                 RawPeer::frame(0, "lo")});
    SocketFixture f;
    auto task = f.open(requestFor(raw.url()));
    EXPECT_EQ(receive(*task).message, text("h\xc3\xa9llo"));
    task->cancelWithCloseCode(CloseCode::normalClosure, std::nullopt);
    ASSERT_TRUE(f.recorder->waitForCompletion());
    auto frames = raw.received();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].opcode, 10);
    EXPECT_EQ(frames[0].payload, "p1");
    EXPECT_EQ(frames[1].opcode, 8);
}

// Frames read a byte or a few at a time, with pauses: headers and their 16-
// and 64-bit lengths cut, text fragments cut inside characters of two, three
// and four bytes, an empty fragment and a ping between fragments. Each message
// arrives once, whole and in order; a text whose last fragment ends inside a
// character is no message and fails the socket.
TEST_F(WebSocketTask, FramesReadInSmallPiecesGiveEachMessageWholeOnce) {
    const auto frame = [](int opcode, std::string_view payload, bool fin = true) {
        if (payload.size() <= 0xffff) return RawPeer::frame(opcode, payload, fin);
        std::string f{static_cast<char>((fin ? 0x80 : 0) | opcode), static_cast<char>(127)};
        for (int shift = 56; shift >= 0; shift -= 8) f += static_cast<char>(payload.size() >> shift & 0xff);
        return f + std::string(payload);
    };
    // Pieces of 1, 2 and 3 bytes in turn, a pause after every few.
    const auto inPieces = [](const std::string& bytes) {
        std::vector<RawPeer::Step> steps;
        for (std::size_t at = 0, n = 0; at < bytes.size(); ++n) {
            const std::size_t size = n % 3 + 1;
            steps.emplace_back(bytes.substr(at, size));
            at += size;
            if (n % 4 == 3 && at < 3000) steps.emplace_back(std::chrono::milliseconds(1));
        }
        return steps;
    };
    std::string large(70000, '\0');
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7 % 253);
    const std::string medium = large.substr(0, 300);
    const std::string accented = "caf\xc3\xa9 20 \xe2\x82\xac \xf0\x9d\x84\x9e";
    std::string wire = frame(1, accented.substr(0, 4), false) + frame(9, "p") + frame(0, accented.substr(4, 6), false) +
                       frame(0, "", false) + frame(0, accented.substr(10, 3), false) + frame(0, accented.substr(13));
    wire += frame(2, medium) + frame(2, large.substr(0, 1000), false) + frame(0, large.substr(1000, 60000), false) +
            frame(0, large.substr(61000));
    wire += frame(1, "last");

    std::vector<RawPeer::Step> script = inPieces(wire);
    script.emplace_back(frame(1, "cut \xf0\x9d\x84", false));
    script.emplace_back(std::chrono::milliseconds(5));
    script.emplace_back(frame(0, "\xc3"));
    RawPeer raw(script); // then answers the client's close
    SocketFixture f;
    auto task = f.open(requestFor(raw.url()));
    const std::vector<Message> expected{text(accented), Message(bytes(medium)), Message(bytes(large)), text("last")};
    for (const auto& m : expected) {
        auto r = receive(*task);
        ASSERT_FALSE(r.error) << r.error->localizedDescription();
        ASSERT_TRUE(r.message);
        EXPECT_TRUE(*r.message == m);
    }
    auto r = receive(*task);
    EXPECT_FALSE(r.message);
    EXPECT_TRUE(r.error);
    ASSERT_TRUE(f.recorder->waitForCompletion());
    EXPECT_EQ(codeOf(f.recorder->error), URLError::networkConnectionLost);
}

TEST_F(WebSocketTask, CancelEndsAnOpenSocketAsCancelledWithoutACloseEvent) {
    RawPeer raw({}); // never answers a ping: the pong cannot beat the cancel
    SocketFixture f;
    auto task = f.open(requestFor(raw.url()));
    auto pong = pingLater(*task);
    task->cancel();
    ASSERT_TRUE(f.recorder->waitForCompletion());
    EXPECT_EQ(f.recorder->events(), (std::vector<std::string>{"open -", "metrics", "complete -999"}));
    auto answer = await(std::move(pong));
    EXPECT_TRUE(isPOSIX(answer, ENOTCONN)) // answered, never left hanging
        << (answer ? answer->debugDescription() : std::string("answered without an error"));
}

// Ending a socket while a large message is still being written, at any
// moment of the write: the bytes being written stay valid until the write has
// stopped, and the send is answered once.
TEST_F(WebSocketTask, EndingDuringALargeSendAnswersItOnce) {
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(round);
        SocketFixture f;
        auto task = f.open(requestFor(peer("ws")));
        auto answers = std::make_shared<std::atomic<int>>(0);
        auto p = std::make_shared<std::promise<ErrorPtr>>();
        task->sendMessage(Message(Data(4 << 20, 7)), [p, answers](ErrorPtr e) {
            if (answers->fetch_add(1) == 0) p->set_value(e);
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(round / 2));
        if (round % 2)
            task->cancel();
        else
            task->cancelWithCloseCode(CloseCode::goingAway, std::nullopt);
        ASSERT_TRUE(f.recorder->waitForCompletion());
        auto e = await(p->get_future());
        EXPECT_TRUE(!e || isPOSIX(e, ENOTCONN)) << e->debugDescription();
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(answers->load(), 1);
    }
}

// Closing while a message over the receive limit is sent: the peer's echo of
// it, over the limit too, comes back while our close frame goes out. Whichever
// comes first, every close ends promptly with our code and the session can go.
// The two meet only now and then; several sockets of one session, whose events
// crowd one another, make it happen far more often.
TEST_F(WebSocketTask, ClosingWhileAnEchoOverTheLimitArrivesEndsPromptly) {
    constexpr int kSockets = 6;
    auto count = [](const std::vector<std::string>& events, const std::string& prefix) {
        return std::count_if(events.begin(), events.end(), [&](const auto& e) { return e.rfind(prefix, 0) == 0; });
    };
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        SocketFixture f;
        std::vector<std::shared_ptr<URLSessionWebSocketTask>> tasks;
        for (int i = 0; i < kSockets; ++i) {
            tasks.push_back(f.session->webSocketTask(requestFor(peer("ws"))));
            tasks.back()->resume();
        }
        ASSERT_TRUE(f.recorder->waitUntil([&](const auto& e) { return count(e, "open -") == kSockets; }, 20s));
        for (auto& task : tasks) task->sendMessage(Message(Data(2 << 20, 1)), nullptr);
        for (auto& task : tasks) task->cancelWithCloseCode(CloseCode::goingAway, std::nullopt);
        // Promptly: a close that waits for the peer instead ends only on the
        // 60 s idle timer. Six 2 MiB echoes take seconds on a loaded machine
        // under a thread sanitizer, so the bound sits between the two.
        ASSERT_TRUE(f.recorder->waitUntil([&](const auto& e) { return count(e, "complete") == kSockets; }, 25s))
            << ::testing::PrintToString(f.recorder->events());
        EXPECT_EQ(count(f.recorder->events(), "close 1001 -"), kSockets);
        EXPECT_EQ(count(f.recorder->events(), "complete -999"), kSockets); // cancelled
    }
}

TEST_F(WebSocketTask, SuspendHoldsIncomingMessagesUntilResumed) {
    SocketFixture f;
    auto task = f.open(requestFor(peer("ws")));
    task->suspend();
    auto waiting = receiveLater(*task);
    EXPECT_EQ(send(*task, text("held")), nullptr); // sending goes on
    ASSERT_EQ(waiting.wait_for(300ms), std::future_status::timeout) << describe(waiting.get());
    task->resume();
    EXPECT_EQ(await(std::move(waiting)).message, text("held"));
}

// Messages no receive has asked for are read only up to a bound on the
// memory they hold, and each message counts towards it, not only its bytes:
// a peer sending empty messages by the million would otherwise be read on
// without end. Every thousandth message holds one byte, to tell how far
// reading got.
TEST_F(WebSocketTask, UnaskedMessagesAreReadOnlyUpToABoundEvenWhenEmpty) {
    constexpr std::int64_t kMessages = 1'000'000;
    std::string flood;
    flood.reserve(2 * kMessages + kMessages / 1000);
    for (std::int64_t i = 1; i <= kMessages; ++i) flood += RawPeer::frame(1, i % 1000 == 0 ? "x" : "");
    RawPeer raw({flood});
    SocketFixture f;
    auto task = f.open(requestFor(raw.url()));
    // Reading has stopped once the count holds still for a second, or all came.
    std::int64_t read = -1;
    for (int still = 0; still < 5 && read < kMessages / 1000;) {
        std::this_thread::sleep_for(200ms);
        const std::int64_t now = task->countOfBytesReceived();
        still = now == read ? still + 1 : 0;
        read = now;
    }
    EXPECT_LT(read, kMessages / 2000) << "thousands of messages read before any receive asked";
    task->cancel();
    ASSERT_TRUE(f.recorder->waitForCompletion());
}

// A receive left waiting by a suspend when the task ends still gets the
// messages read before the end, and only then the failure; none is kept back
// for a receive that will never come.
TEST_F(WebSocketTask, AReceiveWaitingAtTheEndGetsTheMessagesReadBeforeIt) {
    SocketFixture f;
    auto task = f.open(requestFor(peer("ws")));
    EXPECT_EQ(send(*task, text("read before the end")), nullptr);
    std::this_thread::sleep_for(300ms); // echoed and read, with no receive asking
    task->suspend();
    auto waiting = receiveLater(*task);
    ASSERT_EQ(waiting.wait_for(200ms), std::future_status::timeout);
    task->cancel();
    ASSERT_TRUE(f.recorder->waitForCompletion());
    EXPECT_EQ(describe(await(std::move(waiting))), "text read before the end");
    EXPECT_TRUE(isPOSIX(receive(*task).error, ENOTCONN));
}

TEST_F(WebSocketTask, TheServerChoosesAmongTheOfferedProtocols) {
    struct Case {
        std::optional<std::string> offered;
        std::string opened;
    };
    for (const Case& c : {Case{std::nullopt, "open -"}, Case{"chat", "open chat"}, Case{"superchat", "open superchat"},
                          Case{"unknown", "open -"}}) {
        SocketFixture f;
        auto request = requestFor(peer("ws"));
        if (c.offered) request.setValue(*c.offered, "Sec-WebSocket-Protocol");
        f.open(request);
        EXPECT_EQ(f.recorder->events().front(), c.opened) << c.offered.value_or("none");
    }
}

// A server may only pick one of the protocols offered, and no extension,
// since we offer none: naming another protocol, one when none was offered, or
// an extension fails the opening as a bad answer.
TEST_F(WebSocketTask, AnAnswerNamingWhatWasNotOfferedFailsTheOpening) {
    struct Case {
        const char* name;
        std::optional<std::string> offered;
        std::string answered; // further field lines of the upgrade answer
        std::string outcome;  // the first delegate event
    };
    const Case cases[] = {
        {"one of those offered", "chat, superchat", "Sec-WebSocket-Protocol: superchat\r\n", "open superchat"},
        {"no protocol offered", std::nullopt, "Sec-WebSocket-Protocol: chat\r\n", "metrics"},
        {"another protocol", "chat", "Sec-WebSocket-Protocol: superchat\r\n", "metrics"},
        {"two protocols at once", "chat, superchat", "Sec-WebSocket-Protocol: chat, superchat\r\n", "metrics"},
        {"an extension", std::nullopt, "Sec-WebSocket-Extensions: permessage-deflate\r\n", "metrics"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawPeer raw({}, c.answered);
        SocketFixture f;
        auto request = requestFor(raw.url());
        if (c.offered) request.setValue(*c.offered, "Sec-WebSocket-Protocol");
        auto task = f.session->webSocketTask(request);
        task->resume();
        ASSERT_TRUE(f.recorder->waitUntil(
            [](const auto& e) { return !e.empty() && (e.front().rfind("open", 0) == 0 || e.back().rfind("complete", 0) == 0); },
            20s));
        EXPECT_EQ(f.recorder->events().front(), c.outcome);
        if (c.outcome != "metrics") {
            task->cancelWithCloseCode(CloseCode::normalClosure, std::nullopt);
            ASSERT_TRUE(f.recorder->waitForCompletion());
            continue;
        }
        EXPECT_EQ(codeOf(task->error()), URLError::badServerResponse);
        auto response = std::dynamic_pointer_cast<const HTTPURLResponse>(task->response());
        ASSERT_TRUE(response);
        EXPECT_EQ(response->statusCode(), 101);
    }
}

// A session header whose value holds a line break would add lines of its own
// to the opening request: the socket fails before connecting, as transfers do.
TEST_F(WebSocketTask, ASessionHeaderWithALineBreakIsRefusedBeforeOpening) {
    auto config = URLSessionConfiguration::ephemeral();
    config.httpAdditionalHeaders = {{"X-Note", "a\r\nX-Injected: yes"}};
    SocketFixture f(config);
    auto task = f.session->webSocketTask(requestFor(peer("ws")));
    task->resume();
    ASSERT_TRUE(f.recorder->waitForCompletion());
    EXPECT_EQ(f.recorder->events(),
              (std::vector<std::string>{"metrics", "complete " + std::to_string(URLError::badURL)}));
}

TEST_F(WebSocketTask, OpeningRequestCarriesRequestSessionAndCookieHeaders) {
    auto config = URLSessionConfiguration::ephemeral();
    config.httpAdditionalHeaders = {{"X-Session", "session"}, {"X-Both", "from session"}};
    auto url = URL::make(peer("ws") + "/chat?room=1");
    config.httpCookieStorage->setCookies({*HTTPCookie::fromSetCookie("sid=42", *url)}, *url);
    SocketFixture f(config);
    URLRequest request(url);
    request.setValue("from request", "X-Both");
    auto task = f.open(request);
    EXPECT_EQ(send(*task, text("headers")), nullptr);
    auto got = receive(*task);
    ASSERT_TRUE(got.message && got.message->isString());
    std::map<std::string, std::string> seen;
    for (const auto& pair : nlohmann::json::parse(got.message->string())) {
        seen[lowercase(pair[0])] = pair[1];
    }
    EXPECT_EQ(seen["x-session"], "session");
    EXPECT_EQ(seen["x-both"], "from request");
    EXPECT_EQ(seen["cookie"], "sid=42");
    EXPECT_EQ(seen["host"], url->host().value() + ":" + std::to_string(url->port().value()));
    EXPECT_EQ(seen.count("user-agent"), 0u) << seen["user-agent"];
}

TEST_F(WebSocketTask, EveryPingGetsItsPongAndPeerPingsAreAnswered) {
    SocketFixture f;
    auto task = f.open(requestFor(peer("ws")));
    auto p1 = pingLater(*task);
    auto p2 = pingLater(*task);
    // The pongs come in while a receive keeps the socket reading.
    EXPECT_EQ(send(*task, text("ping:abc")), nullptr);
    EXPECT_EQ(receive(*task).message, text("pong:abc"));
    EXPECT_EQ(await(std::move(p1)), nullptr);
    EXPECT_EQ(await(std::move(p2)), nullptr);
}

// A pong answers only a ping we sent: one the peer sends on its own, whatever
// its payload, leaves the waiting ping waiting.
TEST_F(WebSocketTask, UnaskedPongsAnswerNoPing) {
    RawPeer raw({std::chrono::milliseconds(300), RawPeer::frame(10, ""), RawPeer::frame(10, "99"),
                 RawPeer::frame(10, "not a number")});
    SocketFixture f;
    auto task = f.open(requestFor(raw.url()));
    auto waiting = receiveLater(*task); // keeps the socket reading
    auto pong = pingLater(*task);
    ASSERT_EQ(pong.wait_for(800ms), std::future_status::timeout) << describe({std::nullopt, pong.get()});
    task->cancel();
    EXPECT_TRUE(isPOSIX(await(std::move(pong)), ENOTCONN));
    ASSERT_TRUE(f.recorder->waitForCompletion());
    EXPECT_TRUE(await(std::move(waiting)).error);
}

TEST_F(WebSocketTask, AMessageOverTheLimitFailsTheConnectionWithMessageTooBig) {
    SocketFixture f;
    auto task = f.session->webSocketTask(requestFor(peer("ws")));
    task->setMaximumMessageSize(16);
    task->resume();
    EXPECT_EQ(send(*task, text("sixteen bytes ok")), nullptr);
    EXPECT_EQ(receive(*task).message, text("sixteen bytes ok"));
    auto waiting = receiveLater(*task);
    EXPECT_EQ(send(*task, text(std::string(17, 'x'))), nullptr);
    EXPECT_TRUE(isPOSIX(await(std::move(waiting)).error, EMSGSIZE));
    ASSERT_TRUE(f.recorder->waitForCompletion());
    EXPECT_EQ(f.recorder->events(),
              (std::vector<std::string>{"open -", "close 1009 -", "metrics",
                                        "complete " + std::to_string(EMSGSIZE)}));
    EXPECT_EQ(task->closeCode(), CloseCode::messageTooBig);
}

TEST_F(WebSocketTask, SecureSocketAsksServerTrustBeforeOpening) {
    SocketFixture f;
    trustPeersCA(*f.recorder);
    auto task = f.open(requestFor(peer("wss")));
    EXPECT_EQ(send(*task, text("over tls")), nullptr);
    EXPECT_EQ(receive(*task).message, text("over tls"));
    auto events = f.recorder->events();
    EXPECT_EQ(events, (std::vector<std::string>{"challenge ServerTrust", "open -"}));
    ASSERT_EQ(f.recorder->challenges.size(), 1u);
    const auto& space = f.recorder->challenges[0].protectionSpace();
    EXPECT_EQ(space.host(), "127.0.0.1");
    EXPECT_EQ(space.authenticationMethod(), URLAuthenticationMethod::serverTrust);
    EXPECT_TRUE(space.serverTrust());
}

// A delegate may keep a trust completion as long as it likes. Answered and let
// go only after the session has gone, it must not take any part of the
// connection with it: the connection's I/O belongs to the session.
TEST_F(WebSocketTask, ATrustCompletionKeptPastItsSessionHoldsNoConnection) {
    auto recorder = std::make_shared<SocketRecorder>();
    std::mutex m;
    std::vector<URLSessionDelegate::ChallengeCompletion> kept;
    recorder->onChallenge = [&](const URLAuthenticationChallenge&, auto done) {
        std::lock_guard lock(m);
        kept.push_back(std::move(done));
    };
    auto session = URLSession::make(URLSessionConfiguration::ephemeral(), recorder, delegateQueue());
    auto task = session->webSocketTask(requestFor(peer("wss")));
    task->resume();
    ASSERT_TRUE(recorder->waitFor("challenge"));
    session->invalidateAndCancel();
    ASSERT_TRUE(recorder->waitFor("invalid"));
    std::weak_ptr<URLSession> gone = session;
    session.reset();
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!gone.expired() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(gone.expired());
    std::vector<URLSessionDelegate::ChallengeCompletion> late;
    {
        std::lock_guard lock(m);
        late.swap(kept);
    }
    ASSERT_EQ(late.size(), 1u);
    late[0](AuthChallengeDisposition::performDefaultHandling, std::nullopt);
    late.clear(); // the last hold on whatever the completion carries
    EXPECT_EQ(recorder->events(),
              (std::vector<std::string>{"challenge ServerTrust", "metrics", "complete -999", "invalid"}));
}

TEST_F(WebSocketTask, DefaultHandlingVerifiesTheChainAndTheHost) {
    auto withHost = [](const std::string& url, const std::string& host) {
        auto u = URL::make(url);
        return "wss://" + host + ":" + std::to_string(*u->port()) + "/";
    };
    struct Case {
        const char* name;
        std::string url;
        long code; // 0: it opens
    };
    const Case cases[] = {
        {"trusted", peer("wss"), 0},
        {"host in another case", withHost(peer("wss"), "LocalHost"), 0},
        // nginx answers no upgrade, but the trust fails before it is asked.
        {"other host's certificate", withHost(peer("nginx_https_wrong_host"), "127.0.0.1"),
         URLError::serverCertificateUntrusted},
        {"expired", withHost(peer("nginx_https_expired"), "127.0.0.1"), URLError::serverCertificateHasBadDate},
    };
    setenv("SSL_CERT_FILE", peer("ca_cert").c_str(), 1); // the store default handling trusts
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SocketFixture f;
        auto task = f.session->webSocketTask(requestFor(c.url));
        task->resume();
        ASSERT_TRUE(f.recorder->waitFor(c.code ? "complete" : "open"));
        EXPECT_EQ(f.recorder->events().front(), "challenge ServerTrust");
        EXPECT_EQ(codeOf(task->error()), c.code);
        EXPECT_EQ(f.recorder->challenges.at(0).protectionSpace().host(), lowercase(URL::make(c.url)->host().value()));
    }
    unsetenv("SSL_CERT_FILE");
}

TEST_F(WebSocketTask, RefusedTrustSendsNoOpeningRequest) {
    struct Case {
        const char* name;
        bool cancel; // else default handling, which does not know the peers' CA
        long code;
    };
    for (const Case& c : {Case{"cancelled", true, URLError::cancelled},
                          Case{"default handling", false, URLError::serverCertificateHasUnknownRoot}}) {
        SCOPED_TRACE(c.name);
        auto counter = testpeers::newCounter("tls");
        SocketFixture f;
        f.recorder->onChallenge = [&](auto, auto done) {
            done(c.cancel ? AuthChallengeDisposition::cancelAuthenticationChallenge
                          : AuthChallengeDisposition::performDefaultHandling,
                 std::nullopt);
        };
        auto task = f.session->webSocketTask(requestFor(counter.url)); // https is taken as wss
        task->resume();
        ASSERT_TRUE(f.recorder->waitForCompletion());
        EXPECT_EQ(codeOf(task->error()), c.code);
        EXPECT_EQ(f.recorder->count("open"), 0);
        EXPECT_EQ(f.recorder->count("challenge"), 1);
        auto counts = testpeers::counts(counter.id);
        EXPECT_GE(counts["connections"].get<int>(), 1);
        EXPECT_EQ(counts["request_bytes"].get<int>(), 0);
    }
}

// A port nobody listens on: bound once, then released.
int closedPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    ::close(fd);
    return ntohs(a.sin_port);
}

TEST_F(WebSocketTask, FailuresBeforeOpeningMapToURLErrors) {
    struct Case {
        const char* name;
        std::string url;
        double timeout;
        long code;
    };
    // Answers the head of an upgrade halfway and then says nothing more.
    RawPeer halfway({}, {}, std::string("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"));
    const Case cases[] = {
        {"not an upgrade", peer("httpbin") + "/get", 60, URLError::badServerResponse},
        {"refused", "ws://127.0.0.1:" + std::to_string(closedPort()) + "/", 60, URLError::cannotConnectToHost},
        {"silent server", fault("never_answer"), 1, URLError::timedOut},
        {"silent server under TLS", "https" + fault("never_answer").substr(4), 1, URLError::timedOut},
        {"answer stopped halfway", halfway.url(), 1, URLError::timedOut},
        {"other scheme", "ftp://127.0.0.1/", 60, URLError::unsupportedURL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SocketFixture f;
        auto request = requestFor(c.url);
        request.timeoutInterval = c.timeout;
        auto task = f.session->webSocketTask(request);
        task->resume();
        ASSERT_TRUE(f.recorder->waitForCompletion());
        EXPECT_EQ(codeOf(task->error()), c.code);
        EXPECT_EQ(f.recorder->events(), (std::vector<std::string>{"metrics", "complete " + std::to_string(c.code)}));
    }
}

TEST_F(WebSocketTask, AnswerThatIsNotAnUpgradeBecomesTheResponse) {
    SocketFixture f;
    auto task = f.session->webSocketTask(requestFor(peer("nginx_http") + "/missing"));
    task->resume();
    ASSERT_TRUE(f.recorder->waitForCompletion());
    EXPECT_EQ(codeOf(task->error()), URLError::badServerResponse);
    auto response = std::dynamic_pointer_cast<const HTTPURLResponse>(task->response());
    ASSERT_TRUE(response);
    EXPECT_EQ(response->statusCode(), 404);
    EXPECT_TRUE(response->value("Server"));
}

// An opening that fails keeps the server's answer as the task's response
// only when there was one: a peer that hangs up before answering, or answers
// with what is not HTTP, leaves no response behind.
TEST_F(WebSocketTask, AFailedOpeningKeepsOnlyAnAnswerTheServerGave) {
    struct Case {
        const char* name;
        std::vector<RawPeer::Step> script;
        std::string answer;
        long code;
        int status; // of the response kept, 0 for none
    };
    const Case cases[] = {
        {"hangs up without answering", {RawPeer::HangUp{}}, "", URLError::networkConnectionLost, 0},
        {"answers what is not HTTP", {}, "hello there\r\n\r\n", URLError::badServerResponse, 0},
        {"redirects", {}, "HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 0\r\n\r\n",
         URLError::badServerResponse, 302},
        {"accepts with the wrong key",
         {},
         "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Accept: AAAAAAAAAAAAAAAAAAAAAAAAAAA=\r\n\r\n",
         URLError::badServerResponse, 101},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawPeer raw(c.script, {}, c.answer);
        SocketFixture f;
        auto task = f.session->webSocketTask(requestFor(raw.url()));
        task->resume();
        ASSERT_TRUE(f.recorder->waitForCompletion());
        EXPECT_EQ(f.recorder->events(), (std::vector<std::string>{"metrics", "complete " + std::to_string(c.code)}));
        auto response = std::dynamic_pointer_cast<const HTTPURLResponse>(task->response());
        EXPECT_EQ(response ? response->statusCode() : 0, c.status);
    }
}

// An infinite or very long timeout is no time limit: the socket opens and
// talks, and a close waits for the peer's answer instead of ending at once.
TEST_F(WebSocketTask, VeryLongTimeoutsLetTheSocketOpenAndClose) {
    struct Case {
        const char* name;
        double requestTimeout;
        double sessionTimeout;
    };
    const double forever = std::numeric_limits<double>::infinity();
    const std::vector<Case> cases{
        {"infinite request timeout", forever, 60},
        {"request timeout of centuries", 1e12, 60},
        {"infinite session timeout", 60, forever},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto configuration = URLSessionConfiguration::ephemeral();
        configuration.timeoutIntervalForRequest = c.sessionTimeout;
        SocketFixture f(configuration);
        auto request = requestFor(peer("ws"));
        request.timeoutInterval = c.requestTimeout;
        auto task = f.open(request);
        EXPECT_EQ(send(*task, text("still here")), nullptr);
        EXPECT_EQ(receive(*task).message, text("still here"));
        task->cancelWithCloseCode(CloseCode::normalClosure, std::nullopt);
        ASSERT_TRUE(f.recorder->waitForCompletion());
        EXPECT_EQ(f.recorder->events(),
                  (std::vector<std::string>{"open -", "close 1000 -", "metrics", "complete -999"}));
    }
}

// A peer that never answers our close frame: the close waits for the answer
// no longer than the request timeout, then ends the socket as a close does.
TEST_F(WebSocketTask, ACloseThePeerNeverAnswersEndsAfterTheRequestTimeout) {
    RawPeer raw({RawPeer::Mute{}});
    SocketFixture f;
    auto request = requestFor(raw.url());
    request.timeoutInterval = 1;
    auto task = f.open(request);
    const auto start = std::chrono::steady_clock::now();
    task->cancelWithCloseCode(CloseCode::normalClosure, std::nullopt);
    ASSERT_TRUE(f.recorder->waitForCompletion());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
    EXPECT_EQ(f.recorder->events(), (std::vector<std::string>{"open -", "close 1000 -", "metrics", "complete -999"}));
    const auto frames = raw.received();
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.back().opcode, 8);
}

// A peer that closes, or breaks the protocol, and then keeps the connection
// open without reading: our answering close frame goes out and the peer never
// hangs up. The task still ends, after the request's timeout, with the peer's
// close when it sent one and as a lost connection otherwise.
TEST_F(WebSocketTask, APeerThatNeverHangsUpAfterTheClosingFrameCannotKeepTheTaskRunning) {
    const auto status = [](int code, std::string reason) {
        return std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xff)} + reason;
    };
    struct Case {
        const char* name;
        std::vector<RawPeer::Step> script;
        std::vector<std::string> events;
    };
    const Case cases[] = {
        {"its own close", {RawPeer::frame(8, status(4001, "bye")), RawPeer::Hold{}},
         {"open -", "close 4001 bye", "metrics", "complete"}},
        {"text that is not UTF-8, split over fragments",
         {RawPeer::frame(1, "a\xc3", false), RawPeer::frame(0, "\x28"), RawPeer::Hold{}},
         {"open -", "metrics", "complete -1005"}},
        {"a close code no frame may carry", {RawPeer::frame(8, status(999, "")), RawPeer::Hold{}},
         {"open -", "metrics", "complete -1005"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawPeer raw(c.script);
        SocketFixture f;
        auto request = requestFor(raw.url());
        request.timeoutInterval = 1;
        auto task = f.open(request);
        auto waiting = receiveLater(*task); // keeps the socket reading
        const auto start = std::chrono::steady_clock::now();
        ASSERT_TRUE(f.recorder->waitForCompletion(10s));
        EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
        ASSERT_TRUE(f.recorder->settle(*f.session));
        EXPECT_EQ(f.recorder->events(), c.events);
        EXPECT_TRUE(await(std::move(waiting)).error);
    }
}

TEST_F(WebSocketTask, CancelWhileOpeningEndsAtOnce) {
    SocketFixture f;
    auto task = f.session->webSocketTask(requestFor(fault("never_answer")));
    task->resume();
    std::this_thread::sleep_for(200ms); // connected, the opening request unanswered
    auto started = std::chrono::steady_clock::now();
    task->cancel();
    EXPECT_NE(task->state(), URLSessionTask::State::running); // canceling, or already completed
    ASSERT_TRUE(f.recorder->waitForCompletion());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
    EXPECT_EQ(f.recorder->events(), (std::vector<std::string>{"metrics", "complete -999"}));
}

TEST_F(WebSocketTask, InvalidateAndCancelEndsOpenSocketsBeforeTheSessionIsInvalid) {
    SocketFixture f;
    auto& session = f.session;
    auto& recorder = f.recorder;
    auto a = session->webSocketTask(requestFor(peer("ws")));
    auto b = session->webSocketTask(requestFor(peer("ws")));
    a->resume();
    b->resume();
    auto waitingA = receiveLater(*a);
    ASSERT_TRUE(recorder->waitFor("open"));
    session->invalidateAndCancel();
    ASSERT_TRUE(recorder->waitFor("invalid"));
    auto events = recorder->events();
    EXPECT_EQ(events.back(), "invalid");
    EXPECT_EQ(recorder->count("complete -999"), 2);
    EXPECT_EQ(codeOf(a->error()), URLError::cancelled);
    EXPECT_EQ(codeOf(b->error()), URLError::cancelled);
    EXPECT_TRUE(await(std::move(waitingA)).error);
    // Made after invalidation: fails when resumed, without opening.
    auto late = session->webSocketTask(requestFor(peer("ws")));
    late->resume();
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (late->state() != URLSessionTask::State::completed && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(codeOf(late->error()), URLError::cancelled);
}

// A task made on one thread while another invalidates and cancels the session
// either fails as made after the invalidation or is cancelled with the rest:
// either way it holds the session's end back no longer than that. The cancel
// starts a little later each round, to meet the making at every point; the
// task is never resumed, so only the cancel can end it.
TEST_F(WebSocketTask, ATaskMadeWhileTheSessionIsCancelledDoesNotHoldItsEnd) {
    for (int round = 0; round < 60; ++round) {
        auto recorder = std::make_shared<SocketRecorder>();
        auto session = URLSession::make(URLSessionConfiguration::ephemeral(), recorder, delegateQueue());
        std::atomic<int> ready{0};
        std::shared_ptr<URLSessionWebSocketTask> task;
        std::thread maker([&] {
            ++ready;
            while (ready.load() < 2) {}
            task = session->webSocketTask(requestFor("wss://127.0.0.1:9/"));
        });
        ++ready;
        while (ready.load() < 2) {}
        auto start = std::chrono::steady_clock::now() + std::chrono::microseconds(round * 20);
        while (std::chrono::steady_clock::now() < start) {}
        session->invalidateAndCancel();
        maker.join();
        bool invalid = recorder->waitFor("invalid", 5s);
        if (!invalid) {
            task->cancel(); // lets the session end before the next round
            recorder->waitFor("invalid", 5s);
        }
        ASSERT_TRUE(invalid) << "round " << round << ": " << ::testing::PrintToString(recorder->events());
    }
}

TEST_F(WebSocketTask, FinishTasksAndInvalidateWaitsForOpenSockets) {
    SocketFixture f;
    auto& session = f.session;
    auto& recorder = f.recorder;
    auto task = session->webSocketTask(requestFor(peer("ws")));
    task->resume();
    ASSERT_TRUE(recorder->waitFor("open"));
    session->finishTasksAndInvalidate();
    // Still usable while it runs.
    EXPECT_EQ(send(*task, text("still here")), nullptr);
    EXPECT_EQ(receive(*task).message, text("still here"));
    ASSERT_TRUE(recorder->settle(*session));
    EXPECT_EQ(recorder->count("invalid"), 0);
    EXPECT_EQ(send(*task, text("close:1000")), nullptr);
    ASSERT_TRUE(recorder->waitFor("invalid"));
    EXPECT_EQ(recorder->events(),
              (std::vector<std::string>{"open -", "close 1000 -", "metrics", "complete", "invalid"}));
}

TEST_F(WebSocketTask, ATaskOutlivingItsSessionStillAnswersEveryCall) {
    SocketFixture f;
    auto task = f.open(requestFor(peer("ws")));
    f.session->invalidateAndCancel();
    ASSERT_TRUE(f.recorder->waitFor("invalid"));
    std::weak_ptr<URLSession> gone = f.session;
    f.session.reset();
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!gone.expired() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(gone.expired());
    // Each call answers once, with the error of a socket that is not there.
    EXPECT_TRUE(isPOSIX(receive(*task).error, ENOTCONN));
    EXPECT_TRUE(isPOSIX(send(*task, text("late")), ENOTCONN));
    EXPECT_TRUE(isPOSIX(ping(*task), ENOTCONN));
}

// Calls waiting inside the transport when the session goes (here on a task
// made after invalidation and never resumed, so nothing else ends it) are
// answered once each, with the error of a socket that is not there.
TEST_F(WebSocketTask, CallsWaitingWhenTheSessionGoesAreAnsweredOnce) {
    for (int round = 0; round < 2; ++round) {
        SocketFixture f;
        f.session->finishTasksAndInvalidate();
        ASSERT_TRUE(f.recorder->waitFor("invalid"));
        auto task = f.session->webSocketTask(requestFor(peer("ws")));
        auto calls = std::make_shared<std::atomic<int>>(0);
        auto received = std::make_shared<std::promise<Received>>();
        auto sent = std::make_shared<std::promise<ErrorPtr>>();
        auto pinged = std::make_shared<std::promise<ErrorPtr>>();
        task->receiveMessage([=](std::optional<Message> m, ErrorPtr e) {
            if (++*calls <= 3) received->set_value({m, e});
        });
        task->sendMessage(text("late"), [=](ErrorPtr e) {
            if (++*calls <= 3) sent->set_value(e);
        });
        task->sendPing([=](ErrorPtr e) {
            if (++*calls <= 3) pinged->set_value(e);
        });
        if (round == 1) std::this_thread::sleep_for(50ms); // the calls have reached the transport
        f.session.reset();
        EXPECT_TRUE(isPOSIX(await(received->get_future()).error, ENOTCONN)) << "round " << round;
        EXPECT_TRUE(isPOSIX(await(sent->get_future()), ENOTCONN)) << "round " << round;
        EXPECT_TRUE(isPOSIX(await(pinged->get_future()), ENOTCONN)) << "round " << round;
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(calls->load(), 3) << "round " << round;
    }
}

int threadCount() {
    auto entries = std::filesystem::directory_iterator("/proc/self/task");
    return static_cast<int>(std::distance(entries, std::filesystem::directory_iterator()));
}

TEST_F(WebSocketTask, NoThreadOutlivesItsSession) {
    auto session = [&] {
        SocketFixture f;
        trustPeersCA(*f.recorder);
        auto task = f.open(requestFor(peer("wss"))); // TLS too: its thread state goes with the thread
        EXPECT_EQ(f.recorder->count("open"), 1);
    };
    session(); // the first one also starts the pools the delegate queues run on
    auto settled = [](int limit) {
        auto deadline = std::chrono::steady_clock::now() + 10s;
        while (threadCount() > limit && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
        return threadCount();
    };
    int before = settled(threadCount());
    for (int i = 0; i < 3; ++i) session();
    EXPECT_LE(settled(before), before);
}

} // namespace

