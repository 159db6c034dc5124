#include "net/coding/Deflate.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>

namespace {

// Reads a compressed body back with zlib's own inflater, which also checks
// the header and the Adler-32 trailer.
std::optional<platform::Data> inflated(const platform::Data& compressed, std::size_t expectedSize) {
    platform::Data out(expectedSize + 1);
    uLongf size = static_cast<uLongf>(out.size());
    if (uncompress(out.data(), &size, compressed.data(), static_cast<uLong>(compressed.size())) != Z_OK)
        return std::nullopt;
    out.resize(size);
    return out;
}

platform::Data randomBytes(std::size_t n, unsigned seed) {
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
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const platform::Data out = dz::deflate(c.body);
        ASSERT_GE(out.size(), 6u);
        EXPECT_EQ(out[0], 0x78);
        EXPECT_EQ(out[1], 0x5E);
        const uLong adler = adler32(adler32(0, Z_NULL, 0), c.body.data(), static_cast<uInt>(c.body.size()));
        const platform::Data trailer(out.end() - 4, out.end());
        EXPECT_EQ(trailer, (platform::Data{static_cast<std::uint8_t>(adler >> 24), static_cast<std::uint8_t>(adler >> 16),
                                           static_cast<std::uint8_t>(adler >> 8), static_cast<std::uint8_t>(adler)}));
        EXPECT_EQ(inflated(out, c.body.size()), c.body);
    }
}

TEST(Deflate, EmptyBodyHasChecksumOne) {
    const platform::Data out = dz::deflate({});
    EXPECT_EQ(platform::Data(out.end() - 4, out.end()), (platform::Data{0, 0, 0, 1}));
}

} // namespace
