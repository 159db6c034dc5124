#include "platform/foundation/URL.hpp"
#include "platform/foundation/URLComponents.hpp"

#include "tests/Mutations.hpp"

#include <gtest/gtest.h>

#include <set>
#include <unordered_set>

using namespace platform;

namespace {
using Opt = std::optional<std::string>;
} // namespace

struct ParsedURLCase {
    const char* text;
    Opt scheme, host;
    std::optional<int> port;
    std::string path, encodedPath;
    Opt query, fragment, user, password;
};

TEST(URL, ParsesPartsAndKeepsTheTextExactlyAsGiven) {
    const std::vector<ParsedURLCase> cases = {
        {"https://example.com/path", "https", "example.com", {}, "/path", "/path", {}, {}, {}, {}},
        // An empty query is a query: "?" must survive a round trip.
        {"https://example.com/path?", "https", "example.com", {}, "/path", "/path", "", {}, {}, {}},
        {"https://example.com/path?#", "https", "example.com", {}, "/path", "/path", "", "", {}, {}},
        {"http://h/a%20b/c%2Fd?x=%2F&y=a+b#f%20g", "http", "h", {}, "/a b/c/d", "/a%20b/c%2Fd", "x=%2F&y=a+b",
         "f%20g", {}, {}},
        {"http://us%65r:pa%40ss@host:8080/p", "http", "host", 8080, "/p", "/p", {}, {}, "user", "pa@ss"},
        {"http://[::1]:631/", "http", "::1", 631, "/", "/", {}, {}, {}, {}},
        {"http://example.com", "http", "example.com", {}, "", "", {}, {}, {}, {}},
        // Trailing slash is dropped from the decoded path only.
        {"http://example.com/dir/", "http", "example.com", {}, "/dir", "/dir/", {}, {}, {}, {}},
        {"HTTP://Example.COM/%7Euser", "HTTP", "Example.COM", {}, "/~user", "/%7Euser", {}, {}, {}, {}},
        {"relative/path?q", {}, {}, {}, "relative/path", "relative/path", "q", {}, {}, {}},
        {"file:///tmp/a%20b.txt", "file", {}, {}, "/tmp/a b.txt", "/tmp/a%20b.txt", {}, {}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto url = URL::make(c.text);
        ASSERT_TRUE(url);
        EXPECT_EQ(url->absoluteString(), c.text);
        EXPECT_EQ(url->scheme(), c.scheme);
        EXPECT_EQ(url->host(), c.host);
        EXPECT_EQ(url->port(), c.port);
        EXPECT_EQ(url->path(), c.path);
        EXPECT_EQ(url->percentEncodedPath(), c.encodedPath);
        EXPECT_EQ(url->query(), c.query);
        EXPECT_EQ(url->fragment(), c.fragment);
        EXPECT_EQ(url->user(), c.user);
        EXPECT_EQ(url->password(), c.password);
    }
}

TEST(URL, NamesItsSchemeIgnoringCaseAndOnlyAsAWhole) {
    struct Case {
        const char* text;
        const char* name;
        bool has;
    };
    const std::vector<Case> cases = {
        {"http://h/", "http", true},
        {"HTTP://h/", "http", true},
        {"hTTps://h/", "HTTPS", true},
        {"https://h/", "http", false}, // a longer scheme that starts alike
        {"http://h/", "https", false},
        {"http:x", "http", true},
        {"relative/http:x", "relative/http", false}, // no scheme: a colon after a slash
        {"h/p", "h", false},
        {"a+b.c-d:x", "A+B.C-D", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " " + c.name);
        auto url = URL::make(c.text);
        ASSERT_TRUE(url);
        EXPECT_EQ(url->hasScheme(c.name), c.has);
    }
}

TEST(URL, RefusesTextThatIsNotAURLReference) {
    for (const char* text : {"", "http://exa mple.com/", "http://h/a b", " http://h/", "http://h/%zz", "http://h/%4",
                             "http://h/\xC3\xA9", "http://[::1/", "http://h:99999999999/", "http://h/\n",
                             "ht tp://h/", "http://h/a\"b", "file:///tmp/a%00/../etc/passwd"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(URL::make(text));
    }
}

// The host and port a URL names are where a connection goes. A port is 16
// bits: a resolver handed a larger number keeps its low 16 bits and connects
// elsewhere (70000 goes to 4464). The transfer decodes the escapes in a host
// name, so certificates, cookies and credentials are matched against the
// decoded name too; escapes that decode to what no name may hold would name
// another host or break a header. Such URLs are refused, however built.
TEST(URL, HostAndPortAreTheOnesAConnectionGoesTo) {
    struct Case {
        const char* text;
        bool accepted;
        Opt host;
        std::optional<int> port;
    };
    const Case cases[] = {
        {"http://h:0/", true, "h", 0},
        {"http://h:65535/", true, "h", 65535},
        {"http://h:0065535/", true, "h", 65535},
        {"ws://127.0.0.1:65536/", false, {}, {}},
        {"ws://[::1]:70000/", false, {}, {}},
        {"http://u:p@h:2147483647/", false, {}, {}},
        {"https://ex%61mple.com/", true, "example.com", {}},
        {"HTTP://Ex%41mple.COM:8443/p", true, "ExAmple.COM", 8443},
        {"http://%C3%A9t%C3%A9.example/", true, "\xC3\xA9t\xC3\xA9.example", {}},
        {"http://u%40x@ex%61mple.com/", true, "example.com", {}},
        {"http://h%2Fevil.example/", false, {}, {}},
        {"http://good.example%40evil.example/", false, {}, {}},
        {"http://h%3A1/", false, {}, {}},
        {"ws://h%0D%0AX-Injected:%201/", false, {}, {}},
        {"http://h%00.example/", false, {}, {}},
        {"http://a%20b/", false, {}, {}},
        {"http://h%25/", false, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto url = URL::make(c.text);
        ASSERT_EQ(url.has_value(), c.accepted);
        EXPECT_EQ(URLComponents::make(c.text).has_value(), c.accepted);
        if (!url) continue;
        EXPECT_EQ(url->absoluteString(), c.text) << "the text stays as given";
        EXPECT_EQ(url->host(), c.host);
        EXPECT_EQ(url->port(), c.port);
        EXPECT_EQ(url->appendingPathComponent("x").host(), c.host);
        EXPECT_EQ(URLComponents(*url).host(), c.host);
    }
    URLComponents built = URLComponents::make("ws://h/chat").value();
    built.setPort(65536);
    EXPECT_FALSE(built.string());
    EXPECT_FALSE(built.url());
    built.setPort(65535);
    EXPECT_EQ(built.string(), "ws://h:65535/chat");
}

// The name a connection resolves and checks certificates against: an
// international name in its ASCII form, mapped (case folded) as browsers map
// it; every other host as host() gives it. A name with no such form (bytes
// that are not UTF-8, characters no name may hold) stays as decoded, and the
// connection fails to find it.
TEST(URL, ConnectionHostIsAnInternationalNamesASCIIForm) {
    const struct {
        const char* text;
        const char* host;
    } cases[] = {
        {"https://b%C3%BCcher.example/", "xn--bcher-kva.example"},
        {"https://B%C3%9CCHER.Example.:8443/p", "xn--bcher-kva.example."},
        {"http://%C3%A9t%C3%A9.example/", "xn--t-9fab.example"},
        {"http://ExAmple.COM/", "ExAmple.COM"},
        {"http://ex%61mple.com/", "example.com"},
        {"http://xn--bcher-kva.example/", "xn--bcher-kva.example"},
        {"http://[::1]:80/", "::1"},
        {"http://127.0.0.1/", "127.0.0.1"},
        {"http://%C3%28.example/", "\xC3(.example"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto url = URL::make(c.text);
        ASSERT_TRUE(url);
        EXPECT_EQ(connectionHost(*url), std::string(c.host));
    }
    EXPECT_EQ(connectionHost(URL::make("/relative/path").value()), std::nullopt);
}

// After an authority only "/", "?", "#" or the end may follow. Text that goes
// on otherwise has no single reading: a second '@' or a stray character after
// the port must not leave one host here and another one to the transfer.
TEST(URL, RefusesAnAuthorityFollowedByAnythingButAPathQueryOrFragment) {
    for (const char* text : {"http://user@evil.example@good.example/", "http://a@b@c", "//a@b@c/p",
                             "http://h:80x/", "http://h:80:90/", "http://[::1]x/", "http://[::1]@x/",
                             "http://u:p@h:1@x/"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(URL::make(text));
        EXPECT_FALSE(URLComponents::make(text));
    }
    for (const char* text : {"http://h", "http://h?q", "http://h#f", "http://u@h:1/p", "//h", "http://[::1]"}) {
        SCOPED_TRACE(text);
        EXPECT_TRUE(URL::make(text));
    }
}

TEST(URL, FileURLsEncodeWhatAPathMayHoldAndDecodeItBack) {
    struct Case {
        const char* path;
        const char* expected;
    };
    const Case cases[] = {
        {"/tmp/a b.mov", "file:///tmp/a%20b.mov"},
        {"/tmp/100%/x", "file:///tmp/100%25/x"},
        {"/tmp/\xC3\xA9t\xC3\xA9.m4a", "file:///tmp/%C3%A9t%C3%A9.m4a"},
        {"/tmp/what?#now", "file:///tmp/what%3F%23now"},
        {"/tmp/semi;colon:at@plus+", "file:///tmp/semi;colon:at@plus+"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        URL url = URL::fileURL(c.path);
        EXPECT_EQ(url.absoluteString(), c.expected);
        EXPECT_TRUE(url.isFileURL());
        EXPECT_EQ(url.filePath(), c.path);
        EXPECT_EQ(URL::make(url.absoluteString()), url) << "a file URL must parse back";
        EXPECT_FALSE(url.query());
        EXPECT_FALSE(url.fragment());
    }
    EXPECT_EQ(URL::fileURL("/m/\xC3\xA9t\xC3\xA9.m4a").lastPathComponent(), "\xC3\xA9t\xC3\xA9.m4a");
    EXPECT_EQ(URL::fileURL("/m/clip.MOV").pathExtension(), "MOV");
    EXPECT_TRUE(URL::make("FILE:///x")->isFileURL());
    EXPECT_FALSE(URL::make("https://h/x")->isFileURL());
    EXPECT_FALSE(URL::make("files:///x")->isFileURL()); // a longer scheme that starts alike
}

TEST(URL, PathComponentOperations) {
    struct Case {
        const char* url;
        const char* last;
        const char* extension;
        const char* deleting;
    };
    const Case cases[] = {
        {"http://h/b/c.tar.gz", "c.tar.gz", "gz", "http://h/b/"},
        {"http://h/b/", "b", "", "http://h/"},
        {"http://h/b", "b", "", "http://h/"},
        {"http://h/", "/", "", "http://h/"},
        {"http://h/.hidden", ".hidden", "", "http://h/"},
        {"http://h/name.", "name.", "", "http://h/"},
        {"http://h/a%20b.txt?q=1#f", "a b.txt", "txt", "http://h/?q=1#f"},
        {"file:///", "/", "", "file:///"},
        // An escaped slash belongs to its component; it does not start one.
        {"http://h/dir/a%2Fb.txt", "a/b.txt", "txt", "http://h/dir/"},
        {"http://h/dir/a%2F", "a/", "", "http://h/dir/"},
        // A relative reference of one segment is in the current folder.
        {"name.txt", "name.txt", "txt", "./"},
        {"b?q#f", "b", "", "./?q#f"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto url = URL::make(c.url).value();
        EXPECT_EQ(url.lastPathComponent(), c.last);
        EXPECT_EQ(url.pathExtension(), c.extension);
        EXPECT_EQ(url.deletingLastPathComponent().absoluteString(), c.deleting);
        // An edited URL keeps the host it had (a file URL has none).
        EXPECT_EQ(url.deletingLastPathComponent().host(), url.host());
    }

    struct Append {
        const char* url;
        const char* component;
        const char* expected;
    };
    const Append appends[] = {
        {"http://h/b?q=1#f", "c d", "http://h/b/c%20d?q=1#f"},
        {"http://h", "x", "http://h/x"},
        {"http://h/dir/", "x", "http://h/dir/x"},
        {"http://h/d", "100%", "http://h/d/100%25"},
        {"file:///tmp", "a?b", "file:///tmp/a%3Fb"},
        // Onto an empty path without a host, the component must not turn
        // into a host or a scheme.
        {"file:", "//evil.example/x", "file:%2F/evil.example/x"},
        {"?q", "//evil.example/x", "%2F/evil.example/x?q"},
        {"?q", "javascript:alert(1)", "javascript%3Aalert(1)?q"},
        {"#f", "a:b/c:d", "a%3Ab/c:d#f"},
        {"rel", "a:b", "rel/a:b"},
    };
    for (const auto& a : appends) {
        SCOPED_TRACE(a.url);
        EXPECT_EQ(URL::make(a.url)->appendingPathComponent(a.component).absoluteString(), a.expected);
        auto base = URL::make(a.url).value();
        auto appended = base.appendingPathComponent(a.component);
        EXPECT_EQ(appended.host(), URL::make(a.expected)->host());
        EXPECT_EQ(appended.host(), base.host());
        EXPECT_EQ(appended.scheme(), base.scheme());
    }
}

TEST(URL, EqualityOrderAndHashFollowTheTextAsGiven) {
    auto tilde = URL::make("http://h/~a").value();
    auto encoded = URL::make("http://h/%7Ea").value();
    EXPECT_NE(tilde, encoded) << "percent-encoding is kept, not normalised";
    EXPECT_EQ(tilde.path(), encoded.path());
    EXPECT_NE(URL::make("http://h/p?").value(), URL::make("http://h/p").value());

    std::unordered_set<URL> set{tilde, encoded, URL::make("http://h/~a").value()};
    EXPECT_EQ(set.size(), 2u);
    std::set<URL> ordered{encoded, tilde};
    EXPECT_EQ(ordered.begin()->absoluteString(), "http://h/%7Ea");
}

TEST(URLComponents, RoundTripsAndKeepsNoQueryApartFromEmptyQuery) {
    for (const char* text : {"https://u:p@h:1/p%20q?a=1&b#frag", "http://h/p?", "http://h/p", "http://h/p?#",
                             "mailto:someone@example.com", "http://[::1]:80/x", "http://[v1.fe]/x",
                             "http://[v7.a:b]:8/"}) {
        SCOPED_TRACE(text);
        auto components = URLComponents::make(text);
        ASSERT_TRUE(components);
        EXPECT_EQ(components->string(), text);
        EXPECT_EQ(components->url(), URL::make(text));
    }
    EXPECT_FALSE(URLComponents::make("http://h/a b"));

    auto c = URLComponents::make("https://h/p?a=1&b&c=&=v").value();
    const std::vector<URLQueryItem> expected = {{"a", "1"}, {"b", std::nullopt}, {"c", ""}, {"", "v"}};
    EXPECT_EQ(c.queryItems(), expected);
    EXPECT_EQ(URLComponents::make("http://h/p?")->queryItems(), std::vector<URLQueryItem>{});
    EXPECT_EQ(URLComponents::make("http://h/p")->queryItems(), std::nullopt);
}

TEST(URLComponents, QueryItemsEncodeEverythingThatWouldChangeTheirMeaning) {
    URLComponents c = URLComponents::make("https://example.com/search").value();
    const std::vector<URLQueryItem> items = {
        {"q", "a&b=c+d #e"}, {"flag", std::nullopt}, {"\xC3\xA9", "/?:@"}, {"empty", ""}};
    c.setQueryItems(items);
    EXPECT_EQ(c.percentEncodedQuery(), "q=a%26b%3Dc%2Bd%20%23e&flag&%C3%A9=/?:@&empty=");
    EXPECT_EQ(c.queryItems(), items) << "items read back as they were set";
    ASSERT_TRUE(c.url());
    EXPECT_FALSE(c.url()->fragment()) << "'#' inside a value must not start a fragment";

    c.setQueryItems(std::vector<URLQueryItem>{});
    EXPECT_EQ(c.string(), "https://example.com/search?");
    c.setQueryItems(std::nullopt);
    EXPECT_EQ(c.string(), "https://example.com/search");
}

TEST(URLComponents, SettersEncodeDecodedPartsAndRefuseInvalidEncodedOnes) {
    URLComponents c;
    c.setScheme("https");
    c.setHost("example.com");
    c.setPort(8443);
    c.setPath("/a b/\xC3\xA9");
    c.setQuery("x=1 2");
    c.setFragment("top part");
    EXPECT_EQ(c.string(), "https://example.com:8443/a%20b/%C3%A9?x=1%202#top%20part");
    EXPECT_EQ(c.path(), "/a b/\xC3\xA9");
    EXPECT_EQ(c.query(), "x=1 2");

    EXPECT_FALSE(c.setPercentEncodedQuery("a b"));
    EXPECT_FALSE(c.setPercentEncodedQuery("a=%zz"));
    EXPECT_FALSE(c.setPercentEncodedPath("/a%2"));
    EXPECT_EQ(c.percentEncodedQuery(), "x=1%202") << "a refused setter changes nothing";
    EXPECT_TRUE(c.setPercentEncodedQuery("a=%2F"));
    EXPECT_TRUE(c.setPercentEncodedQuery(std::nullopt));
    EXPECT_EQ(c.string(), "https://example.com:8443/a%20b/%C3%A9#top%20part");

    URLComponents v6;
    v6.setScheme("http");
    v6.setHost("::1");
    v6.setPath("/");
    EXPECT_EQ(v6.string(), "http://[::1]/");
    EXPECT_EQ(v6.url()->host(), "::1");
}

TEST(URLComponents, PartsThatDoNotFormAURLGiveNoURL) {
    URLComponents hostWithRelativePath;
    hostWithRelativePath.setScheme("http");
    hostWithRelativePath.setHost("h");
    hostWithRelativePath.setPath("relative");
    EXPECT_FALSE(hostWithRelativePath.url());

    URLComponents doubleSlashWithoutHost;
    doubleSlashWithoutHost.setPath("//evil.example/x");
    EXPECT_FALSE(doubleSlashWithoutHost.url()) << "would read back with evil.example as host";

    URLComponents colonInFirstSegment;
    colonInFirstSegment.setPath("javascript:alert(1)");
    EXPECT_FALSE(colonInFirstSegment.url()) << "would read back as a scheme";

    // A scheme holding a character schemes may not hold would read back as
    // part of a relative path, query or fragment.
    for (const char* scheme : {"ht tp", "a/b", "http?", "h#", "", "1http", "-x", "h:"}) {
        SCOPED_TRACE(scheme);
        URLComponents badScheme;
        badScheme.setScheme(scheme);
        badScheme.setHost("h");
        badScheme.setPath("/p");
        EXPECT_FALSE(badScheme.string());
        EXPECT_FALSE(badScheme.url());
    }

    EXPECT_EQ(URLComponents().string(), "");
    EXPECT_FALSE(URLComponents().url());
}

// Damaged references: whatever the parser accepts must hold together.
TEST(URL, RandomisedReferencesThatParseHoldTogether) {
    dztest::Mutations inputs({"https://user:pa%20ss@www.example.com:8443/a/b%2Fc/d.txt?x=1&y=%26#frag",
                              "http://[::1]:80/", "file:///tmp/a%20b/c", "mailto:a@b", "//host/p?q", "../x/./y?#",
                              "ws://h/chat", "http://h", "a/b:c", "?only", "#only", "http://u@h:/"});
    for (int i = 0; i < 4000; ++i) {
        const std::string text = inputs.next();
        auto url = URL::make(text);
        if (!url) continue;
        SCOPED_TRACE(testing::PrintToString(text));
        EXPECT_EQ(url->absoluteString(), text);
        // Every accessor answers, and the derived URLs are URLs too.
        (void)url->port(), (void)url->user(), (void)url->password(), (void)url->query(), (void)url->fragment();
        (void)url->pathExtension();
        EXPECT_TRUE(URL::make(url->appendingPathComponent(text).absoluteString()));
        EXPECT_TRUE(URL::make(url->deletingLastPathComponent().absoluteString()));
        // Taken apart and put together again, it names the same thing.
        URLComponents parts(*url);
        auto again = parts.url();
        ASSERT_TRUE(again);
        EXPECT_EQ(again->scheme(), url->scheme());
        EXPECT_EQ(again->host(), url->host());
        EXPECT_EQ(again->port(), url->port());
        EXPECT_EQ(again->user(), url->user());
        EXPECT_EQ(again->password(), url->password());
        EXPECT_EQ(again->path(), url->path());
        EXPECT_EQ(again->query(), url->query());
        EXPECT_EQ(again->fragment(), url->fragment());
        // Query items written back read the same.
        if (auto items = parts.queryItems()) {
            URLComponents rebuilt;
            rebuilt.setQueryItems(items);
            EXPECT_EQ(rebuilt.queryItems(), items);
        }
    }
}
