/*
 * Picks the output container and a free file name for the movie, then reserves that name on disk.
 * outputContainerFor reads the video's lower-cased extension. reserveUniqueOutputURL takes the
 * first candidate from uniqueOutputURL that nothing occupies and creates it exclusively. It
 * records the device and inode so that giveBackReservedName later removes only that same file.
 */
#include "app/engine/OutputNaming.hpp"

#include "app/engine/FilePath.hpp"
#include "app/engine/MediaTables.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace plenzo {

OutputContainer outputContainerFor(std::string_view videoPath) {
    const std::string extension = lowercased(pathExtension(videoPath));
    OutputContainer container;
    if (extension == "mov") {
        container.fileType = platform::media::FileType::quickTimeMovie;
        container.fileExtension = "mov";
    } else if (std::find(videoExtensions().begin(), videoExtensions().end(), extension) == videoExtensions().end()) {
        container.unsupportedExtension = extension;
    }
    return container;
}

namespace {
bool somethingExists(const std::string& path) {
    struct stat info {};
    // lstat is used so that a dangling symbolic link also counts as a taken name.
    return ::lstat(path.c_str(), &info) == 0;
}

// The longest file name the file systems in use take, in bytes.
constexpr std::size_t kNameMax = 255;

// `text` cut to at most `limit` bytes, at the edge of a UTF-8 character (a byte that
// is not UTF-8 counts as a character of its own).
std::string_view cutAtCharacter(std::string_view text, std::size_t limit) {
    std::size_t end = 0;
    while (end < text.size()) {
        // A stray byte counts as length 1, so the loop always moves forward.
        const std::size_t length = std::max<std::size_t>(utf8SequenceLength(text, end), 1);
        if (end + length > limit) break;
        end += length;
    }
    return text.substr(0, end);
}

std::string candidate(const std::string& folder, const std::string& baseName, const std::string& fileExtension,
                      std::size_t keptTail, unsigned long long counter) {
    // Counter 0 adds no number, so the names run "Clip Plenzoed.mp4", then "Clip Plenzoed 1.mp4",
    // and so on.
    std::string ending = counter > 0 ? " " + std::to_string(counter) : std::string();
    ending += "." + fileExtension;
    std::string name = baseName + ending;
    // For example, a 300-byte baseName ending in " Plenzoed" (9 bytes) with ".mp4" gives fixed =
    // 13. The head is cut to 242 bytes, which gives exactly 255. When fixed is 255 or more, the
    // name stays as built.
    if (name.size() > kNameMax) {
        keptTail = std::min(keptTail, baseName.size());
        const std::string_view head = std::string_view(baseName).substr(0, baseName.size() - keptTail);
        const std::size_t fixed = keptTail + ending.size();
        if (fixed < kNameMax)
            name = std::string(cutAtCharacter(head, kNameMax - fixed)) + baseName.substr(head.size()) + ending;
    }
    return appendingPathComponent(folder, name);
}
} // namespace

std::string uniqueOutputURL(const std::string& folder, const std::string& baseName, const std::string& fileExtension,
                            std::size_t keptTail) {
    for (unsigned long long counter = 0;; ++counter) {
        std::string path = candidate(folder, baseName, fileExtension, keptTail, counter);
        if (!somethingExists(path)) return path;
    }
}

tl::expected<std::string, std::string> reserveUniqueOutputURL(const std::string& folder, const std::string& baseName,
                                                               const std::string& fileExtension, std::size_t keptTail,
                                                               ReservedFile* reserved) {
    for (;;) {
        std::string path = uniqueOutputURL(folder, baseName, fileExtension, keptTail);
        // O_EXCL makes the open fail with EEXIST when the name appeared after the check.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            struct stat info {};
            // The record is filled only when a pointer is given and fstat succeeds.
            if (reserved && ::fstat(fd, &info) == 0) *reserved = ReservedFile{info.st_dev, info.st_ino};
            ::close(fd);
            return path;
        }
        // Any other error, such as a refused permission, ends the search with text quoting the
        // path.
        if (errno != EEXIST) return tl::unexpected("\"" + path + "\" cannot be created: " + std::strerror(errno) + ".");
        // Someone took the name after we looked: look again.
    }
}

void giveBackReservedName(const std::string& path, const std::optional<ReservedFile>& reserved) {
    struct stat now {};
    // Both the device and the inode must match, so a different file now under that name is left
    // alone. Nothing happens when there is no record or the path is gone.
    if (reserved && ::lstat(path.c_str(), &now) == 0 && now.st_dev == reserved->device && now.st_ino == reserved->inode)
        ::unlink(path.c_str());
}

} // namespace plenzo
