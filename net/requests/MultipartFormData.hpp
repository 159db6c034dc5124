#pragma once
#include "net/core/DZError.hpp"
#include "net/core/HTTPHeaders.hpp"
#include "platform/foundation/Data.hpp"
#include "platform/foundation/InputStream.hpp"
#include "platform/foundation/URL.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace dz {

// Builds a "multipart/form-data" body from parts appended one by one (bytes,
// a file, or a stream of known length). Appending never throws: the first
// problem is kept and thrown by the next encode() or writeEncodedData().
// Not safe for concurrent use by itself.
class MultipartFormData {
public:
    // Bodies of at least this many bytes are written to a file rather than
    // encoded in memory.
    static constexpr std::uint64_t encodingMemoryThreshold = 10'000'000;
    static constexpr std::size_t streamBufferSize = 1024;

    struct BodyPart {
        HTTPHeaders headers;
        std::shared_ptr<platform::InputStream> bodyStream;
        std::uint64_t bodyContentLength = 0;
        bool hasInitialBoundary = false;
        bool hasFinalBoundary = false;
        // A fresh stream over the same bytes, for a part made from bytes or
        // a file: such a part can be encoded again (a retry whose staged
        // body is gone). A part made from a caller's stream has none.
        std::function<std::shared_ptr<platform::InputStream>()> reopenBody;
    };

    // "durizovad.boundary." and 16 random lower-case hex digits.
    static std::string randomBoundary();
    // The MIME type of a file name extension, "application/octet-stream"
    // when none is known.
    static std::string mimeType(std::string_view pathExtension);

    explicit MultipartFormData(std::optional<std::string> boundary = std::nullopt);
    virtual ~MultipartFormData() = default;

    // "multipart/form-data; boundary=<boundary>" unless the caller set another.
    virtual std::string contentType();
    virtual void setContentType(std::string contentType);
    // The sum of the parts' body lengths (no boundaries, no part headers).
    virtual std::uint64_t contentLength() const;
    const std::string& boundary() const { return boundary_; }
    const std::vector<BodyPart>& bodyParts() const { return bodyParts_; }
    const std::optional<DZError>& bodyPartError() const { return bodyPartError_; }

    virtual void append(const platform::Data& data, const std::string& name,
                        const std::optional<std::string>& fileName = std::nullopt,
                        const std::optional<std::string>& mimeType = std::nullopt);
    // File name and MIME type from the URL's last component and extension.
    virtual void append(const platform::URL& fileURL, const std::string& name);
    virtual void append(const platform::URL& fileURL, const std::string& name, const std::string& fileName,
                        const std::string& mimeType);
    virtual void append(std::shared_ptr<platform::InputStream> stream, std::uint64_t length, const std::string& name,
                        const std::string& fileName, const std::string& mimeType);
    virtual void append(std::shared_ptr<platform::InputStream> stream, std::uint64_t length, HTTPHeaders headers);

    // The whole body in memory; throws a DZError.
    virtual platform::Data encode();
    // Streams the whole body into a new file (never an existing one) in
    // chunks; throws a DZError. What was written before a failure stays.
    virtual void writeEncodedData(const platform::URL& fileURL);
    // One part: its boundary line, header block, body and, when it is the
    // last, the final boundary line.
    virtual platform::Data encode(const BodyPart& part);

    virtual void setBodyPartError(DZError::MultipartEncodingFailureReason reason);

    // Content-Disposition with the name (and file name), then Content-Type
    // when a MIME type is given. Quotes and line breaks in the names (line
    // breaks only in the MIME type, whose own parameters may be quoted) are
    // percent-encoded so that a value cannot end its header or the part.
    static HTTPHeaders contentHeaders(const std::string& name, const std::optional<std::string>& fileName,
                                      const std::optional<std::string>& mimeType);

private:
    // Marks the first and last parts, and gives a part that can be read
    // again a fresh stream when its own was read before.
    void prepareParts();
    // Gives the part that the primitive append just added, when it added
    // one to the `partsBefore` there were, its way of being read again.
    void setReopenBody(std::size_t partsBefore, std::function<std::shared_ptr<platform::InputStream>()> reopen);
    std::string boundaryLine(const BodyPart& part) const;
    std::string finalBoundaryLine() const;
    static std::string headerBlock(const BodyPart& part);

    const std::string boundary_;
    std::optional<std::string> contentType_;
    std::vector<BodyPart> bodyParts_;
    std::optional<DZError> bodyPartError_;
};

} // namespace dz
