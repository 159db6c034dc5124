#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

#include <tl/expected.hpp>

#include "platform/media/ExportSession.hpp"

namespace plenzo {

// The output container follows the video's extension: QuickTime for "mov", MPEG-4
// for everything else. `unsupportedExtension` is set (to the lower-cased extension)
// when the extension is not a known video one and MPEG-4 is a fallback.
struct OutputContainer {
    platform::media::FileType fileType = platform::media::FileType::mpeg4;
    std::string fileExtension = "mp4";
    std::optional<std::string> unsupportedExtension;
};
OutputContainer outputContainerFor(std::string_view videoPath);

// "<base>.<ext>", else "<base> 1.<ext>", "<base> 2.<ext>", ...: the first name in
// `folder` at which nothing exists (a folder or a dangling link counts as taken).
// Only looks; creates nothing.
//
// A name longer than a file name can be loses bytes from the base name, just before
// its last `keptTail` bytes (the part the caller added to a name of the user's) and
// never inside a UTF-8 character, until it fits.
std::string uniqueOutputURL(const std::string& folder, const std::string& baseName, const std::string& fileExtension,
                            std::size_t keptTail = 0);

// Which file a reserved name was given to, so that giving the name back removes that
// file only: the folder may have been renamed meanwhile, and another file put where
// the reserved one was.
struct ReservedFile {
    dev_t device = 0;
    ino_t inode = 0;
};

// Like uniqueOutputURL, but also creates the chosen file exclusively, so a file that
// appears between the look and the write is never replaced: the search goes on past
// it. Fails with a readable reason when the folder does not take new files.
// `reserved`, when given, learns which file was created.
tl::expected<std::string, std::string> reserveUniqueOutputURL(const std::string& folder, const std::string& baseName,
                                                               const std::string& fileExtension, std::size_t keptTail = 0,
                                                               ReservedFile* reserved = nullptr);

// Removes the reserved file at `path` when the path still names it.
void giveBackReservedName(const std::string& path, const std::optional<ReservedFile>& reserved);

} // namespace plenzo
