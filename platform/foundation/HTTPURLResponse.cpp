/*
 * Builds the head of an HTTP response and draws meaning from its header fields. The constructor
 * gives the base class an unknown length and no type, then finds Content-Type, Content-Length and
 * Content-Encoding in one pass and sets the expected length, MIME type and charset from them. One
 * parameter splitter serves both Content-Type parsing and Content-Disposition file names, the
 * latter decoding RFC 5987 extended values into UTF-8. suggestedFilename passes a disposition name
 * through sanitizedFilename and otherwise falls back on the URL, and localizedString maps a status
 * code to a short text.
 */
#include "platform/foundation/HTTPURLResponse.hpp"

#include "platform/foundation/ASCII.hpp"
#include "platform/foundation/BlockPool.hpp"

#include <charconv>
#include <map>

namespace platform {

namespace {

// Only spaces and tabs are stripped, at both ends; an all-blank text becomes empty.
std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

struct Parameter {
    std::string name; // lower-cased
    std::string value; // unquoted
};

// Splits `type; a=b; c="d;e"` into its leading token and its parameters,
// honouring quoted strings and their backslash escapes.
std::pair<std::string, std::vector<Parameter>> splitParameters(std::string_view value) {
    // Most values are a bare type.
    if (value.find(';') == std::string_view::npos) return {std::string(trimmed(value)), {}};
    std::vector<std::string> parts;
    std::string current;
    bool quoted = false;
    for (std::size_t i = 0; i < value.size(); ++i) {
        char c = value[i];
        // Inside quotes a backslash and the byte after it are kept together, so an escaped quote
        // does not end the quoted string; the escape itself is removed later, when a value is
        // unquoted.
        if (quoted && c == '\\' && i + 1 < value.size()) {
            current += c;
            current += value[++i];
        } else if (c == '"') {
            quoted = !quoted;
            current += c;
        } else if (c == ';' && !quoted) {
            parts.push_back(std::move(current));
            current.clear();
        } else {
            current += c;
        }
    }
    // The text after the last split is always kept, so there is at least one part and parts[0],
    // possibly empty, is the leading token.
    parts.push_back(std::move(current));

    std::vector<Parameter> parameters;
    for (std::size_t i = 1; i < parts.size(); ++i) {
        std::string_view part = trimmed(parts[i]);
        auto eq = part.find('=');
        // A parameter with no '=' is dropped.
        if (eq == std::string_view::npos) continue;
        std::string_view raw = trimmed(part.substr(eq + 1));
        std::string val;
        // Only a value that both starts and ends with a quote is unquoted, each backslash taking
        // the next byte as it is: `"a\"b"` gives `a"b`, and a lone final backslash is kept.
        if (raw.size() >= 2 && raw.front() == '"' && raw.back() == '"') {
            raw = raw.substr(1, raw.size() - 2);
            for (std::size_t j = 0; j < raw.size(); ++j) {
                if (raw[j] == '\\' && j + 1 < raw.size()) ++j;
                val += raw[j];
            }
        } else {
            val = std::string(raw);
        }
        // Names are lower-cased so that looking for "charset" or "filename" ignores case; values
        // keep theirs.
        parameters.push_back({asciiLowercased(trimmed(part.substr(0, eq))), std::move(val)});
    }
    return {std::string(trimmed(parts[0])), std::move(parameters)};
}

std::string latin1ToUTF8(std::string_view bytes) {
    std::string out;
    for (char ch : bytes) {
        auto c = static_cast<unsigned char>(ch);
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            // Latin-1 bytes are the first 256 code points, so each byte of 0x80 or above becomes
            // two UTF-8 bytes: 0xE9 gives 0xC3 0xA9.
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// RFC 5987 ext-value: charset'language'percent-encoded-bytes.
std::optional<std::string> decodeExtendedValue(std::string_view value) {
    auto first = value.find('\'');
    if (first == std::string_view::npos) return std::nullopt;
    auto second = value.find('\'', first + 1);
    // Both quotes must be there; the language between them is ignored, and what follows the second
    // is passed to percentDecode.
    if (second == std::string_view::npos) return std::nullopt;
    std::string charset = asciiLowercased(value.substr(0, first));
    std::string bytes = percentDecode(value.substr(second + 1));
    // Only UTF-8 and ISO-8859-1, matched without case, are known; any other charset gives nullopt,
    // so the caller passes this filename* over.
    if (charset == "utf-8") return bytes;
    if (charset == "iso-8859-1") return latin1ToUTF8(bytes);
    return std::nullopt;
}

// The fields every response is made with, found in one pass over its list: a
// name is looked at only when its length is that of one of them.
struct HeadFields {
    // Each points into the fields of the headers given to headFields, so it is good only while
    // those are not changed.
    const std::string* contentLength = nullptr;
    const std::string* contentEncoding = nullptr;
    const std::string* contentType = nullptr;
};

HeadFields headFields(const HTTPHeaderFields& headers) {
    HeadFields found;
    for (const auto& [name, value] : headers.fields()) {
        // 12, 14 and 16 are the lengths of Content-Type, Content-Length and Content-Encoding;
        // names of other lengths are passed without a comparison.
        switch (name.size()) {
        case 12:
            if (HTTPHeaderFields::namesEqual(name, "Content-Type")) found.contentType = &value;
            break;
        case 14:
            if (HTTPHeaderFields::namesEqual(name, "Content-Length")) found.contentLength = &value;
            break;
        case 16:
            if (HTTPHeaderFields::namesEqual(name, "Content-Encoding")) found.contentEncoding = &value;
            break;
        }
    }
    return found;
}

// The length of the body as it reaches the caller. A body in a content coding
// is handed over decoded while its Content-Length counts the coded bytes, so
// its length is unknown.
std::int64_t contentLength(const HeadFields& fields) {
    const std::string* text = fields.contentLength;
    // Without Content-Length the length is unknown.
    if (!text) return URLResponse::unknownLength;
    if (const std::string* coding = fields.contentEncoding) {
        const auto name = asciiLowercased(trimmed(*coding));
        // Any coding but an empty one or "identity", say "gzip", makes the length unknown,
        // whatever Content-Length says.
        if (!name.empty() && name != "identity") return URLResponse::unknownLength;
    }
    std::string_view digits = trimmed(*text);
    std::int64_t length = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), length);
    // The whole trimmed text must be read as digits: "12" gives 12, while "", "12a", "-1", "+5" or
    // a number too big for int64 give unknownLength.
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || length < 0) {
        return URLResponse::unknownLength;
    }
    return length;
}

} // namespace

HTTPURLResponse::HTTPURLResponse(URL url, int statusCode, std::string httpVersion, HTTPHeaderFields headers)
    : URLResponse(std::move(url), std::nullopt, unknownLength, std::nullopt),
      statusCode_(statusCode),
      httpVersion_(std::move(httpVersion)),
      headers_(std::move(headers)) {
    // headers_ is read, not the moved-from parameter, so the pointers in found point into fields
    // this response keeps.
    const HeadFields found = headFields(headers_);
    setExpectedContentLength(contentLength(found));
    // Without Content-Type the MIME type and encoding stay unset, as given to the base.
    if (const std::string* type = found.contentType) {
        auto parsed = parseContentType(*type);
        setMimeType(std::move(parsed.mimeType));
        setTextEncodingName(std::move(parsed.charset));
    }
}

std::shared_ptr<const HTTPURLResponse> HTTPURLResponse::make(URL url, int statusCode, std::string httpVersion,
                                                             HTTPHeaderFields headers) {
    return makePooled<HTTPURLResponse>(std::move(url), statusCode, std::move(httpVersion),
                                                   std::move(headers));
}

HTTPURLResponse::ContentType HTTPURLResponse::parseContentType(std::string_view value) {
    ContentType result;
    if (value.find(';') == std::string_view::npos) { // most values are a bare type
        // An empty or blank type leaves mimeType unset rather than empty.
        if (auto type = trimmed(value); !type.empty()) result.mimeType = asciiLowercased(type);
        return result;
    }
    auto [type, parameters] = splitParameters(value);
    if (!type.empty()) result.mimeType = asciiLowercased(type);
    for (const auto& parameter : parameters) {
        // The first charset with a non-empty value is taken, lower-cased: `text/html;
        // Charset="UTF-8"` gives "utf-8".
        if (parameter.name == "charset" && !parameter.value.empty()) {
            result.charset = asciiLowercased(parameter.value);
            break;
        }
    }
    return result;
}

std::optional<std::string> HTTPURLResponse::filenameFromContentDisposition(std::string_view value) {
    auto [type, parameters] = splitParameters(value);
    // Every filename* is tried first, in order; one that does not decode is skipped, and only when
    // none decodes is the plain filename used.
    for (const auto& parameter : parameters) {
        if (parameter.name == "filename*") {
            if (auto name = decodeExtendedValue(parameter.value)) return name;
        }
    }
    for (const auto& parameter : parameters) {
        // The first plain filename wins, as sent apart from its quotes.
        if (parameter.name == "filename") return parameter.value;
    }
    return std::nullopt;
}

std::string HTTPURLResponse::suggestedFilename() const {
    if (auto disposition = headers_.value("Content-Disposition")) {
        if (auto name = filenameFromContentDisposition(*disposition)) {
            // A name that sanitizedFilename turns down falls through to the URL, as does a missing
            // disposition or one naming no file.
            if (auto safe = sanitizedFilename(*name)) return *safe;
        }
    }
    return filenameFromURL();
}

std::string HTTPURLResponse::localizedString(int statusCode) {
    // Built once, on the first call.
    static const std::map<int, const char*> texts = {
        {100, "continue"},
        {101, "switching protocols"},
        {200, "no error"},
        {201, "created"},
        {202, "accepted"},
        {203, "non-authoritative information"},
        {204, "no content"},
        {205, "reset content"},
        {206, "partial content"},
        {300, "multiple choices"},
        {301, "moved permanently"},
        {302, "found"},
        {303, "see other"},
        {304, "not modified"},
        {305, "needs proxy"},
        {307, "temporarily redirected"},
        {308, "permanently redirected"},
        {400, "bad request"},
        {401, "unauthorized"},
        {402, "payment required"},
        {403, "forbidden"},
        {404, "not found"},
        {405, "method not allowed"},
        {406, "unacceptable"},
        {407, "proxy authentication required"},
        {408, "request timed out"},
        {409, "conflict"},
        {410, "no longer exists"},
        {411, "length required"},
        {412, "precondition failed"},
        {413, "request too large"},
        {414, "requested URL too long"},
        {415, "unsupported media type"},
        {416, "requested range not satisfiable"},
        {417, "expectation failed"},
        {500, "internal server error"},
        {501, "unimplemented"},
        {502, "bad gateway"},
        {503, "service unavailable"},
        {504, "gateway timed out"},
        {505, "unsupported version"},
    };
    // A listed code gives its own text; any other gets the text of its class, so 299 gives
    // "success".
    if (auto it = texts.find(statusCode); it != texts.end()) return it->second;
    if (statusCode >= 100 && statusCode < 200) return "informational";
    if (statusCode >= 200 && statusCode < 300) return "success";
    if (statusCode >= 300 && statusCode < 400) return "redirected";
    if (statusCode >= 400 && statusCode < 500) return "client error";
    // Everything else, codes of 500 and above or below 100 such as 0, is called a server error.
    return "server error";
}

} // namespace platform
