/*
 * Tests that dz::deflate writes a zlib stream that zlib's own inflater accepts, checking its
 * header bytes and its Adler-32 trailer directly. It also tests DeflateRequestCompressor driven as
 * a request adapter, which either returns the request unchanged, swaps its body for that stream
 * and sets Content-Encoding to deflate, or reports an error through its completion. The post
 * helper builds the POST request and the adapt helper collects the adapter's single result. Each
 * test can then run a table of cases through the same steps.
 */
#include "net/coding/Deflate.hpp"
#include "net/coding/DeflateRequestCompressor.hpp"
#include "platform/foundation/InputStream.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>

namespace {

// Reads a compressed body back with zlib's own inflater, which also checks
// the header and the Adler-32 trailer.
std::optional<platform::Data> inflated(const platform::Data& compressed, std::size_t expectedSize) {
    // One byte past the expected size lets an over-long inflation show up. An output of exactly
    // expectedSize + 1 bytes fits and then differs from the body. Anything longer makes uncompress
    // fail with a buffer error, which gives nullopt.
    platform::Data out(expectedSize + 1);
    // uncompress reads this as the buffer's capacity and overwrites it with the number of bytes it
    // actually wrote, which the resize below keeps.
    uLongf size = static_cast<uLongf>(out.size());
    if (uncompress(out.data(), &size, compressed.data(), static_cast<uLong>(compressed.size())) != Z_OK)
        return std::nullopt;
    out.resize(size);
    return out;
}

platform::Data randomBytes(std::size_t n, unsigned seed) {
    // A fixed seed gives the same bytes on every run, so a failing case repeats exactly.
    std::mt19937 rng(seed);
    platform::Data out(n);
    for (auto& b : out) b = static_cast<std::uint8_t>(rng() % 7);  // compressible, not trivial
    return out;
}

TEST(Deflate, ProducesAZlibStreamAnyInflaterReads) {
    struct Case {
        const char* name;
        platform::Data body;
    };
    const std::vector<Case> cases = {
        {"empty", {}},
        {"one byte", {0x42}},
        {"text", platform::dataFromString("hello hello hello hello")},
        {"larger than one output buffer", randomBytes(300 * 1024, 7)},
    };
    // SCOPED_TRACE labels each failure with its case name, since every case shares this one test.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const platform::Data out = dz::deflate(c.body);
        // Two header bytes plus four trailer bytes make six, the least any zlib stream holds, so
        // the indexing below stays inside the data.
        ASSERT_GE(out.size(), 6u);
        // zlib requires the two header bytes, read as one big-endian number, to be a multiple of
        // 31: 0x785E is 30814, which is 31 times 994.
        EXPECT_EQ(out[0], 0x78);
        EXPECT_EQ(out[1], 0x5E);
        // adler32 given a null buffer returns the checksum's starting value, which is then run
        // over the body; for the empty case the length is zero and that start value passes
        // through.
        const uLong adler = adler32(adler32(0, Z_NULL, 0), c.body.data(), static_cast<uInt>(c.body.size()));
        const platform::Data trailer(out.end() - 4, out.end());
        // zlib stores the Adler-32 trailer most significant byte first, so the expected bytes are
        // the checksum shifted right by 24, 16, 8 and 0.
        EXPECT_EQ(trailer, (platform::Data{static_cast<std::uint8_t>(adler >> 24), static_cast<std::uint8_t>(adler >> 16),
                                           static_cast<std::uint8_t>(adler >> 8), static_cast<std::uint8_t>(adler)}));
        // Comparing the optional with the body also fails when inflation itself failed, because
        // nullopt never equals a value.
        EXPECT_EQ(inflated(out, c.body.size()), c.body);
    }
}

TEST(Deflate, EmptyBodyHasChecksumOne) {
    // With no input, Adler-32 stays at its starting value of 1, so the big-endian trailer is three
    // zero bytes followed by 1.
    const platform::Data out = dz::deflate({});
    EXPECT_EQ(platform::Data(out.end() - 4, out.end()), (platform::Data{0, 0, 0, 1}));
}

using Compressor = dz::DeflateRequestCompressor;
using Behavior = Compressor::DuplicateHeaderBehavior;

// The header name is set in mixed case so that finding an existing Content-Encoding has to work
// across letter case.
platform::URLRequest post(std::optional<platform::Data> body, std::optional<std::string> encodingHeader = std::nullopt) {
    platform::URLRequest r(platform::URL::make("https://h.test/upload"));
    r.setHTTPMethod("POST");
    r.httpBody = std::move(body);
    if (encodingHeader) r.setValue(*encodingHeader, "content-ENCODING");
    return r;
}

// Adapts once and insists that the completion ran exactly once, before adapt returned.
dz::AdaptResult adapt(dz::RequestAdapter& adapter, const platform::URLRequest& request) {
    std::vector<dz::AdaptResult> results;
    // These tests pass an empty session pointer, and the completion appends to a local vector so
    // the number of calls can be counted.
    adapter.adapt(request, std::shared_ptr<dz::Session>(), [&](dz::AdaptResult r) { results.push_back(std::move(r)); });
    EXPECT_EQ(results.size(), 1u);
    // With no result the helper still hands back a failure value, so the caller's own assertions
    // fail instead of reading an empty vector.
    return results.empty() ? dz::AdaptResult::failure(nullptr) : results.front();
}

TEST(DeflateRequestCompressor, LeavesRequestsItShouldNotTouch) {
    // This request carries only a body stream and no httpBody; the case expects it to pass through
    // unchanged.
    platform::URLRequest streamed = post(std::nullopt);
    streamed.httpBodyStream = std::make_shared<platform::DataInputStream>(platform::dataFromString("streamed"));
    struct Case {
        const char* name;
        Compressor compressor;
        platform::URLRequest request;
    };
    const std::vector<Case> cases = {
        {"no body", Compressor(), post(std::nullopt)},
        {"streamed body", Compressor(), streamed},
        {"filter declines", Compressor(Behavior::error, [](const platform::Data& d) { return d.size() > 100; }),
         post(platform::dataFromString("short"))},
        {"skip on existing header", Compressor(Behavior::skip), post(platform::dataFromString("x"), "gzip")},
    };
    // Each case is copied because adapt needs a non-const adapter and the table is const.
    for (auto c : cases) {
        SCOPED_TRACE(c.name);
        auto result = adapt(c.compressor, c.request);
        ASSERT_TRUE(result.isSuccess());
        // Success with a request equal to the input is how the test tells passing through apart
        // from both compressing and failing.
        EXPECT_EQ(result.value(), c.request);
    }
}

TEST(DeflateRequestCompressor, CompressesAndMarksTheBody) {
    const platform::Data body = platform::dataFromString(R"({"message":"hello hello hello"})");
    struct Case {
        const char* name;
        Behavior behavior;
        std::optional<std::string> existing;
        // The default filter accepts every body; the third case overrides it with nullptr.
        Compressor::BodyFilter filter = [](const platform::Data&) { return true; };
    };
    for (const auto& c : {Case{"no header yet", Behavior::error, std::nullopt},
                          Case{"replaces a header in any letter case", Behavior::replace, "gzip"},
                          // An empty filter declines nothing, as the default one.
                          Case{"an empty filter", Behavior::error, std::nullopt, nullptr}}) {
        SCOPED_TRACE(c.name);
        Compressor compressor(c.behavior, c.filter);
        auto result = adapt(compressor, post(body, c.existing));
        ASSERT_TRUE(result.isSuccess());
        const auto& out = result.value();
        // Exactly one header means the existing gzip entry, stored under a differently cased name,
        // was replaced rather than kept beside the new one.
        EXPECT_EQ(out.allHTTPHeaderFields().size(), 1u);
        EXPECT_EQ(out.value("Content-Encoding"), "deflate");
        ASSERT_TRUE(out.httpBody);
        // The body must equal a fresh dz::deflate of the same input, which depends on deflate
        // giving identical bytes for identical input.
        EXPECT_EQ(*out.httpBody, dz::deflate(body));
        EXPECT_EQ(inflated(*out.httpBody, body.size()), body);
    }
}

TEST(DeflateRequestCompressor, EmptyBodyIsStillOfferedAndCompressed) {
    std::vector<std::size_t> offered;
    // Recording each offered size shows that the filter is called once, and is called even for an
    // empty body.
    Compressor compressor(Behavior::error, [&](const platform::Data& d) {
        offered.push_back(d.size());
        return true;
    });
    auto result = adapt(compressor, post(platform::Data{}));
    ASSERT_TRUE(result.isSuccess());
    EXPECT_EQ(offered, std::vector<std::size_t>{0});
    ASSERT_TRUE(result.value().httpBody);
    EXPECT_EQ(*result.value().httpBody, dz::deflate({}));
}

TEST(DeflateRequestCompressor, FailuresComeThroughTheCompletion) {
    Compressor strict;
    // The default compressor refuses any request that already has a Content-Encoding, whatever
    // coding it names, here br.
    auto duplicate = adapt(strict, post(platform::dataFromString("x"), "br"));
    ASSERT_TRUE(duplicate.isFailure());
    EXPECT_TRUE(platform::errorAs<Compressor::DuplicateHeaderError>(duplicate.error()));

    // A filter that throws fails the adaptation instead of escaping it.
    const auto boom = platform::makeError("Test", 3, "filter broke");
    // The filter throws this exact error, and the completion must carry that same error, as
    // compared below.
    Compressor throwing(Behavior::error, [&](const platform::Data&) -> bool { throw boom; });
    auto thrown = adapt(throwing, post(platform::dataFromString("x")));
    ASSERT_TRUE(thrown.isFailure());
    EXPECT_EQ(thrown.error(), boom);
}

TEST(DeflateRequestCompressor, StateFormAdaptsTheSameAndRetryIsNeverAsked) {
    Compressor compressor;
    std::optional<dz::AdaptResult> result;
    // The overload taking a RequestAdapterState must give the same Content-Encoding as the session
    // form.
    compressor.adapt(post(platform::dataFromString("abc")), dz::RequestAdapterState{},
                     [&](dz::AdaptResult r) { result = std::move(r); });
    ASSERT_TRUE(result && result->isSuccess());
    EXPECT_EQ(result->value().value("Content-Encoding"), "deflate");

    std::optional<dz::RetryResult> retry;
    // Even with a null request and response, the compressor answers doNotRetry through the
    // completion.
    compressor.retry(nullptr, nullptr, platform::makeError("Test", 1, "x"), [&](dz::RetryResult r) { retry = r; });
    ASSERT_TRUE(retry);
    EXPECT_EQ(retry->kind(), dz::RetryResult::Case::doNotRetry);
}

} // namespace
