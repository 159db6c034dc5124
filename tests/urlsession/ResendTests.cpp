// Request bodies that go out again, seen on the wire: a small scripted peer
// records every request as it arrived.
#include "Support.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <random>

using namespace testsupport;
using namespace std::chrono_literals;
using Events = std::vector<std::string>;

namespace {

Data bytesOf(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    Data d(n);
    for (auto& b : d) b = static_cast<std::uint8_t>(gen());
    return d;
}

std::string lowerText(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// One request as the peer read it.
struct WireRequest {
    std::string method;
    std::map<std::string, std::string> fields; // lower-case names
    std::string body;
    bool bodyRead = false; // false: answered before the body
    std::string field(const std::string& name) const {
        auto it = fields.find(name);
        return it == fields.end() ? std::string() : it->second;
    }
    bool has(const std::string& name) const { return fields.count(name) > 0; }
};

// What the peer does with a request. `early`: a request with an Expect is
// answered as soon as its head has arrived, then the connection closes.
struct WireAnswer {
    std::string raw;
    bool early = false;
};

// An HTTP/1.1 peer on 127.0.0.1 that answers by `script` (the request and
// its number, from 0) and keeps every request it saw.
class ScriptedPeer {
public:
    using Script = std::function<WireAnswer(const WireRequest&, int)>;
    explicit ScriptedPeer(Script script) : script_(std::move(script)) {
        fd_ = listenOnLoopback(16, port_);
        thread_ = std::thread([this] { run(); });
    }
    ~ScriptedPeer() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    std::string url(const std::string& path = "/") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    std::vector<WireRequest> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    // Reads until `enough` holds; false when the connection ended or the peer
    // is stopping.
    bool fill(int c, std::string& buf, const std::function<bool()>& enough) {
        while (!enough()) {
            pollfd p{c, POLLIN, 0};
            int r = ::poll(&p, 1, 50);
            if (stop_) return false;
            if (r <= 0) continue;
            char chunk[65536];
            ssize_t n = ::recv(c, chunk, sizeof chunk, 0);
            if (n <= 0) return false;
            buf.append(chunk, static_cast<std::size_t>(n));
        }
        return true;
    }
    bool readBody(int c, std::string& buf, WireRequest& req) {
        if (req.has("content-length")) {
            std::size_t n = std::stoul(req.field("content-length"));
            if (!fill(c, buf, [&] { return buf.size() >= n; })) return false;
            req.body = buf.substr(0, n);
            buf.erase(0, n);
            return true;
        }
        if (lowerText(req.field("transfer-encoding")) != "chunked") return true;
        for (;;) {
            if (!fill(c, buf, [&] { return buf.find("\r\n") != std::string::npos; })) return false;
            auto eol = buf.find("\r\n");
            std::size_t size = std::stoul(buf.substr(0, eol), nullptr, 16);
            buf.erase(0, eol + 2);
            if (!fill(c, buf, [&] { return buf.size() >= size + 2; })) return false;
            req.body += buf.substr(0, size);
            buf.erase(0, size + 2);
            if (size == 0) return true;
        }
    }
    void serve(int c) {
        std::string buf;
        for (;;) {
            if (!fill(c, buf, [&] { return buf.find("\r\n\r\n") != std::string::npos; })) return;
            auto end = buf.find("\r\n\r\n");
            std::string head = buf.substr(0, end);
            buf.erase(0, end + 4);
            WireRequest req;
            req.method = head.substr(0, head.find(' '));
            std::size_t at = head.find("\r\n");
            while (at != std::string::npos) {
                std::size_t next = head.find("\r\n", at + 2);
                std::string line = head.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
                auto colon = line.find(':');
                if (colon != std::string::npos) {
                    std::string value = line.substr(colon + 1);
                    value.erase(0, value.find_first_not_of(' '));
                    req.fields[lowerText(line.substr(0, colon))] = value;
                }
                at = next;
            }
            int number;
            {
                std::lock_guard lock(mutex_);
                number = static_cast<int>(requests_.size());
                requests_.push_back(req);
            }
            WireAnswer answer = script_(req, number);
            const bool expects = lowerText(req.field("expect")) == "100-continue";
            if (expects && answer.early) {
                ::send(c, answer.raw.data(), answer.raw.size(), MSG_NOSIGNAL);
                return;
            }
            if (expects) {
                const std::string cont = "HTTP/1.1 100 Continue\r\n\r\n";
                ::send(c, cont.data(), cont.size(), MSG_NOSIGNAL);
            }
            if (!readBody(c, buf, req)) return;
            req.bodyRead = true;
            {
                std::lock_guard lock(mutex_);
                requests_[static_cast<std::size_t>(number)] = req;
            }
            ::send(c, answer.raw.data(), answer.raw.size(), MSG_NOSIGNAL);
        }
    }
    void run() {
        std::vector<std::thread> connections;
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            connections.emplace_back([this, c] {
                serve(c);
                ::close(c);
            });
        }
        for (auto& t : connections) t.join();
    }

    Script script_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<WireRequest> requests_;
};

std::string reply(int status, const std::string& reason, const std::string& extra = "",
                  const std::string& body = "") {
    return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n" + extra +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

URLRequest postTo(const std::string& url, const char* method = "POST") {
    auto r = requestFor(url);
    r.setHTTPMethod(method);
    r.setValue("application/octet-stream", "Content-Type");
    return r;
}

enum class Source { data, file, stream };
const char* nameOf(Source s) { return s == Source::data ? "data" : s == Source::file ? "file" : "stream"; }

// A session fixture that uploads `payload` from each kind of source.
struct Uploader {
    SessionFixture f;
    std::string path;
    std::atomic<int> streamsAsked{0};
    Uploader(Source source, const Data& payload) : source_(source), payload_(payload) {
        char name[] = "/tmp/dz-resend-XXXXXX";
        int fd = mkstemp(name);
        path = name;
        EXPECT_EQ(write(fd, payload.data(), payload.size()), static_cast<ssize_t>(payload.size()));
        close(fd);
        f.recorder->onNeedStream = [this](auto done) {
            ++streamsAsked;
            done(std::make_shared<DataInputStream>(payload_));
        };
    }
    ~Uploader() { unlink(path.c_str()); }
    std::shared_ptr<URLSessionTask> start(const URLRequest& request) {
        std::shared_ptr<URLSessionTask> task;
        switch (source_) {
        case Source::data: task = f.session->uploadTask(request, payload_); break;
        case Source::file: task = f.session->uploadTask(request, URL::fileURL(path)); break;
        case Source::stream: task = f.session->uploadTaskWithStreamedRequest(request); break;
        }
        task->resume();
        return task;
    }

private:
    Source source_;
    Data payload_;
};

using Resend = PeerTest;

// A server may refuse an Expect with 417 before the body goes out: the
// request goes out once more, without the Expect, and its body whole. It
// used to go out again and again with the same Expect, for a POST until
// the task failed as if the connection had been lost.
TEST_F(Resend, A417ToAnExpectIsAnsweredByTheRequestOnceMoreWithoutIt) {
    const Data payload = bytesOf(70000, 9);
    const std::string expected(payload.begin(), payload.end());
    for (const char* method : {"POST", "PUT"}) {
        for (Source source : {Source::data, Source::file, Source::stream}) {
            SCOPED_TRACE(std::string(method) + " " + nameOf(source));
            ScriptedPeer server([](const WireRequest& r, int) {
                WireAnswer refused{reply(417, "Expectation Failed")};
                refused.early = true;
                return r.has("expect") ? refused : WireAnswer{reply(200, "OK", "", "taken")};
            });
            Uploader u(source, payload);
            auto request = postTo(server.url("/upload"), method);
            request.setValue("100-continue", "Expect");
            auto task = u.start(request);
            ASSERT_TRUE(u.f.recorder->waitForCompletion(20s)) << "the request goes round without end";
            EXPECT_EQ(u.f.recorder->events().back(), "complete");
            EXPECT_EQ(stringFromData(u.f.recorder->body), "taken");
            const auto seen = server.requests();
            ASSERT_EQ(seen.size(), 2u);
            EXPECT_FALSE(seen[0].bodyRead);
            EXPECT_EQ(seen[1].method, method);
            EXPECT_FALSE(seen[1].has("expect"));
            EXPECT_EQ(seen[1].field("content-type"), "application/octet-stream");
            EXPECT_TRUE(seen[1].body == expected) << seen[1].body.size() << " bytes";
            EXPECT_EQ(task->countOfBytesSent(), static_cast<std::int64_t>(payload.size()));
            // The stream was never read: it goes out as it is, without asking for another.
            EXPECT_EQ(u.streamsAsked, source == Source::stream ? 1 : 0);
        }
    }
}

// A task its caller suspends while the delegate is asked about a redirect, a
// challenge or a body stream, and which is answered at once, is still
// suspended: no request of the next hop may leave before it is resumed.
// Resumed (even with a suspend between), it goes on from the answer; cancelled
// or ended with its session, the kept answer is dropped and the task ends
// cancelled, its metrics and completion once each.
TEST_F(Resend, AnAnswerGivenWhileSuspendedSendsNothingUntilTheTaskIsResumed) {
    enum class Ask { redirect, challenge, stream };
    enum class End { resume, cancel, invalidate };
    const struct {
        const char* name;
        Ask ask;
        std::size_t requestsBefore; // that reached the peer before the answer
        Events resumed;
    } cases[] = {
        {"redirect", Ask::redirect, 1, {"redirect 302", "response 200", "data", "will-cache", "metrics", "complete"}},
        {"challenge", Ask::challenge, 1,
         {"challenge HTTPBasic", "response 200", "data", "will-cache", "metrics", "complete"}},
        {"body stream", Ask::stream, 0, {"stream", "sent", "response 200", "data", "metrics", "complete"}},
    };
    for (const auto& c : cases) {
        for (End end : {End::resume, End::cancel, End::invalidate}) {
            SCOPED_TRACE(std::string(c.name) + (end == End::resume ? ", resumed" : end == End::cancel ? ", cancelled" : ", invalidated"));
            ScriptedPeer server([&c](const WireRequest&, int n) {
                if (n == 0 && c.ask == Ask::redirect) return WireAnswer{reply(302, "Found", "Location: /next\r\n")};
                if (n == 0 && c.ask == Ask::challenge)
                    return WireAnswer{reply(401, "Unauthorized", "WWW-Authenticate: Basic realm=\"r\"\r\n")};
                return WireAnswer{reply(200, "OK", "", "done")};
            });
            SessionFixture f;
            std::shared_ptr<URLSessionTask> task;
            f.recorder->onRedirect = [&](const auto&, const URLRequest& next, auto done) {
                task->suspend();
                done(next);
            };
            f.recorder->onChallenge = [&](const URLAuthenticationChallenge&, auto done) {
                task->suspend();
                done(AuthChallengeDisposition::useCredential, URLCredential("user", "pw", URLCredentialPersistence::none));
            };
            f.recorder->onNeedStream = [&](auto done) {
                task->suspend();
                done(std::make_shared<DataInputStream>(dataFromString("body")));
            };
            if (c.ask == Ask::stream)
                task = f.session->uploadTaskWithStreamedRequest(postTo(server.url("/")));
            else
                task = f.session->dataTask(requestFor(server.url("/")));
            task->resume();
            ASSERT_TRUE(f.recorder->waitFor(c.resumed.front()));
            ASSERT_TRUE(f.recorder->settle(*f.session));
            std::this_thread::sleep_for(300ms);
            EXPECT_EQ(server.requests().size(), c.requestsBefore) << "a request left while the task was suspended";
            EXPECT_EQ(f.recorder->events(), (Events{c.resumed.front()}));
            EXPECT_EQ(task->state(), URLSessionTask::State::suspended);
            switch (end) {
            case End::resume:
                task->resume();
                task->suspend();
                task->resume();
                ASSERT_TRUE(f.recorder->waitForCompletion());
                ASSERT_TRUE(f.recorder->settle(*f.session));
                EXPECT_EQ(f.recorder->events(), c.resumed);
                EXPECT_EQ(stringFromData(f.recorder->body), "done");
                EXPECT_EQ(server.requests().size(), c.requestsBefore + 1);
                break;
            case End::cancel:
            case End::invalidate:
                if (end == End::cancel) {
                    task->cancel();
                    ASSERT_TRUE(f.recorder->waitForCompletion());
                    ASSERT_TRUE(f.recorder->settle(*f.session));
                } else {
                    f.session->invalidateAndCancel();
                    ASSERT_TRUE(f.recorder->waitFor("invalid"));
                }
                task->resume(); // too late: the kept answer went with the task
                std::this_thread::sleep_for(200ms);
                auto expected = Events{c.resumed.front(), "metrics", "complete -999"};
                if (end == End::invalidate) expected.push_back("invalid");
                EXPECT_EQ(f.recorder->events(), expected);
                EXPECT_EQ(server.requests().size(), c.requestsBefore);
                EXPECT_EQ(task->state(), URLSessionTask::State::completed);
                break;
            }
        }
    }
}

// How a body is framed on the wire is the session's to decide: a length for
// a body that has one, chunks for a stream. A caller's own Transfer-Encoding
// used to go out as given, beside a Content-Length or on a request without
// any body, and the server then waited for chunks that never came (or took
// the next request on the connection for them).
TEST_F(Resend, ACallersTransferEncodingNeverReframesTheBody) {
    const Data payload = bytesOf(5000, 4);
    const std::string expected(payload.begin(), payload.end());
    struct Row {
        const char* method;
        const char* transferEncoding;
        std::optional<Source> source; // none: no body
    };
    const Row rows[] = {
        {"POST", "identity", Source::data},
        {"PUT", "gzip", Source::file},
        {"POST", "chunked", Source::data},
        {"POST", "gzip", Source::stream},
        {"GET", "chunked", std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.method) + " " + row.transferEncoding + " " +
                     (row.source ? nameOf(*row.source) : "without body"));
        ScriptedPeer server([](const WireRequest& r, int) {
            return WireAnswer{reply(200, "OK", "", std::to_string(r.body.size()))};
        });
        Uploader u(row.source.value_or(Source::data), payload);
        auto request = postTo(server.url("/framed"), row.method);
        request.setValue(row.transferEncoding, "Transfer-Encoding");
        if (row.source) {
            u.start(request);
        } else {
            request.setValue(std::nullopt, "Content-Type");
            u.f.session->dataTask(request)->resume();
        }
        ASSERT_TRUE(u.f.recorder->waitForCompletion(10s)) << "the server still waits for the body";
        EXPECT_EQ(u.f.recorder->events().back(), "complete");
        const auto seen = server.requests();
        ASSERT_EQ(seen.size(), 1u);
        const bool streamed = row.source == Source::stream;
        EXPECT_EQ(seen[0].field("transfer-encoding"), streamed ? "chunked" : "");
        if (!row.source) {
            EXPECT_FALSE(seen[0].has("content-length"));
            EXPECT_EQ(seen[0].body, "");
        } else {
            EXPECT_EQ(seen[0].field("content-length"), streamed ? "" : std::to_string(payload.size()));
            EXPECT_TRUE(seen[0].body == expected) << seen[0].body.size() << " bytes";
        }
    }
}

} // namespace
