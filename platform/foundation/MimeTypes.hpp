#pragma once
#include <string>
#include <string_view>

namespace platform {

// The MIME type for a file name extension (case-insensitive, without the
// dot): a built-in table of common types, then /etc/mime.types, else
// "application/octet-stream".
std::string mimeTypeForPathExtension(std::string_view pathExtension);

} // namespace platform
