#pragma once
#include "net/coding/ResponseSerialization.hpp"

#include <memory>
#include <string>

namespace dz {

// Turns one received chunk of a data stream into a value, or fails. A chunk is
// serialized on its own: nothing is carried over from the previous one.
template <class T>
class DataStreamSerializer {
public:
    using SerializedObject = T;
    virtual ~DataStreamSerializer() = default;
    virtual Serialized<T> serialize(const Data& chunk) const = 0;
};

// Preprocesses, then decodes. A preprocessor failure passes unchanged; a
// decoder failure becomes responseSerializationFailed(decodingFailed).
template <class T>
class DecodableStreamSerializer final : public DataStreamSerializer<T> {
public:
    explicit DecodableStreamSerializer(DataDecoderPtr decoder = std::make_shared<JSONDecoder>(),
                                       DataPreprocessorPtr preprocessor = ResponseSerializerSettings::defaultDataPreprocessor())
        : decoder_(decoderOrJSON(std::move(decoder))),
          dataPreprocessor_(preprocessor ? std::move(preprocessor) : ResponseSerializerSettings::defaultDataPreprocessor()) {}

    const DataDecoderPtr& decoder() const { return decoder_; }
    const DataPreprocessorPtr& dataPreprocessor() const { return dataPreprocessor_; }

    Serialized<T> serialize(const Data& chunk) const override {
        auto bytes = dataPreprocessor_->preprocess(chunk);
        if (!bytes) return tl::unexpected(bytes.error());
        auto value = decoder_->template decode<T>(*bytes);
        if (!value) return tl::unexpected(detail::decodingFailedError(value.error()));
        return value;
    }

private:
    DataDecoderPtr decoder_;
    DataPreprocessorPtr dataPreprocessor_;
};

struct PassthroughStreamSerializer final : DataStreamSerializer<Data> {
    Serialized<Data> serialize(const Data& chunk) const override { return chunk; }
};

// UTF-8 with ill-formed sequences replaced by U+FFFD; never fails. A character
// cut by the chunk boundary is replaced on both sides here; the text stream
// handler of a request joins such characters instead.
struct StringStreamSerializer final : DataStreamSerializer<std::string> {
    Serialized<std::string> serialize(const Data& chunk) const override;
};

} // namespace dz
