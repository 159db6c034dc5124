/*
 * Tests the response serializers: the shared empty-body rule, a recorded request error taking
 * precedence over the body, preprocessor behaviour, how the string encoding is chosen, JSON
 * decoding options, byte encodings and nesting limits, the download form, and the per-chunk stream
 * serializers. Small helpers build requests and responses for the loopback URL.
 * `serializationReason` reduces any error to its serialization failure kind, so each test can
 * compare one enum value. The `shapes::Point` type gives the decodable serializers a target that
 * has no empty value and needs both keys.
 */
#include "net/coding/ResponseSerialization.hpp"
#include "net/requests/DataStreamSerializer.hpp"
#include "net/requests/WebSocketMessageSerializer.hpp"
#include "net/core/DZError.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

using namespace dz;
using platform::HTTPURLResponse;
using platform::URL;
using platform::URLRequest;
using SerializationCase = DZError::ResponseSerializationFailureReason::Case;

namespace shapes {
// Lives in a namespace so that the error must show the name without it.
struct Point {
    // Both fields start at zero, so a decode that silently skipped a key would show up as a 0
    // rather than as garbage.
    int x = 0;
    int y = 0;
};
// Found through argument-dependent lookup because it sits beside Point. `at` throws on a missing
// key and `get_to` throws on a wrong type; the decodable serializers are expected to report both
// as decodingFailed.
void from_json(const nlohmann::json& j, Point& p) {
    j.at("x").get_to(p.x);
    j.at("y").get_to(p.y);
}
} // namespace shapes

namespace {

// Copies each character of the view into a byte buffer, so embedded zero bytes survive when the
// caller builds the string with an explicit length.
Data bytes(std::string_view s) {
    return Data(s.begin(), s.end());
}

// Passing std::nullopt leaves the request with no method at all, which the "no method set" cases
// rely on. The result is wrapped in an optional so the tables can also pass std::nullopt for "no
// request".
std::optional<URLRequest> request(std::optional<std::string> method) {
    URLRequest r(URL::make("http://127.0.0.1/x"));
    r.setHTTPMethod(std::move(method));
    return r;
}

// Always uses HTTP/1.1 and the same URL; only the status and headers vary. The URL is dereferenced
// directly because the constant literal is expected to parse.
HTTPResponsePtr response(int status, platform::HTTPHeaderFields headers = {}) {
    return HTTPURLResponse::make(*URL::make("http://127.0.0.1/x"), status, "HTTP/1.1", std::move(headers));
}

// Returns nullopt both for a non-DZError and for a DZError of another kind. A mismatch then fails
// the EXPECT_EQ with a readable value instead of dereferencing an empty pointer.
std::optional<SerializationCase> serializationReason(const ErrorPtr& error) {
    const auto dz = DZError::castFromError(error);
    if (!dz || !dz->responseSerializationReason()) return std::nullopt;
    return dz->responseSerializationReason()->kind();
}

// `preprocess` is const, so the counter must be mutable. It is atomic so it can be read without a
// lock. The data passes through unchanged, and only the count shows whether the preprocessor ran.
struct CountingPreprocessor final : DataPreprocessor {
    mutable std::atomic<int> calls{0};
    Serialized<Data> preprocess(Data data) const override {
        ++calls;
        return data;
    }
};

// Returns the one stored error object on every call, so tests can check pointer identity: the
// error must come back unwrapped.
struct FailingPreprocessor final : DataPreprocessor {
    ErrorPtr error = platform::makeError("test.preprocess", 7, "refused");
    Serialized<Data> preprocess(Data) const override { return tl::unexpected(error); }
};

} // namespace

// The empty-body rule, the same for every serializer: which combinations of
// request method, status and body give the empty value and which fail.
TEST(ResponseSerializers, EmptyBodyRuleAcrossEverySerializer) {
    // `emptyAccepted` is true when the combination must give each serializer's empty value, and
    // false when each must fail with inputDataNilOrZeroLength.
    struct Case {
        const char* name;
        std::optional<URLRequest> request;
        HTTPResponsePtr response;
        std::optional<Data> data;
        bool emptyAccepted;
    };
    // Case by case: "head" in lower case does not count as HEAD, so the method match is
    // case-sensitive. A HEAD request with no response is still accepted, and so is a 204 with no
    // request, so either the method or the status alone is enough. With neither, even a missing
    // body fails.
    const std::vector<Case> cases = {
        {"HEAD, 200, no body", request("HEAD"), response(200), std::nullopt, true},
        {"HEAD, 200, empty body", request("HEAD"), response(200), Data{}, true},
        {"GET, 204", request("GET"), response(204), std::nullopt, true},
        {"GET, 205", request("GET"), response(205), Data{}, true},
        {"GET, 200", request("GET"), response(200), Data{}, false},
        {"lower-case head, 200", request("head"), response(200), Data{}, false},
        {"no method set, 204", request(std::nullopt), response(204), Data{}, true},
        {"no method set, 200", request(std::nullopt), response(200), Data{}, false},
        {"HEAD, no response", request("HEAD"), nullptr, Data{}, true},
        {"no request, 204", std::nullopt, response(204), Data{}, true},
        {"nothing at all", std::nullopt, nullptr, std::nullopt, false},
    };
    // The Empty and Point serializers are the two sides of the empty-value question: Empty has an
    // empty value and Point does not.
    const DataResponseSerializer data;
    const StringResponseSerializer text;
    const JSONResponseSerializer json;
    const DecodableResponseSerializer<Empty> empty;
    const DecodableResponseSerializer<shapes::Point> point;
    // The same inputs go to all five serializers, so any drift in one serializer's copy of the
    // rule shows up under that case's trace name.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto d = data.serialize(c.request, c.response, c.data, nullptr);
        const auto t = text.serialize(c.request, c.response, c.data, nullptr);
        const auto j = json.serialize(c.request, c.response, c.data, nullptr);
        const auto e = empty.serialize(c.request, c.response, c.data, nullptr);
        const auto p = point.serialize(c.request, c.response, c.data, nullptr);
        // Accepted empty means zero bytes, an empty string and a JSON null. For Empty the test
        // only requires success.
        if (c.emptyAccepted) {
            ASSERT_TRUE(d && t && j && e);
            EXPECT_TRUE(d->empty());
            EXPECT_EQ(*t, "");
            EXPECT_TRUE(j->is_null());
            // A type without an empty value cannot stand for an empty body.
            ASSERT_FALSE(p);
            EXPECT_EQ(serializationReason(p.error()), SerializationCase::invalidEmptyResponse);
            // The reported type name is the bare "Point", without the shapes namespace.
            EXPECT_EQ(DZError::castFromError(p.error())->responseSerializationReason()->type(), "Point");
        } else {
            // When an empty body is not allowed, every serializer fails the same way, including
            // Point, which no longer reaches its invalidEmptyResponse path.
            for (const ErrorPtr& error : {d.error(), t.error(), j.error(), e.error(), p.error()})
                EXPECT_EQ(serializationReason(error), SerializationCase::inputDataNilOrZeroLength);
        }
    }
}

// The body here is valid JSON. The test shows that a non-null request error is returned first,
// before the body is looked at or the preprocessor runs.
TEST(ResponseSerializers, RecordedErrorWinsOverABodyAndSkipsThePreprocessor) {
    auto counting = std::make_shared<CountingPreprocessor>();
    const auto requestError = DZError::explicitlyCancelled().asErrorPtr();
    const DataResponseSerializer data(counting);
    const JSONResponseSerializer json(counting);
    const auto d = data.serialize(request("GET"), response(200), bytes("{}"), requestError);
    const auto j = json.serialize(request("GET"), response(200), bytes("{}"), requestError);
    ASSERT_FALSE(d);
    ASSERT_FALSE(j);
    // The comparison is between pointers, so the serializer must hand back the recorded error
    // object itself, not a copy wrapped in a serialization failure.
    EXPECT_EQ(d.error(), requestError); // the very same error object
    EXPECT_EQ(j.error(), requestError);
    EXPECT_EQ(counting->calls, 0);
}

// The failure from the preprocessor comes back as the same pointer, not reclassified as a
// serialization reason.
TEST(ResponseSerializers, PreprocessorFailureIsPassedOnUnwrapped) {
    auto failing = std::make_shared<FailingPreprocessor>();
    const StringResponseSerializer text(failing);
    const auto t = text.serialize(request("GET"), response(200), bytes("abc"), nullptr);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error(), failing->error);
    // Empty bodies never reach the preprocessor.
    EXPECT_TRUE(text.serialize(request("HEAD"), response(200), Data{}, nullptr));
}

// The guard is stripped only when the whole six-byte prefix, including its newline, starts the
// body. A partial guard or one placed later stays in the data.
TEST(ResponseSerializers, XSSIGuardIsRemovedOnlyWhenWhole) {
    const auto xssi = std::make_shared<GoogleXSSIPreprocessor>();
    struct Case {
        std::string body;
        std::string afterPreprocessing;
    };
    // The second case shows that stripping can leave zero bytes. The last case holds the guard
    // inside a JSON string, away from the start.
    const std::vector<Case> cases = {
        {")]}',\n{\"a\":1}", "{\"a\":1}"},
        {")]}',\n", ""},
        {")]}',", ")]}',"},             // five bytes of the guard: unchanged
        {"{\")]}',\n\"", "{\")]}',\n\""}, // guard not at the start
    };
    // Calls the preprocessor directly, outside any serializer, so these cases check only how it
    // trims the bytes.
    for (const auto& c : cases) EXPECT_EQ(*xssi->preprocess(bytes(c.body)), bytes(c.afterPreprocessing)) << c.body;

    // A body that is only the guard is not an empty body: it goes on to
    // conversion, which JSON cannot do.
    const auto body = bytes(")]}',\n");
    // The body is non-empty when the empty-body check runs. After preprocessing it is empty, and
    // the data and string forms simply convert zero bytes.
    EXPECT_EQ(*DataResponseSerializer(xssi).serialize(request("GET"), response(200), body, nullptr), Data{});
    EXPECT_EQ(*StringResponseSerializer(xssi).serialize(request("GET"), response(200), body, nullptr), "");
    // JSON conversion of zero bytes fails as jsonSerializationFailed, not as
    // inputDataNilOrZeroLength, because the empty check came before preprocessing.
    const auto j = JSONResponseSerializer(xssi).serialize(request("GET"), response(200), body, nullptr);
    ASSERT_FALSE(j);
    EXPECT_EQ(serializationReason(j.error()), SerializationCase::jsonSerializationFailed);
}

// Each case sets an explicit encoding or a Content-Type charset, gives a body, and gives either
// the expected text or the encoding the failure should report.
TEST(StringResponseSerializer, ChoosesTheEncodingAndFailsOnInvalidBytes) {
    struct Case {
        const char* name;
        std::optional<StringEncoding> encoding;
        std::optional<std::string> contentType;
        std::string body;
        std::optional<std::string> text; // absent: stringSerializationFailed
        StringEncoding failedWith = StringEncoding::utf8;
    };
    // These cases show the following. Charset names match regardless of case. An unknown or
    // missing charset falls back to Latin 1, which turns each high byte into two UTF-8 bytes. An
    // explicit encoding overrides the response. A byte order mark is dropped only at the start,
    // and a UTF-16 one also fixes the byte order.
    const std::vector<Case> cases = {
        {"charset in capitals", std::nullopt, "text/plain; charset=UTF-8", "caf\xC3\xA9", "caf\xC3\xA9"},
        {"unknown charset is Latin 1", std::nullopt, "text/plain; charset=latin1", "caf\xC3\xA9", "caf\xC3\x83\xC2\xA9"},
        {"no charset is Latin 1", std::nullopt, "text/plain", "caf\xE9", "caf\xC3\xA9"},
        {"explicit beats the response", StringEncoding::utf8, "text/plain; charset=iso-8859-1", "caf\xC3\xA9",
         "caf\xC3\xA9"},
        {"utf-16le charset", std::nullopt, "text/plain; charset=utf-16le", std::string("h\0i\0", 4), "hi"},
        {"a leading UTF-8 byte order mark is no text", std::nullopt, "text/plain; charset=utf-8",
         "\xEF\xBB\xBF" "caf\xC3\xA9", "caf\xC3\xA9"},
        {"nor with UTF-8 asked for", StringEncoding::utf8, std::nullopt, "\xEF\xBB\xBFhi", "hi"},
        {"the same bytes later are text", StringEncoding::utf8, std::nullopt, "hi\xEF\xBB\xBF", "hi\xEF\xBB\xBF"},
        {"a UTF-16 byte order mark picks the order", StringEncoding::utf16, std::nullopt,
         std::string("\xFF\xFEh\0i\0", 6), "hi"},
        {"invalid UTF-8", StringEncoding::utf8, std::nullopt, "caf\xE9", std::nullopt, StringEncoding::utf8},
        {"invalid UTF-8 named by the response", std::nullopt, "text/plain; charset=utf-8", "\xFF", std::nullopt,
         StringEncoding::utf8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        platform::HTTPHeaderFields headers;
        if (c.contentType) headers.setValue(*c.contentType, "Content-Type");
        // A null preprocessor, with the encoding left as std::nullopt when the case wants the
        // response's charset to decide.
        const StringResponseSerializer serializer(nullptr, c.encoding);
        const auto t = serializer.serialize(request("GET"), response(200, headers), bytes(c.body), nullptr);
        if (c.text) {
            ASSERT_TRUE(t) << t.error()->localizedDescription();
            EXPECT_EQ(*t, *c.text);
        } else {
            ASSERT_FALSE(t);
            const auto dz = DZError::castFromError(t.error());
            ASSERT_TRUE(dz);
            // On invalid bytes the error records the encoding that was tried, whether it came from
            // the serializer or from the response header.
            EXPECT_EQ(dz->failedStringEncoding(), c.failedWith);
        }
    }
}

// A complete object decodes, including a negative number.
TEST(DecodableResponseSerializer, DecodesAValueAndWrapsDecoderFailures) {
    const DecodableResponseSerializer<shapes::Point> point;
    const auto ok = point.serialize(request("GET"), response(200), bytes(R"({"x":3,"y":-4})"), nullptr);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->x, 3);
    EXPECT_EQ(ok->y, -4);

    // The four bodies are a missing key, a key of the wrong type, malformed JSON and an array
    // instead of an object. All fail as decodingFailed and keep the decoder's own error as the
    // underlying error.
    for (const char* body : {R"({"x":3})", R"({"x":"3","y":1})", "{not json", "[1,2]"}) {
        const auto bad = point.serialize(request("GET"), response(200), bytes(body), nullptr);
        ASSERT_FALSE(bad) << body;
        EXPECT_EQ(serializationReason(bad.error()), SerializationCase::decodingFailed) << body;
        EXPECT_TRUE(DZError::castFromError(bad.error())->underlyingError()) << body;
    }

    // Empty reads nothing: any document the decoder accepts gives an Empty.
    const DecodableResponseSerializer<Empty> empty;
    EXPECT_TRUE(empty.serialize(request("GET"), response(200), bytes(R"({"x":1})"), nullptr));
    EXPECT_TRUE(empty.serialize(request("GET"), response(200), bytes("[]"), nullptr));
    EXPECT_FALSE(empty.serialize(request("GET"), response(200), bytes("{"), nullptr));
}

// A decoder left out (null), like a preprocessor left out, means the default
// JSON one, for every serializer that decodes values.
TEST(DecodableSerializers, ANullDecoderDecodesJSON) {
    const Data body = bytes(R"({"x":7,"y":8})");
    // Each entry wraps one serializer family in the same call shape, so the single loop below can
    // check them all with null decoder and preprocessor arguments.
    const std::vector<std::pair<const char*, std::function<Serialized<shapes::Point>()>>> cases = {
        {"response",
         [&] {
             return DecodableResponseSerializer<shapes::Point>(nullptr, nullptr)
                 .serialize(request("GET"), response(200), body, nullptr);
         }},
        {"stream chunk", [&] { return DecodableStreamSerializer<shapes::Point>(nullptr, nullptr).serialize(body); }},
        {"web-socket message",
         [&]() -> Serialized<shapes::Point> {
             // The web-socket decoder returns a platform Result rather than a Serialized, so this
             // converts a failure into an unexpected ErrorPtr and a success into the value.
             auto r = DecodableWebSocketMessageDecoder<shapes::Point>(nullptr).decode(platform::WebSocketMessage(body));
             if (r.isFailure()) return tl::unexpected(ErrorPtr(r.error()));
             return r.value();
         }},
    };
    for (const auto& [name, serialize] : cases) {
        SCOPED_TRACE(name);
        const auto point = serialize();
        ASSERT_TRUE(point) << point.error()->localizedDescription();
        EXPECT_EQ(point->x, 7);
        EXPECT_EQ(point->y, 8);
    }
}

// Only leading namespaces are removed. A plain built-in keeps its name, and a template is checked
// by prefix alone because the spelling of its arguments is left open.
TEST(DecodableResponseSerializer, TypeNamesLoseTheirNamespacesOnly) {
    EXPECT_EQ(unqualifiedTypeName<Empty>(), "Empty");
    EXPECT_EQ(unqualifiedTypeName<shapes::Point>(), "Point");
    EXPECT_EQ(unqualifiedTypeName<int>(), "int");
    EXPECT_EQ(unqualifiedTypeName<std::vector<shapes::Point>>().rfind("vector<", 0), 0u);
}

// The default options accept a bare top-level number. JSONReadingOptions{false} refuses it as
// jsonSerializationFailed, yet still accepts the same number inside an array.
TEST(JSONResponseSerializer, FragmentsFollowTheOptions) {
    const JSONResponseSerializer lenient;
    EXPECT_EQ(*lenient.serialize(request("GET"), response(200), bytes("42"), nullptr), 42);
    const JSONResponseSerializer strict(nullptr, ResponseSerializerSettings::defaultEmptyResponseCodes(),
                                        ResponseSerializerSettings::defaultEmptyRequestMethods(),
                                        JSONReadingOptions{false});
    const auto j = strict.serialize(request("GET"), response(200), bytes("42"), nullptr);
    ASSERT_FALSE(j);
    EXPECT_EQ(serializationReason(j.error()), SerializationCase::jsonSerializationFailed);
    EXPECT_TRUE(strict.serialize(request("GET"), response(200), bytes("[42]"), nullptr));
}

// JSON may come in any of the Unicode encodings, told apart by a byte order
// mark or by where the zero bytes of the first two characters fall.
TEST(JSONSerializers, ReadUTF16AndUTF32Bodies) {
    // Writes each code point as `width` bytes. For big-endian with width 2, i=0 gives a shift of
    // 8, so '{' (0x7B) becomes 0x00 0x7B. The document is ASCII, so every code point fits in
    // either width. `mark` puts U+FEFF first.
    auto encoded = [](std::u32string_view text, int width, bool bigEndian, bool mark) {
        std::string out;
        auto put = [&](char32_t c) {
            for (int i = 0; i < width; ++i) {
                const int shift = 8 * (bigEndian ? width - 1 - i : i);
                out += static_cast<char>((c >> shift) & 0xFF);
            }
        };
        if (mark) put(0xFEFF);
        for (char32_t c : text) put(c);
        return out;
    };
    const std::u32string_view document = U"{\"x\":3,\"y\":-4}";
    struct Case {
        const char* name;
        std::string body;
    };
    // One UTF-8-with-mark case plus eight more from the loop below: both byte orders of UTF-16 and
    // UTF-32, each with and without a byte order mark.
    std::vector<Case> cases = {{"UTF-8 with a byte order mark", "\xEF\xBB\xBF{\"x\":3,\"y\":-4}"}};
    for (bool mark : {false, true}) {
        cases.push_back({mark ? "UTF-16BE marked" : "UTF-16BE", encoded(document, 2, true, mark)});
        cases.push_back({mark ? "UTF-16LE marked" : "UTF-16LE", encoded(document, 2, false, mark)});
        cases.push_back({mark ? "UTF-32BE marked" : "UTF-32BE", encoded(document, 4, true, mark)});
        cases.push_back({mark ? "UTF-32LE marked" : "UTF-32LE", encoded(document, 4, false, mark)});
    }
    // Each body is read twice, as a raw JSON value and as a decoded Point, so both the JSON and
    // the decodable paths must detect the encoding.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto json = JSONResponseSerializer().serialize(request("GET"), response(200), bytes(c.body), nullptr);
        ASSERT_TRUE(json) << json.error()->localizedDescription();
        EXPECT_EQ(*json, nlohmann::json({{"x", 3}, {"y", -4}}));
        const auto point =
            DecodableResponseSerializer<shapes::Point>().serialize(request("GET"), response(200), bytes(c.body), nullptr);
        ASSERT_TRUE(point) << point.error()->localizedDescription();
        EXPECT_EQ(point->x, 3);
        EXPECT_EQ(point->y, -4);
    }
    // A fragment of one character is still told apart.
    EXPECT_EQ(*JSONResponseSerializer().serialize(request("GET"), response(200), bytes(std::string("7\0", 2)), nullptr), 7);
    // UTF-16 cut inside a character is no JSON.
    const auto cut = JSONResponseSerializer().serialize(request("GET"), response(200),
                                                        bytes(encoded(document, 2, false, false) + "x"), nullptr);
    ASSERT_FALSE(cut);
    EXPECT_EQ(serializationReason(cut.error()), SerializationCase::jsonSerializationFailed);
}

// A body nested deeper than any real document is refused as malformed rather
// than read into a value that every copy, comparison or print walks
// recursively, so a hostile server cannot overflow the reader's stack.
TEST(JSONSerializers, RefuseDocumentsNestedTooDeeply) {
    // Builds `depth` opening characters, the core, and `depth` closing characters, so every level
    // is balanced.
    auto nested = [](std::size_t depth, char open, char close, std::string_view core) {
        return std::string(depth, open) + std::string(core) + std::string(depth, close);
    };
    std::string objects;
    // 200000 nested objects, each the value of key "a", closed around the innermost 1.
    for (int i = 0; i < 200000; ++i) objects += "{\"a\":";
    objects += "1" + std::string(200000, '}');

    for (const auto& [name, body] : std::vector<std::pair<const char*, std::string>>{
             {"arrays", nested(200000, '[', ']', "")}, {"objects", objects}}) {
        SCOPED_TRACE(name);
        // The decodable path reports decodingFailed, while the raw JSON serializer below reports
        // jsonSerializationFailed for the same body.
        const auto value = DecodableResponseSerializer<nlohmann::json>().serialize(request("GET"), response(200),
                                                                                  bytes(body), nullptr);
        ASSERT_FALSE(value);
        EXPECT_EQ(serializationReason(value.error()), SerializationCase::decodingFailed);
        const auto json = JSONResponseSerializer().serialize(request("GET"), response(200), bytes(body), nullptr);
        ASSERT_FALSE(json);
        EXPECT_EQ(serializationReason(json.error()), SerializationCase::jsonSerializationFailed);
    }
    // Brackets inside strings are text, and ordinary depths read as before.
    const std::string quoted = "[\"" + std::string(200000, '[') + "\"]";
    EXPECT_TRUE(JSONResponseSerializer().serialize(request("GET"), response(200), bytes(quoted), nullptr));
    // Five hundred array levels around a string holding a bracket, an escaped quote and a brace.
    // This checks both that a depth of 500 is allowed and that string contents do not disturb the
    // depth count.
    const auto deep = DecodableResponseSerializer<nlohmann::json>().serialize(
        request("GET"), response(200), bytes(nested(500, '[', ']', "\"]\\\"{\"")), nullptr);
    ASSERT_TRUE(deep) << deep.error()->localizedDescription();
}

// The download form reads the file and then follows the data form exactly.
TEST(ResponseSerializers, DownloadFormReadsTheFile) {
    // mkdtemp replaces the Xs in place, so `dir` then holds the real directory path used for every
    // file below.
    char dir[] = "/tmp/dz-serializers-XXXXXX";
    ASSERT_TRUE(::mkdtemp(dir));
    const std::string emptyPath = std::string(dir) + "/empty";
    const std::string bodyPath = std::string(dir) + "/body";
    // Creates a zero-byte file. The next line writes the five bytes "hello".
    std::ofstream(emptyPath).close();
    std::ofstream(bodyPath) << "hello";
    const URL emptyFile = URL::fileURL(emptyPath);
    const URL bodyFile = URL::fileURL(bodyPath);
    const URL missing = URL::fileURL(std::string(dir) + "/missing");

    const StringResponseSerializer text;
    // A 204 makes the empty file an accepted empty body, while a 200 with the same file fails like
    // an empty data body.
    EXPECT_EQ(*text.serializeDownload(request("GET"), response(200), bodyFile, nullptr), "hello");
    EXPECT_EQ(*text.serializeDownload(request("GET"), response(204), emptyFile, nullptr), "");
    EXPECT_EQ(serializationReason(text.serializeDownload(request("GET"), response(200), emptyFile, nullptr).error()),
              SerializationCase::inputDataNilOrZeroLength);
    // A missing file URL is its own reason, separate from a file that exists but cannot be read.
    EXPECT_EQ(serializationReason(text.serializeDownload(request("GET"), response(200), std::nullopt, nullptr).error()),
              SerializationCase::inputFileNil);
    const auto unreadable = text.serializeDownload(request("GET"), response(200), missing, nullptr);
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(serializationReason(unreadable.error()), SerializationCase::inputFileReadFailed);
    // The read failure carries the URL that could not be read.
    EXPECT_EQ(DZError::castFromError(unreadable.error())->responseSerializationReason()->url(), missing);
    // A directory cannot be read as a body either.
    EXPECT_EQ(serializationReason(
                  text.serializeDownload(request("GET"), response(200), URL::fileURL(dir), nullptr).error()),
              SerializationCase::inputFileReadFailed);

    // The URL serializer returns the file location as is, so a file that does not exist still
    // succeeds. Only a missing URL or a recorded error makes it fail.
    const URLResponseSerializer url;
    EXPECT_EQ(*url.serializeDownload(request("GET"), response(200), missing, nullptr), missing); // never opened
    EXPECT_EQ(serializationReason(url.serializeDownload(request("GET"), response(200), std::nullopt, nullptr).error()),
              SerializationCase::inputFileNil);
    const auto cancelled = DZError::explicitlyCancelled().asErrorPtr();
    // The recorded error wins here too, and the same pointer comes back.
    EXPECT_EQ(url.serializeDownload(request("GET"), response(200), missing, cancelled).error(), cancelled);

    // The files are removed first because rmdir only removes an empty directory.
    std::remove(emptyPath.c_str());
    std::remove(bodyPath.c_str());
    ::rmdir(dir);
}

// Stream serializers work chunk by chunk: nothing is joined across chunks.
TEST(StreamSerializers, EachChunkOnItsOwn) {
    // A chunk that ends in the middle of a character still gives text, with the incomplete tail
    // replaced rather than held for the next chunk. An empty chunk gives an empty string rather
    // than failing.
    EXPECT_EQ(*StringStreamSerializer().serialize(bytes("caf\xC3")), "caf\xEF\xBF\xBD");
    EXPECT_EQ(*StringStreamSerializer().serialize({}), "");
    EXPECT_EQ(*PassthroughStreamSerializer().serialize(Data{0x00, 0xFF}), (Data{0x00, 0xFF}));

    const DecodableStreamSerializer<shapes::Point> points;
    const auto ok = points.serialize(bytes(R"({"x":1,"y":2})"));
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->y, 2);
    // An empty chunk and a partial object both fail as decodingFailed. Stream chunks skip the
    // empty-body rule, so neither reports inputDataNilOrZeroLength.
    for (const char* chunk : {"", R"({"x":1,)"}) {
        const auto bad = points.serialize(bytes(chunk));
        ASSERT_FALSE(bad) << chunk;
        EXPECT_EQ(serializationReason(bad.error()), SerializationCase::decodingFailed) << chunk;
    }
    // A preprocessor's own failure is not a decoding failure: it passes unchanged.
    auto failing = std::make_shared<FailingPreprocessor>();
    // The arguments are the decoder first and then the preprocessor. The preprocessor's error is
    // returned as the same pointer.
    const DecodableStreamSerializer<shapes::Point> guarded(std::make_shared<JSONDecoder>(), failing);
    EXPECT_EQ(guarded.serialize(bytes("{}")).error(), failing->error);
    const DecodableStreamSerializer<shapes::Point> xssi(std::make_shared<JSONDecoder>(),
                                                        std::make_shared<GoogleXSSIPreprocessor>());
    // The guard is stripped from each chunk before decoding, just as for whole response bodies.
    EXPECT_EQ(xssi.serialize(bytes(")]}',\n{\"x\":5,\"y\":6}"))->x, 5);
}
