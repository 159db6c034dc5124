#pragma once
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/media/MediaError.hpp"
#include "platform/media/MediaTime.hpp"

namespace platform::media {

enum class MediaType { video, audio };

// One track of a media file: which stream of which file, and what it carries.
struct AssetTrack {
    std::string sourcePath;
    int streamIndex = -1;
    MediaType mediaType = MediaType::video;
    std::string codecName;
    // Length from the track's first sample; invalid when the file does not tell.
    MediaTime duration = MediaTime::invalid();
};

// A media file opened by path. Opening never fails; problems show when tracks or the
// duration are loaded. Loading reads the file, so call it off the main thread.
class Asset {
public:
    static std::shared_ptr<Asset> make(std::string path);
    const std::string& path() const { return path_; }

    // The file's tracks of `type` in file order. Cover pictures stored as video
    // streams are not tracks. An empty list is no error.
    MediaResult<std::vector<AssetTrack>> loadTracks(MediaType type) const;
    // The length of the whole file (its longest track).
    MediaResult<MediaTime> loadDuration() const;

    explicit Asset(std::string path) : path_(std::move(path)) {}

private:
    struct Probe {
        std::vector<AssetTrack> tracks;
        MediaTime duration = MediaTime::invalid();
    };
    MediaResult<Probe> probe() const;

    std::string path_;
    mutable std::mutex mutex_;
    mutable std::shared_ptr<const MediaResult<Probe>> probed_;
};

} // namespace platform::media
