// The curl command text of a request.
#include "Harness.hpp"

#include "platform/urlsession/HTTPCookieStorage.hpp"
#include "platform/urlsession/URLCredentialStorage.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace dz::testing {
namespace {

// A request whose last URL request is `urlRequest`, with `delegate` (or none).
std::shared_ptr<TestRequest> requestWith(RequestHarness& h, const URLRequest& urlRequest, bool withDelegate) {
    auto r = std::make_shared<TestRequest>(platform::UUID(), nullptr, h.queue, h.serialization, nullptr, nullptr,
                                           withDelegate ? std::weak_ptr<RequestDelegate>(h.delegate)
                                                        : std::weak_ptr<RequestDelegate>());
    h.onQueue([&] { r->didCreateInitialURLRequest(urlRequest); });
    return r;
}

URLRequest post(const std::string& url, const std::string& body) {
    URLRequest request(platform::URL::make(url));
    request.setHTTPMethod("POST");
    request.httpBody = platform::dataFromString(body);
    return request;
}

// The rest of the command's part that starts with `flag`.
std::string partAfter(const std::string& text, const std::string& flag) {
    const std::string separator = " \\\n\t";
    auto start = text.find(separator + flag);
    if (start == std::string::npos) return {};
    start += separator.size() + flag.size();
    return text.substr(start, text.find(separator, start) - start);
}

// What an interactive bash, whose history already holds a command with
// quotes in it, makes of each shell word: one printed line per word.
std::vector<std::string> throughInteractiveShell(const std::vector<std::string>& words) {
    char path[] = "/tmp/dz-curl-words-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return {};
    std::string script = "true \"curl -v\" 'earlier'\n";
    for (const auto& word : words) script += "printf '%s\\n' " + word + "\n";
    (void)!write(fd, script.data(), script.size());
    close(fd);
    std::vector<std::string> lines;
    const std::string command = std::string("HISTFILE=/dev/null bash --norc --noprofile -i <") + path + " 2>/dev/null";
    if (FILE* shell = popen(command.c_str(), "r")) {
        char buffer[4096];
        while (fgets(buffer, sizeof buffer, shell)) {
            std::string line(buffer);
            if (!line.empty() && line.back() == '\n') line.pop_back();
            lines.push_back(line);
        }
        pclose(shell);
    }
    unlink(path);
    return lines;
}

TEST(CURLDescription, PostWithHeaderAndBodyWithoutDelegate) {
    RequestHarness h;
    auto request = post("https://example.test/post", R"({"a":1})");
    request.setValue("application/json", "Accept");
    EXPECT_EQ(requestWith(h, request, false)->cURLDescription(),
              "$ curl -v \\\n\t-X POST \\\n\t-H \"Accept: application/json\" \\\n\t"
              "-d \"{\\\"a\\\":1}\" \\\n\t\"https://example.test/post\"");
}

// curl given "-X HEAD" alone waits for the body the response announces until
// the server closes the connection: a pasted HEAD command would hang where the
// request had ended. A HEAD request sends no body either.
TEST(CURLDescription, HeadRequestsDoNotWaitForABodyAndSendNone) {
    struct Case {
        std::string method;
        std::string body;
        std::string expected;
    };
    const std::vector<Case> cases{
        {"HEAD", "", "$ curl -v \\\n\t-X HEAD \\\n\t-I \\\n\t\"https://example.test/post\""},
        {"HEAD", "x=1", "$ curl -v \\\n\t-X HEAD \\\n\t-I \\\n\t\"https://example.test/post\""},
        {"POST", "x=1", "$ curl -v \\\n\t-X POST \\\n\t-d \"x=1\" \\\n\t\"https://example.test/post\""},
    };
    RequestHarness h;
    for (const auto& c : cases) {
        auto request = post("https://example.test/post", c.body);
        request.setHTTPMethod(c.method);
        if (c.body.empty()) request.httpBody.reset();
        EXPECT_EQ(requestWith(h, request, false)->cURLDescription(), c.expected) << c.method << " " << c.body;
    }
}

TEST(CURLDescription, CannotBeBuiltWithoutURLHostOrMethod) {
    RequestHarness h;
    EXPECT_EQ(h.request->cURLDescription(), "$ curl command could not be created");
    URLRequest noMethod(platform::URL::make("https://example.test/"));
    EXPECT_EQ(requestWith(h, noMethod, false)->cURLDescription(), "$ curl command could not be created");
    URLRequest noHost(platform::URL::make("file:///tmp/x"));
    noHost.setHTTPMethod("GET");
    EXPECT_EQ(requestWith(h, noHost, false)->cURLDescription(), "$ curl command could not be created");
}

// Pasting the command into a shell must never run anything but curl: inside
// double quotes the shell still expands $, ` and backslash sequences, and an
// interactive one also ! (history).
TEST(CURLDescription, QuotedPartsEscapeEverythingTheShellWouldExpand) {
    struct Case {
        std::string body;
        std::string quoted;
    };
    const std::vector<Case> cases{
        {R"(say "hi")", R"("say \"hi\"")"},
        {R"(a\"b)", R"("a\\\"b")"},
        {"$(rm -rf ~)", R"x("\$(rm -rf ~)")x"},
        {"`id`", R"("\`id\`")"},
        {R"(C:\path)", R"("C:\\path")"},
        // An interactive shell expands history ("!?curl?" is an earlier
        // command, quotes and all) inside double quotes, never inside single ones.
        {"a!?curl?", R"("a"'!'"?curl?")"},
    };
    RequestHarness h;
    std::vector<std::string> words, originals;
    for (const auto& c : cases) {
        auto text = requestWith(h, post("https://example.test/", c.body), false)->cURLDescription();
        EXPECT_NE(text.find("-d " + c.quoted + " \\"), std::string::npos) << c.body << "\n" << text;
        words.push_back(partAfter(text, "-d "));
        originals.push_back(c.body);
    }
    // The shell gives back exactly the text, and runs nothing else.
    EXPECT_EQ(throughInteractiveShell(words), originals);
    auto request = makeGET();
    request.setValue("$HOME `x`", "X-Test");
    auto text = requestWith(h, request, false)->cURLDescription();
    EXPECT_NE(text.find(R"(-H "X-Test: \$HOME \`x\`")"), std::string::npos) << text;
}

// The method and the credentials are words of their own: plain ones stay as
// they are, anything the shell would act on is quoted like the other parts.
TEST(CURLDescription, MethodAndCredentialsCannotBreakOutOfTheirWords) {
    struct Case {
        const char* name;
        std::string method;
        std::string user;
        std::string password;
        std::string methodPart;
        std::string userPart;
    };
    const std::vector<Case> cases{
        {"plain", "PATCH", "me", "p@ss-1.x", "-X PATCH", "-u me:p@ss-1.x"},
        {"command separator", "GET;touch /tmp/x", "me", "a;id", R"(-X "GET;touch /tmp/x")", R"(-u "me:a;id")"},
        {"substitution", "$(id)", "`id`", "$HOME", R"x(-X "\$(id)")x", R"(-u "\`id\`:\$HOME")"},
        {"blanks and quotes", "A B", "o'brien", R"(x"y)", R"(-X "A B")", R"(-u "o'brien:x\"y")"},
        {"pipe and home", "GET|sh", "~", "p&q", R"(-X "GET|sh")", R"(-u "~:p&q")"},
    };
    for (const auto& c : cases) {
        RequestHarness h;
        h.delegate->configuration.urlCredentialStorage = std::make_shared<platform::URLCredentialStorage>();
        auto request = makeGET("https://example.test/get");
        request.setHTTPMethod(c.method);
        auto r = requestWith(h, request, true);
        r->setCredential(c.user, c.password, platform::URLCredentialPersistence::none);
        auto text = r->cURLDescription();
        EXPECT_NE(text.find("\t" + c.methodPart + " \\\n"), std::string::npos) << c.name << "\n" << text;
        EXPECT_NE(text.find("\t" + c.userPart + " \\\n"), std::string::npos) << c.name << "\n" << text;
        EXPECT_EQ(throughInteractiveShell({partAfter(text, "-X "), partAfter(text, "-u ")}),
                  (std::vector<std::string>{c.method, c.user + ":" + c.password}))
            << c.name;
    }
}

// curl sends the method and header fields as they are given, so a line
// break in one would put lines of its own into the request head: fields the
// request never had (the request itself is refused for them). They are shown
// as escape text, and curl gets one line.
TEST(CURLDescription, LineBreaksCannotAddLinesToWhatCurlSends) {
    struct Case {
        const char* name;
        std::string method;
        std::string headerValue;
        std::string flag;
        std::string shellGivesCurl;
    };
    const std::vector<Case> cases{
        {"header CRLF", "GET", "a\r\nX-Injected: 1", "-H ", R"(X-A: a\r\nX-Injected: 1)"},
        {"header LF", "GET", "a\nX-Injected: 1", "-H ", R"(X-A: a\nX-Injected: 1)"},
        {"method", "GET / HTTP/1.1\r\nX-Injected: 1\r\n", "a", "-X ", R"(GET / HTTP/1.1\r\nX-Injected: 1\r\n)"},
    };
    for (const auto& c : cases) {
        RequestHarness h;
        auto request = makeGET("https://example.test/get");
        request.setHTTPMethod(c.method);
        request.setValue(c.headerValue, "X-A");
        auto text = requestWith(h, request, true)->cURLDescription();
        EXPECT_EQ(throughInteractiveShell({partAfter(text, c.flag)}), std::vector<std::string>{c.shellGivesCurl})
            << c.name << "\n" << text;
    }
}

TEST(CURLDescription, InvalidUTF8InTheBodyBecomesReplacementCharacters) {
    RequestHarness h;
    auto request = post("https://example.test/", "");
    request.httpBody = platform::Data{'a', 0xFF, 'b', 0xE2, 0x82};
    auto text = requestWith(h, request, false)->cURLDescription();
    EXPECT_NE(text.find("-d \"a\xEF\xBF\xBD" "b\xEF\xBF\xBD\""), std::string::npos) << text;
}

TEST(CURLDescription, ConfigurationHeadersMergeWithRequestHeadersAndCookieHeadersAreLeftOut) {
    RequestHarness h;
    h.delegate->configuration.httpAdditionalHeaders = {{"Accept", "text/plain"}, {"Cookie", "a=b"}, {"X-Config", "1"}};
    auto request = makeGET();
    request.setValue("application/json", "accept");
    request.setValue("c=d", "Cookie");
    request.setValue("e=f", "cookie");
    auto text = requestWith(h, request, true)->cURLDescription();
    EXPECT_EQ(text, "$ curl -v \\\n\t-X GET \\\n\t-H \"accept: application/json\" \\\n\t-H \"X-Config: 1\" \\\n\t"
                    "-H \"cookie: e=f\" \\\n\t\"https://example.test/get\"");
}

// The request goes out with the length of the body it sends, whatever a
// field says; curl given the field would send it instead of its own, and a
// stale one has the server wait for bytes that never come. The same for a
// framing field: a body of known length goes with its length.
TEST(CURLDescription, ContentLengthAndFramingFieldsAreLeftToCurl) {
    RequestHarness h;
    h.delegate->configuration.httpAdditionalHeaders = {
        {"content-length", "7"}, {"X-Config", "1"}, {"transfer-encoding", "gzip"}};
    auto request = post("https://example.test/post", "x=1");
    request.setValue("100", "Content-Length");
    request.setValue("chunked", "Transfer-Encoding");
    EXPECT_EQ(requestWith(h, request, true)->cURLDescription(),
              "$ curl -v \\\n\t-X POST \\\n\t-H \"X-Config: 1\" \\\n\t-d \"x=1\" \\\n\t"
              "\"https://example.test/post\"");
}

TEST(CURLDescription, StoredCredentialsWinAndAnEmptyCollectionGivesNone) {
    const platform::URLProtectionSpace space("example.test", 0, "https", "example.test",
                                             platform::URLAuthenticationMethod::httpBasic);
    struct Case {
        const char* name;
        bool storeOne;
        bool storeAndRemove;
        bool withStorage;
        std::string expected;
    };
    const std::vector<Case> cases{
        {"stored wins", true, false, true, "-u stored:pw"},
        {"empty collection", false, true, true, ""},
        {"nothing stored falls back", false, false, true, "-u own:secret"},
        {"no storage", false, false, false, ""},
    };
    for (const auto& c : cases) {
        RequestHarness h;
        auto storage = std::make_shared<platform::URLCredentialStorage>();
        platform::URLCredential stored("stored", "pw", platform::URLCredentialPersistence::forSession);
        if (c.storeOne || c.storeAndRemove) storage->setCredential(stored, space);
        if (c.storeAndRemove) storage->removeCredential(stored, space);
        h.delegate->configuration.urlCredentialStorage = c.withStorage ? storage : nullptr;
        auto r = requestWith(h, makeGET("https://example.test/get"), true);
        r->setCredential("own", "secret", platform::URLCredentialPersistence::none);
        auto text = r->cURLDescription();
        if (c.expected.empty()) {
            EXPECT_EQ(text.find("-u "), std::string::npos) << c.name << "\n" << text;
        } else {
            EXPECT_NE(text.find(c.expected + " \\"), std::string::npos) << c.name << "\n" << text;
        }
    }
}

// Cookies a=1 and b=`secondValue` for example.test in the configuration's
// storage, set on requests when `setsCookies`.
void storeTwoCookies(RequestHarness& h, const std::string& secondValue, bool setsCookies) {
    auto cookies = std::make_shared<platform::HTTPCookieStorage>();
    platform::HTTPCookie a;
    a.name = "a";
    a.value = "1";
    a.domain = "example.test";
    platform::HTTPCookie b = a;
    b.name = "b";
    b.value = secondValue;
    cookies->setCookie(a);
    cookies->setCookie(b);
    h.delegate->configuration.httpCookieStorage = cookies;
    h.delegate->configuration.httpShouldSetCookies = setsCookies;
}

TEST(CURLDescription, CookiesFromTheStorageWhenTheConfigurationSetsThem) {
    for (bool setsCookies : {true, false}) {
        RequestHarness h;
        storeTwoCookies(h, "$2", setsCookies);
        auto text = requestWith(h, makeGET("https://example.test/get"), true)->cURLDescription();
        EXPECT_EQ(text.find(R"(-b "a=1;b=\$2")") != std::string::npos, setsCookies) << text;
    }
}

// The command sends the stored cookies the request sends, and no others: none
// for a request that handles no cookies, and not one stored by hand with a
// line break in it (which would also add lines of its own to the head).
TEST(CURLDescription, OnlyCookiesTheRequestSendsGoIntoTheCommand) {
    struct Case {
        const char* name;
        bool requestHandlesCookies;
        std::string secondValue;
        std::string expected; // the -b part, or none
    };
    const std::vector<Case> cases{
        {"both sent", true, "2", R"(-b "a=1;b=2")"},
        {"request handles no cookies", false, "2", ""},
        {"line break in one", true, "2\r\nX-Injected: 1", R"(-b "a=1")"},
    };
    for (const auto& c : cases) {
        RequestHarness h;
        storeTwoCookies(h, c.secondValue, true);
        auto request = makeGET("https://example.test/get");
        request.httpShouldHandleCookies = c.requestHandlesCookies;
        auto text = requestWith(h, request, true)->cURLDescription();
        if (c.expected.empty()) {
            EXPECT_EQ(text.find("-b "), std::string::npos) << c.name << "\n" << text;
        } else {
            EXPECT_NE(text.find("\t" + c.expected + " \\\n"), std::string::npos) << c.name << "\n" << text;
        }
    }
}

} // namespace
} // namespace dz::testing
