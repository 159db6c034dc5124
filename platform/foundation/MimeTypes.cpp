/*
 * Maps a file name extension to a MIME type, first from a fixed table of common types and then
 * from the system's /etc/mime.types. The system table is read once, on the first lookup the fixed
 * table misses, and kept for the life of the process; a file that cannot be read leaves it empty.
 * Lookups drop one leading dot and ignore ASCII case, and an empty or unknown extension gives
 * application/octet-stream.
 */
#include "platform/foundation/MimeTypes.hpp"

#include "platform/foundation/ASCII.hpp"

#include <fstream>
#include <sstream>
#include <unordered_map>

namespace platform {

namespace {

using Table = std::unordered_map<std::string, std::string>;

// The common types answer the same on every machine, whatever mime.types says.
const Table& builtInTable() {
    static const Table table = {
        {"txt", "text/plain"},          {"text", "text/plain"},         {"html", "text/html"},
        {"htm", "text/html"},           {"css", "text/css"},            {"csv", "text/csv"},
        {"xml", "application/xml"},     {"js", "text/javascript"},      {"mjs", "text/javascript"},
        {"json", "application/json"},   {"pdf", "application/pdf"},     {"zip", "application/zip"},
        {"gz", "application/gzip"},     {"tar", "application/x-tar"},   {"rtf", "text/rtf"},
        {"png", "image/png"},           {"jpg", "image/jpeg"},          {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},           {"bmp", "image/bmp"},           {"webp", "image/webp"},
        {"svg", "image/svg+xml"},       {"tif", "image/tiff"},          {"tiff", "image/tiff"},
        {"ico", "image/vnd.microsoft.icon"}, {"heic", "image/heic"},
        {"mp3", "audio/mpeg"},          {"m4a", "audio/mp4"},           {"aac", "audio/aac"},
        {"wav", "audio/wav"},           {"aif", "audio/aiff"},          {"aiff", "audio/aiff"},
        {"flac", "audio/flac"},         {"ogg", "audio/ogg"},           {"opus", "audio/opus"},
        {"mp4", "video/mp4"},           {"m4v", "video/x-m4v"},         {"mov", "video/quicktime"},
        {"avi", "video/x-msvideo"},     {"mkv", "video/x-matroska"},    {"webm", "video/webm"},
        {"mpg", "video/mpeg"},          {"mpeg", "video/mpeg"},
        {"woff", "font/woff"},          {"woff2", "font/woff2"},        {"ttf", "font/ttf"},
        {"otf", "font/otf"},            {"wasm", "application/wasm"},   {"bin", "application/octet-stream"},
    };
    return table;
}

Table loadSystemTable() {
    Table table;
    // A file that cannot be opened fails the first getline, leaving the table empty.
    std::ifstream file("/etc/mime.types");
    std::string line;
    while (std::getline(file, line)) {
        if (line.empty() || line.front() == '#') continue;
        std::istringstream words(line);
        std::string type;
        // The first word is the type and each later word one of its extensions; a line with a type
        // alone adds nothing.
        words >> type;
        std::string extension;
        while (words >> extension) {
            // Extensions are lower-cased to match the lower-cased lookup key.
            table.emplace(asciiLowercased(extension), type); // the first line naming an extension wins
        }
    }
    return table;
}

} // namespace

std::string mimeTypeForPathExtension(std::string_view pathExtension) {
    // One leading dot is dropped: ".PNG" becomes "png" and gives image/png.
    if (!pathExtension.empty() && pathExtension.front() == '.') pathExtension.remove_prefix(1);
    std::string extension = asciiLowercased(pathExtension);
    if (extension.empty()) return "application/octet-stream";
    // The fixed table is asked first, so no line in the system file can change its answers.
    if (auto it = builtInTable().find(extension); it != builtInTable().end()) return it->second;
    // A local static, so the file is read on the first lookup that needs it, and the language
    // makes that one-time load safe across threads.
    static const Table system = loadSystemTable();
    if (auto it = system.find(extension); it != system.end()) return it->second;
    return "application/octet-stream";
}

} // namespace platform
