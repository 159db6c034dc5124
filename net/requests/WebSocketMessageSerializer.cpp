/*
 * Builds the error that the decodable message decoder fails with, and gives the bytes a message
 * carries. Each factory fills only its own case's field: decoding keeps the decoder's error with
 * an empty description, and unknownMessage keeps a description with no error.
 */
#include "net/requests/WebSocketMessageSerializer.hpp"

namespace dz {

std::shared_ptr<const DecodableWebSocketMessageDecoderError>
DecodableWebSocketMessageDecoderError::decoding(ErrorPtr error) {
    return std::shared_ptr<const DecodableWebSocketMessageDecoderError>(
        new DecodableWebSocketMessageDecoderError(Case::decoding, std::move(error), {}));
}

std::shared_ptr<const DecodableWebSocketMessageDecoderError>
DecodableWebSocketMessageDecoderError::unknownMessage(std::string description) {
    return std::shared_ptr<const DecodableWebSocketMessageDecoderError>(
        new DecodableWebSocketMessageDecoderError(Case::unknownMessage, nullptr, std::move(description)));
}

std::string DecodableWebSocketMessageDecoderError::domain() const {
    return "org.durizovad.DecodableWebSocketMessageDecoder.Error";
}

// The case's position in the enum: decoding answers 0 and unknownMessage answers 1, so reordering
// the cases changes the codes.
long DecodableWebSocketMessageDecoderError::code() const { return static_cast<long>(kind_); }

std::string DecodableWebSocketMessageDecoderError::localizedDescription() const {
    switch (kind_) {
    case Case::decoding:
        return "The message could not be decoded: " +
               (error_ ? error_->localizedDescription() : std::string("unknown error"));
    case Case::unknownMessage:
        return "The message is neither text nor data: " + description_;
    }
    return {};
}

Data webSocketMessageBytes(const platform::WebSocketMessage& message) {
    // Any message that is not data is read as text; no third kind is checked for.
    if (message.isData()) return message.data();
    return platform::dataFromString(message.string());
}

} // namespace dz
