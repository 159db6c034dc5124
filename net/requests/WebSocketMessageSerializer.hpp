#pragma once
#include "net/coding/ResponseSerialization.hpp"
#include "platform/foundation/Error.hpp"
#include "platform/foundation/Result.hpp"
#include "platform/urlsession/URLSessionWebSocketTask.hpp"

#include <memory>
#include <string>
#include <utility>
#include <variant>

namespace dz {

// Turns one received web-socket message into a typed value, or fails with
// its own error type. A failure reaches the handler that uses the serializer
// as a serializerFailed event; the messages after it are still delivered.
template <class OutputT, class FailureT>
class WebSocketMessageSerializer {
public:
    using Output = OutputT;
    using Failure = FailureT;

    virtual ~WebSocketMessageSerializer() = default;
    virtual platform::Result<Output, Failure> decode(const platform::WebSocketMessage& message) const = 0;
};

// Why a decodable message could not be decoded: the decoder's own error,
// carried unchanged, or a message of a kind that has no bytes to decode.
class DecodableWebSocketMessageDecoderError final : public platform::Error {
public:
    enum class Case { decoding, unknownMessage };

    static std::shared_ptr<const DecodableWebSocketMessageDecoderError> decoding(ErrorPtr error);
    static std::shared_ptr<const DecodableWebSocketMessageDecoderError> unknownMessage(std::string description);

    Case kind() const { return kind_; }
    // The decoder's error (decoding only).
    const ErrorPtr& underlyingError() const { return error_; }
    // The message's own description (unknownMessage only).
    const std::string& messageDescription() const { return description_; }

    std::string domain() const override;
    long code() const override;
    std::string localizedDescription() const override;

private:
    DecodableWebSocketMessageDecoderError(Case kind, ErrorPtr error, std::string description)
        : kind_(kind), error_(std::move(error)), description_(std::move(description)) {}

    Case kind_;
    ErrorPtr error_;
    std::string description_;
};

using DecodableWebSocketMessageDecoderErrorPtr = std::shared_ptr<const DecodableWebSocketMessageDecoderError>;

// The bytes a message carries: a data message's bytes, a text message's UTF-8.
Data webSocketMessageBytes(const platform::WebSocketMessage& message);

// Decodes a value from each message's bytes with a data decoder (JSON unless
// told otherwise).
template <class Value>
class DecodableWebSocketMessageDecoder final
    : public WebSocketMessageSerializer<Value, DecodableWebSocketMessageDecoderErrorPtr> {
public:
    using Error = DecodableWebSocketMessageDecoderError;
    using Result = platform::Result<Value, DecodableWebSocketMessageDecoderErrorPtr>;

    explicit DecodableWebSocketMessageDecoder(DataDecoderPtr decoder = std::make_shared<JSONDecoder>())
        : decoder_(decoderOrJSON(std::move(decoder))) {}

    const DataDecoderPtr& decoder() const { return decoder_; }

    Result decode(const platform::WebSocketMessage& message) const override {
        // Text and data are the only kinds a message can hold here, so there
        // is no message left over for unknownMessage.
        auto decoded = decoder_->template decode<Value>(webSocketMessageBytes(message));
        if (!decoded) return Result::failure(Error::decoding(decoded.error()));
        return Result::success(std::move(*decoded));
    }

private:
    DataDecoderPtr decoder_;
};

} // namespace dz
