#pragma once
#include <string_view>

namespace platform {

// The one way a programming error stops the process: prints the fixed message
// to stderr (and the system log) and aborts. Death tests match on the message.
[[noreturn]] void fatalError(std::string_view message);

// Checks a condition that only a programming error can break.
inline void precondition(bool condition, std::string_view message) {
    if (!condition) fatalError(message);
}

} // namespace platform
