/*
 * Tests the platform file helpers against a real disk: unique file creation, moves that never
 * replace a target (within one file system and across two), the existence, size and folder
 * queries, removal, paths holding a NUL byte, and the per-user temporary folder. Each test gets a
 * fresh folder made with mkdtemp under the test framework's temporary directory, and TearDown
 * removes it along with any extra folders made on /dev/shm. Tests that move across file systems
 * run only when /dev/shm is on a different device from the test folder; otherwise they skip.
 * ScopedEnv sets TMPDIR or XDG_RUNTIME_DIR for one test and restores the old value when the scope
 * ends.
 */
#include "platform/foundation/FileSystem.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <vector>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace platform;

namespace {

// A file that cannot be opened reads as an empty string rather than failing, so a missing file
// shows up as a content mismatch in the expectation.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const std::string& path, const std::string& content) {
    // The unnamed stream is flushed and closed at the end of this statement, so the bytes are on
    // disk before the next line runs.
    std::ofstream(path, std::ios::binary) << content;
}

// A fresh folder per test, removed afterwards.
class FileSystemTest : public ::testing::Test {
protected:
    void SetUp() override { dir_ = makeTempFolder(::testing::TempDir()); }
    void TearDown() override {
        // Results are discarded: a test may already have removed or moved these folders. Extra
        // folders go first, before the test folder itself.
        for (const auto& extra : extraFolders_) (void)removeItem(extra);
        (void)removeItem(dir_);
    }

    // mkdtemp rewrites the six X's in place, so the returned pattern is the created folder's path.
    // If mkdtemp fails, the test is marked failed and the unrewritten pattern is returned.
    std::string makeTempFolder(std::string base) {
        // Gives "/dev/shm" a trailing slash, so the pattern becomes "/dev/shm/fs-test-XXXXXX"
        // rather than a sibling named "shmfs-test-…".
        if (base.empty() || base.back() != '/') base += '/';
        std::string pattern = base + "fs-test-XXXXXX";
        EXPECT_NE(::mkdtemp(pattern.data()), nullptr);
        return pattern;
    }

    std::string path(const std::string& name) const { return dir_ + "/" + name; }

    // A fresh folder on a file system other than the test folder's, if any.
    std::optional<std::string> folderOnAnotherFileSystem() {
        struct stat here {}, shm {};
        // Returns nothing if either stat fails or both paths report the same st_dev, because a
        // move between them would then be a plain rename.
        if (::stat(dir_.c_str(), &here) != 0 || ::stat("/dev/shm", &shm) != 0 || here.st_dev == shm.st_dev) {
            return std::nullopt;
        }
        // Recorded in extraFolders_ so TearDown removes it even when the test stops early.
        extraFolders_.push_back(makeTempFolder("/dev/shm"));
        return extraFolders_.back();
    }

    std::string dir_;
    std::vector<std::string> extraFolders_;
};

// Sets an environment variable for one scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        // The old value is copied into an owned string because a later setenv may invalidate the
        // pointer that getenv returned.
        if (const char* old = std::getenv(name)) old_ = old;
        // A null value unsets the variable for the scope instead of setting it.
        if (value) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedEnv() {
        // A variable that was unset before the scope is unset again, not set to an empty string.
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

private:
    // Only the pointer is kept, so the caller's name string must outlive this object. String
    // literals, as used here, do.
    const char* name_;
    std::optional<std::string> old_;
};

} // namespace

// Makes 50 files. Each must carry the given prefix inside the folder, have mode 0600, be empty,
// and accept a write. Bad prefixes and missing folders must fail.
TEST_F(FileSystemTest, UniqueFilesAreNewPrivateAndDistinct) {
    std::set<std::string> paths;
    for (int i = 0; i < 50; ++i) {
        auto file = createUniqueFile(dir_, "download-");
        ASSERT_TRUE(file.isSuccess()) << file.error()->localizedDescription();
        const auto& [p, fd] = file.value();
        // rfind starting at position 0 matches only at the start, so this is a prefix check on the
        // returned path.
        EXPECT_EQ(p.rfind(dir_ + "/download-", 0), 0u) << p;
        struct stat info {};
        ASSERT_EQ(::fstat(fd, &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        EXPECT_EQ(info.st_size, 0);
        EXPECT_EQ(::write(fd, "x", 1), 1);
        ::close(fd);
        paths.insert(p);
    }
    // Fifty distinct entries in the set means no two calls handed out the same name.
    EXPECT_EQ(paths.size(), 50u);

    // A prefix holding a slash could place the file outside the folder, so it is refused with
    // EINVAL.
    auto slash = createUniqueFile(dir_, "../escape-");
    ASSERT_TRUE(slash.isFailure());
    EXPECT_EQ(slash.error()->code(), EINVAL);
    auto missingFolder = createUniqueFile(path("missing"), "x");
    ASSERT_TRUE(missingFolder.isFailure());
    EXPECT_EQ(missingFolder.error()->code(), ENOENT);
}

TEST_F(FileSystemTest, MoveNeverReplacesAnExistingTarget) {
    writeFile(path("from"), "new");
    writeFile(path("to"), "precious");
    // The target already exists. The move must fail with EEXIST and leave both files exactly as
    // they were.
    auto refused = moveItemNoReplace(path("from"), path("to"));
    ASSERT_TRUE(refused.isFailure());
    EXPECT_EQ(refused.error()->domain(), "NSPOSIXErrorDomain");
    EXPECT_EQ(refused.error()->code(), EEXIST);
    EXPECT_EQ(readFile(path("to")), "precious");
    EXPECT_EQ(readFile(path("from")), "new");

    ASSERT_TRUE(moveItemNoReplace(path("from"), path("moved")).isSuccess());
    EXPECT_FALSE(fileExists(path("from")));
    EXPECT_EQ(readFile(path("moved")), "new");

    ASSERT_EQ(::mkdir(path("folder").c_str(), 0755), 0);
    writeFile(path("folder/inner"), "i");
    // A whole folder moves along with its contents.
    ASSERT_TRUE(moveItemNoReplace(path("folder"), path("folder2")).isSuccess());
    EXPECT_EQ(readFile(path("folder2/inner")), "i");

    auto missing = moveItemNoReplace(path("nothing"), path("anything"));
    ASSERT_TRUE(missing.isFailure());
    EXPECT_EQ(missing.error()->code(), ENOENT);
}

TEST_F(FileSystemTest, MoveAcrossFileSystemsCopiesExclusivelyThenRemovesTheSource) {
    auto otherFolder = folderOnAnotherFileSystem();
    if (!otherFolder) GTEST_SKIP() << "no second file system at /dev/shm";
    const std::string& other = *otherFolder;

    // The size is 3 × 65536 + 17 = 196625 bytes, so the last part is shorter than the others. Each
    // byte depends on its position, so a chunk written twice or out of place changes what is read
    // back.
    std::string big(3 * 65536 + 17, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i % 251);
    writeFile(path("big"), big);
    // Mode 0640 is checked on the copy further down, to show that permissions survive a copy
    // between file systems.
    ASSERT_EQ(::chmod(path("big").c_str(), 0640), 0);
    writeFile(other + "/taken", "keep");

    // Even across file systems, an existing target refuses the move, and the source stays in
    // place.
    auto refused = moveItemNoReplace(path("big"), other + "/taken");
    ASSERT_TRUE(refused.isFailure());
    EXPECT_EQ(refused.error()->code(), EEXIST);
    EXPECT_EQ(readFile(other + "/taken"), "keep");
    EXPECT_TRUE(fileExists(path("big"))) << "a refused move keeps its source";

    ASSERT_TRUE(moveItemNoReplace(path("big"), other + "/big").isSuccess());
    EXPECT_EQ(readFile(other + "/big"), big);
    EXPECT_FALSE(fileExists(path("big")));
    struct stat info {};
    ASSERT_EQ(::stat((other + "/big").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0640u);

    ASSERT_EQ(::mkdir(path("tree").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(path("tree/sub").c_str(), 0700), 0);
    writeFile(path("tree/sub/leaf"), "leaf");
    // A nested tree is copied recursively, and then the source tree is removed.
    ASSERT_TRUE(moveItemNoReplace(path("tree"), other + "/tree").isSuccess());
    EXPECT_EQ(readFile(other + "/tree/sub/leaf"), "leaf");
    EXPECT_FALSE(fileExists(path("tree")));
}

// A move across file systems that the target's disk cannot hold (here the
// process's file size limit) fails, leaves no part of a copy behind, and keeps
// the source whole: a file as well as a tree. A file's failure is the disk's
// own error (the library's tree copy tells only of an I/O error).
TEST_F(FileSystemTest, AMoveAcrossFileSystemsThatDoesNotFitLeavesNoCopy) {
    auto otherFolder = folderOnAnotherFileSystem();
    if (!otherFolder) GTEST_SKIP() << "no second file system at /dev/shm";
    const std::string& other = *otherFolder;
    // The file is 200000 bytes, twice the 100000-byte limit set below, so every copy of it must
    // hit the limit.
    const std::string big(200000, 'x');
    writeFile(path("big"), big);
    ASSERT_EQ(::mkdir(path("tree").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(path("tree/sub").c_str(), 0700), 0);
    writeFile(path("tree/sub/big"), big);

    // Writes past the limit fail as on a full disk (the signal would end the process).
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    // The old limits are saved so they can be restored right after the moves. Only the soft limit
    // is lowered.
    rlimit old{};
    ::getrlimit(RLIMIT_FSIZE, &old);
    rlimit small = old;
    small.rlim_cur = 100000;
    ::setrlimit(RLIMIT_FSIZE, &small);
    std::vector<Result<void, ErrorPtr>> moves;
    // Both moves run while the limit is in force. The limit and the signal handler are restored
    // before any assertion, so an early stop cannot leave them changed.
    for (const char* name : {"big", "tree"}) moves.push_back(moveItemNoReplace(path(name), other + "/" + name));
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldHandler);

    for (std::size_t i = 0; i < moves.size(); ++i) {
        SCOPED_TRACE(i == 0 ? "a file" : "a tree");
        ASSERT_TRUE(moves[i].isFailure());
        if (i == 0) {
            EXPECT_EQ(moves[i].error()->code(), EFBIG);
        }
    }
    // Neither a partial file nor a partial tree may remain at the target after the failure.
    EXPECT_FALSE(fileExists(other + "/big"));
    EXPECT_FALSE(fileExists(other + "/tree"));
    EXPECT_EQ(readFile(path("big")), big);
    EXPECT_EQ(readFile(path("tree/sub/big")), big);
}

// A move across file systems whose source cannot be removed has moved
// nothing: the copy goes again, so the target stays free for another try.
TEST_F(FileSystemTest, AMoveAcrossFileSystemsThatCannotRemoveItsSourceLeavesNoCopy) {
    auto otherFolder = folderOnAnotherFileSystem();
    if (!otherFolder) GTEST_SKIP() << "no second file system at /dev/shm";
    const std::string& other = *otherFolder;
    writeFile(path("pinned"), "bytes");
    // An immutable file cannot be unlinked, not even by root.
    int fd = ::open(path("pinned").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    int flags = 0;
    // The comma operator makes the set run only if the get succeeded. Either call fails without
    // the needed privilege, or on a file system without the flag, and the test then skips.
    bool pinned = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
                  (flags |= FS_IMMUTABLE_FL, ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
    if (!pinned) {
        ::close(fd);
        GTEST_SKIP() << "cannot make a file immutable here";
    }
    // The move is attempted while the file is immutable. The flag is cleared right after, before
    // any assertion, so TearDown can still remove the file.
    auto moved = moveItemNoReplace(path("pinned"), other + "/pinned");
    flags &= ~FS_IMMUTABLE_FL;
    EXPECT_EQ(::ioctl(fd, FS_IOC_SETFLAGS, &flags), 0);
    ::close(fd);

    ASSERT_TRUE(moved.isFailure());
    // EPERM is the error from removing the immutable source. The copy already made at the target
    // must have been taken back.
    EXPECT_EQ(moved.error()->code(), EPERM);
    EXPECT_EQ(readFile(path("pinned")), "bytes");
    EXPECT_FALSE(fileExists(other + "/pinned")) << "a failed move must not leave a second copy";
}

TEST_F(FileSystemTest, QueriesAndRemoval) {
    writeFile(path("five"), "12345");
    ASSERT_EQ(::mkdir(path("d").c_str(), 0700), 0);
    writeFile(path("d/x"), "x");
    // "link" points at a real folder, and "dangling" points at a path that does not exist.
    ASSERT_EQ(::symlink(path("d").c_str(), path("link").c_str()), 0);
    ASSERT_EQ(::symlink(path("gone").c_str(), path("dangling").c_str()), 0);

    // fileSize reports the byte count of the file, and nothing for a missing path.
    EXPECT_EQ(fileSize(path("five")), 5u);
    EXPECT_EQ(fileSize(path("none")), std::nullopt);
    EXPECT_TRUE(fileExists(path("five")));
    EXPECT_TRUE(fileExists(path("dangling"))) << "a link exists even when its target does not";
    EXPECT_FALSE(fileExists(path("none")));
    EXPECT_TRUE(isDirectory(path("d")));
    // isDirectory follows the link, so a link to a folder counts as a folder, while fileExists
    // does not follow, as the dangling case shows.
    EXPECT_TRUE(isDirectory(path("link")));
    EXPECT_FALSE(isDirectory(path("five")));

    ASSERT_TRUE(removeItem(path("link")).isSuccess());
    EXPECT_TRUE(fileExists(path("d/x"))) << "removing a link must not touch its target";
    // Removing "d" removes it together with the file "d/x" inside it.
    ASSERT_TRUE(removeItem(path("d")).isSuccess());
    EXPECT_FALSE(fileExists(path("d")));
    // Removing a path that is already gone fails with ENOENT, not success.
    auto again = removeItem(path("d"));
    ASSERT_TRUE(again.isFailure());
    EXPECT_EQ(again.error()->code(), ENOENT);
}

// The system reads a path only up to a NUL byte: "docs<NUL>.tmp" would reach
// the folder "docs", which no call was given. Each call finds nothing there or
// refuses the path, and the folder keeps what it holds.
TEST_F(FileSystemTest, APathHoldingANULReachesNoShorterPath) {
    ASSERT_EQ(::mkdir(path("docs").c_str(), 0700), 0);
    writeFile(path("docs/keep"), "kept");
    writeFile(path("source"), "s");
    // Cut at the NUL, this path would name the existing folder "docs". The one at the next line
    // would name "target".
    const std::string withNUL = path("docs") + std::string(1, '\0') + ".tmp";
    const std::string targetWithNUL = path("target") + std::string(1, '\0') + ".tmp";

    EXPECT_FALSE(fileExists(withNUL));
    EXPECT_FALSE(isDirectory(withNUL));
    EXPECT_EQ(fileSize(withNUL), std::nullopt);
    struct Case {
        const char* name;
        std::function<ErrorPtr()> call; // the failure, or null on success
    };
    // Turns any result into its error, or a null ErrorPtr on success, so that results of different
    // types fit one case table.
    const auto errorOf = [](const auto& result) { return result.isFailure() ? result.error() : ErrorPtr(); };
    const std::vector<Case> cases = {
        {"remove", [&] { return errorOf(removeItem(withNUL)); }},
        {"move from", [&] { return errorOf(moveItemNoReplace(withNUL, path("moved"))); }},
        {"move to", [&] { return errorOf(moveItemNoReplace(path("source"), targetWithNUL)); }},
        {"unique file in", [&] { return errorOf(createUniqueFile(withNUL, "f")); }},
        {"unique file named", [&] { return errorOf(createUniqueFile(path("docs"), std::string("f\0", 2))); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ErrorPtr error = c.call();
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code(), EINVAL);
    }
    EXPECT_EQ(readFile(path("docs/keep")), "kept");
    EXPECT_EQ(readFile(path("source")), "s");
    EXPECT_FALSE(fileExists(path("moved")));
    EXPECT_FALSE(fileExists(path("target")));
    std::size_t entries = 0;
    // Only "docs/keep" may be listed. A removal or a file created through the shortened path would
    // change this count.
    for (const auto& entry : std::filesystem::directory_iterator(path("docs"))) entries += entry.exists();
    EXPECT_EQ(entries, 1u) << "nothing was created in the folder";
}

TEST_F(FileSystemTest, ALinkNamedWithTrailingSlashesIsRemovedAsALinkAndItsTargetKept) {
    ASSERT_EQ(::mkdir(path("d").c_str(), 0700), 0);
    writeFile(path("d/x"), "x");
    // Each spelling is tried with a fresh link, because the loop body removes the link it made.
    for (const char* slashes : {"/", "//"}) {
        SCOPED_TRACE(slashes);
        ASSERT_EQ(::symlink(path("d").c_str(), path("link").c_str()), 0);
        std::string spelled = path("link") + slashes;
        EXPECT_TRUE(fileExists(spelled));
        auto removed = removeItem(spelled);
        EXPECT_TRUE(removed.isSuccess()) << removed.error()->localizedDescription();
        EXPECT_FALSE(fileExists(path("link")));
        EXPECT_EQ(readFile(path("d/x")), "x") << "removing a link must not empty its target";
        // If removal failed, the leftover link is cleared so the next iteration's symlink does not
        // fail with EEXIST.
        if (fileExists(path("link"))) {
            ASSERT_EQ(::unlink(path("link").c_str()), 0);
        }
    }
    // A trailing slash on a real folder still removes that folder.
    ASSERT_TRUE(removeItem(path("d") + "/").isSuccess()) << "a folder named with a slash is still removed";
    EXPECT_FALSE(fileExists(path("d")));
}

TEST_F(FileSystemTest, PerUserFolderIsPrivateAndRefusesImpostors) {
    // With TMPDIR pointing at the test folder, the per-user folder is expected at "durizovad-"
    // followed by the effective user id inside it.
    ScopedEnv tmp("TMPDIR", dir_.c_str());
    const std::string own = "durizovad-" + std::to_string(::geteuid());
    auto folder = perUserTemporaryDirectory();
    ASSERT_TRUE(folder.isSuccess()) << folder.error()->localizedDescription();
    EXPECT_EQ(folder.value(), path(own));
    struct stat info {};
    // lstat does not follow links, so this checks that the folder itself is a real directory with
    // mode 0700.
    ASSERT_EQ(::lstat(folder.value().c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_TRUE(perUserTemporaryDirectory().isSuccess()) << "an existing folder of our own is reused";

    // Once the folder is writable by everyone, it is refused rather than reused.
    ASSERT_EQ(::chmod(folder.value().c_str(), 0777), 0);
    EXPECT_TRUE(perUserTemporaryDirectory().isFailure()) << "a folder others may write into";
    ASSERT_TRUE(removeItem(folder.value()).isSuccess());

    ASSERT_EQ(::mkdir(path("elsewhere").c_str(), 0700), 0);
    // A link at the expected name is refused even though it points at a private folder.
    ASSERT_EQ(::symlink(path("elsewhere").c_str(), path(own).c_str()), 0);
    EXPECT_TRUE(perUserTemporaryDirectory().isFailure()) << "a link planted in our place";
    ASSERT_TRUE(removeItem(path(own)).isSuccess());

    writeFile(path(own), "");
    EXPECT_TRUE(perUserTemporaryDirectory().isFailure()) << "a file in our place";
    ASSERT_TRUE(removeItem(path(own)).isSuccess());

    // Only root can hand a folder to another owner. Without root, this case is left out.
    if (::geteuid() == 0) {
        ASSERT_EQ(::mkdir(path(own).c_str(), 0700), 0);
        ASSERT_EQ(::chown(path(own).c_str(), 4242, 4242), 0);
        EXPECT_TRUE(perUserTemporaryDirectory().isFailure()) << "a folder of another user";
    }
}

// Downloads and staged uploads can be large: they never go to the session's
// runtime folder, which is usually a small file system held in memory, whether
// that folder is a usable one of our own or missing, shared or no folder at all.
TEST_F(FileSystemTest, PerUserFolderIsUnderTheTemporaryDirectoryWhateverTheRuntimeFolder) {
    ASSERT_EQ(::mkdir(path("tmp").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(path("runtime").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(path("shared").c_str(), 0700), 0);
    // Mode 01777 is a shared folder that everyone may write to, with the sticky bit set.
    ASSERT_EQ(::chmod(path("shared").c_str(), 01777), 0);
    writeFile(path("plain"), "");
    ScopedEnv tmp("TMPDIR", path("tmp").c_str());
    const std::string expected = path("tmp") + "/durizovad-" + std::to_string(::geteuid());
    // Runtime values tried: a usable private folder, a missing path, a shared folder, a plain
    // file, a relative path, and an empty string.
    for (const std::string& runtime : {path("runtime"), path("missing"), path("shared"), path("plain"),
                                      std::string("relative"), std::string()}) {
        SCOPED_TRACE(runtime);
        ScopedEnv env("XDG_RUNTIME_DIR", runtime.c_str());
        auto folder = perUserTemporaryDirectory();
        ASSERT_TRUE(folder.isSuccess()) << folder.error()->localizedDescription();
        EXPECT_EQ(folder.value(), expected);
        // Nothing may be created inside the runtime folders, whatever the runtime value.
        EXPECT_FALSE(fileExists(path("runtime") + "/durizovad"));
        EXPECT_FALSE(fileExists(path("shared") + "/durizovad"));
    }
}

// A temporary directory named relative to wherever the process happens to
// stand would put the folder, and every path handed out inside it, there.
TEST_F(FileSystemTest, PerUserFolderIgnoresARelativeTemporaryDirectory) {
    // TMPDIR is "."; the expected result shows the fallback to /tmp.
    ScopedEnv tmp("TMPDIR", ".");
    auto folder = perUserTemporaryDirectory();
    ASSERT_TRUE(folder.isSuccess()) << folder.error()->localizedDescription();
    EXPECT_EQ(folder.value(), "/tmp/durizovad-" + std::to_string(::geteuid()));
}
