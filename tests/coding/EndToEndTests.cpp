// Encoded parameters and compressed bodies through a real session, as the
// local httpbin receives them.
#include "Fixtures.hpp"

#include "net/coding/DeflateRequestCompressor.hpp"
#include "net/coding/ParameterEncoder.hpp"
#include "net/coding/ParameterEncoding.hpp"
#include "net/core/SessionConfigurationPresets.hpp"
#include "net/requests/SessionRequests.hpp"
#include "tests/servers/Peers.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <future>

using namespace dz;
using namespace coding_test;
using platform::URL;
using platform::URLRequest;

namespace {

// Decodes standard Base64 by packing six bits per alphabet character into buffer and emitting a
// byte whenever eight or more bits are waiting. For "QQ==", the first Q adds index 16 with 6 bits
// pending. The second Q makes buffer 16 << 6 | 16 = 1040 with 12 bits pending, so bits drops to 4
// and (1040 >> 4) & 0xFF is 65, an 'A'. The padding is skipped.
std::string decodeBase64(std::string_view text) {
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned buffer = 0;
    int bits = 0;
    for (char c : text) {
        const auto index = alphabet.find(c);
        // Any character outside the alphabet is skipped, not only '=' padding, so line breaks in
        // the text are ignored as well.
        if (index == std::string::npos) continue;  // padding
        buffer = (buffer << 6) | static_cast<unsigned>(index);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            // Only the eight bits just above the still-pending low bits form the byte; the
            // masked-off higher bits were emitted on earlier rounds.
            out += static_cast<char>((buffer >> bits) & 0xFF);
        }
    }
    return out;
}

class CodingEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        TESTPEERS_REQUIRE();
        // Each test gets its own ephemeral session.
        session = Session::make(dz::ephemeralConfiguration());
    }

    static URLRequest to(const std::string& path, const std::string& method) {
        URLRequest r(URL::make(testpeers::url("httpbin", path)));
        r.setHTTPMethod(method);
        return r;
    }

    // httpbin's echo of the request, as JSON.
    nlohmann::json echo(const URLRequest& request, std::shared_ptr<RequestInterceptor> interceptor = nullptr) {
        // The promise is shared because the handler lambda is copied into the request; set_value
        // hands the response across to the waiting test thread.
        auto p = std::make_shared<std::promise<DataResponse<nlohmann::json, DZError>>>();
        dz::request(session, request, std::move(interceptor))
            ->addJSONResponseHandler(queue, nullptr, ResponseSerializerSettings::defaultEmptyResponseCodes(),
                                     ResponseSerializerSettings::defaultEmptyRequestMethods(), {},
                                     [p](const auto& response) { p->set_value(response); });
        auto f = p->get_future();
        // Waits at most twenty seconds on the local server before the readiness check fails.
        EXPECT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        auto response = f.get();
        EXPECT_TRUE(response.value()) << (response.error() ? response.error()->localizedDescription() : "");
        // On failure an empty JSON value comes back, so the caller's comparisons fail rather than
        // dereferencing a missing value.
        return response.value() ? *response.value() : nlohmann::json();
    }

    std::shared_ptr<Session> session;
    // Response handlers run on this serial queue, away from the test thread that waits on the
    // future.
    platform::DispatchQueuePtr queue = platform::DispatchQueue::serial("test.coding.handlers");
};

TEST_F(CodingEndToEnd, FormParametersArriveAsQueryOrForm) {
    // The nickname holds an ampersand, which must be escaped for httpbin to read it as one value
    // instead of a new pair.
    const User user{"Jane Doe", "J&D"};
    const auto encoder = URLEncodedFormParameterEncoder::makeDefault();

    auto got = echo(encoder->encode(user, to("/get", "GET")));
    EXPECT_EQ(got["args"], (nlohmann::json{{"name", "Jane Doe"}, {"nickname", "J&D"}}));

    auto posted = echo(encoder->encode(user, to("/post", "POST")));
    EXPECT_EQ(posted["form"], (nlohmann::json{{"name", "Jane Doe"}, {"nickname", "J&D"}}));
    EXPECT_EQ(posted["headers"]["Content-Type"], "application/x-www-form-urlencoded; charset=utf-8");

    // The array parameter arrives under n[] with its numbers as text, since query values carry no
    // type.
    auto viaEncoding = echo(URLEncoding::default_().encode(to("/get", "GET"), Parameters{{"q", "a b/c"}, {"n", {1, 2}}}));
    EXPECT_EQ(viaEncoding["args"], (nlohmann::json{{"q", "a b/c"}, {"n[]", {"1", "2"}}}));
}

TEST_F(CodingEndToEnd, CompressedJSONBodyInflatesToWhatWasEncoded) {
    const auto request = JSONParameterEncoder::makeSortedKeys()->encode(
        member("text", std::string(2000, 'z')), to("/anything", "POST"));
    // The uncompressed JSON is kept so it can be compared with what the server received once that
    // is inflated.
    const std::string json = platform::stringFromData(*request.httpBody);

    auto got = echo(request, std::make_shared<DeflateRequestCompressor>());
    EXPECT_EQ(got["headers"]["Content-Encoding"], "deflate");
    EXPECT_EQ(got["headers"]["Content-Type"], "application/json");

    // httpbin hands back a body that is not text as a Base64 data URL.
    const std::string prefix = "data:application/octet-stream;base64,";
    const std::string data = got["data"].get<std::string>();
    // rfind from position 0 can match only at the start, so this is a prefix check; the first 80
    // characters are printed on failure.
    ASSERT_EQ(data.rfind(prefix, 0), 0u) << data.substr(0, 80);
    const std::string compressed = decodeBase64(data.substr(prefix.size()));
    ASSERT_LT(compressed.size(), json.size());
    // One byte more than the JSON lets a longer inflation fail or differ instead of being cut to
    // size.
    std::string inflated(json.size() + 1, '\0');
    uLongf size = static_cast<uLongf>(inflated.size());
    ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(inflated.data()), &size,
                         reinterpret_cast<const Bytef*>(compressed.data()), static_cast<uLong>(compressed.size())),
              Z_OK);
    inflated.resize(size);
    EXPECT_EQ(inflated, json);
}

// A redirect that turns a compressed POST into a GET drops the body and the
// fields that describe it: the GET claims no coding for a body it lacks. One
// that keeps the method sends the compressed body again, with its coding.
TEST_F(CodingEndToEnd, ARedirectThatDropsACompressedBodyDropsItsCoding) {
    const struct {
        int status;
        const char* method;
        bool bodyKept;
    } cases[] = {{303, "GET", false}, {302, "GET", false}, {307, "POST", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        const auto request = JSONParameterEncoder::makeSortedKeys()->encode(
            member("text", std::string(2000, 'z')),
            to("/redirect-to?url=%2Fanything&status_code=" + std::to_string(c.status), "POST"));
        auto got = echo(request, std::make_shared<DeflateRequestCompressor>());
        EXPECT_EQ(got["method"], c.method);
        // Prints every received header when the check fails.
        EXPECT_EQ(got["headers"].contains("Content-Encoding"), c.bodyKept) << got["headers"];
        EXPECT_EQ(got["headers"].contains("Content-Type"), c.bodyKept);
        // An empty data field means httpbin received no body at all.
        EXPECT_EQ(got["data"].get<std::string>().empty(), !c.bodyKept);
    }
}

} // namespace
