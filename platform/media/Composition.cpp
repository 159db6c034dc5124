/*
 * Checks and records edits: a composition track accepts one segment whose type matches its own,
 * and a composition keeps at most one track per media type.
 */
#include "platform/media/Composition.hpp"

namespace platform::media {

MediaResult<void> CompositionTrack::insertTimeRange(const TimeRange& range, const AssetTrack& source, MediaTime at) {
    if (source.mediaType != mediaType_)
        return mediaFailure(mediaType_ == MediaType::video ? "A video track cannot take sound."
                                                           : "An audio track cannot take pictures.");
    // Rejects invalid times, negative starts or positions, and zero or negative durations.
    if (!range.start.isValid() || !range.duration.isValid() || !at.isValid() || range.start < MediaTime::zero() ||
        at < MediaTime::zero() || !(MediaTime::zero() < range.duration))
        return mediaFailure("The time range to insert is empty or invalid.");
    // A range starting exactly at the source's end is refused; a source of unknown length skips
    // this check.
    if (source.duration.isValid() && !(range.start < source.duration))
        return mediaFailure("The time range starts after the end of the source track.");
    if (segment_) return mediaFailure("The composition track already holds media.");
    segment_ = CompositionSegment{source, range, at};
    return {};
}

CompositionTrack* Composition::addMutableTrack(MediaType type) {
    // Returns nullptr when a track of this type already exists.
    for (const auto& track : tracks_)
        if (track->mediaType() == type) return nullptr;
    tracks_.push_back(std::make_unique<CompositionTrack>(type));
    return tracks_.back().get();
}

} // namespace platform::media
