#pragma once
#include "platform/foundation/HTTPHeaderFields.hpp"
#include "platform/foundation/URLResponse.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

// The head of an HTTP response. MIME type and text encoding name come from
// Content-Type (both lower-cased), the expected length from Content-Length.
class HTTPURLResponse : public URLResponse {
public:
    HTTPURLResponse(URL url, int statusCode, std::string httpVersion, HTTPHeaderFields headers);

    static std::shared_ptr<const HTTPURLResponse> make(URL url, int statusCode,
                                                       std::string httpVersion = "HTTP/1.1",
                                                       HTTPHeaderFields headers = {});

    int statusCode() const { return statusCode_; }
    const std::string& httpVersion() const { return httpVersion_; }
    std::optional<std::string> value(std::string_view headerField) const { return headers_.value(headerField); }
    const std::vector<HTTPHeaderFields::Field>& allHeaderFields() const { return headers_.fields(); }
    const HTTPHeaderFields& headerFields() const { return headers_; }

    // Content-Disposition's filename*/filename first, then the URL.
    std::string suggestedFilename() const override;

    // The platform's short text for a status code ("no error", "not found").
    static std::string localizedString(int statusCode);

    // Parses a Content-Type value into a lower-cased MIME type and charset.
    struct ContentType {
        std::optional<std::string> mimeType;
        std::optional<std::string> charset;
    };
    static ContentType parseContentType(std::string_view value);

    // The file name a Content-Disposition value names, undecoded parts kept;
    // filename* (RFC 5987) wins over filename.
    static std::optional<std::string> filenameFromContentDisposition(std::string_view value);

private:
    int statusCode_;
    std::string httpVersion_;
    HTTPHeaderFields headers_;
};

using HTTPURLResponsePtr = std::shared_ptr<const HTTPURLResponse>;

} // namespace platform
