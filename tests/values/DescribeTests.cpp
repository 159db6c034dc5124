/*
 * Checks the exact text that describe and describePayload give for doubles, Result values,
 * optionals, strings, bytes, URLs and string encodings, and how charset names map to
 * StringEncoding values. Most tests are tables: each row pairs an input with its expected text,
 * and a loop compares them, so a new case is one more row.
 */
#include "net/core/DZError.hpp"
#include "net/core/Describe.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

using dz::describe;
using dz::describePayload;

namespace {

// Doubles print in the shortest form that reads back to the same value. Integral values keep a
// trailing ".0". Exponent form starts at 1e-5 and at 1e16, with a sign and at least two exponent
// digits, so 1e-4 stays "0.0001" while 1e-5 becomes "1e-05". Negative zero keeps its sign, and the
// special values print as "inf", "-inf" and "nan".
TEST(Describe, DoublesInTheirShortestForm) {
    struct Case {
        double value;
        const char* text;
    };
    const std::vector<Case> cases = {
        {0.123, "0.123"},
        {1.0, "1.0"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {0.1 + 0.2, "0.30000000000000004"},
        {100.0, "100.0"},
        {2.5e-4, "0.00025"},
        {1e-4, "0.0001"},
        {1e-5, "1e-05"},
        {1.5e-7, "1.5e-07"},
        {9007199254740992.0, "9007199254740992.0"},
        {1e16, "1e+16"},
        {-3.25, "-3.25"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
        {std::nan(""), "nan"},
    };
    for (const auto& c : cases) EXPECT_EQ(describe(c.value), c.text);
}

// Result values print as success(...) or failure(...). A string payload inside a Result is quoted
// and escaped, so the quote and newline come out as \" and \n. A bare string passed to describe
// prints unchanged.
TEST(Describe, ResultsOptionalsStringsAndBytes) {
    using R = platform::Result<std::string, dz::DZError>;
    EXPECT_EQ(describe(R::success("a \"b\"\n")), "success(\"a \\\"b\\\"\\n\")");
    EXPECT_EQ(describe(R::failure(dz::DZError::explicitlyCancelled())), "failure(DZError.explicitlyCancelled)");

    using D = platform::Result<platform::Data, platform::ErrorPtr>;
    EXPECT_EQ(describe(D::success(platform::Data(5))), "success(5 bytes)");
    // A generic ErrorPtr prints in Domain/Code/message form.
    EXPECT_EQ(describe(D::failure(platform::makeError("Test", 7, "boom"))),
              "failure(Error Domain=Test Code=7 \"boom\")");
    // A DZError turned into an ErrorPtr still prints as DZError.<case>, not in the Domain/Code
    // form above.
    EXPECT_EQ(describe(D::failure(dz::DZError::sessionDeinitialized().asErrorPtr())),
              "failure(DZError.sessionDeinitialized)");

    // A void success prints "()", an engaged optional prints "Optional(3)" and an empty one prints
    // "nil"; vectors print as bracketed, quoted, comma-separated lists.
    EXPECT_EQ(describe(platform::Result<void, dz::DZError>::success()), "success(())");
    EXPECT_EQ(describe(platform::Result<std::optional<int>, dz::DZError>::success(3)), "success(Optional(3))");
    EXPECT_EQ(describe(platform::Result<std::optional<int>, dz::DZError>::success(std::nullopt)), "success(nil)");
    EXPECT_EQ(describe(platform::Result<double, dz::DZError>::success(0.5)), "success(0.5)");
    EXPECT_EQ(describe(platform::Result<std::vector<std::string>, dz::DZError>::success({"a", "b"})),
              "success([\"a\", \"b\"])");
    EXPECT_EQ(describe(platform::Result<bool, dz::DZError>::success(true)), "success(true)");

    EXPECT_EQ(describe(std::string("plain")), "plain");
    EXPECT_EQ(describePayload(std::string("tab\there\x01")), "\"tab\\there\\u{1}\"");
    // A URL prints as its text, and its percent escapes stay as they are.
    EXPECT_EQ(describe(*platform::URL::make("https://h.test/a%20b?q")), "https://h.test/a%20b?q");
    // Zero still uses the plural "bytes".
    EXPECT_EQ(dz::describeByteCount(0), "0 bytes");
}

TEST(Describe, StringEncodingNames) {
    struct Case {
        dz::StringEncoding encoding;
        const char* text;
    };
    const std::vector<Case> cases = {
        {dz::StringEncoding::ascii, "Western (ASCII)"},
        {dz::StringEncoding::utf8, "Unicode (UTF-8)"},
        {dz::StringEncoding::isoLatin1, "Western (ISO Latin 1)"},
        {dz::StringEncoding::utf16, "Unicode (UTF-16)"},
        {dz::StringEncoding::utf16BigEndian, "Unicode (UTF-16BE)"},
        {dz::StringEncoding::utf16LittleEndian, "Unicode (UTF-16LE)"},
        {dz::StringEncoding::utf32, "Unicode (UTF-32)"},
        {dz::StringEncoding::utf32BigEndian, "Unicode (UTF-32BE)"},
        {dz::StringEncoding::utf32LittleEndian, "Unicode (UTF-32LE)"},
    };
    for (const auto& c : cases) EXPECT_EQ(describe(c.encoding), c.text);
}

// Charset lookup ignores case but needs an exact name. Aliases such as "latin1", "us-ascii" and
// "utf8", and the empty string, give nullopt. The name is streamed into each failure message so a
// failing row can be identified.
TEST(Describe, CharsetNamesMapToEncodings) {
    using E = dz::StringEncoding;
    struct Case {
        const char* name;
        std::optional<E> encoding;
    };
    const std::vector<Case> cases = {
        {"utf-8", E::utf8},
        {"UTF-8", E::utf8},
        {"iso-8859-1", E::isoLatin1},
        {"unicode-1-1", E::utf16},
        {"ISO-10646-UCS-2", E::utf16},
        {"utf-16", E::utf16},
        {"utf-16be", E::utf16BigEndian},
        {"UTF-16LE", E::utf16LittleEndian},
        {"utf-32", E::utf32},
        {"utf-32be", E::utf32BigEndian},
        {"utf-32le", E::utf32LittleEndian},
        {"latin1", std::nullopt},
        {"us-ascii", std::nullopt},
        {"utf8", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(dz::encodingFromCharsetName(c.name), c.encoding) << c.name;
}

} // namespace
