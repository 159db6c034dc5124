/*
 * Reads a media file's stream list once and answers both track and duration queries from that one
 * cached result. probe opens the file, keeps its audio and video streams as tracks, measures each,
 * and takes the file's length from the longest; loadTracks filters that by type and loadDuration
 * turns an unknown length into an error.
 */
#include "platform/media/Asset.hpp"

#include "platform/media/FFmpegSupport.hpp"

#include <sys/stat.h>

namespace platform::media {

std::shared_ptr<Asset> Asset::make(std::string path) { return std::make_shared<Asset>(std::move(path)); }

MediaResult<Asset::Probe> Asset::probe() const {
    // The lock is held through the whole read, so concurrent callers wait and the file is opened
    // at most once.
    std::lock_guard<std::mutex> guard(mutex_);
    // A failed probe is cached too: later calls return the same error without reopening the file.
    if (probed_) return *probed_;

    auto result = [&]() -> MediaResult<Probe> {
        auto input = openInputFile(path_);
        if (!input) return tl::unexpected(input.error());
        AVFormatContext* context = input->get();

        Probe probe;
        for (unsigned i = 0; i < context->nb_streams; ++i) {
            const AVStream* stream = context->streams[i];
            const auto kind = stream->codecpar->codec_type;
            if (kind == AVMEDIA_TYPE_VIDEO && (stream->disposition & AV_DISPOSITION_ATTACHED_PIC)) continue;
            if (kind != AVMEDIA_TYPE_VIDEO && kind != AVMEDIA_TYPE_AUDIO) continue;
            AssetTrack track;
            track.sourcePath = path_;
            track.streamIndex = static_cast<int>(i);
            track.mediaType = kind == AVMEDIA_TYPE_VIDEO ? MediaType::video : MediaType::audio;
            track.codecName = avcodec_get_name(stream->codecpar->codec_id);
            probe.tracks.push_back(std::move(track));
        }
        std::vector<int> indices;
        for (const auto& track : probe.tracks) indices.push_back(track.streamIndex);
        // durations[i] is taken to belong to the i-th index passed, hence the indices are
        // collected in track order.
        const auto durations = streamDurations(context, indices);
        for (size_t i = 0; i < probe.tracks.size(); ++i) probe.tracks[i].duration = durations[i];
        // Every track is measured from its own first sample, so the file's length is
        // its longest track's; the container's figure also counts the gap between
        // tracks that start at different times (transport streams).
        for (const auto& track : probe.tracks)
            if (track.duration.isValid() && probe.duration < track.duration) probe.duration = track.duration;
        // The container's own length in AV_TIME_BASE units is used only when no track had a valid
        // one.
        if (!probe.duration.isValid() && context->duration != AV_NOPTS_VALUE && context->duration > 0)
            probe.duration = {context->duration, AV_TIME_BASE};
        return probe;
    }();
    probed_ = std::make_shared<const MediaResult<Probe>>(std::move(result));
    return *probed_;
}

MediaResult<std::vector<AssetTrack>> Asset::loadTracks(MediaType type) const {
    auto probed = probe();
    if (!probed) return tl::unexpected(probed.error());
    std::vector<AssetTrack> tracks;
    for (const auto& track : probed->tracks)
        if (track.mediaType == type) tracks.push_back(track);
    return tracks;
}

MediaResult<MediaTime> Asset::loadDuration() const {
    auto probed = probe();
    if (!probed) return tl::unexpected(probed.error());
    // A probe that succeeded but found no length becomes an error here, while loadTracks still
    // succeeds for the same file.
    if (!probed->duration.isValid()) return mediaFailure("The length of \"" + path_ + "\" is unknown.");
    return probed->duration;
}

} // namespace platform::media
