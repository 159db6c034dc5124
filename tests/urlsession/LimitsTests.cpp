// Lengths a server declares at and past what a number holds.
#include "tests/urlsession/Support.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <functional>

using namespace testsupport;
using namespace std::chrono_literals;

namespace {

// An HTTP peer that answers every connection's first request with what
// `answer` makes of its head, then closes the connection.
class ScriptedPeer {
public:
    using Answer = std::function<std::string(const std::string& head)>;

    explicit ScriptedPeer(Answer answer) : answer_(std::move(answer)) {
        listener_ = listenOnLoopback(16, port_);
        thread_ = std::thread([this] { serve(); });
    }
    ~ScriptedPeer() {
        ::shutdown(listener_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        ::close(listener_);
    }

    std::string url(const std::string& path = "/") const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }

private:
    void serve() {
        for (;;) {
            int fd = ::accept(listener_, nullptr, nullptr);
            if (fd < 0) return;
            timeval limit{10, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
            std::string head;
            char buffer[65536];
            while (head.find("\r\n\r\n") == std::string::npos) {
                auto n = ::recv(fd, buffer, sizeof buffer, 0);
                if (n <= 0) break;
                head.append(buffer, static_cast<std::size_t>(n));
            }
            const std::string reply = answer_(head);
            std::size_t sent = 0;
            while (sent < reply.size()) {
                auto n = ::send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
                if (n <= 0) break;
                sent += static_cast<std::size_t>(n);
            }
            ::shutdown(fd, SHUT_WR);
            while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
            }
            ::close(fd);
        }
    }

    Answer answer_;
    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
};

} // namespace

// A Content-Length that is no length (digits past what a number holds, or any
// other text) frames no body: curl either reads such a body to the close or
// takes a prefix of the text ("1e3" as 1), and a body cut short would then end
// as a success. Such an answer is a bad server response. A list of one length
// repeated is that length, and chunked coding takes no Content-Length at all.
TEST(Limits, AContentLengthThatIsNoLengthIsABadServerResponse) {
    struct Case {
        const char* name;
        std::string fields;
        std::string body;
        long code; // 0: success
    };
    const Case cases[] = {
        {"past 63 bits", "Content-Length: 99999999999999999999\r\n", "hello", URLError::badServerResponse},
        {"one past the largest", "Content-Length: 9223372036854775808\r\n", "hello", URLError::badServerResponse},
        {"not digits", "Content-Length: 1e3\r\n", "hello", URLError::badServerResponse},
        {"two lengths", "Content-Length: 5, 6\r\n", "hello", URLError::badServerResponse},
        {"two fields of two lengths", "Content-Length: 5\r\nContent-Length: 6\r\n", "hello",
         URLError::badServerResponse},
        {"one length repeated", "Content-Length: 5, 5\r\n", "hello", 0},
        {"spaced", "Content-Length:  5 \r\n", "hello", 0},
        {"chunked", "Transfer-Encoding: chunked\r\nContent-Length: 1e3\r\n", "5\r\nhello\r\n0\r\n\r\n", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPeer peer([&](const std::string&) { return "HTTP/1.1 200 OK\r\n" + c.fields + "\r\n" + c.body; });
        SessionFixture f;
        auto task = f.session->dataTask(requestFor(peer.url()));
        task->resume();
        ASSERT_TRUE(f.recorder->waitForCompletion());
        EXPECT_EQ(codeOf(task->error()), c.code);
        if (!c.code) {
            EXPECT_EQ(std::string(f.recorder->body.begin(), f.recorder->body.end()), "hello");
        }
    }
}

// A head of more fields than any server sends is a bad server response: read
// line by line, each is looked up among the fields before it (and a folded
// line copies its field), so a hostile head of tens of thousands of fields
// held the session's transfer thread for minutes. One field repeated (cookies
// by the thousand) adds no field and is read as before, up to the size where
// curl stops reading a head, and a line longer than curl reads: such heads are
// bad server responses too, not lost connections or failures of no known kind.
TEST(Limits, AHeadOfTooManyFieldsIsABadServerResponse) {
    auto lines = [](int n, auto line) {
        std::string fields;
        for (int i = 0; i < n; ++i) fields += line(i);
        return fields;
    };
    auto distinct = [](int i) { return "X-F" + std::to_string(i) + ": v\r\n"; };
    auto same = [](int) { return std::string("X-F: v\r\n"); };
    auto folded = [](int i) { return i == 0 ? std::string("X-F: v\r\n") : std::string(" w\r\n"); };
    struct Case {
        const char* name;
        std::string fields;
        long code; // 0: success
    };
    const Case cases[] = {
        // With the Content-Length field: a thousand fields, then one more.
        {"a thousand fields", lines(999, distinct), 0},
        {"one more", lines(1000, distinct), URLError::badServerResponse},
        {"twenty thousand fields", lines(20000, distinct), URLError::badServerResponse},
        {"one field repeated", lines(5000, same), 0},
        {"one field folded", lines(5000, folded), URLError::badServerResponse},
        {"one field repeated past any real head", lines(40000, same), URLError::badServerResponse},
        {"a line past any real line", "X-F: " + std::string(120 * 1024, 'v') + "\r\n", URLError::badServerResponse},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPeer peer([&](const std::string&) {
            return "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n" + c.fields + "\r\nhello";
        });
        SessionFixture f;
        auto task = f.session->dataTask(requestFor(peer.url()));
        task->resume();
        ASSERT_TRUE(f.recorder->waitForCompletion());
        EXPECT_EQ(codeOf(task->error()), c.code);
    }
}
