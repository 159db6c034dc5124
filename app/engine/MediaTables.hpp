#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace plenzo {

// The file kinds the application knows, by lower-case extension without the dot.
const std::vector<std::string>& videoExtensions();
const std::vector<std::string>& audioExtensions();

// Containers and sound formats that cannot be joined: a pair is refused when one
// row holds both the video's and the audio's extension.
struct IncompatibleFormatPair {
    std::vector<std::string> videoExtensions;
    std::vector<std::string> audioExtensions;
};
const std::vector<IncompatibleFormatPair>& incompatibleFormatPairs();

// The three ways callers match a path against a table:
// - suffix rule: the Unicode lower-cased path ends with an entry (no dot needed);
bool matchesBySuffix(std::string_view path, const std::vector<std::string>& table);
// - exact extension rule: the path extension, case kept, equals an entry;
bool matchesByExactExtension(std::string_view path, const std::vector<std::string>& table);
// - lower-cased extension rule, for the refused pairs.
bool isIncompatiblePair(std::string_view videoPath, std::string_view audioPath);

} // namespace plenzo
