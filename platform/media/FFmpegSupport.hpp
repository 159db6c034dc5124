#pragma once
// Shared by the .cpp files of this folder only: it brings in FFmpeg's types, which
// must not reach any header that other layers include.
#include <memory>
#include <string>
#include <vector>

#include "platform/media/MediaError.hpp"
#include "platform/media/MediaTime.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/mathematics.h>
}

namespace platform::media {

std::string ffmpegErrorText(int code);

struct InputFileCloser {
    void operator()(AVFormatContext* context) const;
};
using InputFile = std::unique_ptr<AVFormatContext, InputFileCloser>;

// Opens a regular file for reading and reads its stream information. Anything else
// (a folder, a pipe, a device) is refused before FFmpeg sees it, so that nothing can
// block on it.
MediaResult<InputFile> openInputFile(const std::string& path);

// The lengths of the given streams of an opened input, each from its own first sample
// to the end of its last, in the order asked. A stream whose length the container does
// not tell is measured from its own packets, which moves the input's read position;
// the file's length stands in only when that finds nothing. Invalid when even the
// file's length is unknown.
std::vector<MediaTime> streamDurations(AVFormatContext* context, const std::vector<int>& streams);

inline AVRational timescaleOf(MediaTime time) { return AVRational{1, time.isValid() ? time.timescale : 1}; }

} // namespace platform::media
