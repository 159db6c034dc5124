#pragma once
// Addresses of the local test peers (tests/servers/peers.py) for integration tests.
//
//   TEST(Suite, Case) {
//     TESTPEERS_REQUIRE();                        // skips when DZ_PEERS is unset
//     auto u = testpeers::url("nginx_https", testpeers::file("1k"));
//     auto c = testpeers::newCounter("tls");      // a fresh byte-counting listener
//     ...
//     EXPECT_EQ(testpeers::counts(c.id)["request_bytes"], 0);
//   }
//
// Keys are those of the JSON file (tests/servers/README.md); nested keys are
// written with dots, e.g. "fault.close_mid_body".

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>

namespace testpeers {

struct Unavailable : std::runtime_error {
    using std::runtime_error::runtime_error;
};

namespace detail {

inline nlohmann::json load() {
    const char* path = std::getenv("DZ_PEERS");
    if (path == nullptr || *path == '\0') {
        throw Unavailable(
            "DZ_PEERS is not set: run this suite through ctest, or start the peers with "
            "tests/servers/peers.py start FILE and export DZ_PEERS=FILE");
    }
    std::ifstream in(path);
    if (!in) {
        // Named but missing is a broken fixture, not a reason to skip quietly.
        throw std::runtime_error(std::string("cannot read the peers file ") + path +
                                 " (did the peers.start fixture run?)");
    }
    nlohmann::json j = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
    if (j.is_discarded() || !j.is_object() || !j.value("ready", false)) {
        throw std::runtime_error(std::string("the peers file ") + path +
                                 " is incomplete or not valid JSON");
    }
    return j;
}

// Parses "http://127.0.0.1:PORT" into a port number.
inline int loopbackPort(const std::string& base) {
    auto colon = base.rfind(':');
    if (base.rfind("http://127.0.0.1:", 0) != 0 || colon == std::string::npos) {
        throw std::invalid_argument("not a loopback http address: " + base);
    }
    return std::stoi(base.substr(colon + 1));
}

}  // namespace detail

// The parsed peers file. Throws Unavailable when DZ_PEERS is unset and
// std::runtime_error when the file it names is missing or broken.
inline const nlohmann::json& peers() {
    static const nlohmann::json j = detail::load();
    return j;
}

// False (with the reason in *why) when DZ_PEERS is unset.
inline bool available(std::string* why = nullptr) {
    try {
        peers();
        return true;
    } catch (const Unavailable& e) {
        if (why != nullptr) {
            *why = e.what();
        }
        return false;
    }
}

// The value at a dotted key, e.g. "fault.never_answer"; throws if absent.
inline const nlohmann::json& at(std::string_view key) {
    const nlohmann::json* node = &peers();
    std::string_view rest = key;
    while (true) {
        auto dot = rest.find('.');
        std::string part(rest.substr(0, dot));
        if (!node->is_object() || !node->contains(part)) {
            throw std::out_of_range("the peers file has no key \"" + std::string(key) + "\"");
        }
        node = &(*node)[part];
        if (dot == std::string_view::npos) {
            return *node;
        }
        rest.remove_prefix(dot + 1);
    }
}

// Base address of a peer with path appended ("/get", "/1k.bin", ...).
inline std::string url(std::string_view key, std::string_view path = "") {
    return at(key).get<std::string>() + std::string(path);
}

// The URL path of a static file served by nginx, e.g. file("1k") == "/1k.bin".
inline std::string file(std::string_view fileKey) {
    return at("files." + std::string(fileKey)).get<std::string>();
}

// Where that static file lies on disk, to compare downloads with.
inline std::string localFile(std::string_view fileKey) {
    return at("static_dir").get<std::string>() + file(fileKey);
}

// One request to the fault servers' control API; returns the JSON body.
// Plain sockets on purpose: helpers of tests must not depend on the code under test.
inline nlohmann::json control(std::string_view method, std::string_view path) {
    const int port = detail::loopbackPort(url("fault.control"));
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        throw std::runtime_error(std::string("connect to the fault control: ") +
                                 std::strerror(errno));
    }
    std::string req =
        std::string(method) + " " + std::string(path) +
        " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    for (std::size_t sent = 0; sent < req.size();) {
        ssize_t n = ::send(fd, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            throw std::runtime_error("send to the fault control failed");
        }
        sent += static_cast<std::size_t>(n);
    }
    std::string resp;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) != 0;) {
        if (n < 0) {
            throw std::runtime_error(std::string("recv from the fault control: ") +
                                     std::strerror(errno));
        }
        resp.append(buf, static_cast<std::size_t>(n));
    }
    auto body = resp.find("\r\n\r\n");
    if (resp.rfind("HTTP/1.1 200", 0) != 0 || body == std::string::npos) {
        throw std::runtime_error("fault control answered: " + resp.substr(0, resp.find("\r\n")));
    }
    return nlohmann::json::parse(resp.substr(body + 4));
}

struct Counter {
    std::string id;
    std::string url;  // https://127.0.0.1:P for "tls", http://127.0.0.1:P for "tcp"
};

// A new listener of its own that counts what clients send ("tls" or "tcp").
inline Counter newCounter(std::string_view kind) {
    auto j = control("POST", "/counters/" + std::string(kind));
    return {j.at("id").get<std::string>(), j.at("url").get<std::string>()};
}

// Its counts so far: connections, handshakes_completed, handshakes_failed,
// raw_bytes, request_bytes.
inline nlohmann::json counts(const std::string& id) { return control("GET", "/counters/" + id); }

// The text of fault.raw_reply's "chunked-utf8" (UTF8_TEXT in faults.py):
// characters of two, three and four bytes on every line.
inline std::string multiByteText() {
    std::string text;
    char line[96];
    for (int i = 0; i < 300; ++i) {
        std::snprintf(line, sizeof line, "r\xc3\xa9ponse %04d: 20 \xe2\x82\xac, \xf0\x9d\x84\x9e clef, \xc3\xbc\xc3\x9f\n", i);
        text += line;
    }
    return text;
}

}  // namespace testpeers

// Skips the current test when the peers are not configured (DZ_PEERS unset),
// except under CI, where a skipped peer test would hide a suite that lost its
// PEERS declaration: there it fails.
#define TESTPEERS_REQUIRE()                                                           \
    do {                                                                              \
        std::string testpeers_why_;                                                   \
        if (!::testpeers::available(&testpeers_why_)) {                               \
            if (std::getenv("CI")) FAIL() << testpeers_why_;                          \
            GTEST_SKIP() << testpeers_why_;                                           \
        }                                                                             \
    } while (0)
