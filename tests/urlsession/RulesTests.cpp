// The pure rules of the URL loading layer, without a network: request
// validation, redirect proposals, challenge parsing, error mapping, cookies,
// the cache, credential storage, resume data and tasks without an engine.
#include "platform/urlsession/HTTPWireRules.hpp"
#include "platform/urlsession/ResumeData.hpp"
#include "platform/urlsession/ServerTrustChallenge.hpp"
#include "platform/urlsession/URLSession.hpp"
#include "platform/urlsession/Work.hpp"

#include "tests/Mutations.hpp"
#include "tests/UserLocale.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <openssl/x509_vfy.h>

#include <array>
#include <cerrno>
#include <ctime>
#include <limits>
#include <thread>

using namespace platform;

namespace {

URLRequest request(const std::string& url, const char* method = "GET") {
    URLRequest r(URL::make(url));
    r.setHTTPMethod(method);
    return r;
}

TEST(WireRules, RequestsThatWouldSplitOrInjectAreRefused) {
    struct Case {
        const char* method;
        std::string name;
        std::string value;
        bool ok;
    };
    const Case cases[] = {
        {"GET", "Accept", "*/*", true},
        {"PROPFIND", "X-Custom_1", "a, b; q=0.5", true},
        {"GET", "X-Empty", "", true},
        {"GET", "X", "tab\tinside", true},
        {"GET\r\nX: y", "Accept", "*/*", false},
        {"GET ", "Accept", "*/*", false},
        {"", "Accept", "*/*", false},
        {"G(T", "Accept", "*/*", false},
        {"GET", "Bad Name", "v", false},
        {"GET", "Bad:Name", "v", false},
        {"GET", "X", "a\r\nInjected: yes", false},
        {"GET", "X", "a\nb", false},
        {"GET", "X", std::string("a\0b", 3), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " | " + c.name);
        auto r = request("http://h/", c.method);
        r.setValue(c.value, c.name);
        EXPECT_EQ(!wire::requestProblem(r).has_value(), c.ok);
    }
}

TEST(WireRules, RedirectProposalsFollowTheStatusRules) {
    struct Case {
        int status;
        const char* method;
        const char* location;
        const char* expectedURL;
        const char* expectedMethod;
        bool bodyKept;
        bool credentialsKept; // Authorization and Cookie: only within the origin
    };
    const Case cases[] = {
        {301, "POST", "/next", "http://a.test/next", "GET", false, true},
        {302, "POST", "next", "http://a.test/dir/next", "GET", false, true},
        {302, "PUT", "next", "http://a.test/dir/next", "PUT", true, true},
        {303, "PUT", "../up", "http://a.test/up", "GET", false, true},
        {303, "HEAD", "/h", "http://a.test/h", "HEAD", true, true},
        {307, "POST", "?q=1", "http://a.test/dir/page?q=1", "POST", true, true},
        {308, "DELETE", "//b.test/x", "http://b.test/x", "DELETE", true, false},
        {302, "GET", "https://a.test/dir/page", "https://a.test/dir/page", "GET", true, false},
        {302, "GET", "http://a.test:8080/", "http://a.test:8080/", "GET", true, false},
        {302, "GET", "http://A.TEST:80/same", "http://A.TEST:80/same", "GET", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " " + c.method + " " + c.location);
        auto r = request("http://a.test/dir/page", c.method);
        r.httpBody = dataFromString("body");
        r.setValue("text/plain", "Content-Type");
        r.setValue("deflate", "Content-Encoding");
        r.setValue("en", "Content-Language");
        r.setValue("Basic eDp5", "Authorization");
        r.setValue("session=s3cret", "Cookie");
        auto response = HTTPURLResponse::make(*r.url, c.status, "HTTP/1.1", HTTPHeaderFields{{"Location", c.location}});
        auto next = wire::proposedRedirect(r, *response);
        ASSERT_TRUE(next);
        EXPECT_EQ(next->url->absoluteString(), c.expectedURL);
        EXPECT_EQ(next->httpMethod(), c.expectedMethod);
        EXPECT_EQ(next->httpBody.has_value(), c.bodyKept);
        for (const char* field : {"Content-Type", "Content-Encoding", "Content-Language"})
            EXPECT_EQ(next->value(field).has_value(), c.bodyKept) << field;
        EXPECT_EQ(next->value("Authorization").has_value(), c.credentialsKept);
        EXPECT_EQ(next->value("Cookie").has_value(), c.credentialsKept);
    }
    // Not redirects: no Location, or a status that is not followed.
    auto r = request("http://a.test/");
    EXPECT_FALSE(wire::proposedRedirect(r, *HTTPURLResponse::make(*r.url, 302)));
    EXPECT_FALSE(wire::proposedRedirect(r, *HTTPURLResponse::make(*r.url, 304, "HTTP/1.1", {{"Location", "/x"}})));
    EXPECT_FALSE(wire::proposedRedirect(r, *HTTPURLResponse::make(*r.url, 300, "HTTP/1.1", {{"Location", "/x"}})));
}

// Relative Locations resolve as references do against a base, dot segments
// and all, including the odd forms a server may send.
TEST(WireRules, RelativeLocationsResolveAgainstTheRequestURL) {
    const std::pair<const char*, const char*> cases[] = {
        {"g", "http://a/b/c/g"},
        {"./g", "http://a/b/c/g"},
        {"g/", "http://a/b/c/g/"},
        {"/g", "http://a/g"},
        {"//g", "http://g"},
        {"?y", "http://a/b/c/d;p?y"},
        {"g?y", "http://a/b/c/g?y"},
        {"#s", "http://a/b/c/d;p?q#s"},
        {"g#s", "http://a/b/c/g#s"},
        {";x", "http://a/b/c/;x"},
        {"g;x?y#s", "http://a/b/c/g;x?y#s"},
        {"", "http://a/b/c/d;p?q"},
        {".", "http://a/b/c/"},
        {"./", "http://a/b/c/"},
        {"..", "http://a/b/"},
        {"../", "http://a/b/"},
        {"../g", "http://a/b/g"},
        {"../..", "http://a/"},
        {"../../", "http://a/"},
        {"../../g", "http://a/g"},
        {"../../../g", "http://a/g"},
        {"../../../../g", "http://a/g"},
        {"/./g", "http://a/g"},
        {"/../g", "http://a/g"},
        {"g.", "http://a/b/c/g."},
        {".g", "http://a/b/c/.g"},
        {"g..", "http://a/b/c/g.."},
        {"..g", "http://a/b/c/..g"},
        {"./../g", "http://a/b/g"},
        {"./g/.", "http://a/b/c/g/"},
        {"g/./h", "http://a/b/c/g/h"},
        {"g/../h", "http://a/b/c/h"},
        {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
        {"g;x=1/../y", "http://a/b/c/y"},
        {"g?y/./x", "http://a/b/c/g?y/./x"},
        {"g?y/../x", "http://a/b/c/g?y/../x"},
        {"g#s/./x", "http://a/b/c/g#s/./x"},
        {"g#s/../x", "http://a/b/c/g#s/../x"},
        {"//g/./x/../y", "http://g/y"},
        {"//g/", "http://g/"},
        {"//g?y", "http://g?y"},
        {"//u@g:8/../z?./#..", "http://u@g:8/z?./#.."},
        // Raw spaces or UTF-8 bytes that servers send are percent-encoded.
        {"/a b", "http://a/a%20b"},
        {"g h?q=1 2#f g", "http://a/b/c/g%20h?q=1%202#f%20g"},
        {"/caf\xC3\xA9", "http://a/caf%C3%A9"},
        {"http://b.test/x y", "http://b.test/x%20y"},
        {"//b.test/\xC3\xBC/../z", "http://b.test/z"},
        {"/already%20encoded", "http://a/already%20encoded"},
        // So is every other character a URL cannot hold as it is; brackets
        // stay only around an IPv6 address.
        {"/files/a|b.txt", "http://a/files/a%7Cb.txt"},
        {"/s?q=\"x y\"&r={id}^`<>", "http://a/s?q=%22x%20y%22&r=%7Bid%7D%5E%60%3C%3E"},
        {"/a\\b", "http://a/a%5Cb"},
        {"/100%?p=50%", "http://a/100%25?p=50%25"},
        {"/p%zz%4", "http://a/p%25zz%254"},
        {"/x#a#b", "http://a/x#a%23b"},
        {"/g[1]?k[]=v", "http://a/g%5B1%5D?k%5B%5D=v"},
        {"/tab\tx", "http://a/tab%09x"},
        {"//[::1]:8080/x[y]", "http://[::1]:8080/x%5By%5D"},
        {"https://[::1]/z", "https://[::1]/z"},
    };
    for (const auto& [location, expected] : cases) {
        SCOPED_TRACE(location);
        auto r = request("http://a/b/c/d;p?q");
        auto next = wire::proposedRedirect(r, *HTTPURLResponse::make(*r.url, 302, "HTTP/1.1", {{"Location", location}}));
        ASSERT_TRUE(next);
        EXPECT_EQ(next->url->absoluteString(), expected);
    }
}

TEST(WireRules, ChallengesAreReadFromWWWAuthenticate) {
    struct Case {
        const char* header;
        const char* method; // nullptr: none we answer
        const char* realm;
    };
    const Case cases[] = {
        {"Basic realm=\"Fake Realm\"", URLAuthenticationMethod::httpBasic, "Fake Realm"},
        {"basic realm=plain", URLAuthenticationMethod::httpBasic, "plain"},
        {"Digest realm=\"me@x\", nonce=\"abc\", qop=\"auth\"", URLAuthenticationMethod::httpDigest, "me@x"},
        {"Basic realm=\"b\", Digest realm=\"d\", nonce=\"n\"", URLAuthenticationMethod::httpDigest, "d"},
        {"Negotiate", nullptr, nullptr},
        {"Bearer realm=\"basic\"", nullptr, nullptr},
        // A scheme's name inside a quoted value or as a word of it starts no challenge.
        {"Bearer realm=\"my basic area\"", nullptr, nullptr},
        {"Custom realm=\"x\", info=\"see, digest here\"", nullptr, nullptr},
        {"Negotiate, Basic realm=\"b\"", URLAuthenticationMethod::httpBasic, "b"},
        {"Basic", URLAuthenticationMethod::httpBasic, nullptr},
        // The realm is the value of the challenge's own realm parameter, read
        // as a quoted string with its escapes.
        {"Basic realm=\"a \\\"quoted\\\" realm\"", URLAuthenticationMethod::httpBasic, "a \"quoted\" realm"},
        {"Basic realm=\"x, y\", charset=\"UTF-8\"", URLAuthenticationMethod::httpBasic, "x, y"},
        {"Digest nonce=\"realm=n\", realm=\"d\"", URLAuthenticationMethod::httpDigest, "d"},
        {"Basic xrealm=\"no\", realm=\"yes\"", URLAuthenticationMethod::httpBasic, "yes"},
        {"Basic REALM = \"spaced\"", URLAuthenticationMethod::httpBasic, "spaced"},
        {"Basic, Bearer realm=\"api\"", URLAuthenticationMethod::httpBasic, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header);
        auto r = HTTPURLResponse::make(*URL::make("http://h/"), 401, "HTTP/1.1", {{"WWW-Authenticate", c.header}});
        auto challenge = wire::authChallenge(*r);
        ASSERT_EQ(challenge.has_value(), c.method != nullptr);
        if (!challenge) continue;
        EXPECT_EQ(challenge->method, c.method);
        EXPECT_EQ(challenge->realm, c.realm ? std::optional<std::string>(c.realm) : std::nullopt);
    }
}

TEST(WireRules, ContentRangesAreReadOnlyWhenWellFormed) {
    struct Case {
        const char* value;
        std::optional<wire::ContentRange> range;
    };
    const Case cases[] = {
        {"bytes 4000-9999/10000", wire::ContentRange{4000, 9999, 10000}},
        {"Bytes 0-0/1", wire::ContentRange{0, 0, 1}},
        {"bytes 10-19/*", wire::ContentRange{10, 19, -1}},
        {" bytes 1-2/3 ", wire::ContentRange{1, 2, 3}},
        {"bytes 4000-3999/10000", std::nullopt},          // reversed
        {"bytes 4000-9999/9999", std::nullopt},           // past the total
        {"bytes 0-0/0", std::nullopt},                    // an empty file has no bytes
        {"bytes 4000-9999/10000x", std::nullopt},         // trailing junk
        {"bytes 4000-9999", std::nullopt},                // no total
        {"bytes -5-9999/10000", std::nullopt},            // a sign is no digit
        {"bytes +4000-9999/10000", std::nullopt},
        {"bytes 4000-99999999999999999999/*", std::nullopt}, // past 63 bits
        {"bytes 4000-9999/99999999999999999999", std::nullopt},
        {"bytes */10000", std::nullopt},                  // an unsatisfied range names no bytes
        {"items 0-1/2", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        auto range = wire::contentRange(c.value);
        ASSERT_EQ(range.has_value(), c.range.has_value());
        if (!range) continue;
        EXPECT_EQ(range->first, c.range->first);
        EXPECT_EQ(range->last, c.range->last);
        EXPECT_EQ(range->total, c.range->total);
    }
}

TEST(WireRules, TransferFailuresMapToPlatformCodes) {
    struct Case {
        CURLcode curl;
        long verify;
        int os;
        URLError::Code code;
    };
    const Case cases[] = {
        {CURLE_COULDNT_RESOLVE_HOST, 0, 0, URLError::cannotFindHost},
        {CURLE_COULDNT_CONNECT, 0, ECONNREFUSED, URLError::cannotConnectToHost},
        {CURLE_COULDNT_CONNECT, 0, ENETUNREACH, URLError::notConnectedToInternet},
        {CURLE_OPERATION_TIMEDOUT, 0, 0, URLError::timedOut},
        {CURLE_RECV_ERROR, 0, 0, URLError::networkConnectionLost},
        {CURLE_PARTIAL_FILE, 0, 0, URLError::networkConnectionLost},
        {CURLE_GOT_NOTHING, 0, 0, URLError::networkConnectionLost},
        {CURLE_WEIRD_SERVER_REPLY, 0, 0, URLError::badServerResponse},
        {CURLE_SSL_CONNECT_ERROR, 0, 0, URLError::secureConnectionFailed},
        {CURLE_PEER_FAILED_VERIFICATION, X509_V_ERR_CERT_HAS_EXPIRED, 0, URLError::serverCertificateHasBadDate},
        {CURLE_PEER_FAILED_VERIFICATION, X509_V_ERR_CERT_NOT_YET_VALID, 0, URLError::serverCertificateNotYetValid},
        {CURLE_SSL_CONNECT_ERROR, X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT, 0, URLError::serverCertificateHasUnknownRoot},
        {CURLE_PEER_FAILED_VERIFICATION, X509_V_ERR_HOSTNAME_MISMATCH, 0, URLError::serverCertificateUntrusted},
        {CURLE_BAD_CONTENT_ENCODING, 0, 0, URLError::cannotDecodeContentData},
        {CURLE_URL_MALFORMAT, 0, 0, URLError::badURL},
        {CURLE_UNSUPPORTED_PROTOCOL, 0, 0, URLError::badServerResponse}, // an answer with no status line
        {CURLE_READ_ERROR, 0, 0, URLError::requestBodyStreamExhausted},
        {CURLE_WRITE_ERROR, 0, 0, URLError::cannotWriteToFile},
        {CURLE_TOO_MANY_REDIRECTS, 0, 0, URLError::httpTooManyRedirects},
        {CURLE_OUT_OF_MEMORY, 0, 0, URLError::unknown},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(curl_easy_strerror(c.curl));
        EXPECT_EQ(wire::errorCodeFor(c.curl, c.verify, c.os), c.code);
    }
}

TEST(Cookies, SetCookieHeadersAreParsedAndScoped) {
    const auto url = *URL::make("http://www.example.test/shop/cart");
    struct Case {
        const char* header;
        bool accepted;
        const char* domain;
        const char* path;
    };
    const Case cases[] = {
        {"a=1", true, "www.example.test", "/shop"},
        {"a=1; Path=/", true, "www.example.test", "/"},
        {"a=1; Domain=example.test", true, ".example.test", "/shop"},
        {"a=1; Domain=.EXAMPLE.test; Path=/x", true, ".example.test", "/x"},
        {"a=1; Domain=other.test", false, "", ""},
        {"a=1; Domain=test", false, "", ""},
        {"a=1; Domain=ample.test", false, "", ""},
        {"noequals", false, "", ""},
        {"=v", false, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header);
        auto cookie = HTTPCookie::fromSetCookie(c.header, url);
        ASSERT_EQ(cookie.has_value(), c.accepted);
        if (!cookie) continue;
        EXPECT_EQ(cookie->domain, c.domain);
        EXPECT_EQ(cookie->path, c.path);
    }
    auto now = HTTPCookie::Clock::now();
    auto both = HTTPCookie::fromSetCookie("a=1; Expires=Wed, 09 Jun 2100 10:18:14 GMT; Max-Age=60", url, now);
    ASSERT_TRUE(both && both->expiresDate);
    EXPECT_EQ(*both->expiresDate, now + std::chrono::seconds(60)); // Max-Age wins
    auto ip = *URL::make("http://127.0.0.1/");
    EXPECT_FALSE(HTTPCookie::fromSetCookie("a=1; Domain=0.0.1", ip));
}

// Lifetimes beyond what the clock counts in (a few hundred years) are common
// ("never expires"): such cookies live, they are not dropped as expired.
TEST(Cookies, FarFutureLifetimesKeepTheCookie) {
    const auto url = *URL::make("http://www.example.test/");
    const auto now = HTTPCookie::Clock::now();
    for (const char* header : {"a=1; Expires=Fri, 31 Dec 9999 23:59:59 GMT", "a=1; Max-Age=99999999999",
                               "a=1; Max-Age=9223372036854775807"}) {
        SCOPED_TRACE(header);
        auto cookie = HTTPCookie::fromSetCookie(header, url, now);
        ASSERT_TRUE(cookie && cookie->expiresDate);
        EXPECT_GT(*cookie->expiresDate, now + std::chrono::hours(24 * 365 * 100));
        HTTPCookieStorage storage;
        storage.setCookie(*cookie);
        EXPECT_EQ(storage.cookies(url)->size(), 1u);
    }
}

// The time a cookie is read at is the caller's to give, and may lie before
// 1970: a long Max-Age then still ends at the clock's last second at most,
// and a short one counts from that time.
TEST(Cookies, MaxAgeCountsFromAReadingBefore1970) {
    const auto url = *URL::make("http://www.example.test/");
    const auto last = std::chrono::time_point_cast<std::chrono::seconds>(HTTPCookie::Clock::time_point::max());
    for (const long long before : {-1LL, -86400LL * 365 * 50, -86400LL * 365 * 250}) {
        const HTTPCookie::Clock::time_point now{std::chrono::seconds(before)};
        SCOPED_TRACE(before);
        struct Case {
            const char* header;
            std::optional<HTTPCookie::Clock::time_point> expires; // nothing: past any century from `now`
        } cases[] = {
            {"a=1; Max-Age=60", now + std::chrono::seconds(60)},
            {"a=1; Max-Age=0", now - std::chrono::seconds(1)},
            {"a=1; Max-Age=99999999999", std::nullopt},
            {"a=1; Max-Age=9223372036854775807", std::nullopt},
            {"a=1; Max-Age=99999999999999999999", std::nullopt},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.header);
            auto cookie = HTTPCookie::fromSetCookie(c.header, url, now);
            ASSERT_TRUE(cookie && cookie->expiresDate);
            if (c.expires) {
                EXPECT_EQ(*cookie->expiresDate, *c.expires);
            } else {
                EXPECT_GT(*cookie->expiresDate, now + std::chrono::hours(24 * 365 * 100));
                EXPECT_LE(*cookie->expiresDate, last);
            }
        }
    }
}

// Cookies stored by hand are not parsed: one whose name or value could split
// the request is left out of the Cookie field, the others still go.
TEST(Cookies, ACookieThatWouldSplitTheRequestIsNotSent) {
    auto cookie = [](std::string name, std::string value) {
        return HTTPCookie{std::move(name), std::move(value), "h.test", "/", false, false, std::nullopt};
    };
    const std::vector<HTTPCookie> cookies = {cookie("a", "1"), cookie("b", "x\r\nInjected: 1"),
                                             cookie("c\n", "2"), cookie("d", std::string("3\0", 2)),
                                             cookie("e", "4")};
    EXPECT_EQ(HTTPCookie::requestHeaderValue(cookies), "a=1; e=4");
}

TEST(Cookies, StorageMatchesHostPathAndSchemeAndReplacesByNameDomainPath) {
    HTTPCookieStorage storage;
    auto base = *URL::make("http://www.example.test/");
    for (const char* h : {"root=1; Path=/", "deep=2; Path=/a/b", "wide=3; Domain=example.test; Path=/",
                          "sec=4; Secure; Path=/", "gone=5; Max-Age=0; Path=/"})
        storage.setCookie(*HTTPCookie::fromSetCookie(h, base));
    storage.setCookie(*HTTPCookie::fromSetCookie("root=changed; Path=/", base));

    auto names = [](const std::optional<std::vector<HTTPCookie>>& cs) {
        std::string out;
        for (const auto& c : *cs) out += c.name + "=" + c.value + " ";
        return out;
    };
    EXPECT_EQ(names(storage.cookies(*URL::make("http://www.example.test/a/b/c"))), "deep=2 root=changed wide=3 ");
    EXPECT_EQ(names(storage.cookies(*URL::make("https://www.example.test/a"))), "root=changed wide=3 sec=4 ");
    EXPECT_EQ(names(storage.cookies(*URL::make("http://api.example.test/"))), "wide=3 ");
    EXPECT_EQ(names(storage.cookies(*URL::make("http://www.example.test/a/bc"))), "root=changed wide=3 ");
    EXPECT_FALSE(storage.cookies(URL::fileURL("/tmp/x")));
    EXPECT_EQ(storage.cookies().size(), 4u);
    EXPECT_EQ(HTTPCookie::requestHeaderValue(*storage.cookies(*URL::make("http://api.example.test/"))), "wide=3");

    storage.setCookieAcceptPolicy(HTTPCookieAcceptPolicy::never);
    storage.setCookie(*HTTPCookie::fromSetCookie("late=1", base));
    EXPECT_EQ(storage.cookies().size(), 4u);
}

// A server setting cookies by the thousand, or many hosts setting them, fill
// the storage only so far: the oldest of the domain (or of all) give way to
// the newest, and storing them stays quick.
TEST(Cookies, AFloodOfCookiesKeepsTheNewestWithinLimits) {
    HTTPCookieStorage storage;
    const auto other = *URL::make("http://other.test/");
    storage.setCookie(*HTTPCookie::fromSetCookie("keep=1", other));
    const auto flooding = *URL::make("http://flood.test/");
    std::vector<std::pair<std::string, std::string>> flood;
    for (int i = 0; i < 20000; ++i) flood.emplace_back("Set-Cookie", "c" + std::to_string(i) + "=v");
    const auto start = std::chrono::steady_clock::now();
    storage.setCookiesFromResponseHeaders(flood, flooding);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

    auto stored = *storage.cookies(flooding);
    ASSERT_EQ(stored.size(), HTTPCookieStorage::kMaxCookiesPerDomain);
    EXPECT_EQ(stored.front().name, "c" + std::to_string(20000 - HTTPCookieStorage::kMaxCookiesPerDomain));
    EXPECT_EQ(stored.back().name, "c19999");
    EXPECT_EQ(storage.cookies(other)->size(), 1u);
    // A cookie replaced in place is not a new one: it neither moves nor evicts.
    storage.setCookie(*HTTPCookie::fromSetCookie("c19990=w", flooding));
    EXPECT_EQ(storage.cookies(flooding)->size(), HTTPCookieStorage::kMaxCookiesPerDomain);
    EXPECT_EQ(storage.cookies(flooding)->back().name, "c19999");

    // Across hosts the whole storage is bounded, the first host's going first.
    HTTPCookieStorage many;
    const std::size_t hosts = HTTPCookieStorage::kMaxCookies / 100 + 5;
    for (std::size_t h = 0; h < hosts; ++h) {
        std::vector<std::pair<std::string, std::string>> fields;
        for (int i = 0; i < 100; ++i) fields.emplace_back("Set-Cookie", "c" + std::to_string(i) + "=v");
        many.setCookiesFromResponseHeaders(fields, *URL::make("http://h" + std::to_string(h) + ".test/"));
    }
    EXPECT_EQ(many.cookies().size(), HTTPCookieStorage::kMaxCookies);
    EXPECT_TRUE(many.cookies(*URL::make("http://h0.test/"))->empty());
    EXPECT_EQ(many.cookies(*URL::make("http://h" + std::to_string(hosts - 1) + ".test/"))->size(), 100u);
}

// A Secure cookie goes over every secure scheme, a web socket's too, and
// never in the clear.
TEST(Cookies, ASecureCookieGoesOnlyOverSecureSchemes) {
    HTTPCookieStorage storage;
    storage.setCookie(*HTTPCookie::fromSetCookie("sec=1; Secure", *URL::make("https://h.test/")));
    const std::pair<const char*, bool> cases[] = {
        {"https://h.test/", true}, {"wss://h.test/", true}, {"HTTPS://h.test/", true},
        {"http://h.test/", false}, {"ws://h.test/", false}};
    for (const auto& [url, sent] : cases) {
        SCOPED_TRACE(url);
        auto cookies = storage.cookies(*URL::make(url));
        ASSERT_TRUE(cookies);
        EXPECT_EQ(cookies->size(), sent ? 1u : 0u);
    }
}

// A cookie whose path names a folder ("/dir/") goes to that folder's own
// address and below it, not to a sibling that only shares its start.
TEST(Cookies, ACookieForAFolderGoesToTheFolderItself) {
    HTTPCookieStorage storage;
    storage.setCookie(*HTTPCookie::fromSetCookie("f=1; Path=/dir/", *URL::make("http://h.test/dir/")));
    const std::pair<const char*, bool> cases[] = {
        {"http://h.test/dir/", true},      {"http://h.test/dir/?q=1", true}, {"http://h.test/dir/x", true},
        {"http://h.test/dir/x/", true},    {"http://h.test/dir", false},     {"http://h.test/directory/", false},
        {"http://h.test/", false},
    };
    for (const auto& [url, sent] : cases) {
        SCOPED_TRACE(url);
        auto cookies = storage.cookies(*URL::make(url));
        ASSERT_TRUE(cookies);
        EXPECT_EQ(cookies->size(), sent ? 1u : 0u);
    }
}

// A cookie set without a Path belongs to the folder of the address that set
// it: everything up to its last "/", so "/shop/cart/" is a folder of its own.
TEST(Cookies, ACookieWithoutAPathBelongsToTheFolderThatSetIt) {
    const std::pair<const char*, const char*> cases[] = {
        {"http://h.test/shop/cart/", "/shop/cart"}, {"http://h.test/shop/cart", "/shop"},
        {"http://h.test/shop/", "/shop"},           {"http://h.test/shop", "/"},
        {"http://h.test/", "/"},                    {"http://h.test", "/"},
    };
    for (const auto& [url, path] : cases) {
        SCOPED_TRACE(url);
        auto cookie = HTTPCookie::fromSetCookie("a=1", *URL::make(url));
        ASSERT_TRUE(cookie);
        EXPECT_EQ(cookie->path, path);
    }
}

// Max-Age beyond the range of numbers still says "long" or "already gone":
// the first keeps the cookie for good, the second deletes it.
TEST(Cookies, AnOutOfRangeMaxAgeKeepsOrDeletesByItsSign) {
    const auto url = *URL::make("http://www.example.test/");
    HTTPCookieStorage storage;
    storage.setCookie(*HTTPCookie::fromSetCookie("a=1", url));
    const auto now = HTTPCookie::Clock::now();
    auto kept = HTTPCookie::fromSetCookie("a=2; Max-Age=99999999999999999999", url, now);
    ASSERT_TRUE(kept && kept->expiresDate);
    EXPECT_GT(*kept->expiresDate, now + std::chrono::hours(24 * 365 * 100));
    storage.setCookie(*kept);
    EXPECT_EQ(storage.cookies(url)->at(0).value, "2");
    auto gone = HTTPCookie::fromSetCookie("a=3; Max-Age=-99999999999999999999", url, now);
    ASSERT_TRUE(gone && gone->expiresDate);
    EXPECT_LE(*gone->expiresDate, now);
    storage.setCookie(*gone);
    EXPECT_TRUE(storage.cookies(url)->empty());
}

// A Max-Age is digits, with a leading "-" at most; anything else is no
// Max-Age at all, and the cookie's Expires decides its lifetime.
TEST(Cookies, AMaxAgeThatIsNotANumberLeavesTheExpiresInForce) {
    const auto url = *URL::make("http://www.example.test/");
    const auto now = HTTPCookie::Clock::now();
    for (const char* maxAge : {"+60", "60s", "6e1", "60.5", "0x10", "", "-", "1 2", " +1"}) {
        SCOPED_TRACE(maxAge);
        auto cookie =
            HTTPCookie::fromSetCookie(std::string("a=1; Expires=Wed, 09 Jun 2100 10:18:14 GMT; Max-Age=") + maxAge, url, now);
        ASSERT_TRUE(cookie && cookie->expiresDate);
        EXPECT_GT(*cookie->expiresDate, now + std::chrono::hours(24 * 365 * 50));
    }
}

// A server can send cookies as large as its header block: one past 4096
// bytes of name and value is not taken (it would go out on every later
// request), and so it neither fills the storage nor replaces the cookie held.
TEST(Cookies, ACookieLargerThanFourKilobytesIsNotTaken) {
    const auto url = *URL::make("http://www.example.test/");
    struct Case {
        std::size_t nameSize, valueSize;
        bool taken;
    };
    const Case cases[] = {{1, 4095, true}, {4095, 1, true}, {1, 4096, false}, {2048, 2049, false}, {1, 90000, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.nameSize) + "+" + std::to_string(c.valueSize));
        const std::string name = "a" + std::string(c.nameSize - 1, 'n');
        HTTPCookieStorage storage;
        // The cookie held: as long a name with a one-byte value, still within the limit.
        const auto held = HTTPCookie::fromSetCookie(name + "=s", url);
        ASSERT_TRUE(held);
        storage.setCookie(*held);
        const std::string header = name + "=" + std::string(c.valueSize, 'v') + "; Path=/";
        EXPECT_EQ(HTTPCookie::fromSetCookie(header, url).has_value(), c.taken);
        storage.setCookiesFromResponseHeaders({{"Set-Cookie", header}}, url);
        const auto sent = *storage.cookies(url);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].value, c.taken ? std::string(c.valueSize, 'v') : "s");
    }
}

// A Path attribute is held with the cookie: one past 1024 bytes is ignored,
// and the cookie belongs to the folder that set it, as without one.
TEST(Cookies, APathAttributePastAKilobyteIsIgnored) {
    const auto url = *URL::make("http://www.example.test/shop/cart");
    const std::pair<std::size_t, const char*> cases[] = {{1024, nullptr}, {1025, "/shop"}, {90000, "/shop"}};
    for (const auto& [size, path] : cases) {
        SCOPED_TRACE(size);
        const std::string given = "/" + std::string(size - 1, 'p');
        auto cookie = HTTPCookie::fromSetCookie("a=1; Path=" + given, url);
        ASSERT_TRUE(cookie);
        EXPECT_EQ(cookie->path, path ? std::string(path) : given);
    }
}

// A two-digit year in a cookie's Expires from 70 on lies in the 1900s:
// "01-Jan-70", the epoch, deletes the cookie rather than keeping it for decades.
TEST(Cookies, TwoDigitExpiresYearsFromSeventyOnAreInThePast) {
    const auto url = *URL::make("http://www.example.test/");
    const auto now = HTTPCookie::Clock::now();
    const std::pair<const char*, int> cases[] = {
        {"Thu, 01-Jan-70 00:00:01 GMT", 1970}, {"Thursday, 01-Jan-70 00:00:01 GMT", 1970},
        {"Thu, 01 Jan 70 00:00:01 GMT", 1970}, {"Thu Jan  1 00:00:01 70", 1970},
        {"Fri, 31-Dec-99 23:59:59 GMT", 1999}, {"Fri, 01-Jan-38 00:00:00 GMT", 2038},
        {"Thu, 01 Jan 1970 00:00:01 GMT", 1970}, {"Sat, 01 Jan 2070 00:00:00 GMT", 2070},
    };
    for (const auto& [expires, year] : cases) {
        SCOPED_TRACE(expires);
        HTTPCookieStorage storage;
        storage.setCookie(*HTTPCookie::fromSetCookie("a=1", url, now));
        auto cookie = HTTPCookie::fromSetCookie(std::string("a=; Expires=") + expires, url, now);
        ASSERT_TRUE(cookie && cookie->expiresDate);
        const auto t = HTTPCookie::Clock::to_time_t(*cookie->expiresDate);
        std::tm parts{};
        gmtime_r(&t, &parts);
        EXPECT_EQ(parts.tm_year + 1900, year);
        storage.setCookie(*cookie);
        EXPECT_EQ(storage.cookies(url)->size(), year >= 2038 ? 1u : 0u) << "kept (emptied) or deleted";
    }
}

// A cookie that has run out is gone, though it is dropped only when next
// seen: set again, the cookie is a new one (sent after those of its path set
// meanwhile), and expired cookies give way before a live one when the
// domain's share or the whole storage is full.
TEST(Cookies, ExpiredCookiesLeaveTheirPlaceAndTheirRoom) {
    const auto url = *URL::make("http://www.example.test/");
    auto cookie = [](std::string name, std::optional<HTTPCookie::Clock::time_point> expires) {
        return HTTPCookie{std::move(name), "v", "www.example.test", "/", false, false, expires};
    };
    auto names = [&](const HTTPCookieStorage& storage) {
        std::string out;
        const auto sent = storage.cookies(url);
        for (const auto& c : *sent) out += c.name + " ";
        return out;
    };
    const auto soon = HTTPCookie::Clock::now() + std::chrono::milliseconds(200);

    HTTPCookieStorage order;
    order.setCookie(cookie("a", soon));
    order.setCookie(cookie("b", std::nullopt));
    EXPECT_EQ(names(order), "a b ");

    const std::size_t full = HTTPCookieStorage::kMaxCookiesPerDomain;
    HTTPCookieStorage domain;
    domain.setCookie(cookie("live", std::nullopt));
    for (std::size_t i = 1; i < full; ++i) domain.setCookie(cookie("short" + std::to_string(i), soon));

    HTTPCookieStorage all;
    all.setCookie(cookie("live", std::nullopt));
    for (std::size_t i = 1; i < HTTPCookieStorage::kMaxCookies; ++i)
        all.setCookie(HTTPCookie{"c", "v", "h" + std::to_string(i) + ".test", "/", false, false, soon});

    std::this_thread::sleep_until(soon + std::chrono::milliseconds(50));
    order.setCookie(cookie("a", std::nullopt));
    EXPECT_EQ(names(order), "b a ");
    domain.setCookie(cookie("new", std::nullopt));
    EXPECT_EQ(names(domain), "live new ");
    all.setCookie(HTTPCookie{"c", "v", "other.test", "/", false, false, std::nullopt});
    EXPECT_EQ(names(all), "live ");
    EXPECT_EQ(all.cookies().size(), 2u);
}

// Header names, attribute names, schemes and hosts fold by ASCII alone: under a
// Turkish locale the C library leaves "I" as it is (its lowercase is the dotless
// one, which is not a byte), so "EXPIRES" would no longer read as "expires".
TEST(UserLocale, ProtocolWordsFoldTheSameUnderATurkishLocale) {
    DZ_USER_LOCALE_OR_SKIP(turkish, "tr_TR.UTF-8");
    const auto url = *URL::make("http://WWW.IMAGES.TEST/shop/cart");
    auto now = HTTPCookie::Clock::now();
    auto cookie = HTTPCookie::fromSetCookie("a=1; DOMAIN=IMAGES.TEST; EXPIRES=Wed, 09 Jun 2100 10:18:14 GMT", url, now);
    ASSERT_TRUE(cookie);
    EXPECT_EQ(cookie->domain, ".images.test");
    ASSERT_TRUE(cookie->expiresDate);
    EXPECT_EQ(HTTPCookie::Clock::to_time_t(*cookie->expiresDate), time_t{4116219494});

    HTTPCookieStorage storage;
    storage.setCookiesFromResponseHeaders({{"SET-COOKIE", "b=2"}}, url);
    ASSERT_TRUE(storage.cookies(url));
    EXPECT_EQ(storage.cookies(url)->size(), 1u);

    auto challenge = wire::authChallenge(
        *HTTPURLResponse::make(url, 401, "HTTP/1.1", {{"WWW-AUTHENTICATE", "BASIC REALM=\"Inside\""}}));
    ASSERT_TRUE(challenge);
    EXPECT_EQ(challenge->method, URLAuthenticationMethod::httpBasic);
    EXPECT_EQ(challenge->realm, "Inside");

    EXPECT_EQ(URLProtectionSpace("IMAGES.TEST", 443, std::string("https"), std::nullopt,
                                 URLAuthenticationMethod::httpBasic)
                  .host(),
              "images.test");
    EXPECT_EQ(engine::serverTrustChallenge(*URL::make("https://IMAGES.TEST/"), nullptr).protectionSpace().host(),
              "images.test");
    // The name the connection goes to, escapes decoded: a certificate is
    // checked against the host it came from.
    EXPECT_EQ(engine::serverTrustChallenge(*URL::make("https://IM%41GES.test/"), nullptr).protectionSpace().host(),
              "images.test");
}

TEST(Cache, StoresGETResponsesWithinCapacityAndEvictsTheLeastRecentlyUsed) {
    URLCache cache(2000); // entries above 100 bytes are not kept
    // An entry of `size` bytes, its URL among them.
    auto entry = [](const std::string& url, std::size_t size,
                    URLCacheStoragePolicy policy = URLCacheStoragePolicy::allowed) {
        return std::make_pair(request(url), CachedURLResponse(HTTPURLResponse::make(*URL::make(url), 200),
                                                              Data(size - url.size(), 1), policy));
    };
    std::vector<std::pair<URLRequest, CachedURLResponse>> entries;
    for (int i = 0; i < 25; ++i) entries.push_back(entry("http://h/" + std::to_string(i), 100));
    for (int i = 0; i < 20; ++i) cache.storeCachedResponse(entries[i].second, entries[i].first);
    EXPECT_EQ(cache.currentMemoryUsage(), 2000u);
    EXPECT_TRUE(cache.cachedResponse(entries[0].first)); // now most recently used
    cache.storeCachedResponse(entries[20].second, entries[20].first);
    EXPECT_TRUE(cache.cachedResponse(entries[0].first));
    EXPECT_FALSE(cache.cachedResponse(entries[1].first));
    EXPECT_EQ(cache.currentMemoryUsage(), 2000u);

    auto big = entry("http://h/big", 101);
    cache.storeCachedResponse(big.second, big.first);
    EXPECT_FALSE(cache.cachedResponse(big.first));
    auto refused = entry("http://h/no", 20, URLCacheStoragePolicy::notAllowed);
    cache.storeCachedResponse(refused.second, refused.first);
    EXPECT_FALSE(cache.cachedResponse(refused.first));
    auto postRequest = request("http://h/0", "POST");
    EXPECT_FALSE(cache.cachedResponse(postRequest));

    cache.removeCachedResponse(entries[0].first);
    EXPECT_FALSE(cache.cachedResponse(entries[0].first));
    cache.removeAllCachedResponses();
    EXPECT_EQ(cache.currentMemoryUsage(), 0u);
}

TEST(Cache, ANewerAnswerForAStoredURLReplacesItAndBecomesTheMostRecent) {
    URLCache cache(2000);
    // An entry of `size` bytes, its URL among them.
    auto entry = [](const std::string& url, std::size_t size, std::uint8_t fill) {
        return std::make_pair(request(url), CachedURLResponse(HTTPURLResponse::make(*URL::make(url), 200),
                                                              Data(size - url.size(), fill)));
    };
    for (int i = 0; i < 20; ++i) {
        auto [r, c] = entry("http://h/" + std::to_string(i), 100, 1);
        cache.storeCachedResponse(c, r);
    }
    auto newer = entry("http://h/0", 60, 2);
    cache.storeCachedResponse(newer.second, newer.first);
    EXPECT_EQ(cache.currentMemoryUsage(), 1960u);
    auto stored = cache.cachedResponse(newer.first);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->data(), Data(60 - newer.first.url->absoluteString().size(), 2));

    // Room for one more 100-byte entry means one eviction: the oldest is now
    // h/1, as h/0 was stored again.
    auto more = entry("http://h/more", 100, 3);
    cache.storeCachedResponse(more.second, more.first);
    EXPECT_TRUE(cache.cachedResponse(newer.first));
    EXPECT_FALSE(cache.cachedResponse(request("http://h/1")));
    EXPECT_EQ(cache.currentMemoryUsage(), 1960u);
}

// A stored answer that varies by request fields serves only a request whose
// fields named by Vary are as they were when it was stored; "*" serves none.
TEST(Cache, AnAnswerThatVariesServesOnlyRequestsWithTheSameNamedFields) {
    struct Case {
        const char* name;
        const char* vary;
        std::optional<std::string> storedLanguage, askedLanguage;
        bool served;
    };
    const Case cases[] = {
        {"same value", "Accept-Language", "en", "en", true},
        {"other value", "Accept-Language", "en", "fr", false},
        {"field gone", "Accept-Language", "en", std::nullopt, false},
        {"field added", "accept-language", std::nullopt, "fr", false},
        {"absent both times", "Accept-Language", std::nullopt, std::nullopt, true},
        {"one of a list", "Accept-Encoding , Accept-Language", "en", "fr", false},
        {"star", "*", "en", "en", false},
        {"no field named", "", "en", "fr", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        URLCache cache;
        auto stored = request("http://h/v");
        stored.setValue(c.storedLanguage, "Accept-Language");
        auto response = HTTPURLResponse::make(*URL::make("http://h/v"), 200, "HTTP/1.1", {{"Vary", c.vary}});
        cache.storeCachedResponse(CachedURLResponse(response, Data{1}), stored);
        auto asked = request("http://h/v");
        asked.setValue(c.askedLanguage, "Accept-Language");
        EXPECT_EQ(cache.cachedResponse(asked).has_value(), c.served);
    }
}

// What an entry holds counts against the capacity even without body bytes:
// a cache of no capacity keeps nothing, answers without bodies cannot pile up
// without end, and a head too large for an entry is not kept.
TEST(Cache, EntriesWithoutBodyBytesCountAgainstTheCapacity) {
    URLCache none(0);
    auto empty = request("http://h/empty");
    none.storeCachedResponse(CachedURLResponse(HTTPURLResponse::make(*URL::make("http://h/empty"), 200), Data()), empty);
    EXPECT_FALSE(none.cachedResponse(empty));

    URLCache cache(2000);
    for (int i = 0; i < 3000; ++i) {
        auto url = "http://h/" + std::to_string(i);
        cache.storeCachedResponse(CachedURLResponse(HTTPURLResponse::make(*URL::make(url), 200), Data()), request(url));
    }
    EXPECT_FALSE(cache.cachedResponse(request("http://h/0")));
    EXPECT_TRUE(cache.cachedResponse(request("http://h/2999")));
    EXPECT_LE(cache.currentMemoryUsage(), 2000u);

    auto bigHead = HTTPURLResponse::make(*URL::make("http://h/head"), 200, "HTTP/1.1",
                                         {{"X-Padding", std::string(200, 'p')}});
    cache.storeCachedResponse(CachedURLResponse(bigHead, Data{1}), request("http://h/head"));
    EXPECT_FALSE(cache.cachedResponse(request("http://h/head")));
}

// Over a long run one entry is answered again and again with bodies of every
// size, and entries come and go: the usage counted is always what the entries
// still held take, and never more than the capacity.
TEST(Cache, UsageFollowsReplacementsAndRemovalsAndStaysWithinTheCapacity) {
    URLCache cache(100000); // entries up to 5000 bytes are kept
    const std::string url = "http://h/one";
    auto answer = [](const std::string& u, std::size_t size) {
        return CachedURLResponse(HTTPURLResponse::make(*URL::make(u), 200, "HTTP/1.1", {{"A", "b"}}), Data(size, 7));
    };
    cache.storeCachedResponse(answer(url, 1), request(url));
    const std::size_t smallest = cache.currentMemoryUsage(); // what one byte of body costs with the rest
    for (std::size_t i = 0; i < 5000; ++i) {
        const std::size_t size = (i * 7919) % 4000;
        cache.storeCachedResponse(answer(url, size), request(url));
        ASSERT_EQ(cache.currentMemoryUsage(), smallest - 1 + size) << "after replacement " << i;
    }
    // Too large to keep: the stored answer stays and so does its count.
    cache.storeCachedResponse(answer(url, 6000), request(url));
    ASSERT_TRUE(cache.cachedResponse(request(url)));
    EXPECT_EQ(cache.currentMemoryUsage(), smallest - 1 + cache.cachedResponse(request(url))->data().size());
    cache.removeCachedResponse(request(url));
    cache.removeCachedResponse(request(url));
    EXPECT_EQ(cache.currentMemoryUsage(), 0u);

    for (int i = 0; i < 3000; ++i) {
        const auto u = "http://h/" + std::to_string(i);
        cache.storeCachedResponse(answer(u, 100 + i % 900), request(u));
        if (i % 3 == 0) cache.removeCachedResponse(request("http://h/" + std::to_string(i / 2)));
        ASSERT_LE(cache.currentMemoryUsage(), 100000u);
    }
    cache.removeAllCachedResponses();
    EXPECT_EQ(cache.currentMemoryUsage(), 0u);
}

// An entry holds its URL as well as its answer: entries with long URLs and
// small answers cannot hold many times the capacity between them.
TEST(Cache, AnEntrysURLCountsAgainstTheCapacity) {
    URLCache cache(100000);
    const std::string path(4000, 'p');
    std::size_t held = 0;
    for (int i = 0; i < 1000; ++i) {
        const auto u = "http://h/" + std::to_string(i) + "/" + path;
        cache.storeCachedResponse(CachedURLResponse(HTTPURLResponse::make(*URL::make(u), 200), Data()), request(u));
    }
    for (int i = 0; i < 1000; ++i) {
        const auto u = "http://h/" + std::to_string(i) + "/" + path;
        if (cache.cachedResponse(request(u))) held += u.size();
    }
    EXPECT_GT(held, 0u);
    EXPECT_LE(held, 100000u);
    EXPECT_LE(cache.currentMemoryUsage(), 100000u);
    EXPECT_GE(cache.currentMemoryUsage(), held);

    // A URL too long for an entry of its own is not kept at all.
    const auto huge = "http://h/" + std::string(6000, 'q');
    cache.storeCachedResponse(CachedURLResponse(HTTPURLResponse::make(*URL::make(huge), 200), Data()), request(huge));
    EXPECT_FALSE(cache.cachedResponse(request(huge)));
}

TEST(Cache, CopiesOfACachedResponseKeepTheirBytes) {
    auto response = HTTPURLResponse::make(*URL::make("http://h/x"), 200);
    CachedURLResponse original(response, Data{1, 2, 3});
    CachedURLResponse copy = original;
    original = CachedURLResponse(response, Data{9});
    EXPECT_EQ(copy.data(), (Data{1, 2, 3}));
    EXPECT_EQ(original.data(), Data{9});
    EXPECT_TRUE(CachedURLResponse(response, std::shared_ptr<const Data>()).data().empty());
}

TEST(CredentialStorage, TellsAnUnknownSpaceFromAnEmptiedOne) {
    URLCredentialStorage storage;
    URLProtectionSpace space("Example.TEST", 443, std::string("https"), std::string("r"), URLAuthenticationMethod::httpBasic);
    EXPECT_EQ(space.host(), "example.test");
    EXPECT_FALSE(storage.credentials(space));
    storage.setCredential(URLCredential("u", "p", URLCredentialPersistence::none), space);
    EXPECT_FALSE(storage.credentials(space)); // "none" is never stored

    URLCredential a("a", "1", URLCredentialPersistence::forSession), b("b", "2", URLCredentialPersistence::permanent);
    storage.setCredential(a, space);
    EXPECT_EQ(storage.defaultCredential(space), a); // the only one
    storage.setCredential(b, space);
    EXPECT_FALSE(storage.defaultCredential(space)); // two, none chosen
    storage.setDefaultCredential(b, space);
    EXPECT_EQ(storage.defaultCredential(space), b);
    storage.removeCredential(a, space);
    storage.removeCredential(b, space);
    ASSERT_TRUE(storage.credentials(space));
    EXPECT_TRUE(storage.credentials(space)->empty());
    EXPECT_FALSE(storage.defaultCredential(space));
}

TEST(ResumeData, RoundTripsAndRefusesOtherFormats) {
    resume::Info info;
    info.url = "http://h/file";
    info.headers = {{"Accept", "*/*"}};
    info.fileName = "download-abc";
    info.bytesReceived = 1234;
    info.etag = "\"v1\"";
    auto decoded = resume::decode(resume::encode(info));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->url, info.url);
    EXPECT_EQ(decoded->headers, info.headers);
    EXPECT_EQ(decoded->fileName, info.fileName);
    EXPECT_EQ(decoded->bytesReceived, 1234);
    EXPECT_EQ(resume::ifRangeValue(*decoded), "\"v1\"");

    info.etag = "W/\"weak\"";
    EXPECT_FALSE(resume::ifRangeValue(info)); // a weak tag cannot guard a range
    info.lastModified = "Mon, 01 Jan 2024 00:00:00 GMT";
    EXPECT_EQ(resume::ifRangeValue(info), info.lastModified);

    for (const char* bad : {"", "{}", "[1,2]", "{\"format\":\"durizovad-resume\",\"version\":2}", "\xff\xfe"})
        EXPECT_FALSE(resume::decode(dataFromString(bad))) << bad;

    // A server's validator and a caller's header field in Latin-1 are bytes,
    // not UTF-8: they are kept, byte for byte, rather than failing the encoding.
    info.etag = "\"caf\xE9\"";
    info.lastModified = std::nullopt;
    info.headers = {{"X-Name", "M\xFCller"}};
    Data latin1;
    ASSERT_NO_THROW(latin1 = resume::encode(info));
    decoded = resume::decode(latin1);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->etag, info.etag);
    EXPECT_EQ(decoded->headers, info.headers);
    EXPECT_EQ(resume::ifRangeValue(*decoded), "\"caf\xE9\"");
}

// Resume data from a caller, damaged or built from any bytes: never an
// exception, and whatever was encoded comes back whole.
TEST(ResumeData, RandomisedRecordsRoundTripAndDamagedOnesAreRefusedQuietly) {
    dztest::Mutations inputs({"http://h/file", "\"v1\"", "Mon, 01 Jan 2024 00:00:00 GMT", "download-abc"});
    for (int i = 0; i < 500; ++i) {
        resume::Info info;
        info.url = inputs.next();
        info.headers = {{"Accept", inputs.next()}, {inputs.next(), "x"}};
        info.fileName = inputs.next();
        info.bytesReceived = 1 + static_cast<std::int64_t>(inputs.pick(1u << 30));
        info.etag = inputs.next();
        if (inputs.pick(2)) info.lastModified = inputs.next();
        SCOPED_TRACE(testing::PrintToString(info.url) + testing::PrintToString(*info.etag));
        Data encoded;
        ASSERT_NO_THROW(encoded = resume::encode(info));
        auto decoded = resume::decode(encoded);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->url, info.url);
        EXPECT_EQ(decoded->headers, info.headers);
        EXPECT_EQ(decoded->fileName, info.fileName);
        EXPECT_EQ(decoded->bytesReceived, info.bytesReceived);
        EXPECT_EQ(decoded->etag, info.etag);
        EXPECT_EQ(decoded->lastModified, info.lastModified);
    }
    const resume::Info sample{"http://h/f", {{"Accept", "*/*"}}, "part", 10, "\"e\"", std::nullopt};
    const Data good = resume::encode(sample);
    dztest::Mutations damaged({std::string(good.begin(), good.end())});
    for (int i = 0; i < 1000; ++i) {
        const std::string blob = damaged.next();
        ASSERT_NO_THROW((void)resume::decode(dataFromString(blob))) << blob;
    }
}

// Numbers in resume data are whole and within their field's range: a version,
// a length or a byte that is fractional, too large or negative is damage, not
// a value to be cut down to something that happens to pass.
TEST(ResumeData, NumbersOutsideTheirFieldAreRefused) {
    auto blob = [](const std::string& version, const std::string& bytes, const std::string& url) {
        return dataFromString("{\"format\":\"durizovad-resume\",\"version\":" + version + ",\"url\":" + url +
                              ",\"method\":\"GET\",\"headers\":[],\"file\":\"part\",\"bytes\":" + bytes +
                              ",\"etag\":\"\\\"e\\\"\"}");
    };
    const std::string url = "[104,58,47,47,104]"; // "h://h" as bytes
    ASSERT_TRUE(resume::decode(blob("1", "10", url)));
    EXPECT_EQ(resume::decode(blob("1", "10", url))->url, "h://h");
    EXPECT_EQ(resume::decode(blob("1", "9223372036854775807", url))->bytesReceived,
              std::numeric_limits<std::int64_t>::max());
    const struct {
        const char* version;
        const char* bytes;
        const char* url;
    } cases[] = {
        {"4294967297", "10", "[104]"},        // a version past 32 bits, not 1
        {"1.5", "10", "[104]"},
        {"1e300", "10", "[104]"},
        {"1", "10.5", "[104]"},               // a fractional length
        {"1", "1e300", "[104]"},              // past any length
        {"1", "18446744073709551615", "[104]"},
        {"1", "-1e300", "[104]"},
        {"1", "10", "[360]"},                 // a byte past 255
        {"1", "10", "[-152]"},
        {"1", "10", "[104.5]"},
        {"1", "10", "[1e300]"},
    };
    for (const auto& c : cases) EXPECT_FALSE(resume::decode(blob(c.version, c.bytes, c.url))) << c.version << " " << c.bytes << " " << c.url;
}

// A session subclass without an engine, as the library's tests use: tasks
// keep identity, state and counters on their own.
class FakeSession : public URLSession {
public:
    FakeSession() : URLSession(URLSessionConfiguration::ephemeral(), nullptr, nullptr) {}
};

TEST(TasksWithoutAnEngine, MoveStateOnlyAndKeepTheirIdentity) {
    FakeSession session;
    auto a = session.dataTask(request("http://h/a"));
    auto b = session.downloadTask(request("http://h/b"));
    EXPECT_LT(a->taskIdentifier(), b->taskIdentifier());
    EXPECT_EQ(a->kind(), URLSessionTask::Kind::data);
    EXPECT_EQ(b->kind(), URLSessionTask::Kind::download);
    EXPECT_EQ(a->state(), URLSessionTask::State::suspended);
    a->resume();
    EXPECT_EQ(a->state(), URLSessionTask::State::running);
    a->suspend();
    EXPECT_EQ(a->state(), URLSessionTask::State::suspended);
    a->cancel();
    EXPECT_EQ(a->state(), URLSessionTask::State::canceling);
    a->resume();
    EXPECT_EQ(a->state(), URLSessionTask::State::canceling);
    EXPECT_EQ(a->originalRequest(), a->currentRequest());
    EXPECT_EQ(a->countOfBytesExpectedToReceive(), -1);

    bool called = false;
    b->cancelByProducingResumeData([&](std::optional<Data> d) { called = !d; });
    EXPECT_TRUE(called);
}

} // namespace

// The transfer thread's closure holder: small closures live in the holder,
// large ones on the heap; either way each is called where it is, moved without
// copies and ended once.
TEST(Work, KeepsEachClosureAndEndsItOnce) {
    auto check = [](auto padding) {
        auto token = std::make_shared<int>(7);
        {
            engine::Work<int(int)> first([token, padding](int x) {
                (void)padding; // gives the closure its size
                return *token + x;
            });
            EXPECT_EQ(token.use_count(), 2);
            engine::Work<int(int)> second(std::move(first));
            EXPECT_FALSE(first);
            engine::Work<int(int)> third;
            third = std::move(second);
            EXPECT_FALSE(second);
            EXPECT_EQ(token.use_count(), 2); // moved, never copied
            EXPECT_EQ(third(3), 10);
            third = nullptr;
            EXPECT_EQ(token.use_count(), 1);
            third = engine::Work<int(int)>([token](int x) { return x; });
        }
        EXPECT_EQ(token.use_count(), 1);
    };
    check(std::array<char, 8>{});   // kept in place
    check(std::array<char, 256>{}); // on the heap
}
