/*
 * Pins the exact text that DataResponse and DownloadResponse give from debugDescription and
 * description. It also checks that map, tryMap, mapError and tryMapError change only the result.
 * Helpers build a POST request, a response with a chosen content type, and metrics with a set
 * duration. responseBody cuts the response's body block out of a full description, so the body
 * rules can be checked one case at a time. The expected text lists headers sorted by name, prints
 * absent parts as None, and gives durations in seconds.
 */
#include "net/core/ResponseRecords.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using dz::DataResponse;
using dz::DownloadResponse;
using dz::DZError;
using platform::Data;
using platform::URL;

namespace {

using StringResult = platform::Result<std::string, DZError>;

// Content-Type is set before Accept, yet the expected descriptions list Accept first, so headers
// are printed by name. Passing nullopt for the body gives a bodiless POST, as the download test
// needs.
platform::URLRequest postRequest(std::optional<Data> body = platform::dataFromString("{\"a\":1}")) {
    platform::URLRequest request(*URL::make("https://h.test/post"));
    request.setHTTPMethod("POST");
    request.setValue("application/json", "Content-Type");
    request.setValue("*/*", "Accept");
    request.httpBody = std::move(body);
    return request;
}

// Every response has X-B plus the given Content-Type, and the Content-Type decides whether a body
// is printed as text or as a byte count.
platform::HTTPURLResponsePtr response(std::string contentType, int status = 200) {
    return platform::HTTPURLResponse::make(*URL::make("https://h.test/post"), status, "HTTP/1.1",
                                           platform::HTTPHeaderFields{{"X-B", "2"}, {"Content-Type", contentType}});
}

dz::TaskMetricsPtr metrics(double seconds) {
    auto m = std::make_shared<platform::URLSessionTaskMetrics>();
    m->taskInterval.duration = std::chrono::duration<double>(seconds);
    return m;
}

// Every record made here succeeds with "ok" and takes 0.001 s to serialize, so only the request,
// response, body and metrics vary. Passing nullptr metrics drops the duration to None.
DataResponse<std::string> dataResponse(std::optional<platform::URLRequest> request, platform::HTTPURLResponsePtr resp,
                                       std::optional<Data> body, dz::TaskMetricsPtr m = metrics(0.123)) {
    return DataResponse<std::string>(std::move(request), std::move(resp), std::move(body), std::move(m), 0.001,
                                     StringResult::success("ok"));
}

// Each body line is indented eight spaces, and the response body's trailing newline is not shown.
TEST(DataResponseDebugDescription, FullRecord) {
    const auto r = dataResponse(postRequest(), response("application/json"), platform::dataFromString("{\n  \"ok\": true\n}\n"));
    EXPECT_EQ(r.debugDescription(),
              "[Request]: POST https://h.test/post\n"
              "    [Headers]:\n"
              "        Accept: */*\n"
              "        Content-Type: application/json\n"
              "    [Body]:\n"
              "        {\"a\":1}\n"
              "[Response]:\n"
              "    [Status Code]: 200\n"
              "    [Headers]:\n"
              "        Content-Type: application/json\n"
              "        X-B: 2\n"
              "    [Body]:\n"
              "        {\n"
              "          \"ok\": true\n"
              "        }\n"
              "[Network Duration]: 0.123s\n"
              "[Serialization Duration]: 0.001s\n"
              "[Result]: success(\"ok\")");
}

TEST(DataResponseDebugDescription, MissingPieces) {
    // With no request, the text shrinks to the request line and the result, even though a response
    // and body are given.
    EXPECT_EQ(dataResponse(std::nullopt, response("text/plain"), platform::dataFromString("x")).debugDescription(),
              "[Request]: None\n[Result]: success(\"ok\")");

    platform::URLRequest bare(*URL::make("https://h.test/"));
    // A request with neither headers nor body prints None for each, and null response and metrics
    // each print None, while the serialization duration still prints.
    EXPECT_EQ(dataResponse(bare, nullptr, std::nullopt, nullptr).debugDescription(),
              "[Request]: GET https://h.test/\n"
              "    [Headers]: None\n"
              "    [Body]: None\n"
              "[Response]: None\n"
              "[Network Duration]: None\n"
              "[Serialization Duration]: 0.001s\n"
              "[Result]: success(\"ok\")");
}

std::string responseBody(const std::string& contentType, const Data& body) {
    const auto text = dataResponse(platform::URLRequest(*URL::make("https://h.test/")), response(contentType), body)
                          .debugDescription();
    // The search starts after "[Response]" because the request block has its own "    [Body]"
    // line.
    const auto start = text.find("    [Body]", text.find("[Response]"));
    // This line always exists here because dataResponse's default metrics are non-null.
    const auto end = text.find("\n[Network Duration]");
    return text.substr(start, end - start);
}

TEST(DataResponseDebugDescription, BodyRules) {
    // 99998 letters between two quotes make exactly 100000 bytes, the largest body still shown as
    // text; one more byte makes it "100001 bytes".
    const std::string atLimit = "\"" + std::string(99998, 'a') + "\"";
    ASSERT_EQ(atLimit.size(), 100000u);
    struct Case {
        const char* name;
        std::string contentType;
        Data body;
        std::string block;
    };
    // Text is shown only for content types matched exactly, so "application/JSON" gives a byte
    // count, while "text/plain" with a charset parameter still counts as text. Text is trimmed at
    // both ends, and an all-whitespace body still prints as an empty text line, not None. An
    // invalid byte is replaced rather than hiding the body, and only an empty body prints None.
    const std::vector<Case> cases = {
        {"jsonAtTheLimitIsText", "application/json", platform::dataFromString(atLimit), "    [Body]:\n        " + atLimit},
        {"oneByteOverIsASize", "application/json", platform::dataFromString(atLimit + " "), "    [Body]: 100001 bytes"},
        {"binary", "application/octet-stream", Data{0, 1, 2, 0xFF}, "    [Body]: 4 bytes"},
        {"shortBinaryStaysASize", "application/octet-stream", platform::dataFromString("hi"), "    [Body]: 2 bytes"},
        {"textPlain", "text/plain; charset=utf-8", platform::dataFromString("  hello\n"), "    [Body]:\n        hello"},
        {"xml", "application/xml", platform::dataFromString("<a/>"), "    [Body]:\n        <a/>"},
        {"caseSensitiveMatch", "application/JSON", platform::dataFromString("{}"), "    [Body]: 2 bytes"},
        {"whitespaceOnly", "text/plain", platform::dataFromString(" \n\t "), "    [Body]:\n        "},
        {"invalidUTF8", "text/plain", Data{'a', 0xC3, 'b'}, "    [Body]:\n        a\xEF\xBF\xBD" "b"},
        {"empty", "text/plain", Data{}, "    [Body]: None"},
    };
    for (const auto& c : cases) EXPECT_EQ(responseBody(c.contentType, c.body), c.block) << c.name;
}

TEST(DataResponseDebugDescription, ResponseWithoutHeadersOrContentType) {
    // A response made without headers has no content type, so even the "{}" body prints as a byte
    // count. Only the response section is searched for.
    auto bare = platform::HTTPURLResponse::make(*URL::make("https://h.test/"), 204);
    const auto r = DataResponse<std::string>(platform::URLRequest(*URL::make("https://h.test/")), bare,
                                             platform::dataFromString("{}"), nullptr, 0.25, StringResult::success(""));
    EXPECT_NE(r.debugDescription().find("[Response]:\n"
                                        "    [Status Code]: 204\n"
                                        "    [Headers]: None\n"
                                        "    [Body]: 2 bytes\n"
                                        "[Network Duration]: None\n"
                                        "[Serialization Duration]: 0.25s\n"),
              std::string::npos)
        << r.debugDescription();
}

TEST(DownloadResponseDebugDescription, FileAndResumeData) {
    using Download = DownloadResponse<URL>;
    const URL file = *URL::make("file:///tmp/a%20b.zip");
    // The file URL prints as a path with its percent escapes decoded ("a%20b" becomes "a b"),
    // while the result keeps the URL as given. Data(42) is 42 bytes of resume data, and a zero
    // serialization duration prints "0.0s".
    const Download full(postRequest(std::nullopt), response("application/zip"), file, Data(42), metrics(1.5), 0.0,
                        platform::Result<URL, DZError>::success(file));
    EXPECT_EQ(full.debugDescription(),
              "[Request]: POST https://h.test/post\n"
              "    [Headers]:\n"
              "        Accept: */*\n"
              "        Content-Type: application/json\n"
              "    [Body]: None\n"
              "[Response]:\n"
              "    [Status Code]: 200\n"
              "    [Headers]:\n"
              "        Content-Type: application/zip\n"
              "        X-B: 2\n"
              "[File URL]: /tmp/a b.zip\n"
              "[Resume Data]: 42 bytes\n"
              "[Network Duration]: 1.5s\n"
              "[Serialization Duration]: 0.0s\n"
              "[Result]: success(file:///tmp/a%20b.zip)");

    const Download none(platform::URLRequest(*URL::make("https://h.test/")), nullptr, std::nullopt, std::nullopt,
                        nullptr, 0.5, platform::Result<URL, DZError>::failure(DZError::explicitlyCancelled()));
    EXPECT_EQ(none.debugDescription(),
              "[Request]: GET https://h.test/\n"
              "    [Headers]: None\n"
              "    [Body]: None\n"
              "[Response]: None\n"
              "[File URL]: None\n"
              "[Resume Data]: None\n"
              "[Network Duration]: None\n"
              "[Serialization Duration]: 0.5s\n"
              "[Result]: failure(DZError.explicitlyCancelled)");

    const Download noRequest(std::nullopt, nullptr, std::nullopt, std::nullopt, nullptr, 0,
                             platform::Result<URL, DZError>::failure(DZError::explicitlyCancelled()));
    // With no request, a download's description shrinks the same way, and description() gives only
    // the result.
    EXPECT_EQ(noRequest.debugDescription(), "[Request]: None\n[Result]: failure(DZError.explicitlyCancelled)");
    EXPECT_EQ(noRequest.description(), "failure(DZError.explicitlyCancelled)");
}

TEST(ResponseRecords, TransformsKeepEveryOtherField) {
    const auto original = dataResponse(postRequest(), response("text/plain"), platform::dataFromString("body"));
    EXPECT_EQ(original.value(), "ok");
    EXPECT_FALSE(original.error());
    EXPECT_EQ(original.description(), "success(\"ok\")");

    // On success, map turns "ok" into its length 2 and copies the other fields unchanged.
    const auto length = original.map([](const std::string& s) { return s.size(); });
    EXPECT_EQ(length.value(), 2u);
    EXPECT_EQ(length.request, original.request);
    EXPECT_EQ(length.response, original.response);
    EXPECT_EQ(length.data, original.data);
    EXPECT_EQ(length.metrics, original.metrics);
    EXPECT_EQ(length.serializationDuration, original.serializationDuration);

    // An error thrown inside tryMap becomes the failure, and castFromError recovers it as a
    // DZError.
    const auto failed = original.tryMap([](const std::string&) -> int { throw DZError::explicitlyCancelled(); });
    ASSERT_TRUE(failed.error());
    EXPECT_TRUE(DZError::castFromError(*failed.error())->isExplicitlyCancelledError());
    EXPECT_EQ(failed.data, original.data);

    const DataResponse<std::string> failure(std::nullopt, nullptr, std::nullopt, nullptr, 0,
                                            StringResult::failure(DZError::sessionDeinitialized()));
    // This counts the mapper's runs: on a failure map never calls it and passes the error through.
    int calls = 0;
    const auto untouched = failure.map([&](const std::string& s) {
        ++calls;
        return s;
    });
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(untouched.error()->isSessionDeinitializedError());

    const auto mapped = failure.mapError([](const DZError& e) { return DZError::sessionTaskFailed(e.asErrorPtr()); });
    EXPECT_TRUE(mapped.error()->isSessionTaskError());
    // A non-DZError thrown by tryMapError becomes the failure as is, so its domain reads "T".
    const auto tried = failure.tryMapError([](const DZError&) -> DZError { throw platform::makeError("T", 1, "t"); });
    EXPECT_EQ((*tried.error())->domain(), "T");

    const DownloadResponse<int> download(std::nullopt, nullptr, std::nullopt, Data{1}, nullptr, 0,
                                         platform::Result<int, DZError>::success(2));
    // A DownloadResponse's map also carries over resumeData.
    const auto asText = download.map([](int v) { return std::to_string(v); });
    EXPECT_EQ(asText.value(), "2");
    EXPECT_EQ(asText.resumeData, Data{1});
}

} // namespace
