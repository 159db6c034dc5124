#pragma once
// The opaque resume data of a download: a small versioned JSON document.
// Internal to platform/urlsession.
#include "platform/foundation/Data.hpp"
#include "platform/foundation/HTTPHeaderFields.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform::resume {

struct Info {
    std::string url;
    std::vector<HTTPHeaderFields::Field> headers;
    // The partial file's name inside the download folder (never a path).
    std::string fileName;
    std::int64_t bytesReceived = 0;
    std::optional<std::string> etag;
    std::optional<std::string> lastModified;
};

Data encode(const Info& info);
// Nothing when the bytes are not resume data of this version.
std::optional<Info> decode(const Data& data);

// The partial file's path when it may be resumed into: a plain name inside
// `folder`, a regular file (not a link) of ours, exactly `bytesReceived` long.
struct FileCheck {
    std::optional<std::string> path;
    std::string problem;
};
FileCheck checkFile(const Info& info, const std::string& folder);

// The validator If-Range should carry: a strong ETag, else Last-Modified.
std::optional<std::string> ifRangeValue(const Info& info);
// True when there is such a validator and it can go out in a header field as
// it is. Data handed back may have been edited: a line break would add fields
// of its own, and a range without a validator could join a changed file's
// bytes to the old ones.
bool validatorFitsAField(const Info& info);

} // namespace platform::resume
