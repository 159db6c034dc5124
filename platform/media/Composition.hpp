#pragma once
#include <memory>
#include <optional>
#include <vector>

#include "platform/media/Asset.hpp"
#include "platform/media/MediaError.hpp"
#include "platform/media/MediaTime.hpp"

namespace platform::media {

// A stretch of a source track laid into a composition track.
struct CompositionSegment {
    AssetTrack source;
    TimeRange sourceRange; // measured from the source track's first sample
    MediaTime at = MediaTime::zero();
};

class CompositionTrack {
public:
    explicit CompositionTrack(MediaType type) : mediaType_(type) {}
    MediaType mediaType() const { return mediaType_; }

    // Lays `range` of `source` into this track at `at`. A range that runs past the
    // end of the source is accepted: the track then ends where the source does.
    // A track holds one stretch of media.
    MediaResult<void> insertTimeRange(const TimeRange& range, const AssetTrack& source, MediaTime at);
    const std::optional<CompositionSegment>& segment() const { return segment_; }

private:
    MediaType mediaType_;
    std::optional<CompositionSegment> segment_;
};

// An editable movie made of stretches of other files' tracks; nothing is copied
// until it is exported. It carries at most one video and one audio track.
class Composition {
public:
    static std::shared_ptr<Composition> make() { return std::make_shared<Composition>(); }

    // A new empty track, or none when the composition already has one of that type.
    CompositionTrack* addMutableTrack(MediaType type);
    const std::vector<std::unique_ptr<CompositionTrack>>& tracks() const { return tracks_; }

private:
    std::vector<std::unique_ptr<CompositionTrack>> tracks_;
};

} // namespace platform::media
