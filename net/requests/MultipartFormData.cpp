#include "net/requests/MultipartFormData.hpp"

#include "platform/foundation/FileSystem.hpp"
#include "platform/foundation/MimeTypes.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <random>

namespace dz {

namespace {

using Reason = DZError::MultipartEncodingFailureReason;

constexpr const char* kCRLF = "\r\n";

[[noreturn]] void fail(Reason reason) { throw DZError::multipartEncodingFailed(std::move(reason)); }

// Line breaks would end the header (and could start a forged one); inside a
// quoted parameter a double quote would end the value too.
std::string escapedHeaderText(const std::string& text, bool quoted) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '"': out += quoted ? "%22" : "\""; break;
        case '\r': out += "%0D"; break;
        case '\n': out += "%0A"; break;
        default: out += c;
        }
    }
    return out;
}

std::string escapedHeaderParameter(const std::string& text) { return escapedHeaderText(text, true); }

void appendText(platform::Data& data, const std::string& text) { data.insert(data.end(), text.begin(), text.end()); }

// Reads a part's body chunk by chunk into `sink`; the stream is closed on
// every way out. A body of another length than declared is an error, so a
// part is never silently cut short or run long. Reading stops at the first
// chunk past the declared length: a stream that runs on (or never ends) is
// not drained into memory or onto disk to find out by how much.
template <class Sink>
void readBody(const MultipartFormData::BodyPart& part, Sink&& sink) {
    auto& stream = *part.bodyStream;
    stream.open();
    struct Closer {
        platform::InputStream& s;
        ~Closer() { s.close(); }
    } closer{stream};
    // A stream that cannot open (its file is gone) has nothing to give; its
    // error says why, and an empty part must not pass as read whole.
    if (stream.streamStatus() == platform::StreamStatus::error)
        fail(Reason::inputStreamReadFailed(stream.streamError() ? stream.streamError()
                                                                : platform::posixError(EIO, "opening a part")));
    std::uint64_t read = 0;
    while (read <= part.bodyContentLength && stream.hasBytesAvailable()) {
        std::array<std::uint8_t, MultipartFormData::streamBufferSize> buffer{};
        const long n = stream.read(buffer.data(), buffer.size());
        if (n < 0 || stream.streamStatus() == platform::StreamStatus::error) {
            fail(Reason::inputStreamReadFailed(stream.streamError() ? stream.streamError()
                                                                    : platform::posixError(EIO, "reading a part")));
        }
        if (n == 0) break;
        const auto count = static_cast<std::uint64_t>(n);
        if (read < part.bodyContentLength)
            sink(buffer.data(), static_cast<std::size_t>(std::min(count, part.bodyContentLength - read)));
        read += count;
    }
    if (read != part.bodyContentLength)
        fail(Reason::inputStreamReadFailed(std::make_shared<const UnexpectedInputStreamLength>(part.bodyContentLength, read)));
}

} // namespace

std::string MultipartFormData::randomBoundary() {
    std::random_device device;
    std::mt19937_64 generator((static_cast<std::uint64_t>(device()) << 32) ^ device());
    const auto first = static_cast<std::uint32_t>(generator());
    const auto second = static_cast<std::uint32_t>(generator());
    char text[40];
    std::snprintf(text, sizeof text, "durizovad.boundary.%08x%08x", first, second);
    return text;
}

std::string MultipartFormData::mimeType(std::string_view pathExtension) {
    return platform::mimeTypeForPathExtension(pathExtension);
}

MultipartFormData::MultipartFormData(std::optional<std::string> boundary)
    : boundary_(boundary ? std::move(*boundary) : randomBoundary()) {}

std::string MultipartFormData::contentType() {
    if (!contentType_) contentType_ = "multipart/form-data; boundary=" + boundary_;
    return *contentType_;
}

void MultipartFormData::setContentType(std::string contentType) { contentType_ = std::move(contentType); }

std::uint64_t MultipartFormData::contentLength() const {
    // Saturates: lengths declared near the largest number must not add up
    // to a small body (which would then be encoded in memory).
    std::uint64_t total = 0;
    for (const auto& part : bodyParts_)
        total = part.bodyContentLength > std::numeric_limits<std::uint64_t>::max() - total
                    ? std::numeric_limits<std::uint64_t>::max()
                    : total + part.bodyContentLength;
    return total;
}

HTTPHeaders MultipartFormData::contentHeaders(const std::string& name, const std::optional<std::string>& fileName,
                                              const std::optional<std::string>& mimeType) {
    std::string disposition = "form-data; name=\"" + escapedHeaderParameter(name) + "\"";
    if (fileName) disposition += "; filename=\"" + escapedHeaderParameter(*fileName) + "\"";
    HTTPHeaders headers;
    headers.add("Content-Disposition", disposition);
    // A MIME type may carry quoted parameters of its own: only line breaks go.
    if (mimeType) headers.add("Content-Type", escapedHeaderText(*mimeType, false));
    return headers;
}

// MARK: appending

void MultipartFormData::append(const platform::Data& data, const std::string& name,
                               const std::optional<std::string>& fileName, const std::optional<std::string>& mimeType) {
    auto stream = std::make_shared<platform::DataInputStream>(data);
    const std::size_t before = bodyParts_.size();
    append(stream, data.size(), contentHeaders(name, fileName, mimeType));
    // Only a later encoding copies the bytes again, from the first stream.
    setReopenBody(before, [stream] { return std::make_shared<platform::DataInputStream>(stream->data()); });
}

void MultipartFormData::append(const platform::URL& fileURL, const std::string& name) {
    const std::string fileName = fileURL.lastPathComponent();
    const std::string extension = fileURL.pathExtension();
    if (fileName.empty() || extension.empty()) {
        setBodyPartError(Reason::bodyPartFilenameInvalid(fileURL));
        return;
    }
    append(fileURL, name, fileName, mimeType(extension));
}

void MultipartFormData::append(const platform::URL& fileURL, const std::string& name, const std::string& fileName,
                               const std::string& mimeType) {
    HTTPHeaders headers = contentHeaders(name, fileName, mimeType);
    if (!fileURL.isFileURL()) {
        setBodyPartError(Reason::bodyPartURLInvalid(fileURL));
        return;
    }
    // A path holding a NUL byte names no file: the system would read another.
    const auto systemPath = fileURL.fileSystemPath();
    if (!systemPath) {
        setBodyPartError(Reason::bodyPartFileNotReachable(fileURL));
        return;
    }
    const std::string& path = *systemPath;
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        if (errno == ENOENT || errno == ENOTDIR)
            setBodyPartError(Reason::bodyPartFileNotReachable(fileURL));
        else
            setBodyPartError(Reason::bodyPartFileNotReachableWithError(fileURL, platform::posixError(errno, path)));
        return;
    }
    if (S_ISDIR(info.st_mode)) {
        setBodyPartError(Reason::bodyPartFileIsDirectory(fileURL));
        return;
    }
    if (!S_ISREG(info.st_mode)) {
        // A pipe or device has no size to declare.
        setBodyPartError(Reason::bodyPartFileSizeNotAvailable(fileURL));
        return;
    }
    // Never waits for a writer, should a pipe have taken the file's place.
    const int probe = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (probe < 0) {
        setBodyPartError(Reason::bodyPartInputStreamCreationFailed(fileURL));
        return;
    }
    ::close(probe);
    const std::size_t before = bodyParts_.size();
    append(std::make_shared<platform::FileInputStream>(path), static_cast<std::uint64_t>(info.st_size),
           std::move(headers));
    // Read again, the file must still hold the size taken here.
    setReopenBody(before, [path] { return std::make_shared<platform::FileInputStream>(path); });
}

void MultipartFormData::setReopenBody(std::size_t partsBefore,
                                      std::function<std::shared_ptr<platform::InputStream>()> reopen) {
    // The primitive append may be overridden: a part it left out gives its
    // way of reading again to no other part.
    if (bodyParts_.size() == partsBefore + 1) bodyParts_.back().reopenBody = std::move(reopen);
}

void MultipartFormData::append(std::shared_ptr<platform::InputStream> stream, std::uint64_t length,
                               const std::string& name, const std::string& fileName, const std::string& mimeType) {
    append(std::move(stream), length, contentHeaders(name, fileName, mimeType));
}

void MultipartFormData::append(std::shared_ptr<platform::InputStream> stream, std::uint64_t length, HTTPHeaders headers) {
    bodyParts_.push_back(BodyPart{std::move(headers), std::move(stream), length, false, false, {}});
}

void MultipartFormData::setBodyPartError(DZError::MultipartEncodingFailureReason reason) {
    if (!bodyPartError_) bodyPartError_ = DZError::multipartEncodingFailed(std::move(reason));
}

// MARK: encoding

void MultipartFormData::prepareParts() {
    if (bodyParts_.empty()) return;
    for (auto& part : bodyParts_)
        if (part.reopenBody && part.bodyStream->streamStatus() != platform::StreamStatus::notOpen)
            part.bodyStream = part.reopenBody();
    // Parts appended since an earlier encoding: what was first or last then
    // may sit in the middle now, where a final line would end the body early.
    for (auto& part : bodyParts_) part.hasInitialBoundary = part.hasFinalBoundary = false;
    bodyParts_.front().hasInitialBoundary = true;
    bodyParts_.back().hasFinalBoundary = true;
}

std::string MultipartFormData::boundaryLine(const BodyPart& part) const {
    return part.hasInitialBoundary ? "--" + boundary_ + kCRLF : std::string(kCRLF) + "--" + boundary_ + kCRLF;
}

std::string MultipartFormData::finalBoundaryLine() const { return std::string(kCRLF) + "--" + boundary_ + "--" + kCRLF; }

std::string MultipartFormData::headerBlock(const BodyPart& part) {
    // Headers handed over whole are the caller's: a line break in them would
    // start a header, or a part, of its own.
    std::string block;
    for (const auto& header : part.headers.headers())
        block += escapedHeaderText(header.name, false) + ": " + escapedHeaderText(header.value, false) + kCRLF;
    return block + kCRLF;
}

platform::Data MultipartFormData::encode() {
    if (bodyPartError_) throw *bodyPartError_;
    prepareParts();
    platform::Data body;
    for (const auto& part : bodyParts_) {
        const auto encoded = encode(part);
        body.insert(body.end(), encoded.begin(), encoded.end());
    }
    return body;
}

platform::Data MultipartFormData::encode(const BodyPart& part) {
    platform::Data out;
    appendText(out, boundaryLine(part));
    appendText(out, headerBlock(part));
    readBody(part, [&](const std::uint8_t* bytes, std::size_t n) { out.insert(out.end(), bytes, bytes + n); });
    if (part.hasFinalBoundary) appendText(out, finalBoundaryLine());
    return out;
}

void MultipartFormData::writeEncodedData(const platform::URL& fileURL) {
    if (bodyPartError_) throw *bodyPartError_;
    const std::string path = fileURL.path();
    // A path holding a NUL byte names no file: the system would write another.
    if (path.find('\0') != std::string::npos) fail(Reason::outputStreamURLInvalid(fileURL));
    if (!path.empty() && platform::fileExists(path)) fail(Reason::outputStreamFileAlreadyExists(fileURL));
    if (!fileURL.isFileURL()) fail(Reason::outputStreamURLInvalid(fileURL));
    // Created exclusively: a file that appeared since the check is not overwritten.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (errno == EEXIST) fail(Reason::outputStreamFileAlreadyExists(fileURL));
        fail(Reason::outputStreamCreationFailed(fileURL));
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};

    const auto write = [fd](const std::uint8_t* bytes, std::size_t n) {
        while (n > 0) {
            const ssize_t written = ::write(fd, bytes, n);
            if (written < 0) {
                if (errno == EINTR) continue;
                fail(Reason::outputStreamWriteFailed(platform::posixError(errno, "writing the multipart body")));
            }
            bytes += written;
            n -= static_cast<std::size_t>(written);
        }
    };
    const auto writeText = [&](const std::string& text) {
        write(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    };

    prepareParts();
    for (const auto& part : bodyParts_) {
        writeText(boundaryLine(part));
        writeText(headerBlock(part));
        readBody(part, write);
        if (part.hasFinalBoundary) writeText(finalBoundaryLine());
    }
}

} // namespace dz
