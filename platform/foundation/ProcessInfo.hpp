#pragma once
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

struct OperatingSystemVersion {
    long majorVersion = 0;
    long minorVersion = 0;
    long patchVersion = 0;
    friend bool operator==(const OperatingSystemVersion&, const OperatingSystemVersion&) = default;
};

// What a program says about itself (name, identifier, version, build). A program
// registers it once at start-up; without it only the process arguments name it.
struct ProgramInfo {
    std::optional<std::string> executable;
    std::optional<std::string> identifier;
    std::optional<std::string> version;
    std::optional<std::string> build;
};

// A snapshot of the facts about the running process that the libraries read:
// its arguments, the user's preferred languages, the operating system, and
// the program's own description. Plain data, so tests build their own.
struct ProcessInfo {
    std::vector<std::string> arguments;
    // Language tags, most preferred first ("en-US", "de").
    std::vector<std::string> preferredLanguages;
    // The kernel's name as uname reports it ("Linux").
    std::string operatingSystemName;
    OperatingSystemVersion operatingSystemVersion;
    std::optional<ProgramInfo> programInfo;

    // The real process, read afresh on each call.
    static ProcessInfo current();

    // Registers the program's own description for later snapshots.
    static void setProgramInfo(std::optional<ProgramInfo> info);

    // Preferred languages the way gettext finds the message language: the
    // colon-separated LANGUAGE list (ignored under the "C" locale), else the
    // first set of LC_ALL, LC_MESSAGES, LANG. Locale names become language tags
    // ("de_AT.UTF-8@euro" gives "de-AT"); "C" and "POSIX" name no language,
    // and entries with other characters than letters, digits and "-" are dropped.
    static std::vector<std::string> preferredLanguagesFromEnvironment(
        const std::function<const char*(const char*)>& getenv);

    // "6.1.0-18-amd64" gives 6.1.0; missing or non-numeric parts count as 0.
    static OperatingSystemVersion parseKernelRelease(std::string_view release);
};

} // namespace platform
