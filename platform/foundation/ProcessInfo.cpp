/*
 * Builds `ProcessInfo` snapshots of the running process. Arguments come from /proc/self/cmdline,
 * preferred languages from the locale environment variables, and the kernel name and release from
 * uname. The program description is whatever `setProgramInfo` last registered. That description
 * lives in a function-local static behind its own mutex, so registering and taking snapshots may
 * happen on different threads. Everything else is read again on each `current()` call.
 */
#include "platform/foundation/ProcessInfo.hpp"

#include <sys/utsname.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>

namespace platform {

namespace {

std::mutex& programInfoMutex() {
    static std::mutex m;
    return m;
}

std::optional<ProgramInfo>& registeredProgramInfo() {
    static std::optional<ProgramInfo> info;
    return info;
}

// Each argument in the file ends with a NUL, and a missing final NUL is tolerated. "a\0b\0" gives
// "a" and "b", and an unreadable or empty file gives no arguments.
std::vector<std::string> readArguments() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    std::size_t start = 0;
    while (start < all.size()) {
        auto end = all.find('\0', start);
        if (end == std::string::npos) end = all.size();
        args.emplace_back(all, start, end - start);
        start = end + 1;
    }
    return args;
}

// Names such as "C.UTF-8" count as the C locale too.
bool namesNoLanguage(std::string_view locale) {
    return locale.empty() || locale == "C" || locale == "POSIX" || locale.starts_with("C.");
}

// "de_AT.UTF-8@euro" -> "de-AT"; empty for the C locale.
std::string languageTag(std::string_view locale) {
    if (namesNoLanguage(locale)) return {};
    // With no '.' or '@', `cut` is npos and the whole name is kept.
    auto cut = locale.find_first_of(".@");
    std::string tag(locale.substr(0, cut));
    std::replace(tag.begin(), tag.end(), '_', '-');
    // Tags end up in a request header: anything but letters, digits and
    // hyphens (a stray line break in the environment) disqualifies the entry.
    const bool wellFormed = std::all_of(tag.begin(), tag.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    });
    return wellFormed ? tag : std::string();
}

} // namespace

void ProcessInfo::setProgramInfo(std::optional<ProgramInfo> info) {
    std::lock_guard lock(programInfoMutex());
    registeredProgramInfo() = std::move(info);
}

std::vector<std::string> ProcessInfo::preferredLanguagesFromEnvironment(
    const std::function<const char*(const char*)>& getenv) {
    auto read = [&](const char* name) -> std::string_view {
        const char* v = getenv(name);
        return v ? std::string_view(v) : std::string_view();
    };
    std::string_view locale;
    // The first non-empty variable wins, so an empty LC_ALL falls through to LC_MESSAGES.
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        locale = read(name);
        if (!locale.empty()) break;
    }

    std::vector<std::string> tags;
    auto add = [&](std::string_view name) {
        std::string tag = languageTag(name);
        if (!tag.empty() && std::find(tags.begin(), tags.end(), tag) == tags.end()) tags.push_back(tag);
    };
    std::string_view list = read("LANGUAGE");
    // Only a locale that is set and names C or POSIX disables LANGUAGE; when none of the three
    // variables is set, LANGUAGE still applies.
    bool explicitC = !locale.empty() && namesNoLanguage(locale);
    if (!list.empty() && !explicitC) {
        std::size_t start = 0;
        // The `<=` visits an empty entry after a trailing colon, which `languageTag` then drops.
        // "de:en:" is read as "de", "en" and "", giving de and en.
        while (start <= list.size()) {
            auto end = list.find(':', start);
            if (end == std::string_view::npos) end = list.size();
            add(list.substr(start, end - start));
            start = end + 1;
        }
        // If every LANGUAGE entry was dropped, the locale is used instead of returning nothing.
        if (!tags.empty()) return tags;
    }
    add(locale);
    return tags;
}

OperatingSystemVersion ProcessInfo::parseKernelRelease(std::string_view release) {
    long parts[3] = {0, 0, 0};
    const char* p = release.data();
    const char* end = release.data() + release.size();
    for (int i = 0; i < 3 && p < end; ++i) {
        long value = 0;
        // `from_chars` stops at the first non-digit, so "6.1.0-18-amd64" gives 6, 1, 0 and stops
        // at '-'. "5" gives 5.0.0, and a leading letter leaves all three parts at 0.
        auto [next, ec] = std::from_chars(p, end, value);
        if (ec != std::errc()) break;
        parts[i] = value;
        p = next;
        if (p == end || *p != '.') break;
        ++p;
    }
    return {parts[0], parts[1], parts[2]};
}

ProcessInfo ProcessInfo::current() {
    ProcessInfo info;
    info.arguments = readArguments();
    info.preferredLanguages = preferredLanguagesFromEnvironment([](const char* n) { return std::getenv(n); });
    struct utsname u {};
    // If uname fails, the name stays empty and the version stays 0.0.0.
    if (uname(&u) == 0) {
        info.operatingSystemName = u.sysname;
        info.operatingSystemVersion = parseKernelRelease(u.release);
    }
    // The registered description is copied under the lock, so the snapshot holds no reference to
    // the static.
    std::lock_guard lock(programInfoMutex());
    info.programInfo = registeredProgramInfo();
    return info;
}

} // namespace platform
