/*
 * Tests HTTPMethod and the HTTPHeader/HTTPHeaders value types: case-insensitive lookup and
 * replacement, sorting, equality and hashing, text forms, named header constructors, the default
 * Accept-Encoding, Accept-Language and User-Agent values, and conversion to and from requests,
 * responses and session configurations. Most tests build headers from initializer lists or
 * dictionaries and compare the ordered entry list returned by the entries helper. Some tests
 * depend on the process: the locale test skips when the locale is missing, and the standard-set
 * test reads the real system and the test binary's name.
 */
#include "net/core/DZInfo.hpp"
#include "net/core/HTTPHeaders.hpp"
#include "net/core/HTTPMethod.hpp"
#include "net/core/SessionConfigurationPresets.hpp"
#include "net/core/URLRequestExtensions.hpp"
#include "tests/UserLocale.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

using dz::HTTPHeader;
using dz::HTTPHeaders;
using dz::HTTPMethod;

namespace {

// Returns the ordered entry list, so assertions check order and spelling as well as content.
std::vector<HTTPHeader> entries(const HTTPHeaders& h) { return h.headers(); }

// Methods compare by exact raw text, so case matters and "get" differs from GET. Hashing agrees
// with equality, so a set holding head() finds HTTPMethod("HEAD").
TEST(HTTPMethod, ComparesItsTextExactly) {
    EXPECT_EQ(HTTPMethod("GET"), HTTPMethod::get());
    EXPECT_NE(HTTPMethod("get"), HTTPMethod::get());
    EXPECT_EQ(HTTPMethod(""), HTTPMethod(""));
    EXPECT_NE(HTTPMethod(""), HTTPMethod::get());
    std::unordered_set<HTTPMethod> set{HTTPMethod::head()};
    EXPECT_TRUE(set.count(HTTPMethod("HEAD")));

    const std::vector<std::pair<HTTPMethod, std::string>> constants = {
        {HTTPMethod::connect(), "CONNECT"}, {HTTPMethod::delete_(), "DELETE"}, {HTTPMethod::get(), "GET"},
        {HTTPMethod::head(), "HEAD"},       {HTTPMethod::options(), "OPTIONS"}, {HTTPMethod::patch(), "PATCH"},
        {HTTPMethod::post(), "POST"},       {HTTPMethod::put(), "PUT"},         {HTTPMethod::query(), "QUERY"},
        {HTTPMethod::trace(), "TRACE"},
    };
    for (const auto& [method, raw] : constants) EXPECT_EQ(method.rawValue, raw);
}

// Adding a name that already exists in another case replaces the value in the old entry's position
// and takes the new spelling. Construction from a list follows the same rule, so {"X-A","1"} then
// {"x-a","2"} collapse into one x-a entry that stays ahead of X-B.
TEST(HTTPHeaders, ReplaceOrAppendKeepsThePositionAndTakesTheNewSpelling) {
    HTTPHeaders fromDictionary(HTTPHeaders::Dictionary{{"Accept", "a"}});
    fromDictionary.add("ACCEPT", "b");
    EXPECT_EQ(entries(fromDictionary), (std::vector<HTTPHeader>{{"ACCEPT", "b"}}));
    EXPECT_EQ(fromDictionary.valueForName("accept"), "b");
    EXPECT_EQ(fromDictionary["aCcEpT"], "b");

    HTTPHeaders fromArray{{"X-A", "1"}, {"x-a", "2"}, {"X-B", "3"}};
    EXPECT_EQ(entries(fromArray), (std::vector<HTTPHeader>{{"x-a", "2"}, {"X-B", "3"}}));

    HTTPHeaders h{{"Content-Type", "a"}, {"Accept", "b"}};
    // update with a named header and update with a raw name/value pair both follow the
    // replace-in-place rule, so Content-Type stays first, spelled "content-type", with value d.
    h.update(HTTPHeader::contentType("c"));
    h.update("content-type", "d");
    EXPECT_EQ(entries(h), (std::vector<HTTPHeader>{{"content-type", "d"}, {"Accept", "b"}}));
}

// Names are lowercased with full Unicode rules, so Ä and ä match, and the later spelling replaces
// the earlier one.
TEST(HTTPHeaders, NamesMatchAfterFullUnicodeLowercasing) {
    HTTPHeaders h{{"X-Ärger", "1"}};
    h.add("x-ärger", "2");
    EXPECT_EQ(entries(h), (std::vector<HTTPHeader>{{"x-ärger", "2"}}));
    EXPECT_EQ(h.valueForName("X-ÄRGER"), "2");

    // Names that are not UTF-8 (a server may send any bytes) stay apart when
    // their bytes differ, and still match ASCII letters in any case.
    HTTPHeaders raw{{"X-\xff", "1"}, {"X-\xfe", "2"}, {"x-\xff", "3"}};
    // The third entry replaces the first in its position, because the ASCII letters fold even when
    // the other bytes are not UTF-8.
    EXPECT_EQ(entries(raw), (std::vector<HTTPHeader>{{"x-\xff", "3"}, {"X-\xfe", "2"}}));
    EXPECT_EQ(raw.valueForName("X-\xfe"), "2");
    EXPECT_EQ(raw.valueForName("X-\xef\xbf\xbd"), std::nullopt) << "a replacement character is another name";
}

// Removing an absent name leaves the headers equal to the original. set with nullopt removes an
// entry, and set with a value appends it when the name is new. The copy is edited on its own, and
// the original keeps both entries.
TEST(HTTPHeaders, RemovingAndTheOptionalSubscript) {
    const HTTPHeaders original{{"A", "1"}, {"B", "2"}};
    HTTPHeaders h = original;
    h.remove("missing");
    EXPECT_EQ(h, original);
    h.set("b", std::nullopt);
    EXPECT_EQ(entries(h), (std::vector<HTTPHeader>{{"A", "1"}}));
    h.set("c", "3");
    EXPECT_EQ(entries(h), (std::vector<HTTPHeader>{{"A", "1"}, {"c", "3"}}));
    EXPECT_FALSE(h.valueForName("B"));
    EXPECT_EQ(original.size(), 2u) << "copies do not share their list";
}

// sorted returns a sorted copy and leaves the source unchanged, while sort works in place. Names
// are compared after lowercasing, so "A" sorts between "b" and "c", and equal keys keep their
// order.
TEST(HTTPHeaders, SortingIsByLowercasedNameAndStable) {
    const HTTPHeaders h{{"b", "1"}, {"A", "2"}, {"c", "3"}};
    EXPECT_EQ(entries(h.sorted()), (std::vector<HTTPHeader>{{"A", "2"}, {"b", "1"}, {"c", "3"}}));
    EXPECT_EQ(entries(h), (std::vector<HTTPHeader>{{"b", "1"}, {"A", "2"}, {"c", "3"}}));
    // "Z" sorts before "a" byte-wise; lowercasing puts it last.
    HTTPHeaders mixed{{"Z", "1"}, {"a", "2"}};
    mixed.sort();
    EXPECT_EQ(entries(mixed), (std::vector<HTTPHeader>{{"a", "2"}, {"Z", "1"}}));
}

// Equality compares names exactly and in order, so swapping entries or changing a name's case
// makes headers unequal. Equal headers must hash the same, as std::hash requires.
TEST(HTTPHeaders, EqualityIsOrderAndCaseSensitiveAndHashingAgrees) {
    const HTTPHeaders ab{{"A", "1"}, {"B", "2"}};
    EXPECT_NE(ab, (HTTPHeaders{{"B", "2"}, {"A", "1"}}));
    EXPECT_NE(ab, (HTTPHeaders{{"a", "1"}, {"B", "2"}}));
    const HTTPHeaders same{{"A", "1"}, {"B", "2"}};
    EXPECT_EQ(ab, same);
    EXPECT_EQ(std::hash<HTTPHeaders>()(ab), std::hash<HTTPHeaders>()(same));
}

// description joins "Name: value" lines with newlines and adds no trailing newline, and empty
// headers give an empty string. lines gives the same lines as a vector, and dictionary maps each
// name to its value.
TEST(HTTPHeaders, TextFormsAndDictionary) {
    const HTTPHeaders h{{"Accept", "x"}, {"Content-Type", "y"}};
    EXPECT_EQ(h.description(), "Accept: x\nContent-Type: y");
    EXPECT_EQ(HTTPHeaders().description(), "");
    EXPECT_EQ(h.lines(), (std::vector<std::string>{"Accept: x", "Content-Type: y"}));
    EXPECT_EQ(h.dictionary(), (HTTPHeaders::Dictionary{{"Accept", "x"}, {"Content-Type", "y"}}));
}

// An index past the end stops the process with "position out of range"; EXPECT_DEATH runs that
// call in a child process.
TEST(HTTPHeadersDeathTest, PositionOutsideTheListStops) {
    const HTTPHeaders h{{"A", "1"}};
    EXPECT_EQ(h[0].name, "A");
    EXPECT_DEATH((void)h[1], "position out of range");
}

// The Basic cases cover an empty password, an empty user name and password, and a non-ASCII user
// name. Bearer prefixes the token with "Bearer ".
TEST(HTTPHeader, NamedConstructors) {
    struct Case {
        HTTPHeader header;
        const char* name;
        const char* value;
    };
    const std::vector<Case> cases = {
        {HTTPHeader::accept("v"), "Accept", "v"},
        {HTTPHeader::acceptCharset("v"), "Accept-Charset", "v"},
        {HTTPHeader::acceptLanguage("v"), "Accept-Language", "v"},
        {HTTPHeader::acceptEncoding("v"), "Accept-Encoding", "v"},
        {HTTPHeader::authorization("v"), "Authorization", "v"},
        {HTTPHeader::authorizationBearer("tok"), "Authorization", "Bearer tok"},
        {HTTPHeader::authorizationBasic("user", "pass"), "Authorization", "Basic dXNlcjpwYXNz"},
        {HTTPHeader::authorizationBasic("user", ""), "Authorization", "Basic dXNlcjo="},
        {HTTPHeader::authorizationBasic("", ""), "Authorization", "Basic Og=="},
        {HTTPHeader::authorizationBasic("jürgen", "pw"), "Authorization", "Basic asO8cmdlbjpwdw=="},
        {HTTPHeader::contentDisposition("v"), "Content-Disposition", "v"},
        {HTTPHeader::contentEncoding("v"), "Content-Encoding", "v"},
        {HTTPHeader::contentType("v"), "Content-Type", "v"},
        {HTTPHeader::userAgent("v"), "User-Agent", "v"},
        {HTTPHeader::websocketProtocol("v"), "Sec-WebSocket-Protocol", "v"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.header.name, c.name);
        EXPECT_EQ(c.header.value, c.value);
    }
    EXPECT_EQ(HTTPHeader::accept("v").description(), "Accept: v");
}

// Quality values start at 1.0 and drop by 0.1 per language. The list is cut after six entries, so
// "g" and "h" are dropped. An empty list falls back to "en;q=1.0".
TEST(DefaultHeaders, QualityValueLists) {
    EXPECT_EQ(HTTPHeader::standardAcceptEncoding().value, "br;q=1.0, gzip;q=0.9, deflate;q=0.8");
    EXPECT_EQ(HTTPHeader::acceptLanguageValue({"en-US"}), "en-US;q=1.0");
    EXPECT_EQ(HTTPHeader::acceptLanguageValue({}), "en;q=1.0") << "an empty Accept-Language is not a valid field";
    EXPECT_EQ(HTTPHeader::acceptLanguageValue({"a", "b", "c", "d", "e", "f", "g", "h"}),
              "a;q=1.0, b;q=0.9, c;q=0.8, d;q=0.7, e;q=0.6, f;q=0.5");
}

// Quality values keep their decimal point in a locale with a decimal comma.
TEST(DefaultHeaders, QualityValuesUnderADecimalCommaLocale) {
    // Skips when the locale is not available. Under a decimal-comma locale the q-values must still
    // use a dot.
    DZ_USER_LOCALE_OR_SKIP(german, "de_DE.UTF-8");
    EXPECT_EQ(HTTPHeader::acceptLanguageValue({"de-DE", "de", "en"}), "de-DE;q=1.0, de;q=0.9, en;q=0.8");
}

// The User-Agent has the form name/version (bundle id; build:number; OS name and version) followed
// by the library token. Program info supplies the name when it has one. Otherwise the name is the
// last path part of the first argument, with a trailing slash ignored. Fields that are missing,
// and a name from no arguments or only slashes, become "Unknown". CR and LF are removed, so the
// version "1\n2" becomes "12".
TEST(DefaultHeaders, UserAgentFromProgramAndSystem) {
    platform::ProcessInfo process;
    process.operatingSystemName = "Linux";
    process.operatingSystemVersion = {6, 1, 0};
    process.arguments = {"/usr/local/bin/plenzo", "--x"};

    struct Case {
        const char* name;
        std::optional<platform::ProgramInfo> program;
        std::vector<std::string> arguments;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"fullInfo", platform::ProgramInfo{"Plenzo", "org.plenzo.app", "1.2", "34"}, {"/x/y"},
         "Plenzo/1.2 (org.plenzo.app; build:34; Linux 6.1.0) Durizovad/5.10.2"},
        {"noInfo", std::nullopt, {"/usr/local/bin/plenzo/", "--x"},
         "plenzo/Unknown (Unknown; build:Unknown; Linux 6.1.0) Durizovad/5.10.2"},
        {"infoWithoutExecutable", platform::ProgramInfo{std::nullopt, std::nullopt, "2.0", std::nullopt}, {"tool"},
         "tool/2.0 (Unknown; build:Unknown; Linux 6.1.0) Durizovad/5.10.2"},
        {"noArguments", std::nullopt, {}, "Unknown/Unknown (Unknown; build:Unknown; Linux 6.1.0) Durizovad/5.10.2"},
        {"onlySlashes", std::nullopt, {"///"}, "Unknown/Unknown (Unknown; build:Unknown; Linux 6.1.0) Durizovad/5.10.2"},
        // A name or version with a line break must not end the header early.
        {"controlCharacters", platform::ProgramInfo{"a\r\nX-Evil: 1", std::nullopt, "1\n2", std::nullopt}, {},
         "aX-Evil: 1/12 (Unknown; build:Unknown; Linux 6.1.0) Durizovad/5.10.2"},
    };
    // One ProcessInfo is reused, so each case sets both programInfo and arguments before building
    // the value.
    for (const auto& c : cases) {
        process.programInfo = c.program;
        process.arguments = c.arguments;
        EXPECT_EQ(HTTPHeader::userAgentValue(process), c.expected) << c.name;
    }
}

// Four threads fetch standardHeaders at the same time, and all must get the same address, which
// shows a single shared instance. The test then checks the order of the three fields, and that the
// User-Agent names the running system and this test binary.
TEST(DefaultHeaders, StandardSetUsesTheRealSystemAndIsMadeOnce) {
    const HTTPHeaders* seen[4] = {};
    std::vector<std::thread> threads;
    for (auto& slot : seen) threads.emplace_back([&slot] { slot = &HTTPHeaders::standardHeaders(); });
    for (auto& t : threads) t.join();
    for (auto* s : seen) EXPECT_EQ(s, seen[0]);

    const auto& h = HTTPHeaders::standardHeaders();
    ASSERT_EQ(h.size(), 3u);
    EXPECT_EQ(h[0].name, "Accept-Encoding");
    EXPECT_EQ(h[1].name, "Accept-Language");
    EXPECT_EQ(h[2].name, "User-Agent");
    const std::string& agent = h[2].value;
    EXPECT_TRUE(agent.ends_with(") Durizovad/" + std::string(dz::DZInfo::version))) << agent;
    EXPECT_EQ(agent.find("macOS"), std::string::npos) << agent;
    const auto system = platform::ProcessInfo::current();
    EXPECT_NE(agent.find("; " + system.operatingSystemName + " "), std::string::npos) << agent;
    EXPECT_TRUE(agent.starts_with("test_values/")) << agent;
}

// setHeaders replaces all of a request's fields, and the request's own lookup finds "A" under "a".
// Response header fields convert to entries. The default and ephemeral configurations carry the
// standard headers; they are compared as dictionaries, so order does not matter.
TEST(HeaderConversions, RequestsResponsesAndConfigurations) {
    platform::URLRequest request(platform::URL::make("https://h.test/"));
    EXPECT_TRUE(dz::headers(request).empty());
    dz::setHeaders(request, HTTPHeaders{{"B", "2"}, {"A", "1"}});
    EXPECT_EQ(request.value("a"), "1");
    dz::setHeaders(request, HTTPHeaders{{"C", "3"}});
    EXPECT_EQ(entries(dz::headers(request)), (std::vector<HTTPHeader>{{"C", "3"}})) << "setting replaces all fields";

    auto response = platform::HTTPURLResponse::make(*platform::URL::make("https://h.test/"), 200, "HTTP/1.1",
                                                    platform::HTTPHeaderFields{{"Content-Type", "text/plain"}});
    EXPECT_EQ(entries(dz::headers(*response)), (std::vector<HTTPHeader>{{"Content-Type", "text/plain"}}));

    for (const auto& configuration : {dz::defaultConfiguration(), dz::ephemeralConfiguration()})
        EXPECT_EQ(dz::headers(configuration).dictionary(), HTTPHeaders::standardHeaders().dictionary());
    // Clearing the headers of one configuration does not affect a later defaultConfiguration call,
    // which still has three fields.
    auto a = dz::defaultConfiguration();
    a.httpAdditionalHeaders.clear();
    EXPECT_EQ(dz::defaultConfiguration().httpAdditionalHeaders.size(), 3u) << "each call gives a new configuration";
}

} // namespace
