#include "platform/foundation/FileSystem.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace fs = std::filesystem;

ErrorPtr posixError(int errnoValue, std::string_view context) {
    std::string text = std::strerror(errnoValue);
    if (!context.empty()) text = std::string(context) + ": " + text;
    return makeError("NSPOSIXErrorDomain", errnoValue, std::move(text));
}

namespace {

using VoidResult = Result<void, ErrorPtr>;

VoidResult failure(int errnoValue, std::string_view context) {
    return VoidResult::failure(posixError(errnoValue, context));
}

// The system reads a path only up to its first NUL byte: a path holding one
// names no file, and a call given it would reach another, shorter path (a
// folder "docs" for "docs<NUL>.tmp", removed with all it holds).
bool holdsNUL(std::string_view path) { return path.find('\0') != std::string_view::npos; }

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

std::string randomName(std::size_t length) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string bytes(length, '\0');
    std::size_t filled = 0;
    while (filled < length) {
        ssize_t got = ::getrandom(bytes.data() + filled, length - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            // Still unique enough: the exclusive create catches collisions.
            for (; filled < length; ++filled) bytes[filled] = static_cast<char>(std::rand());
            break;
        }
        filled += static_cast<std::size_t>(got);
    }
    std::string out;
    for (char c : bytes) out += alphabet[static_cast<unsigned char>(c) % (sizeof(alphabet) - 1)];
    return out;
}

// Copies a regular file's bytes to a target created exclusively.
VoidResult copyFileExclusive(const std::string& from, const std::string& to) {
    FileDescriptor in(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (in.get() < 0) return failure(errno, from);
    struct stat info {};
    if (::fstat(in.get(), &info) != 0) return failure(errno, from);
    FileDescriptor out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, info.st_mode & 07777));
    if (out.get() < 0) return failure(errno, to);
    auto discard = [&](int error) {
        ::unlink(to.c_str());
        return failure(error, to);
    };
    std::vector<char> buffer(1 << 16);
    while (true) {
        ssize_t got = ::read(in.get(), buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR) continue;
            return discard(errno);
        }
        if (got == 0) break;
        for (ssize_t done = 0; done < got;) {
            ssize_t wrote = ::write(out.get(), buffer.data() + done, static_cast<std::size_t>(got - done));
            if (wrote < 0) {
                if (errno == EINTR) continue;
                return discard(errno);
            }
            done += wrote;
        }
    }
    if (::fsync(out.get()) != 0) return discard(errno);
    if (::close(out.release()) != 0) return discard(errno);
    return VoidResult::success();
}

VoidResult moveAcrossFileSystems(const std::string& from, const std::string& to) {
    struct stat info {};
    if (::lstat(from.c_str(), &info) != 0) return failure(errno, from);
    if (S_ISREG(info.st_mode)) {
        auto copied = copyFileExclusive(from, to);
        if (copied.isFailure()) return copied;
    } else if (S_ISDIR(info.st_mode)) {
        if (::mkdir(to.c_str(), info.st_mode & 07777) != 0) return failure(errno, to);
        std::error_code ec;
        fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
        if (ec) {
            fs::remove_all(to, ec);
            return failure(EIO, to);
        }
    } else if (S_ISLNK(info.st_mode)) {
        std::error_code ec;
        auto target = fs::read_symlink(from, ec);
        if (ec) return failure(ec.value(), from);
        if (::symlink(target.c_str(), to.c_str()) != 0) return failure(errno, to);
    } else {
        return failure(EXDEV, from);
    }
    if (!S_ISDIR(info.st_mode)) {
        // A file or link goes at once or not at all: when it stays, so that
        // the move has done nothing, its copy goes again.
        // Gone already (removed by someone else): the copy is all there is.
        if (::unlink(from.c_str()) != 0 && errno != ENOENT) {
            int error = errno;
            ::unlink(to.c_str());
            return failure(error, from);
        }
        return VoidResult::success();
    }
    // A tree may be removed in part; what it no longer holds lives on only
    // in the copy, which therefore stays.
    std::error_code ec;
    fs::remove_all(from, ec);
    if (ec) return failure(ec.value(), from);
    return VoidResult::success();
}

// A trailing slash makes the system resolve a final link: a link named so
// is the link itself, so that it is never followed. Other paths stay as given.
std::string linkNotFollowed(std::string_view path) {
    std::string_view bare = path;
    while (bare.size() > 1 && bare.back() == '/') bare.remove_suffix(1);
    struct stat info {};
    if (bare.size() != path.size() && ::lstat(std::string(bare).c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
        return std::string(bare);
    }
    return std::string(path);
}

} // namespace

Result<std::string, ErrorPtr> perUserTemporaryDirectory() {
    using R = Result<std::string, ErrorPtr>;
    // Under the temporary directory, never the session's runtime folder: that
    // one is usually a small file system in memory, where a large download or
    // a staged upload would fill the machine's memory or run out of room.
    std::error_code ec;
    std::string tmp = fs::temp_directory_path(ec).string();
    // A relative one would move with the working directory.
    if (ec || tmp.empty() || tmp.front() != '/') tmp = "/tmp";
    if (tmp.back() == '/') tmp.pop_back();
    const std::string path = tmp + "/durizovad-" + std::to_string(::geteuid());
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return R::failure(posixError(errno, path));
    // Inspect what is really there (never through a link) before trusting it.
    FileDescriptor dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.get() < 0) {
        int error = errno == ELOOP ? EPERM : errno;
        return R::failure(posixError(error, path + " is not a folder of our own"));
    }
    struct stat info {};
    if (::fstat(dir.get(), &info) != 0) return R::failure(posixError(errno, path));
    if (info.st_uid != ::geteuid()) return R::failure(posixError(EPERM, path + " belongs to another user"));
    if ((info.st_mode & 077) != 0) return R::failure(posixError(EPERM, path + " is open to other users"));
    return R::success(path);
}

Result<UniqueFile, ErrorPtr> createUniqueFile(std::string_view directory, std::string_view prefix) {
    using R = Result<UniqueFile, ErrorPtr>;
    if (prefix.find('/') != std::string_view::npos || holdsNUL(prefix))
        return R::failure(posixError(EINVAL, "file name prefix"));
    if (holdsNUL(directory)) return R::failure(posixError(EINVAL, "the folder's path holds a NUL byte"));
    std::string base(directory);
    if (base.empty()) base = ".";
    if (base.back() != '/') base += '/';
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string path = base + std::string(prefix) + randomName(12);
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0) return R::success(UniqueFile{std::move(path), fd});
        if (errno != EEXIST) return R::failure(posixError(errno, path));
    }
    return R::failure(posixError(EEXIST, base));
}

Result<void, ErrorPtr> moveItemNoReplace(std::string_view fromView, std::string_view toView) {
    std::string from(fromView);
    std::string to(toView);
    if (holdsNUL(from)) return failure(EINVAL, "the source path holds a NUL byte");
    if (holdsNUL(to)) return failure(EINVAL, "the target path holds a NUL byte");
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
        return VoidResult::success();
    }
    int error = errno;
    if (error == EXDEV) return moveAcrossFileSystems(from, to);
    if (error == EINVAL || error == ENOSYS || error == ENOTSUP) {
        // File systems without RENAME_NOREPLACE: a hard link never replaces.
        struct stat info {};
        if (::lstat(from.c_str(), &info) == 0 && !S_ISDIR(info.st_mode)) {
            if (::link(from.c_str(), to.c_str()) != 0) {
                if (errno == EXDEV) return moveAcrossFileSystems(from, to);
                return failure(errno, to);
            }
            ::unlink(from.c_str());
            return VoidResult::success();
        }
    }
    return failure(error, error == EEXIST ? to : from);
}

bool fileExists(std::string_view path) {
    struct stat info {};
    return !holdsNUL(path) && ::lstat(std::string(path).c_str(), &info) == 0;
}

bool isDirectory(std::string_view path) {
    struct stat info {};
    return !holdsNUL(path) && ::stat(std::string(path).c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

Result<void, ErrorPtr> removeItem(std::string_view pathView) {
    if (holdsNUL(pathView)) return failure(EINVAL, "the path holds a NUL byte");
    std::string path = linkNotFollowed(pathView);
    if (!fileExists(path)) return failure(ENOENT, path);
    std::error_code ec;
    fs::remove_all(path, ec);
    if (ec) return failure(ec.value(), path);
    return VoidResult::success();
}

std::optional<std::uint64_t> fileSize(std::string_view path) {
    struct stat info {};
    if (holdsNUL(path) || ::stat(std::string(path).c_str(), &info) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(info.st_size);
}

} // namespace platform
