#pragma once
#include "platform/foundation/URL.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace platform {

// Metadata of a response, independent of the protocol.
class URLResponse {
public:
    static constexpr std::int64_t unknownLength = -1;

    URLResponse(std::optional<URL> url,
                std::optional<std::string> mimeType,
                std::int64_t expectedContentLength,
                std::optional<std::string> textEncodingName);
    virtual ~URLResponse();

    const std::optional<URL>& url() const { return url_; }
    const std::optional<std::string>& mimeType() const { return mimeType_; }
    // -1 when unknown.
    std::int64_t expectedContentLength() const { return expectedContentLength_; }
    const std::optional<std::string>& textEncodingName() const { return textEncodingName_; }

    // A safe base name for saving the body: never empty, never "." or "..",
    // free of slashes, backslashes, NUL, control characters and direction overrides, at
    // most 255 bytes. Falls back to "Unknown".
    virtual std::string suggestedFilename() const;

    // Makes any candidate name safe as above; an unusable name gives nullopt.
    static std::optional<std::string> sanitizedFilename(std::string_view name);

protected:
    void setMimeType(std::optional<std::string> mime) { mimeType_ = std::move(mime); }
    void setTextEncodingName(std::optional<std::string> name) { textEncodingName_ = std::move(name); }
    void setExpectedContentLength(std::int64_t length) { expectedContentLength_ = length; }
    std::string filenameFromURL() const;

private:
    std::optional<URL> url_;
    std::optional<std::string> mimeType_;
    std::int64_t expectedContentLength_;
    std::optional<std::string> textEncodingName_;
};

using URLResponsePtr = std::shared_ptr<const URLResponse>;

} // namespace platform
