/*
 * Sends each message to syslog, then to the installed hook or else to stderr; a hook replaces the
 * stderr copy. `fatalError` ignores the hook, writes to syslog and stderr, then aborts.
 */
#include "platform/foundation/SystemLog.hpp"
#include "platform/foundation/Fatal.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <syslog.h>

namespace platform {
namespace {
std::atomic<SystemLogHook> gHook{nullptr};
std::mutex gStderrMutex;
}

void setSystemLogHook(SystemLogHook hook) { gHook.store(hook); }

void systemLog(std::string_view message) {
    // The text is copied because syslog needs a NUL-terminated string, and a string_view need not
    // end in one.
    std::string text(message);
    // "%s" keeps a '%' in a file name from being read as a conversion.
    ::syslog(LOG_NOTICE, "%s", text.c_str());
    if (auto hook = gHook.load()) {
        hook(message);
        return;
    }
    // Keeps the three stderr writes together, so lines from different threads do not interleave.
    std::lock_guard<std::mutex> guard(gStderrMutex);
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

void fatalError(std::string_view message) {
    std::string text(message);
    ::syslog(LOG_CRIT, "%s", text.c_str());
    std::fprintf(stderr, "Fatal error: %s\n", text.c_str());
    std::fflush(stderr);
    std::abort();
}

} // namespace platform
