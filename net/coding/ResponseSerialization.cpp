/*
 * Turns a response body or a downloaded file into raw Data, decoded text, a JSON value or a
 * decoded type. Every data serializer first asks head for its outcome. A transport error wins; an
 * absent or empty body is either accepted, by HEAD method or a listed status code, or a failure;
 * otherwise the preprocessor runs. The serializer then converts the bytes that are left. Downloads
 * read the whole file and go through the same serialize call. JSON reading detects UTF-16 and
 * UTF-32 input, transcodes it, and caps nesting depth before parsing. Failures come back inside
 * the expected result rather than being thrown.
 */
#include "net/coding/ResponseSerialization.hpp"

#include "net/coding/TextDecoding.hpp"
#include "net/core/DZError.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace dz {
namespace {

using Reason = DZError::ResponseSerializationFailureReason;

// Wraps a failure reason in a responseSerializationFailed DZError and hands it back as a shared
// error pointer.
ErrorPtr serializationFailure(Reason reason) {
    return DZError::responseSerializationFailed(std::move(reason)).asErrorPtr();
}

// The return after the switch covers values outside the enumerators, which a switch on an enum can
// still receive.
const char* iconvName(StringEncoding encoding) {
    switch (encoding) {
    case StringEncoding::ascii: return "ASCII";
    case StringEncoding::utf8: return "UTF-8";
    case StringEncoding::isoLatin1: return "ISO-8859-1";
    case StringEncoding::utf16: return "UTF-16";
    case StringEncoding::utf16BigEndian: return "UTF-16BE";
    case StringEncoding::utf16LittleEndian: return "UTF-16LE";
    case StringEncoding::utf32: return "UTF-32";
    case StringEncoding::utf32BigEndian: return "UTF-32BE";
    case StringEncoding::utf32LittleEndian: return "UTF-32LE";
    }
    return "UTF-8";
}

// A view over the bytes without copying; it is valid only while data lives and is unchanged.
std::string_view asText(const Data& data) {
    return {reinterpret_cast<const char*>(data.data()), data.size()};
}

class DecodingError final : public platform::Error {
public:
    explicit DecodingError(std::string message) : message_(std::move(message)) {}
    std::string domain() const override { return "org.durizovad.decoding"; }
    // A fixed code for every decoding failure; only the message differs.
    long code() const override { return 4864; }
    std::string localizedDescription() const override { return message_; }

private:
    std::string message_;
};

// The character set of a JSON text that is not UTF-8, as iconv names it, or
// null for UTF-8. JSON may come in any Unicode encoding: a byte order mark
// names it, and without one the zero bytes of the first characters (which
// are ASCII) tell the width and the byte order.
const char* nonUTF8JSONCharset(const Data& data) {
    // Returns -1 past the end, so checks on short input compare unequal to every byte instead of
    // reading out of range.
    const auto at = [&](std::size_t i) -> int { return i < data.size() ? data[i] : -1; };
    // Fewer than two bytes cannot show a byte order, so such input is read as UTF-8.
    if (data.size() < 2) return nullptr;
    // UTF-32 marks are tested first because FF FE 00 00 also begins with the UTF-16 little-endian
    // mark.
    if (at(0) == 0x00 && at(1) == 0x00 && at(2) == 0xFE && at(3) == 0xFF) return "UTF-32";
    if (at(0) == 0xFF && at(1) == 0xFE && at(2) == 0x00 && at(3) == 0x00) return "UTF-32";
    if ((at(0) == 0xFE && at(1) == 0xFF) || (at(0) == 0xFF && at(1) == 0xFE)) return "UTF-16";
    // "[" in UTF-16BE is 00 5B and in UTF-32BE is 00 00 00 5B, so a second zero byte with at least
    // four bytes means 32-bit.
    if (at(0) == 0x00) return at(1) == 0x00 && data.size() >= 4 ? "UTF-32BE" : "UTF-16BE";
    // "[" in UTF-16LE is 5B 00 and in UTF-32LE is 5B 00 00 00.
    if (at(1) == 0x00) return at(2) == 0x00 && at(3) == 0x00 ? "UTF-32LE" : "UTF-16LE";
    return nullptr;
}

// The parser reads any depth, but copying, comparing or printing the value
// recurses once per level: a body of a few hundred kilobytes of brackets would
// overflow the stack there. Documents are refused past the depth that the
// platform's JSON reading allows.
constexpr std::size_t maximumJSONDepth = 512;

// Counts brackets outside strings only; it does not check syntax, which the parser does after. A
// closer at depth 0 is ignored. For example, 513 "[" in a row throw at offset 512.
void checkJSONDepth(std::string_view text) {
    std::size_t depth = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            // Skips the escaped character, so \" does not end the string.
            if (c == '\\') ++i;
            else if (c == '"') inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > maximumJSONDepth)
                throw std::runtime_error("Too many nested arrays or dictionaries at offset " + std::to_string(i) + ".");
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
}

// Reads a JSON document in whichever Unicode encoding it comes; throws what
// the parser throws, or a runtime error for bytes its encoding cannot hold or
// for a document nested too deeply.
nlohmann::json parseJSON(const Data& data) {
    // UTF-8 bytes are parsed in place; other encodings are transcoded first, and the depth check
    // runs on the same text the parser sees.
    const char* charset = nonUTF8JSONCharset(data);
    if (!charset) {
        checkJSONDepth(asText(data));
        return nlohmann::json::parse(data.begin(), data.end());
    }
    const auto text = decodeText(asText(data), charset);
    // An empty result from decodeText means the bytes do not fit the detected encoding.
    if (!text) throw std::runtime_error(std::string("The JSON text is not valid ") + charset + ".");
    checkJSONDepth(*text);
    return nlohmann::json::parse(*text);
}

} // namespace

namespace detail {

// Out-of-line helpers, so the serializer template in the header can build these failures.
ErrorPtr invalidEmptyResponseError(std::string typeName) {
    return serializationFailure(Reason::invalidEmptyResponse(std::move(typeName)));
}

ErrorPtr decodingFailedError(ErrorPtr underlying) {
    return serializationFailure(Reason::decodingFailed(std::move(underlying)));
}

} // namespace detail

// ---------------------------------------------------------------------------

Serialized<Data> GoogleXSSIPreprocessor::preprocess(Data data) const {
    static constexpr std::uint8_t guard[] = {0x29, 0x5D, 0x7D, 0x27, 0x2C, 0x0A}; // )]}',\n
    // Only an exact match at the very start is removed, and only once; a shorter body is returned
    // unchanged.
    if (data.size() >= sizeof guard && std::equal(std::begin(guard), std::end(guard), data.begin()))
        data.erase(data.begin(), data.begin() + sizeof guard);
    return data;
}

ErrorPtr decodingError(const std::exception& failure) {
    // The message is what the exception's what() returns.
    return std::make_shared<DecodingError>(failure.what());
}

Serialized<nlohmann::json> JSONDecoder::document(const Data& data) const {
    try {
        return parseJSON(data);
    } catch (const std::exception& e) {
        // Parse and depth errors come back as a DecodingError instead of propagating.
        return tl::unexpected(decodingError(e));
    }
}

void to_json(nlohmann::json& j, const Empty&) {
    // Empty writes as an empty object, and from_json below reads from any document.
    j = nlohmann::json::object();
}

void from_json(const nlohmann::json&, Empty&) {}

// ---------------------------------------------------------------------------

DataPreprocessorPtr ResponseSerializerSettings::defaultDataPreprocessor() {
    // One shared pass-through instance serves every serializer built without its own.
    static const DataPreprocessorPtr passthrough = std::make_shared<PassthroughPreprocessor>();
    return passthrough;
}

EmptyRequestMethods ResponseSerializerSettings::defaultEmptyRequestMethods() {
    EmptyRequestMethods methods;
    methods.insert(HTTPMethod::head());
    return methods;
}

ResponseSerializerSettings::ResponseSerializerSettings(DataPreprocessorPtr preprocessor, EmptyResponseCodes codes,
                                                       EmptyRequestMethods methods)
    : dataPreprocessor_(preprocessor ? std::move(preprocessor) : defaultDataPreprocessor()),
      emptyResponseCodes_(std::move(codes)),
      emptyRequestMethods_(std::move(methods)) {}

std::optional<bool>
ResponseSerializerSettings::methodAcceptsEmpty(const std::optional<platform::URLRequest>& request) const {
    if (!request || !request->methodIfSet()) return std::nullopt;
    // The method text must match a set entry exactly.
    return emptyRequestMethods_.count(HTTPMethod(*request->methodIfSet())) != 0;
}

std::optional<bool> ResponseSerializerSettings::statusAcceptsEmpty(const HTTPResponsePtr& response) const {
    if (!response) return std::nullopt;
    return emptyResponseCodes_.count(response->statusCode()) != 0;
}

bool ResponseSerializerSettings::isEmptyResponseAcceptable(const std::optional<platform::URLRequest>& request,
                                                           const HTTPResponsePtr& response) const {
    // Either rule is enough; a missing request or response counts as not accepting.
    return methodAcceptsEmpty(request).value_or(false) || statusAcceptsEmpty(response).value_or(false);
}

ResponseSerializerSettings::Head ResponseSerializerSettings::head(const std::optional<platform::URLRequest>& request,
                                                                  const HTTPResponsePtr& response,
                                                                  const std::optional<Data>& data,
                                                                  const ErrorPtr& error) const {
    // An upstream error is reported even when a body arrived.
    if (error) return {error, std::nullopt};
    // Absent and zero-length bodies are treated alike: a 204 gives the empty outcome, while a GET
    // answered 200 with no bytes fails with inputDataNilOrZeroLength.
    if (!data || data->empty()) {
        if (isEmptyResponseAcceptable(request, response)) return {};
        return {serializationFailure(Reason::inputDataNilOrZeroLength()), std::nullopt};
    }
    // A preprocessor that strips everything yields empty bytes, which go on to conversion rather
    // than the empty-body rule. A body of exactly the six guard bytes therefore reaches the JSON
    // parser as empty input and fails.
    auto bytes = dataPreprocessor_->preprocess(*data);
    if (!bytes) return {bytes.error(), std::nullopt};
    return {std::nullopt, std::move(*bytes)};
}

Serialized<Data> ResponseSerializerSettings::readDownloadedFile(const std::optional<platform::URL>& fileURL,
                                                                const ErrorPtr& error) {
    if (error) return tl::unexpected(error);
    if (!fileURL) return tl::unexpected(serializationFailure(Reason::inputFileNil()));
    std::error_code ec;
    // The error code is ignored, so a failed check counts as "not a directory" and the open below
    // decides.
    if (std::filesystem::is_directory(fileURL->filePath(), ec))
        return tl::unexpected(serializationFailure(Reason::inputFileReadFailed(*fileURL)));
    std::ifstream in(fileURL->filePath(), std::ios::binary);
    if (!in) return tl::unexpected(serializationFailure(Reason::inputFileReadFailed(*fileURL)));
    // Reads the whole file into memory.
    Data bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Only bad() signals a read error; eof and failbit are set whenever reading reaches the end.
    if (in.bad()) return tl::unexpected(serializationFailure(Reason::inputFileReadFailed(*fileURL)));
    return bytes;
}

// ---------------------------------------------------------------------------

DataResponseSerializer::DataResponseSerializer(DataPreprocessorPtr preprocessor, EmptyResponseCodes codes,
                                               EmptyRequestMethods methods)
    : ResponseSerializer(std::move(preprocessor), std::move(codes), std::move(methods)) {}

Serialized<Data> DataResponseSerializer::serialize(const std::optional<platform::URLRequest>& request,
                                                   const HTTPResponsePtr& response, const std::optional<Data>& data,
                                                   const ErrorPtr& error) const {
    auto h = head(request, response, data, error);
    if (h.failure) return tl::unexpected(*h.failure);
    // An accepted empty body gives empty Data.
    if (!h.bytes) return Data();
    return std::move(*h.bytes);
}

StringResponseSerializer::StringResponseSerializer(DataPreprocessorPtr preprocessor,
                                                   std::optional<StringEncoding> encoding, EmptyResponseCodes codes,
                                                   EmptyRequestMethods methods)
    : ResponseSerializer(std::move(preprocessor), std::move(codes), std::move(methods)), encoding_(encoding) {}

Serialized<std::string> StringResponseSerializer::serialize(const std::optional<platform::URLRequest>& request,
                                                            const HTTPResponsePtr& response,
                                                            const std::optional<Data>& data,
                                                            const ErrorPtr& error) const {
    auto h = head(request, response, data, error);
    if (h.failure) return tl::unexpected(*h.failure);
    if (!h.bytes) return std::string();

    // ISO Latin 1 is used when neither the serializer nor the response names an encoding.
    StringEncoding chosen = StringEncoding::isoLatin1;
    if (encoding_) {
        chosen = *encoding_;
    } else if (response && response->textEncodingName()) {
        chosen = encodingFromCharsetName(*response->textEncodingName()).value_or(StringEncoding::isoLatin1);
    }
    // A failed conversion reports which encoding was tried.
    auto text = decodeText(asText(*h.bytes), iconvName(chosen));
    if (!text) return tl::unexpected(serializationFailure(Reason::stringSerializationFailed(chosen)));
    return std::move(*text);
}

JSONResponseSerializer::JSONResponseSerializer(DataPreprocessorPtr preprocessor, EmptyResponseCodes codes,
                                               EmptyRequestMethods methods, JSONReadingOptions options)
    : ResponseSerializer(std::move(preprocessor), std::move(codes), std::move(methods)), options_(options) {}

Serialized<nlohmann::json> JSONResponseSerializer::serialize(const std::optional<platform::URLRequest>& request,
                                                             const HTTPResponsePtr& response,
                                                             const std::optional<Data>& data,
                                                             const ErrorPtr& error) const {
    auto h = head(request, response, data, error);
    if (h.failure) return tl::unexpected(*h.failure);
    // An accepted empty body gives JSON null.
    if (!h.bytes) return nlohmann::json(nullptr);
    try {
        auto value = parseJSON(*h.bytes);
        // Checked after parsing, so with fragments off the body "42" parses and is then refused.
        if (!options_.fragmentsAllowed && !value.is_object() && !value.is_array())
            throw std::runtime_error("JSON text did not start with array or object and option to allow fragments not set.");
        return value;
    } catch (const std::exception& e) {
        // Parse, depth and fragment errors are all wrapped first as a DecodingError, then as
        // jsonSerializationFailed.
        return tl::unexpected(serializationFailure(Reason::jsonSerializationFailed(decodingError(e))));
    }
}

// Request and response are unused, and the file's existence is not checked.
Serialized<platform::URL> URLResponseSerializer::serializeDownload(const std::optional<platform::URLRequest>&,
                                                                   const HTTPResponsePtr&,
                                                                   const std::optional<platform::URL>& fileURL,
                                                                   const ErrorPtr& error) const {
    if (error) return tl::unexpected(error);
    if (!fileURL) return tl::unexpected(serializationFailure(Reason::inputFileNil()));
    return *fileURL;
}

} // namespace dz
