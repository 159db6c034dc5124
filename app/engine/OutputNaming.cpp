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
    return ::lstat(path.c_str(), &info) == 0;
}

std::string candidate(const std::string& folder, const std::string& baseName, const std::string& fileExtension,
                      unsigned long long counter) {
    std::string name = baseName;
    if (counter > 0) name += " " + std::to_string(counter);
    return appendingPathComponent(folder, name + "." + fileExtension);
}
} // namespace

std::string uniqueOutputURL(const std::string& folder, const std::string& baseName, const std::string& fileExtension) {
    for (unsigned long long counter = 0;; ++counter) {
        std::string path = candidate(folder, baseName, fileExtension, counter);
        if (!somethingExists(path)) return path;
    }
}

tl::expected<std::string, std::string> reserveUniqueOutputURL(const std::string& folder, const std::string& baseName,
                                                               const std::string& fileExtension) {
    for (;;) {
        std::string path = uniqueOutputURL(folder, baseName, fileExtension);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            ::close(fd);
            return path;
        }
        if (errno != EEXIST) return tl::unexpected("\"" + path + "\" cannot be created: " + std::strerror(errno) + ".");
        // Someone took the name after we looked: look again.
    }
}

} // namespace plenzo
