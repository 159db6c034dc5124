/*
 * Tests that DecodableWebSocketMessageDecoder turns a text or binary WebSocket message into a
 * typed value through a DataDecoder. Any refusal must come back as a decoding-kind error that
 * wraps the decoder's own error. The first test runs the decoder built with no arguments over a
 * table of cases. The second injects a recording decoder to see which bytes reach it and that its
 * error survives.
 */
#include "net/requests/WebSocketMessageSerializer.hpp"

#include <gtest/gtest.h>

using namespace dz;
using platform::WebSocketMessage;

namespace {

struct Point {
    int x = 0;
};
// j.at throws when "x" is missing, so the wrong-shape case cannot yield a Point.
void from_json(const nlohmann::json& j, Point& p) { j.at("x").get_to(p.x); }

// Copies the characters byte for byte, so a text message and a data message built from one literal
// carry the same bytes.
Data bytesOf(std::string_view text) { return Data(text.begin(), text.end()); }

// Counts what it was handed and fails on nothing, so the bytes it saw show.
struct RecordingDecoder final : DataDecoder {
    // Mutable because document is const; each call appends what it was given.
    mutable std::vector<Data> seen;
    Serialized<nlohmann::json> document(const Data& data) const override {
        seen.push_back(data);
        return tl::unexpected(platform::makeError("test.decoder", 42, "no document"));
    }
};

} // namespace

// Text and data holding the same bytes decode alike; anything the decoder
// refuses comes back as decoding with the decoder's own error inside.
TEST(DecodableWebSocketMessageDecoder, DecodesTextAndDataAlikeAndWrapsDecoderErrors) {
    struct Case {
        const char* name;
        WebSocketMessage message;
        std::optional<int> expected; // none: a decoding failure
    };
    const std::vector<Case> cases{
        {"text", WebSocketMessage(std::string(R"({"x":7})")), 7},
        {"data", WebSocketMessage(bytesOf(R"({"x":7})")), 7},
        {"malformed text", WebSocketMessage(std::string("{x:")), std::nullopt},
        {"wrong shape", WebSocketMessage(bytesOf(R"({"y":7})")), std::nullopt},
        {"empty data", WebSocketMessage(Data{}), std::nullopt},
    };
    const DecodableWebSocketMessageDecoder<Point> decoder;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = decoder.decode(c.message);
        if (c.expected) {
            ASSERT_TRUE(result.isSuccess());
            EXPECT_EQ(result.value().x, *c.expected);
        } else {
            ASSERT_TRUE(result.isFailure());
            EXPECT_EQ(result.error()->kind(), DecodableWebSocketMessageDecoderError::Case::decoding);
            ASSERT_TRUE(result.error()->underlyingError());
            // The wrapper's description must contain the underlying error's description, not
            // replace it.
            EXPECT_NE(result.error()->localizedDescription().find(result.error()->underlyingError()->localizedDescription()),
                      std::string::npos);
        }
    }
}

TEST(DecodableWebSocketMessageDecoder, HandsTheDecoderTheMessageBytesAndKeepsItsError) {
    auto recording = std::make_shared<RecordingDecoder>();
    const DecodableWebSocketMessageDecoder<Point> decoder(recording);
    const auto empty = decoder.decode(WebSocketMessage(Data{}));
    const auto text = decoder.decode(WebSocketMessage(std::string("h\xC3\xA9")));
    // Two entries in call order show the empty message still reaches the decoder, and the text's
    // bytes arrive unchanged.
    EXPECT_EQ(recording->seen, (std::vector<Data>{Data{}, bytesOf("h\xC3\xA9")}));
    ASSERT_TRUE(empty.isFailure());
    const auto& underlying = empty.error()->underlyingError();
    ASSERT_TRUE(underlying);
    EXPECT_EQ(underlying->domain(), "test.decoder");
    EXPECT_EQ(underlying->code(), 42);
}
