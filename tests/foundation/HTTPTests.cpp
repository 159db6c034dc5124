/*
 * Tests the HTTP value types: the header field list, URLRequest, HTTPURLResponse, and the URLError
 * and generic error types. For header fields, the tests pin down case-insensitive lookup, kept
 * order, and how repeated names merge, copies that stay independent after any change, and which
 * names and values may be sent. For responses, they pin down parsing of Content-Type and
 * Content-Length, a file name reduced to a bare, bounded base name, and status texts. The errors
 * carry a domain, a code, a text and, for URL errors, a failing URL and resume data.
 */
#include "platform/foundation/HTTPURLResponse.hpp"
#include "platform/foundation/URLError.hpp"
#include "platform/foundation/URLRequest.hpp"

#include <gtest/gtest.h>

using namespace platform;

namespace {
using Fields = std::vector<HTTPHeaderFields::Field>;

// Unwraps the result of URL::make, so each literal given here must parse.
URL url(const char* text) { return URL::make(text).value(); }
} // namespace

// setValue and addValue take the value first and the name second.
TEST(HTTPHeaderFields, KeepOrderAndMatchNamesWithoutCase) {
    URLRequest request(url("https://h/"));
    request.setValue("text/plain", "Content-Type");
    request.setValue("a", "X-First");
    request.setValue("gzip", "Accept-Encoding");
    // Lookup ignores case. A name never set gives nullopt, not an empty string.
    EXPECT_EQ(request.value("content-type"), "text/plain");
    EXPECT_EQ(request.value("ACCEPT-ENCODING"), "gzip");
    EXPECT_EQ(request.value("Accept"), std::nullopt);

    // Replacing keeps the field's place and takes the new spelling.
    request.setValue("application/json", "content-type");
    EXPECT_EQ(request.allHTTPHeaderFields(),
              (Fields{{"content-type", "application/json"}, {"X-First", "a"}, {"Accept-Encoding", "gzip"}}));

    // addValue joins onto the existing field with a bare comma, giving "a,b". The field keeps its
    // place and its existing spelling. A name not yet present is appended at the end.
    request.addValue("b", "x-first");
    request.addValue("br", "Accept-Language");
    EXPECT_EQ(request.value("X-First"), "a,b");
    EXPECT_EQ(request.allHTTPHeaderFields().back(), (HTTPHeaderFields::Field{"Accept-Language", "br"}));

    // A null value removes the field. Removing a name that is not present changes nothing.
    request.setValue(std::nullopt, "X-FIRST");
    EXPECT_EQ(request.allHTTPHeaderFields(),
              (Fields{{"content-type", "application/json"}, {"Accept-Encoding", "gzip"}, {"Accept-Language", "br"}}));
    request.setValue(std::nullopt, "Not-There");
    EXPECT_EQ(request.allHTTPHeaderFields().size(), 3u);

    // A list with repeated names collapses to one field per name.
    HTTPHeaderFields fields{{"A", "1"}, {"b", "2"}, {"a", "3"}};
    // For "A", "b", "a": the merged field sits where "A" first appeared, but takes the spelling
    // and value of the last one, "a" = "3".
    EXPECT_EQ(fields.fields(), (Fields{{"a", "3"}, {"b", "2"}}));
    request.setAllHTTPHeaderFields({{"Only", "one"}, {"ONLY", "two"}});
    EXPECT_EQ(request.allHTTPHeaderFields(), (Fields{{"ONLY", "two"}}));
}

// Copies share their fields until one changes: whichever side changes, by any
// of the changing calls, the other keeps what it had.
TEST(HTTPHeaderFields, CopiesStayIndependentWhicheverSideChanges) {
    using Change = void (*)(HTTPHeaderFields&);
    // The changes are: replacing an existing field, adding a new one, adding to an existing one,
    // and removing one.
    const std::pair<const char*, Change> changes[] = {
        {"replace", [](HTTPHeaderFields& f) { f.setValue("9", "a"); }},
        {"append", [](HTTPHeaderFields& f) { f.setValue("9", "c"); }},
        {"add to", [](HTTPHeaderFields& f) { f.addValue("9", "b"); }},
        {"remove", [](HTTPHeaderFields& f) { f.remove("a"); }},
    };
    const Fields before{{"a", "1"}, {"b", "2"}};
    for (const auto& [name, change] : changes) {
        SCOPED_TRACE(name);
        HTTPHeaderFields original{{"a", "1"}, {"b", "2"}};
        HTTPHeaderFields copy = original;
        change(copy);
        EXPECT_EQ(original.fields(), before);
        EXPECT_NE(copy.fields(), before);

        // This time the source of the assignment is the side that changes, not the copy.
        HTTPHeaderFields second{{"a", "1"}, {"b", "2"}};
        HTTPHeaderFields assigned;
        assigned = second;
        change(second);
        EXPECT_EQ(assigned.fields(), before);

        // A copy of a copy, then the middle one moved away and changed again.
        HTTPHeaderFields first = assigned, middle = first;
        HTTPHeaderFields moved = std::move(middle);
        change(moved);
        change(moved);
        EXPECT_EQ(first.fields(), before);
        EXPECT_EQ(assigned.fields(), before);

        // Requests copy their headers the same way.
        URLRequest request(url("https://h/"));
        request.setValue("1", "a");
        URLRequest requestCopy = request;
        requestCopy.setValue("2", "a");
        EXPECT_EQ(request.value("a"), "1");
        EXPECT_EQ(requestCopy.value("a"), "2");
    }
}

TEST(HTTPHeaderFields, TellWhatMayGoOnTheWire) {
    // The last name uses every symbol allowed in a header name token.
    for (const char* name : {"Content-Type", "X-Custom_1", "a!#$%&'*+-.^_`|~z"}) {
        EXPECT_TRUE(HTTPHeaderFields::isValidName(name)) << name;
    }
    // Empty names, spaces, colons, line breaks, quotes and non-ASCII bytes are all refused.
    for (const char* name : {"", "Bad Name", "Colon:", "Line\r\n", "Quote\"", "\xC3\xA9"}) {
        EXPECT_FALSE(HTTPHeaderFields::isValidName(name)) << name;
    }
    // Values may hold quotes, tabs and non-ASCII bytes, and may be empty.
    EXPECT_TRUE(HTTPHeaderFields::isValidValue("text/html; charset=\"utf-8\"\t\xC3\xA9"));
    EXPECT_TRUE(HTTPHeaderFields::isValidValue(""));
    // CR, LF and NUL are refused in values, since any of them could end the header line early.
    for (const std::string& value : {std::string("a\r\nEvil: 1"), std::string("a\nb"), std::string("a\rb"),
                                    std::string("a\0b", 3)}) {
        EXPECT_FALSE(HTTPHeaderFields::isValidValue(value));
    }
}

// httpMethod reports GET when no method is set, while methodIfSet shows that nothing was set.
TEST(URLRequest, KeepsUnsetApartFromDefaultAndAbsentApartFromEmpty) {
    URLRequest request(url("https://h/upload"));
    EXPECT_EQ(request.httpMethod(), "GET");
    EXPECT_EQ(request.methodIfSet(), std::nullopt);
    EXPECT_EQ(request.timeoutInterval, 60.0);
    EXPECT_EQ(request.cachePolicy, URLRequest::CachePolicy::useProtocolCachePolicy);
    EXPECT_TRUE(request.httpShouldHandleCookies);
    EXPECT_FALSE(request.httpBody);

    URLRequest explicitGet = request;
    explicitGet.setHTTPMethod("GET");
    // An explicit GET makes the request unequal to the unset one. Setting the method back to null
    // restores equality.
    EXPECT_NE(explicitGet, request);
    explicitGet.setHTTPMethod(std::nullopt);
    EXPECT_EQ(explicitGet, request);

    URLRequest emptyBody = request;
    emptyBody.httpBody = Data{};
    EXPECT_TRUE(emptyBody.httpBody);
    EXPECT_NE(emptyBody, request) << "an empty body is not an absent body";

    URLRequest reordered = request;
    request.setValue("1", "A");
    request.setValue("2", "B");
    reordered.setValue("2", "B");
    reordered.setValue("1", "A");
    // The same headers set in a different order make the requests unequal, because equality
    // compares the ordered field list.
    EXPECT_NE(reordered, request);

    URLRequest withStream = request;
    withStream.httpBodyStream = std::make_shared<DataInputStream>(dataFromString("x"));
    URLRequest otherStream = request;
    otherStream.httpBodyStream = std::make_shared<DataInputStream>(dataFromString("x"));
    EXPECT_NE(withStream, otherStream) << "streams compare by identity";
    // A copy holds the same stream pointer, so it compares equal to its source.
    EXPECT_EQ(withStream, URLRequest(withStream));
}

TEST(HTTPURLResponse, ParsesContentTypeIntoLowerCasedTypeAndCharset) {
    struct Case {
        const char* contentType;
        std::optional<std::string> mime, charset;
    };
    const Case cases[] = {
        {"text/HTML; Charset=UTF-8", "text/html", "utf-8"},
        {"application/json", "application/json", std::nullopt},
        {"text/plain; format=flowed; charset=\"ISO-8859-1\"", "text/plain", "iso-8859-1"},
        {"multipart/form-data; boundary=\"a;charset=x\"; charset=utf-8", "multipart/form-data", "utf-8"},
        {"  text/csv  ;charset = utf-16le ", "text/csv", "utf-16le"},
        {"text/plain; charset=", "text/plain", std::nullopt},
        {"", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.contentType);
        auto response = HTTPURLResponse::make(url("https://h/x"), 200, "HTTP/1.1", {{"Content-Type", c.contentType}});
        EXPECT_EQ(response->mimeType(), c.mime);
        EXPECT_EQ(response->textEncodingName(), c.charset);
    }
    // With no Content-Type header at all, mimeType is null.
    auto none = HTTPURLResponse::make(url("https://h/x"), 204);
    EXPECT_EQ(none->mimeType(), std::nullopt);
}

TEST(HTTPURLResponse, ExpectedLengthIsUnknownUnlessContentLengthIsANumber) {
    struct Case {
        std::optional<std::string> contentLength;
        std::int64_t expected;
    };
    // Only a plain non-negative integer, optionally surrounded by spaces, is accepted. Signs,
    // lists, empty text and values too large to fit all give -1.
    const Case cases[] = {{"42", 42}, {" 7 ", 7}, {"0", 0}, {std::nullopt, -1}, {"abc", -1},
                          {"-5", -1}, {"12, 12", -1}, {"", -1}, {"99999999999999999999", -1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.contentLength.value_or("<absent>"));
        HTTPHeaderFields headers;
        // A null value leaves the header out, which covers the absent case.
        headers.setValue(c.contentLength, "Content-Length");
        EXPECT_EQ(HTTPURLResponse(url("https://h/"), 200, "HTTP/1.1", headers).expectedContentLength(), c.expected);
    }
}

TEST(HTTPURLResponse, ExposesStatusVersionAndHeadersInOrder) {
    auto response = HTTPURLResponse::make(url("https://h/x"), 404, "HTTP/2",
                                          {{"Server", "test"}, {"content-length", "3"}, {"X-A", "1"}});
    EXPECT_EQ(response->statusCode(), 404);
    EXPECT_EQ(response->httpVersion(), "HTTP/2");
    EXPECT_EQ(response->value("Content-Length"), "3");
    EXPECT_EQ(response->expectedContentLength(), 3);
    // Headers keep their received spelling and order, while value() still matches names regardless
    // of case.
    EXPECT_EQ(response->allHeaderFields(), (Fields{{"Server", "test"}, {"content-length", "3"}, {"X-A", "1"}}));
    EXPECT_EQ(response->url(), url("https://h/x"));
}

TEST(HTTPURLResponse, SuggestedFilenameIsAlwaysASafeBaseName) {
    struct Case {
        const char* url;
        std::optional<std::string> disposition;
        std::string expected;
    };
    // The explicit length 7 keeps the NUL byte inside the string.
    const std::string nul("a\0b.txt", 7);
    // The long name is 304 bytes with an extension, and the UTF-8 string is 400 bytes of two-byte
    // sequences. Both exceed the 255-byte cap checked below.
    const std::string longName = std::string(300, 'n') + ".txt";
    const std::string longUTF8 = [] {
        std::string s;
        for (int i = 0; i < 200; ++i) s += "\xC3\xA9";
        return s;
    }();
    // The cases show these rules. Folder parts split by "/" or "\" are dropped, and control bytes
    // are removed. An empty or dot-only name falls back to the URL's last part, or to "Unknown".
    // filename* wins over filename in either order. ISO-8859-1 is converted to UTF-8. An
    // unsupported charset falls back to the plain filename. Some encoded characters are removed
    // while others are kept.
    const Case cases[] = {
        {"http://h/dir/report.pdf", std::nullopt, "report.pdf"},
        {"http://h/dir/a%20b.pdf?x=1", std::nullopt, "a b.pdf"},
        {"http://h/", std::nullopt, "Unknown"},
        {"http://h", std::nullopt, "Unknown"},
        {"http://h/x", "attachment; filename=\"../../etc/passwd\"", "passwd"},
        {"http://h/x", "attachment; filename=\"..\\\\..\\\\boot.ini\"", "boot.ini"},
        {"http://h/x", "attachment; filename=\"\"", "x"},
        {"http://h/x", "attachment; filename=\"" + nul + "\"", "ab.txt"},
        {"http://h/x", "attachment; filename=\"a\r\nb\x7F.txt\"", "ab.txt"},
        {"http://h/x", "attachment; filename=\"  spaced.txt  \"", "spaced.txt"},
        {"http://h/x", "attachment; filename*=UTF-8''invoice%E2%80%AEtxt.exe", "invoicetxt.exe"},
        {"http://h/x", "attachment; filename*=UTF-8''a%C2%85b%E2%80%A8c%C2%A0d", "abc\xC2\xA0" "d"},
        {"http://h/x", "attachment; filename*=UTF-8''%E2%82%AC%20rates.txt; filename=\"fallback.txt\"",
         "\xE2\x82\xAC rates.txt"},
        {"http://h/x", "attachment; filename=\"fallback.txt\"; filename*=utf-8'en'%E2%82%AC.txt", "\xE2\x82\xAC.txt"},
        {"http://h/x", "attachment; filename*=iso-8859-1''caf%E9.txt", "caf\xC3\xA9.txt"},
        {"http://h/x", "attachment; filename*=UTF-8''..%2F..%2Fsecret", "secret"},
        {"http://h/x", "attachment; filename*=UTF-8''%00%0A", "x"},
        {"http://h/x", "attachment; filename*=koi8-r''abc; filename=plain.txt", "plain.txt"},
        {"http://h/", "attachment; filename=\"..\"", "Unknown"},
        {"http://h/..", "attachment; filename=\".\"", "Unknown"},
        {"http://h/a%2F..%2F..%2Fb", std::nullopt, "b"},
        {"http://h/%2E%2E", std::nullopt, "Unknown"},
        {"http://h/a%00b%0D", std::nullopt, "ab"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.url) + " | " + c.disposition.value_or("<none>"));
        HTTPHeaderFields headers;
        headers.setValue(c.disposition, "Content-Disposition");
        EXPECT_EQ(HTTPURLResponse(url(c.url), 200, "HTTP/1.1", headers).suggestedFilename(), c.expected);
    }

    // A long run of bytes that only continue a UTF-8 sequence (a name in
    // another encoding) is cut without losing the whole name.
    const std::string strayBytes(300, '\x80');
    // Each name is cut to at most 255 bytes, keeps at least 200, and keeps its ".txt" ending when
    // it has one.
    for (const auto& name : {longName, longUTF8, strayBytes, strayBytes + ".txt"}) {
        HTTPHeaderFields headers{{"Content-Disposition", "attachment; filename=\"" + name + "\""}};
        auto suggested = HTTPURLResponse(url("http://h/x"), 200, "HTTP/1.1", headers).suggestedFilename();
        EXPECT_LE(suggested.size(), 255u) << "longer than a file system allows";
        ASSERT_GE(suggested.size(), 200u) << "most of the name is kept";
        // A final byte whose top two bits are both set starts a multibyte UTF-8 sequence, so
        // ending on it would leave a truncated character.
        EXPECT_NE(static_cast<unsigned char>(suggested.back()) & 0xC0, 0xC0) << "cut inside a UTF-8 sequence";
        if (name.ends_with(".txt")) {
            EXPECT_EQ(suggested.substr(suggested.size() - 4), ".txt");
        }
    }

    // A plain response takes its name from the URL path. With no URL at all, it gives "Unknown".
    URLResponse plain(url("file:///tmp/movie.mov"), "video/quicktime", 10, std::nullopt);
    EXPECT_EQ(plain.suggestedFilename(), "movie.mov");
    EXPECT_EQ(URLResponse(std::nullopt, std::nullopt, -1, std::nullopt).suggestedFilename(), "Unknown");
}

TEST(HTTPURLResponse, LocalizedStatusTexts) {
    // Listed codes get their own text. Other codes get their class's text, and 799 shows that
    // codes above the 5xx range also read "server error".
    const std::pair<int, const char*> cases[] = {
        {200, "no error"}, {204, "no content"}, {301, "moved permanently"}, {404, "not found"},
        {500, "internal server error"}, {299, "success"}, {199, "informational"}, {399, "redirected"},
        {499, "client error"}, {599, "server error"}, {799, "server error"}};
    for (const auto& [code, text] : cases) EXPECT_EQ(HTTPURLResponse::localizedString(code), text) << code;
}

TEST(URLError, CarriesDomainCodeTextURLAndResumeData) {
    const std::pair<URLError::Code, const char*> texts[] = {
        {URLError::cancelled, "cancelled"},
        {URLError::timedOut, "The request timed out."},
        {URLError::cannotFindHost, "A server with the specified hostname could not be found."},
        {URLError::cannotConnectToHost, "Could not connect to the server."},
        {URLError::networkConnectionLost, "The network connection was lost."},
        {URLError::badServerResponse, "The server returned a bad response."},
        {static_cast<URLError::Code>(-4242), "The operation couldn’t be completed."},
    };
    for (const auto& [code, text] : texts) {
        URLError error(code);
        EXPECT_EQ(error.domain(), "NSURLErrorDomain");
        EXPECT_EQ(error.code(), static_cast<long>(code));
        EXPECT_EQ(error.localizedDescription(), text);
    }
    // The numeric values of the codes are fixed here, so other code can compare against them.
    EXPECT_EQ(URLError::cancelled, -999);
    EXPECT_EQ(URLError::badServerResponse, -1011);
    EXPECT_EQ(URLError::cannotMoveFile, -3005);
    EXPECT_EQ(URLError::backgroundSessionWasDisconnected, -997);

    ErrorPtr error = URLError::make(URLError::cancelled, url("https://h/big"), dataFromString("resume"));
    // errorAs recovers the URLError from the generic pointer, and with it the URL and resume data
    // passed to make.
    auto urlError = errorAs<URLError>(error);
    ASSERT_TRUE(urlError);
    EXPECT_EQ(urlError->errorCode(), URLError::cancelled);
    EXPECT_EQ(urlError->failingURL(), url("https://h/big"));
    EXPECT_EQ(urlError->resumeData(), dataFromString("resume"));
    // debugDescription has the form: Error Domain=… Code=… "text".
    EXPECT_EQ(error->debugDescription(), "Error Domain=NSURLErrorDomain Code=-999 \"cancelled\"");

    // A given text replaces the code's standard description. Without resume data, resumeData is
    // empty.
    auto overridden = URLError::make(URLError::secureConnectionFailed, std::nullopt, std::nullopt, "handshake failed");
    EXPECT_EQ(overridden->localizedDescription(), "handshake failed");
    EXPECT_FALSE(overridden->resumeData());
}

TEST(Error, ForeignErrorsKeepDomainCodeAndTextAndPrintDifferently) {
    ErrorPtr error = makeError("NSPOSIXErrorDomain", 2, "No such file or directory");
    EXPECT_EQ(error->domain(), "NSPOSIXErrorDomain");
    EXPECT_EQ(error->code(), 2);
    EXPECT_EQ(error->localizedDescription(), "No such file or directory");
    EXPECT_NE(error->debugDescription(), error->localizedDescription());
    EXPECT_EQ(error->debugDescription(), "Error Domain=NSPOSIXErrorDomain Code=2 \"No such file or directory\"");
    // errorAs gives null for an error of another type, and also for a null pointer.
    EXPECT_EQ(errorAs<URLError>(error), nullptr);
    EXPECT_EQ(errorAs<URLError>(nullptr), nullptr);
}
