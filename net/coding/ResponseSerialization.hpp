#pragma once
#include "net/core/DZError.hpp"
#include "net/core/HTTPMethod.hpp"
#include "net/core/StringEncoding.hpp"
#include "platform/foundation/Data.hpp"
#include "platform/foundation/Error.hpp"
#include "platform/foundation/HTTPURLResponse.hpp"
#include "platform/foundation/URL.hpp"
#include "platform/foundation/URLRequest.hpp"

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <concepts>
#include <exception>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>

namespace dz {

using platform::Data;
using platform::ErrorPtr;

// What a serializer, preprocessor or decoder produces: a value, or the error
// it failed with (an DZError or a foreign error, passed on as it is).
template <class T>
using Serialized = tl::expected<T, ErrorPtr>;

using HTTPResponsePtr = std::shared_ptr<const platform::HTTPURLResponse>;

// Runs a serializer, which may be the caller's own: one that throws instead
// of returning its failure fails the same way, with what it threw, rather
// than taking the exception out of the queue it runs on.
template <class Serialize>
auto serializeCatching(Serialize&& serialize) -> decltype(serialize()) {
    try {
        return serialize();
    } catch (...) {
        return tl::unexpected(currentExceptionAsError());
    }
}

// The serializer to run; one the caller left out (null) has nothing to run,
// and its step fails the way a serializer's own failure does, with an error
// that says so, instead of stopping the process.
template <class S>
const S& givenSerializer(const std::shared_ptr<const S>& serializer) {
    if (!serializer) throwError(platform::makeError("org.durizovad.serialization", 0, "No serializer was given."));
    return *serializer;
}

// ---------------------------------------------------------------------------
// Preprocessors: run on every non-empty body before it is converted.

class DataPreprocessor {
public:
    virtual ~DataPreprocessor() = default;
    virtual Serialized<Data> preprocess(Data data) const = 0;
};
using DataPreprocessorPtr = std::shared_ptr<const DataPreprocessor>;

struct PassthroughPreprocessor final : DataPreprocessor {
    Serialized<Data> preprocess(Data data) const override { return data; }
};

// Drops the guard some servers put in front of JSON against cross-site script
// inclusion: the six bytes )]}',\n at the very start. Anything else is kept.
struct GoogleXSSIPreprocessor final : DataPreprocessor {
    Serialized<Data> preprocess(Data data) const override;
};

// ---------------------------------------------------------------------------
// Decoders: bytes to a typed value. The decoder parses the bytes into a JSON
// document; the value is built from it by the type's nlohmann-json from_json.

class DataDecoder {
public:
    virtual ~DataDecoder() = default;
    virtual Serialized<nlohmann::json> document(const Data& data) const = 0;

    template <class T>
    Serialized<T> decode(const Data& data) const;
};
using DataDecoderPtr = std::shared_ptr<const DataDecoder>;

// Strict JSON (RFC 8259): any value at the top, no comments, no trailing data.
class JSONDecoder final : public DataDecoder {
public:
    Serialized<nlohmann::json> document(const Data& data) const override;
};

// The decoder a serializer keeps: the one given, or JSON when given none, as
// a null preprocessor stands for the pass-through one.
inline DataDecoderPtr decoderOrJSON(DataDecoderPtr decoder) {
    return decoder ? std::move(decoder) : std::make_shared<const JSONDecoder>();
}

// The error a decoder reports when from_json (or the caller's own conversion)
// gives up: domain "org.durizovad.decoding", the library's message as text.
ErrorPtr decodingError(const std::exception& failure);

// A decoder that throws, whether in reading the document or in building the
// value, fails the decoding with what it threw.
template <class T>
Serialized<T> DataDecoder::decode(const Data& data) const {
    try {
        auto doc = document(data);
        if (!doc) return tl::unexpected(doc.error());
        return doc->template get<T>();
    } catch (const std::exception& e) {
        return tl::unexpected(decodingError(e));
    } catch (...) {
        return tl::unexpected(currentExceptionAsError());
    }
}

// ---------------------------------------------------------------------------
// Empty bodies.

// A type whose value stands for an empty body names it with emptyValue().
template <class T>
concept EmptyResponse = requires {
    { T::emptyValue() } -> std::convertible_to<T>;
};

// The empty value: encodes as {} and decodes from any document.
struct Empty {
    static Empty emptyValue() { return {}; }
    friend bool operator==(const Empty&, const Empty&) = default;
};
void to_json(nlohmann::json& j, const Empty&);
void from_json(const nlohmann::json& j, Empty&);

// The name of a type without its namespaces ("Empty", not "dz::Empty").
template <class T>
std::string unqualifiedTypeName() {
    return unqualifiedTypeName(typeid(T));
}

// ---------------------------------------------------------------------------
// Serializer interfaces.

template <class T>
class DataResponseSerializerProtocol {
public:
    using SerializedObject = T;
    virtual ~DataResponseSerializerProtocol() = default;
    virtual Serialized<T> serialize(const std::optional<platform::URLRequest>& request, const HTTPResponsePtr& response,
                                    const std::optional<Data>& data, const ErrorPtr& error) const = 0;
};

template <class T>
class DownloadResponseSerializerProtocol {
public:
    using SerializedObject = T;
    virtual ~DownloadResponseSerializerProtocol() = default;
    virtual Serialized<T> serializeDownload(const std::optional<platform::URLRequest>& request,
                                            const HTTPResponsePtr& response,
                                            const std::optional<platform::URL>& fileURL,
                                            const ErrorPtr& error) const = 0;
};

using EmptyResponseCodes = std::set<int>;
using EmptyRequestMethods = std::unordered_set<HTTPMethod>;

// The settings every concrete serializer shares and the empty-body rule they
// apply; the defaults are a pass-through preprocessor, {204, 205} and {HEAD}.
class ResponseSerializerSettings {
public:
    static DataPreprocessorPtr defaultDataPreprocessor();
    static EmptyResponseCodes defaultEmptyResponseCodes() { return {204, 205}; }
    static EmptyRequestMethods defaultEmptyRequestMethods();

    ResponseSerializerSettings(DataPreprocessorPtr preprocessor, EmptyResponseCodes codes, EmptyRequestMethods methods);

    const DataPreprocessorPtr& dataPreprocessor() const { return dataPreprocessor_; }
    const EmptyResponseCodes& emptyResponseCodes() const { return emptyResponseCodes_; }
    const EmptyRequestMethods& emptyRequestMethods() const { return emptyRequestMethods_; }

    // Absent without a request or without a method; the method text must
    // match exactly ("head" is not HEAD).
    std::optional<bool> methodAcceptsEmpty(const std::optional<platform::URLRequest>& request) const;
    std::optional<bool> statusAcceptsEmpty(const HTTPResponsePtr& response) const;
    bool isEmptyResponseAcceptable(const std::optional<platform::URLRequest>& request,
                                   const HTTPResponsePtr& response) const;

protected:
    // The common head of every data form. Answers the error to fail with, or
    // the bytes to convert, or (nullopt inside) "return the empty value".
    struct Head {
        std::optional<ErrorPtr> failure;
        std::optional<Data> bytes; // absent with no failure: the body is an acceptable empty one
    };
    Head head(const std::optional<platform::URLRequest>& request, const HTTPResponsePtr& response,
              const std::optional<Data>& data, const ErrorPtr& error) const;

    // The download form's head: the file's bytes, or the failure.
    static Serialized<Data> readDownloadedFile(const std::optional<platform::URL>& fileURL, const ErrorPtr& error);

private:
    DataPreprocessorPtr dataPreprocessor_;
    EmptyResponseCodes emptyResponseCodes_;
    EmptyRequestMethods emptyRequestMethods_;
};

template <class T>
class ResponseSerializer : public DataResponseSerializerProtocol<T>,
                           public DownloadResponseSerializerProtocol<T>,
                           public ResponseSerializerSettings {
public:
    using SerializedObject = T;
    using ResponseSerializerSettings::ResponseSerializerSettings;

    // Reads the whole file and serializes its bytes as a body: an empty file
    // follows the empty-body rule exactly as an empty body does.
    Serialized<T> serializeDownload(const std::optional<platform::URLRequest>& request, const HTTPResponsePtr& response,
                                    const std::optional<platform::URL>& fileURL,
                                    const ErrorPtr& error) const final {
        auto bytes = readDownloadedFile(fileURL, error);
        if (!bytes) return tl::unexpected(bytes.error());
        return this->serialize(request, response, std::optional<Data>(std::move(*bytes)), nullptr);
    }
};

// ---------------------------------------------------------------------------
// Concrete serializers.

class DataResponseSerializer final : public ResponseSerializer<Data> {
public:
    explicit DataResponseSerializer(DataPreprocessorPtr preprocessor = defaultDataPreprocessor(),
                                    EmptyResponseCodes codes = defaultEmptyResponseCodes(),
                                    EmptyRequestMethods methods = defaultEmptyRequestMethods());
    Serialized<Data> serialize(const std::optional<platform::URLRequest>& request, const HTTPResponsePtr& response,
                               const std::optional<Data>& data, const ErrorPtr& error) const override;
};

class StringResponseSerializer final : public ResponseSerializer<std::string> {
public:
    // Without an encoding, the response's charset decides; a charset the
    // library does not know, or none, means ISO Latin 1.
    explicit StringResponseSerializer(DataPreprocessorPtr preprocessor = defaultDataPreprocessor(),
                                      std::optional<StringEncoding> encoding = std::nullopt,
                                      EmptyResponseCodes codes = defaultEmptyResponseCodes(),
                                      EmptyRequestMethods methods = defaultEmptyRequestMethods());
    const std::optional<StringEncoding>& encoding() const { return encoding_; }
    Serialized<std::string> serialize(const std::optional<platform::URLRequest>& request,
                                      const HTTPResponsePtr& response, const std::optional<Data>& data,
                                      const ErrorPtr& error) const override;

private:
    std::optional<StringEncoding> encoding_;
};

// How the JSON serializer reads a body. Top-level scalars are accepted unless
// `fragmentsAllowed` is turned off.
struct JSONReadingOptions {
    bool fragmentsAllowed = true;
};

// Serializes to any JSON value; an acceptable empty body gives JSON null,
// which is a value of its own and never confused with a parsed document.
class JSONResponseSerializer final : public ResponseSerializer<nlohmann::json> {
public:
    explicit JSONResponseSerializer(DataPreprocessorPtr preprocessor = defaultDataPreprocessor(),
                                    EmptyResponseCodes codes = defaultEmptyResponseCodes(),
                                    EmptyRequestMethods methods = defaultEmptyRequestMethods(),
                                    JSONReadingOptions options = {});
    const JSONReadingOptions& options() const { return options_; }
    Serialized<nlohmann::json> serialize(const std::optional<platform::URLRequest>& request,
                                         const HTTPResponsePtr& response, const std::optional<Data>& data,
                                         const ErrorPtr& error) const override;

private:
    JSONReadingOptions options_;
};

namespace detail {
ErrorPtr invalidEmptyResponseError(std::string typeName);
ErrorPtr decodingFailedError(ErrorPtr underlying);
} // namespace detail

template <class T>
class DecodableResponseSerializer final : public ResponseSerializer<T> {
public:
    explicit DecodableResponseSerializer(DataPreprocessorPtr preprocessor, DataDecoderPtr decoder,
                                         EmptyResponseCodes codes = ResponseSerializerSettings::defaultEmptyResponseCodes(),
                                         EmptyRequestMethods methods = ResponseSerializerSettings::defaultEmptyRequestMethods())
        : ResponseSerializer<T>(std::move(preprocessor), std::move(codes), std::move(methods)),
          decoder_(decoderOrJSON(std::move(decoder))) {}
    explicit DecodableResponseSerializer(DataDecoderPtr decoder = std::make_shared<JSONDecoder>())
        : DecodableResponseSerializer(ResponseSerializerSettings::defaultDataPreprocessor(), std::move(decoder)) {}

    const DataDecoderPtr& decoder() const { return decoder_; }

    Serialized<T> serialize(const std::optional<platform::URLRequest>& request, const HTTPResponsePtr& response,
                            const std::optional<Data>& data, const ErrorPtr& error) const override {
        auto h = this->head(request, response, data, error);
        if (h.failure) return tl::unexpected(*h.failure);
        if (!h.bytes) {
            if constexpr (EmptyResponse<T>) {
                return T(T::emptyValue());
            } else {
                return tl::unexpected(detail::invalidEmptyResponseError(unqualifiedTypeName<T>()));
            }
        }
        auto value = decoder_->template decode<T>(*h.bytes);
        if (!value) return tl::unexpected(detail::decodingFailedError(value.error()));
        return value;
    }

private:
    DataDecoderPtr decoder_;
};

// A download's file URL as it is; the file is never opened.
struct URLResponseSerializer final : DownloadResponseSerializerProtocol<platform::URL> {
    Serialized<platform::URL> serializeDownload(const std::optional<platform::URLRequest>& request,
                                                const HTTPResponsePtr& response,
                                                const std::optional<platform::URL>& fileURL,
                                                const ErrorPtr& error) const override;
};

} // namespace dz
