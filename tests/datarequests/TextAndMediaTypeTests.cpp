/*
 * Tests the steps that turn response bytes into text and that read media types. A streaming UTF-8
 * decoder takes chunks through decode and holds back a split character until its next bytes
 * arrive; finish flushes whatever it still holds. A strict whole-body decoder handles named
 * character sets. Media types are parsed, matched against wildcards, and split out of an Accept
 * header.
 */
#include "net/coding/MediaType.hpp"
#include "net/coding/TextDecoding.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace dz;

namespace {
const std::string kFFFD = "\xEF\xBF\xBD";
}

// A body split at every possible point decodes to the same text as the whole
// body: the cut never turns a character into replacement characters.
TEST(UTF8ChunkDecoder, EverySplitPointGivesTheWholeText) {
    const std::string body = "a\xC3\xA9z\xE2\x82\xAC\xF0\x9F\x98\x80!"; // a é z € 😀 !
    // Two cuts give three pieces, and a piece is empty when the cuts meet or sit at an end; the
    // 12-byte body yields 91 cut pairs, each with a fresh decoder.
    for (std::size_t cut1 = 0; cut1 <= body.size(); ++cut1) {
        for (std::size_t cut2 = cut1; cut2 <= body.size(); ++cut2) {
            UTF8ChunkDecoder decoder;
            std::string text = decoder.decode(body.substr(0, cut1));
            text += decoder.decode(body.substr(cut1, cut2 - cut1));
            text += decoder.decode(body.substr(cut2));
            // finish is part of the sequence, since bytes still held after the last piece come out
            // only here.
            text += decoder.finish();
            EXPECT_EQ(text, body) << "cuts at " << cut1 << " and " << cut2;
        }
    }
}

TEST(UTF8ChunkDecoder, HoldsBackOnlyAValidPrefixAndFlushesItAtTheEnd) {
    UTF8ChunkDecoder decoder;
    // The two trailing bytes begin the € of the first test but lack its last byte, so they are
    // held back and only ab comes out.
    EXPECT_EQ(decoder.decode("ab\xE2\x82"), "ab");
    EXPECT_TRUE(decoder.hasPendingBytes());
    // The body ends inside the character: one replacement for the cut sequence.
    EXPECT_EQ(decoder.finish(), kFFFD);
    EXPECT_FALSE(decoder.hasPendingBytes());
    // Once flushed, nothing is pending, so a repeated finish yields an empty string.
    EXPECT_EQ(decoder.finish(), "");

    // An invalid byte is replaced at once, not held back.
    UTF8ChunkDecoder other;
    EXPECT_EQ(other.decode("x\xFF"), "x" + kFFFD);
    EXPECT_FALSE(other.hasPendingBytes());
    // A held-back lead followed by a byte that cannot continue it.
    EXPECT_EQ(other.decode("\xE2"), "");
    // The held lead cannot take A, so the lead becomes one replacement while A is still decoded
    // rather than swallowed.
    EXPECT_EQ(other.decode("A"), kFFFD + "A");
}

// Unlike the chunk decoder, a malformed body yields nullopt instead of replacements; the output
// here is UTF-8, so the Latin-1 byte comes back as two bytes.
TEST(DecodeText, StrictInEveryCharacterSet) {
    EXPECT_EQ(decodeText("caf\xC3\xA9", "UTF-8"), "caf\xC3\xA9");
    EXPECT_EQ(decodeText("caf\xE9", "UTF-8"), std::nullopt);
    EXPECT_EQ(decodeText("caf\xE9", "ISO-8859-1"), "caf\xC3\xA9");
    EXPECT_EQ(decodeText(std::string("\0h\0i", 4), "UTF-16BE"), "hi");
    EXPECT_EQ(decodeText(std::string("h\0i\0", 4), "UTF-16LE"), "hi");
    EXPECT_EQ(decodeText(std::string("\xFF\xFEh\0", 4), "UTF-16"), "h"); // BOM picks the order
    // Three bytes cannot form whole 16-bit units.
    EXPECT_EQ(decodeText(std::string("h\0\0", 3), "UTF-16LE"), std::nullopt); // odd length
    EXPECT_EQ(decodeText(std::string("\0\0\0h", 4), "UTF-32BE"), "h");
    EXPECT_EQ(decodeText("", "UTF-16"), "");
    EXPECT_EQ(decodeText("x", "NO-SUCH-CHARSET"), std::nullopt);
}

// The cases show how text is read. Blanks and parameters after a semicolon are dropped, and a
// missing slash or an empty subtype reuses the type. Extra slashes keep the first and last pieces,
// and an empty type fails.
TEST(MediaType, ParsesAsValidationReadsContentTypes) {
    struct Case {
        std::string text;
        std::optional<std::pair<std::string, std::string>> parsed;
    };
    const std::vector<Case> cases = {
        {"application/json", {{"application", "json"}}},
        {"  text/plain; charset=utf-8\n", {{"text", "plain"}}},
        {"text", {{"text", "text"}}},
        {"a/b/c", {{"a", "c"}}},
        {"text/", {{"text", "text"}}},
        {"*/*", {{"*", "*"}}},
        {"", std::nullopt},
        {"  ", std::nullopt},
        {"/", std::nullopt},
        {";charset=utf-8", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto parsed = MediaType::parse(c.text);
        ASSERT_EQ(parsed.has_value(), c.parsed.has_value()) << c.text;
        if (parsed) {
            EXPECT_EQ(parsed->type, c.parsed->first) << c.text;
            EXPECT_EQ(parsed->subtype, c.parsed->second) << c.text;
        }
    }
}

TEST(MediaType, OnlyTheAcceptableSideHasWildcards) {
    const auto mt = [](const char* t) { return *MediaType::parse(t); };
    EXPECT_TRUE(mt("*/*").matches(mt("image/png")));
    EXPECT_TRUE(mt("image/*").matches(mt("image/png")));
    EXPECT_FALSE(mt("image/*").matches(mt("text/png")));
    EXPECT_FALSE(mt("text/plain").matches(mt("*/*")));
    EXPECT_FALSE(mt("Text/Plain").matches(mt("text/plain"))); // exact comparison
}

TEST(MediaType, AcceptHeaderIsSplitWithoutTrimming) {
    EXPECT_EQ(acceptableContentTypesFromAccept(std::nullopt), std::vector<std::string>{"*/*"});
    EXPECT_EQ(acceptableContentTypesFromAccept(std::string("application/json, text/plain")),
              (std::vector<std::string>{"application/json", " text/plain"}));
    EXPECT_EQ(acceptableContentTypesFromAccept(std::string("a/b,,")),
              (std::vector<std::string>{"a/b", "", ""}));
}
