#pragma once
#include "platform/foundation/Error.hpp"
#include "platform/foundation/Result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// Failures carry the POSIX errno in the "NSPOSIXErrorDomain" domain. A path
// holding a NUL byte names no file: the calls below refuse it (EINVAL) or find
// nothing there, rather than act on the shorter path the system would read.
ErrorPtr posixError(int errnoValue, std::string_view context = {});

// A 0700 folder owned by the current user: <tmp>/durizovad-<uid>, where <tmp>
// is TMPDIR when that is an absolute path, else /tmp. A link, a non-folder, or
// a folder of another user or with looser mode in that place is refused.
Result<std::string, ErrorPtr> perUserTemporaryDirectory();

struct UniqueFile {
    std::string path;
    int fd = -1; // open for reading and writing; the caller closes it
};

// Creates a new file (mode 0600, never an existing one) named prefix + random.
Result<UniqueFile, ErrorPtr> createUniqueFile(std::string_view directory, std::string_view prefix);

// Moves a file or folder without ever replacing an existing target. Across
// file systems a file is copied to an exclusively created target and the
// source removed afterwards. Fails (EEXIST) when the target exists.
Result<void, ErrorPtr> moveItemNoReplace(std::string_view from, std::string_view to);

bool fileExists(std::string_view path);   // does not follow a final link
bool isDirectory(std::string_view path);  // follows links
// Removes a file, link or whole folder tree (links are not followed).
Result<void, ErrorPtr> removeItem(std::string_view path);
std::optional<std::uint64_t> fileSize(std::string_view path);

} // namespace platform
