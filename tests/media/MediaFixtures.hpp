#pragma once
#include <string>
#include <vector>

// Media files for tests, made with the ffmpeg command line into a folder of this
// test process, and the ffprobe / framemd5 readings used to check outputs.
namespace mediatest {

// Runs a shell command; returns its standard output. `status` gets the exit status.
std::string run(const std::string& command, int* status = nullptr);
// Quotes a path for the shell.
std::string shellQuoted(const std::string& text);

// A fixture by name, generated on first use: see the recipe table in the .cpp.
// Video fixtures last 2 s and carry an audio track of their own; audio ones last 3 s.
std::string fixture(const std::string& name);
// A new empty folder for one test.
std::string scratchFolder();
// Copies `from` to `to` (for names with odd characters).
void copyFile(const std::string& from, const std::string& to);
// The entries of a folder, sorted.
std::vector<std::string> folderEntries(const std::string& folder);

struct StreamInfo {
    std::string type; // "video" or "audio"
    std::string codec;
    std::string codecTag;
    double start = 0;
    double duration = 0;
    int sampleRate = 0;
    int channels = 0;
    int width = 0;
    int height = 0;
    bool attachedPicture = false;
    std::string language; // as tagged, empty when untagged
    int rotation = 0;     // degrees, from the display matrix
};
struct ProbeInfo {
    std::vector<StreamInfo> streams;
    std::string majorBrand;
};
ProbeInfo probe(const std::string& path);

// MD5 of every decoded picture of the first video track: equal lists mean the same
// pictures, whatever the container.
std::vector<std::string> videoFrameHashes(const std::string& path);
// MD5 of every packet of the given track (e.g. "0:a:0"), copied without decoding.
std::vector<std::string> packetHashes(const std::string& path, const std::string& map);

} // namespace mediatest
