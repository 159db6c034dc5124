#pragma once
#include <string_view>

namespace platform {

// Writes one line to the system log (syslog, as plain text: the message is
// never used as a format) and to stderr.
void systemLog(std::string_view message);

// Tests turn the stderr copy off or redirect the lines through a hook.
using SystemLogHook = void (*)(std::string_view message);
void setSystemLogHook(SystemLogHook hook);

} // namespace platform
