/*
 * Holds the fixed extension tables and three ways of matching paths against them. Each table is a
 * function-local static that is built on the first call and then handed out by reference. The
 * three matchers differ in case handling and in how much of the path they compare.
 */
#include "app/engine/MediaTables.hpp"

#include "app/engine/FilePath.hpp"

#include <algorithm>

namespace plenzo {

const std::vector<std::string>& videoExtensions() {
    static const std::vector<std::string> table{"mp4", "mov", "m4v", "ts", "mpg", "mpeg", "3gp", "3g2"};
    return table;
}

const std::vector<std::string>& audioExtensions() {
    static const std::vector<std::string> table{"wav", "mp3", "m4a", "aac", "flac", "aiff", "ac3", "caf"};
    return table;
}

const std::vector<IncompatibleFormatPair>& incompatibleFormatPairs() {
    static const std::vector<IncompatibleFormatPair> table{
        {{"mpeg", "mpg", "ts"}, {"mp3"}},
        {{"mpeg", "mpg", "ts"}, {"flac", "wav", "aiff", "caf"}},
        {{"mpeg", "mpg"}, {"ac3"}},
    };
    return table;
}

namespace {
bool contains(const std::vector<std::string>& list, std::string_view text) {
    return std::find(list.begin(), list.end(), text) != list.end();
}
} // namespace

bool matchesBySuffix(std::string_view path, const std::vector<std::string>& table) {
    const std::string lower = lowercased(path);
    // The whole path is compared, not just its extension. So "Movie.MP4" lower-cases to
    // "movie.mp4" and matches "mp4", and "clipmp4" with no dot matches as well.
    return std::any_of(table.begin(), table.end(),
                       [&](const std::string& entry) { return std::string_view(lower).ends_with(entry); });
}

bool matchesByExactExtension(std::string_view path, const std::vector<std::string>& table) {
    // Case is kept here, so "clip.MP4" does not match "mp4" in videoExtensions.
    return contains(table, pathExtension(path));
}

bool isIncompatiblePair(std::string_view videoPath, std::string_view audioPath) {
    const std::string video = lowercased(pathExtension(videoPath));
    const std::string audio = lowercased(pathExtension(audioPath));
    // Both extensions must fall in the same row. For example, "a.TS" with "b.Mp3" gives "ts" and
    // "mp3", which the first row refuses, while "a.mp4" with "b.mp3" is in no row.
    return std::any_of(incompatibleFormatPairs().begin(), incompatibleFormatPairs().end(), [&](const auto& row) {
        return contains(row.videoExtensions, video) && contains(row.audioExtensions, audio);
    });
}

} // namespace plenzo
