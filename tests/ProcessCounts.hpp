#pragma once
// What a test process holds right now, read from /proc: lifecycle tests compare
// these before and after making and ending things many times.
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace testcounts {

// The entries of a folder (0 when it cannot be read).
inline std::size_t entriesIn(const std::filesystem::path& folder) {
    std::size_t n = 0;
    std::error_code error;
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) ++n;
    return n;
}
// The files anywhere below a folder, its subfolders not counted.
inline std::size_t filesUnder(const std::filesystem::path& folder) {
    std::size_t n = 0;
    std::error_code error;
    for (std::filesystem::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
        if (!it->is_directory()) ++n;
    return n;
}
inline std::size_t openDescriptors() { return entriesIn("/proc/self/fd"); }
inline std::size_t threads() { return entriesIn("/proc/self/task"); }

// What a process holds: its open descriptors, its threads, and the files in a
// folder of its own. Sessions that come and go must give all of them back.
struct Holdings {
    std::size_t fds, threads, files;
    bool operator==(const Holdings&) const = default;
};
inline std::ostream& operator<<(std::ostream& os, const Holdings& h) {
    return os << h.fds << " descriptors, " << h.threads << " threads, " << h.files << " files";
}

// Downloads and staged bodies land in the per-user folder under the temporary
// directory: the test gives the process a temporary directory of its own for
// the time it runs, so only its files are counted.
class OwnTemporaryFolder {
public:
    OwnTemporaryFolder() {
        char name[] = "/tmp/dz-lifecycle-XXXXXX";
        root_ = ::mkdtemp(name);
        if (const char* old = std::getenv("TMPDIR")) old_ = old;
        ::setenv("TMPDIR", root_.c_str(), 1);
    }
    ~OwnTemporaryFolder() {
        if (old_) ::setenv("TMPDIR", old_->c_str(), 1);
        else ::unsetenv("TMPDIR");
        std::filesystem::remove_all(root_);
    }
    OwnTemporaryFolder(const OwnTemporaryFolder&) = delete;
    OwnTemporaryFolder& operator=(const OwnTemporaryFolder&) = delete;

    Holdings now() const { return {openDescriptors(), threads(), filesUnder(root_ + "/durizovad-" + std::to_string(::geteuid()))}; }
    // Threads and descriptors are given back on threads of their own: wait a little.
    Holdings settleTo(const Holdings& want) const {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        Holdings h = now();
        while (!(h.fds <= want.fds && h.threads <= want.threads && h.files <= want.files) &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            h = now();
        }
        return h;
    }
    const std::string& root() const { return root_; }

private:
    std::string root_;
    std::optional<std::string> old_;
};

} // namespace testcounts
