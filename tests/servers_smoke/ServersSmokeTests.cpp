// The peers fixture as the integration suites see it: started by ctest, found
// through DZ_PEERS, each peer answering the way the suites rely on. Plain libcurl
// and sockets only, so a fault here points at the peers and not at our client.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "tests/servers/Peers.hpp"

namespace {

// Outcome of one transfer. `status` stays 0 when no HTTP response arrived, and `verifyResult`
// stays 0 when verification passed or never ran. `headers` holds the raw header lines exactly as
// libcurl delivered them, each ending in CRLF, which is why the tests search them for literal text
// such as "ETag: ".
struct Fetch {
    CURLcode code = CURLE_OK;
    long status = 0;
    long verifyResult = 0;
    std::string body;
    std::string headers;
};

// Used as both the body and header callback of libcurl: it appends `size * n` bytes to the
// `std::string` given as user data and returns that same count, because any other return value
// makes libcurl abort the transfer with a write error.
size_t collect(char* p, size_t size, size_t n, void* out) {
    static_cast<std::string*>(out)->append(p, size * n);
    return size * n;
}

// Chained request settings, e.g. `Options().header(a).header(b).ca(path)`. The default `timeoutMs`
// of 20000 bounds the whole transfer at 20 s, not only the connect.
struct Options {
    std::string caFile;
    std::vector<std::string> headers;
    long timeoutMs = 20000;
    bool decode = false;  // ask for and decode compressed bodies

    // The comma operator assigns first and then yields `*this`, so each setter can be chained.
    Options& ca(std::string path) { return caFile = std::move(path), *this; }
    Options& header(std::string line) { return headers.push_back(std::move(line)), *this; }
    Options& timeout(long ms) { return timeoutMs = ms, *this; }
    Options& decoded() { return decode = true, *this; }
};

// Shared by `fetch`, the multi-handle test and the upload test. libcurl keeps pointers to
// `f.body`, `f.headers` and `hdrs` rather than copies, so all three must outlive the transfer.
// `NOPROXY "*"` keeps any proxy set in the environment away from the loopback peers, and
// `NOSIGNAL` stops libcurl using signals for its timeouts.
void prepare(CURL* h, const std::string& url, const Options& o, Fetch& f, curl_slist* hdrs) {
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, o.timeoutMs);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &f.body);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, collect);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &f.headers);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, hdrs);
    // An empty `caFile` leaves libcurl's default trust store in place. The TLS counter test relies
    // on that default rejecting the peers' certificate.
    if (!o.caFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, o.caFile.c_str());
    // An empty string makes libcurl advertise every encoding it was built with and decode the
    // reply. `body` then holds decoded bytes, while `headers` still shows the `Content-Encoding`
    // the server sent.
    if (o.decode) curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
}

// One blocking transfer on a fresh handle. Status and verify result are read even when `perform`
// failed, so a failed fetch still reports what little it got. The handle is cleaned up before the
// header list it points to is freed.
Fetch fetch(const std::string& url, const Options& o = {}) {
    Fetch f;
    CURL* h = curl_easy_init();
    curl_slist* hdrs = nullptr;
    // `curl_slist_append` copies each line, so the list does not depend on `o` staying alive.
    for (const auto& line : o.headers) hdrs = curl_slist_append(hdrs, line.c_str());
    prepare(h, url, o, f, hdrs);
    f.code = curl_easy_perform(h);
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &f.status);
    curl_easy_getinfo(h, CURLINFO_SSL_VERIFYRESULT, &f.verifyResult);
    curl_easy_cleanup(h);
    curl_slist_free_all(hdrs);
    return f;
}

// Whole file as raw bytes. A missing file gives an empty string rather than an error, which is why
// the size checks run first.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::string port(const std::string& base) { return base.substr(base.rfind(':') + 1); }

// The body of the close-mid-body server: byte i is i % 251.
std::string pattern(size_t from, size_t to) {
    // Bytes `[from, to)` of that body. For example, `pattern(250, 253)` is the bytes 250, 0, 1,
    // because index 251 wraps to 0.
    std::string s;
    for (size_t i = from; i < to; ++i) s.push_back(static_cast<char>(i % 251));
    return s;
}

// Every test runs `TESTPEERS_REQUIRE` first. `ca()` reads the CA certificate path that the peers
// description stores under "ca_cert".
class Peers : public ::testing::Test {
protected:
    void SetUp() override { TESTPEERS_REQUIRE(); }
    static std::string ca() { return testpeers::at("ca_cert").get<std::string>(); }
};

TEST_F(Peers, StaticFilesArriveIntactOverHttpAndVerifiedHttps) {
    // The sizes are asserted before any fetch, so a damaged fixture file shows up as its own
    // failure rather than as a body mismatch.
    const std::string oneK = readFile(testpeers::localFile("1k"));
    const std::string fourM = readFile(testpeers::localFile("4m"));
    ASSERT_EQ(oneK.size(), 1024u);
    ASSERT_EQ(fourM.size(), 4u * 1024 * 1024);
    const std::string https = testpeers::url("nginx_https");
    // `expected` is a reference; `oneK` and `fourM` outlive the array.
    struct Case {
        std::string url;
        const std::string& expected;
    } cases[] = {
        {testpeers::url("nginx_http", testpeers::file("1k")), oneK},
        {testpeers::url("nginx_http", testpeers::file("4m")), fourM},
        {testpeers::url("nginx_https", testpeers::file("4m")), fourM},
        // The certificate names localhost as well as 127.0.0.1.
        {"https://localhost:" + port(https) + testpeers::file("1k"), oneK},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        // The CA option is passed for the plain-HTTP cases too; libcurl only uses it on TLS
        // connections.
        Fetch f = fetch(c.url, Options().ca(ca()));
        ASSERT_EQ(f.code, CURLE_OK) << curl_easy_strerror(f.code);
        EXPECT_EQ(f.status, 200);
        // The bodies are compared with `==` instead of `EXPECT_EQ`, so a 4 MiB mismatch prints
        // only the received size, not both bodies.
        EXPECT_TRUE(f.body == c.expected) << "body of " << f.body.size() << " bytes differs";
    }
    // An empty file must still answer 200 with a zero-length body; no CA is needed over plain
    // HTTP.
    Fetch empty = fetch(testpeers::url("nginx_http", testpeers::file("empty")));
    EXPECT_EQ(empty.status, 200);
    EXPECT_TRUE(empty.body.empty());
}

TEST_F(Peers, BrokenCertificatesFailVerificationForTheirOwnReason) {
    struct Case {
        const char* key;
        long verifyResult;  // OpenSSL's X509_V_ERR_*; 0 where only the name is wrong
    } cases[] = {
        {"nginx_https_expired", 10},       // certificate has expired
        {"nginx_https_not_yet_valid", 9},  // certificate is not yet valid
        {"nginx_https_selfsigned", 18},    // self-signed certificate
        {"nginx_https_wrong_host", 0},     // valid chain, other name
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        // Each broken-certificate peer is fetched with the test CA trusted, so any failure comes
        // from the certificate itself and not from missing trust.
        Fetch f = fetch(testpeers::url(c.key, testpeers::file("1k")), Options().ca(ca()));
        EXPECT_EQ(f.code, CURLE_PEER_FAILED_VERIFICATION) << curl_easy_strerror(f.code);
        // For the wrong-host peer the chain verifies and the verify result stays 0; libcurl then
        // fails on the name check, so only the error code can be compared.
        if (c.verifyResult != 0) {
            EXPECT_EQ(f.verifyResult, c.verifyResult);
        }
    }
    // Trusting the self-signed certificate itself makes that port usable.
    Fetch trusted = fetch(testpeers::url("nginx_https_selfsigned", testpeers::file("1k")),
                          Options().ca(testpeers::at("selfsigned_cert").get<std::string>()));
    // Passing the self-signed certificate as the CA file means the only verification question left
    // is the host name, which must pass.
    EXPECT_EQ(trusted.code, CURLE_OK) << curl_easy_strerror(trusted.code);
}

TEST_F(Peers, NginxHonoursRangeAndIfRange) {
    const std::string fourM = readFile(testpeers::localFile("4m"));
    const std::string url = testpeers::url("nginx_http", testpeers::file("4m"));
    // `bytes=0-0` asks for a single byte, so only the headers, needed for the ETag, cost anything.
    Fetch head = fetch(url, Options().header("Range: bytes=0-0"));
    auto at = head.headers.find("ETag: ");
    ASSERT_NE(at, std::string::npos) << head.headers;
    // Skips the 6 characters of "ETag: " and stops at the CRLF. The quotes stay, so the validator
    // is sent back exactly as received.
    const std::string etag = head.headers.substr(at + 6, head.headers.find("\r\n", at) - at - 6);

    Fetch resumed =
        fetch(url, Options().header("Range: bytes=1000000-").header("If-Range: " + etag));
    // A matching `If-Range` must give 206 and bytes 1000000 up to the end of the 4 MiB file.
    EXPECT_EQ(resumed.status, 206);
    EXPECT_TRUE(resumed.body == fourM.substr(1000000));

    // A validator that no longer matches must bring the whole file, not a piece.
    Fetch stale =
        fetch(url, Options().header("Range: bytes=1000000-").header("If-Range: \"stale\""));
    EXPECT_EQ(stale.status, 200);
    EXPECT_EQ(stale.body.size(), fourM.size());
}

TEST_F(Peers, TextIsGzippedAndSlowPathIsRateLimited) {
    // The `Content-Encoding` header is checked in the raw headers, while the body is compared
    // after libcurl's decoding.
    Fetch text = fetch(testpeers::url("nginx_http", testpeers::file("text")), Options().decoded());
    EXPECT_NE(text.headers.find("Content-Encoding: gzip"), std::string::npos) << text.headers;
    EXPECT_TRUE(text.body == readFile(testpeers::localFile("text")));

    // Bytes per second of the slow path, taken from the peers description.
    const long rate = testpeers::at("slow_rate").get<long>();
    auto start = std::chrono::steady_clock::now();
    Fetch slow =
        fetch(testpeers::url("nginx_http", testpeers::at("slow_prefix").get<std::string>() +
                                               testpeers::file("4m")),
              Options().header("Range: bytes=0-" + std::to_string(3 * rate - 1)));
    // The clock spans the whole fetch, including connecting, so the 900 ms lower bound only gets
    // easier to meet.
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(slow.status, 206);
    EXPECT_EQ(slow.body.size(), static_cast<size_t>(3 * rate));
    // The first second's worth goes out at once; the other two cannot come in
    // much less than a second even when the clock ticks over right after the start.
    EXPECT_GT(took, std::chrono::milliseconds(900));
}

TEST_F(Peers, HttpbinServesEncodedBodiesAndManyConcurrentRequests) {
    struct Case {
        const char* path;
        const char* flag;  // what httpbin sets to true in an encoded answer
    } cases[] = {{"/gzip", "gzipped"}, {"/deflate", "deflated"}, {"/brotli", "brotli"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        Fetch f = fetch(testpeers::url("httpbin", c.path), Options().decoded());
        ASSERT_EQ(f.code, CURLE_OK) << curl_easy_strerror(f.code);
        // `json::parse` throws on a body that is not JSON, which gtest reports as a failure.
        // `value(flag, false)` also fails the check when the flag is missing.
        EXPECT_TRUE(nlohmann::json::parse(f.body).value(c.flag, false)) << f.body;
    }

    // 64 requests that each take a second: served one by one they would take a minute.
    constexpr int kInFlight = 64;
    // The multi handle drives all 64 transfers on this thread. Their total time shows whether the
    // peer serves them in parallel.
    CURLM* multi = curl_multi_init();
    // The vector is sized once and never grows, because `prepare` stores pointers into each
    // `Fetch`'s strings and a reallocation would leave those pointers dangling.
    std::vector<Fetch> results(kInFlight);
    std::vector<CURL*> handles;
    const std::string url = testpeers::url("httpbin", "/delay/1");
    for (auto& r : results) {
        CURL* h = curl_easy_init();
        prepare(h, url, {}, r, nullptr);
        curl_multi_add_handle(multi, h);
        handles.push_back(h);
    }
    auto start = std::chrono::steady_clock::now();
    // `running` starts at 1 so `perform` runs at least once. After that, `poll` waits up to 1000
    // ms for socket activity instead of spinning.
    for (int running = 1; running > 0;) {
        curl_multi_perform(multi, &running);
        if (running) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    auto took = std::chrono::steady_clock::now() - start;
    int ok = 0;
    // Each status is read before its handle leaves the multi handle. A handle must be removed from
    // the multi handle before `curl_easy_cleanup`.
    for (CURL* h : handles) {
        long status = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        ok += status == 200;
        curl_multi_remove_handle(multi, h);
        curl_easy_cleanup(h);
    }
    curl_multi_cleanup(multi);
    EXPECT_EQ(ok, kInFlight);
    // Fifteen seconds is far below the 64 s a one-at-a-time server would need.
    EXPECT_LT(took, std::chrono::seconds(15));
}

TEST_F(Peers, CloseMidBodyCutsTheBodyAndServesTheRestOnResume) {
    // The rest of the test treats the path as "cut after 1000 bytes of a 5000-byte body".
    const std::string url = testpeers::url("fault.close_mid_body", "/1000/5000");
    Fetch first = fetch(url);
    // `CURLE_PARTIAL_FILE` means the connection closed before the announced length arrived. The
    // 1000 bytes received so far are still kept.
    EXPECT_EQ(first.code, CURLE_PARTIAL_FILE) << curl_easy_strerror(first.code);
    ASSERT_EQ(first.body.size(), 1000u);
    auto at = first.headers.find("ETag: ");
    ASSERT_NE(at, std::string::npos);
    const std::string etag = first.headers.substr(at + 6, first.headers.find("\r\n", at) - at - 6);

    // Resumes at byte 1000 with the ETag of the cut response. The two pieces together must then
    // form the full 5000-byte pattern.
    Fetch rest = fetch(url, Options().header("Range: bytes=1000-").header("If-Range: " + etag));
    ASSERT_EQ(rest.code, CURLE_OK) << curl_easy_strerror(rest.code);
    EXPECT_EQ(rest.status, 206);
    EXPECT_TRUE(first.body + rest.body == pattern(0, 5000));

    Fetch stale = fetch(url, Options().header("Range: bytes=1000-").header("If-Range: \"other\""));
    EXPECT_EQ(stale.status, 200) << "a stale validator must not get a partial answer";
}

TEST_F(Peers, MisbehavingServersMisbehaveAsDocumented) {
    // A 300 ms timeout keeps the wait short; the peer accepts the connection but never replies.
    Fetch silent = fetch(testpeers::url("fault.never_answer", "/"), Options().timeout(300));
    EXPECT_EQ(silent.code, CURLE_OPERATION_TIMEDOUT);

    Fetch auth = fetch(testpeers::url("fault.auth_custom", "/x"));
    EXPECT_EQ(auth.status, 401);
    EXPECT_NE(auth.headers.find("WWW-Authenticate: Custom "), std::string::npos) << auth.headers;

    // libcurl does not follow redirects unless asked to, so the 302 itself is observed. Its
    // `Location` points back to the same path and query.
    Fetch loop = fetch(testpeers::url("fault.redirect_loop", "/here?x=1"));
    EXPECT_EQ(loop.status, 302);
    EXPECT_NE(loop.headers.find("Location: /here?x=1\r\n"), std::string::npos) << loop.headers;
}

TEST_F(Peers, ChallengeAfterAnUploadKeepsTheConnectionUsable) {
    // An upload answered by a 401 or a redirect is often retried on the same
    // connection; the server must have read the whole body, sized or chunked.
    // (With "Expect: 100-continue" the answer comes first and the connection ends.)
    const std::string body(3 << 20, 'u');
    // Each peer is tried with a sized body and with a chunked body of 3 MiB each, since `3 << 20`
    // is 3145728.
    for (const char* key : {"fault.auth_custom", "fault.redirect_loop"}) {
        for (bool chunked : {false, true}) {
            SCOPED_TRACE(std::string(key) + (chunked ? " chunked" : " sized"));
            CURL* h = curl_easy_init();
            Fetch f;
            // An `Expect` header with no value stops libcurl from sending its own "Expect:
            // 100-continue", so the whole body goes out before any answer.
            curl_slist* hdrs = curl_slist_append(nullptr, "Expect:");
            if (chunked) hdrs = curl_slist_append(hdrs, "Transfer-Encoding: chunked");
            prepare(h, testpeers::url(key, "/up"), Options(), f, hdrs);
            // `POSTFIELDS` does not copy, so `body` must stay alive across both performs on this
            // handle.
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
            long connects[2] = {-1, -1};
            // The same handle performs twice. `CURLINFO_NUM_CONNECTS` counts only the connections
            // the last transfer opened: 1 for the first, and 0 for the second if the server
            // consumed the whole first body and kept the connection.
            for (long& n : connects) {
                f.code = curl_easy_perform(h);
                ASSERT_EQ(f.code, CURLE_OK) << curl_easy_strerror(f.code);
                curl_easy_getinfo(h, CURLINFO_NUM_CONNECTS, &n);
            }
            curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &f.status);
            EXPECT_EQ(connects[0], 1);
            EXPECT_EQ(connects[1], 0) << "the second request needed a new connection";
            EXPECT_EQ(f.status, std::string(key) == "fault.auth_custom" ? 401 : 302);
            curl_easy_cleanup(h);
            curl_slist_free_all(hdrs);
        }
    }
}

TEST_F(Peers, TlsCounterSeesNoRequestBytesWhenTrustIsRefused) {
    // `newCounter` gives this test its own listener. `counts(id)` returns that listener's counters
    // by name.
    auto counter = testpeers::newCounter("tls");
    // No CA given: the client refuses the certificate during the handshake.
    Fetch refused = fetch(counter.url + "/secret");
    EXPECT_EQ(refused.code, CURLE_PEER_FAILED_VERIFICATION);
    auto after = testpeers::counts(counter.id);
    EXPECT_EQ(after["connections"], 1);
    EXPECT_EQ(after["handshakes_completed"], 0);
    EXPECT_EQ(after["request_bytes"], 0);
    // `raw_bytes` counts everything received, so the rejected client hello still registers even
    // though `request_bytes` stays 0.
    EXPECT_GT(after["raw_bytes"], 0) << "the client hello should have been counted";

    Fetch trusted = fetch(counter.url + "/secret", Options().ca(ca()));
    EXPECT_EQ(trusted.status, 200);
    auto total = testpeers::counts(counter.id);
    EXPECT_EQ(total["handshakes_completed"], 1);
    EXPECT_GT(total["request_bytes"], 0);

    // Each counter is its own listener, so parallel tests cannot disturb each other.
    auto other = testpeers::newCounter("tcp");
    EXPECT_NE(other.url, counter.url);
    Fetch plain = fetch(other.url + "/abc", Options().timeout(5000));
    // The TCP counter closes without answering, which libcurl reports as `CURLE_GOT_NOTHING`.
    EXPECT_EQ(plain.code, CURLE_GOT_NOTHING);
    auto tcp = testpeers::counts(other.id);
    // Over plain TCP there is no TLS framing, so every raw byte is a request byte.
    EXPECT_EQ(tcp["request_bytes"], tcp["raw_bytes"]);
    EXPECT_GT(tcp["request_bytes"], 0);
    // Its raw bytes may still grow by the closing alert of the trusted fetch's
    // connection, which the server reads in its own time.
    auto later = testpeers::counts(counter.id);
    EXPECT_EQ(later["connections"], total["connections"]) << "counters must not share counts";
    EXPECT_EQ(later["request_bytes"], total["request_bytes"]) << "counters must not share counts";
}

// A minimal client frame: FIN, the opcode, a masked payload shorter than 126 bytes.
std::string wsFrame(int opcode, const std::string& payload) {
    const unsigned char mask[4] = {0x11, 0x22, 0x33, 0x44};
    std::string f;
    f.push_back(static_cast<char>(0x80 | opcode));
    f.push_back(static_cast<char>(0x80 | payload.size()));
    f.append(reinterpret_cast<const char*>(mask), 4);
    for (size_t i = 0; i < payload.size(); ++i)
        f.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
    return f;
}

TEST_F(Peers, WebSocketPeerEchoesAndClosesWithTheAskedCode) {
    const std::string ws = testpeers::url("ws");
    // A raw socket keeps libcurl out of the WebSocket exchange entirely.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    // A 10 s receive timeout makes a silent peer end `recv` with an error instead of blocking the
    // test forever.
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(std::stoi(port(ws))));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Each string must go out in a single `send`. `MSG_NOSIGNAL` turns a closed peer into an error
    // return instead of `SIGPIPE`.
    auto sendAll = [&](const std::string& s) {
        ASSERT_EQ(::send(fd, s.data(), s.size(), MSG_NOSIGNAL), static_cast<ssize_t>(s.size()));
    };
    std::string in;
    // Appends to `in` until it holds at least `n` bytes, or until `recv` reports close, error or
    // timeout. It may read past `n`; the extra bytes stay in `in` for the next frame.
    auto readUntil = [&](size_t n) {
        char buf[4096];
        while (in.size() < n) {
            ssize_t got = ::recv(fd, buf, sizeof buf, 0);
            if (got <= 0) break;
            in.append(buf, static_cast<size_t>(got));
        }
    };
    // The key and accept value are the worked example of the web-socket RFC.
    sendAll(
        "GET /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    // Asks for one byte more each round until the blank line ending the response head appears. It
    // gives up when a round adds nothing.
    while (in.find("\r\n\r\n") == std::string::npos) {
        size_t before = in.size();
        readUntil(before + 1);
        if (in.size() == before) break;
    }
    const auto headEnd = in.find("\r\n\r\n");
    ASSERT_NE(headEnd, std::string::npos);
    // `rfind` with position 0 only matches at the start, so this checks that the response begins
    // with the 101 status line.
    EXPECT_EQ(in.rfind("HTTP/1.1 101", 0), 0u) << in;
    EXPECT_NE(in.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo="), std::string::npos);
    // Only the response head is dropped; frame bytes that arrived in the same read remain in `in`.
    in.erase(0, headEnd + 4);

    sendAll(wsFrame(0x1, "hello"));
    // Server frames are unmasked, so the echo is exactly 7 bytes: 0x81 (FIN plus text), 0x05
    // (length), then "hello".
    readUntil(7);
    EXPECT_EQ(in.substr(0, 7), std::string("\x81\x05hello", 7));
    in.erase(0, 7);

    // Asks the peer to close with code 4001 and reason "bye".
    sendAll(wsFrame(0x1, "close:4001:bye"));
    readUntil(7);  // close frame: 0x88, length 5, code 4001 big-endian, "bye"
    // 4001 is 0x0FA1, hence the two code bytes 0x0f 0xa1 ahead of "bye".
    EXPECT_EQ(in.substr(0, 7), std::string("\x88\x05\x0f\xa1"
                                           "bye",
                                           7));
    ::close(fd);
}

}  // namespace
