#pragma once
// What a test process holds right now, read from /proc: lifecycle tests compare
// these before and after making and ending things many times.
#include <cstddef>
#include <filesystem>
#include <system_error>

namespace testcounts {

// The entries of a folder (0 when it cannot be read).
inline std::size_t entriesIn(const std::filesystem::path& folder) {
    std::size_t n = 0;
    std::error_code error;
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) ++n;
    return n;
}
inline std::size_t openDescriptors() { return entriesIn("/proc/self/fd"); }
inline std::size_t threads() { return entriesIn("/proc/self/task"); }

} // namespace testcounts
