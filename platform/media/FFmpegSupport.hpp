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

// Sums and differences of a file's times, which may lie anywhere in 64 bits: a result
// beyond the range stays at its nearest end instead of wrapping around, and never
// becomes AV_NOPTS_VALUE (the most negative value).
inline int64_t clampedSum(int64_t a, int64_t b) {
    int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) return b > 0 ? INT64_MAX : INT64_MIN + 1;
    return sum == AV_NOPTS_VALUE ? INT64_MIN + 1 : sum;
}
inline int64_t clampedDifference(int64_t a, int64_t b) {
    int64_t difference = 0;
    if (__builtin_sub_overflow(a, b, &difference)) return b < 0 ? INT64_MAX : INT64_MIN + 1;
    return difference == AV_NOPTS_VALUE ? INT64_MIN + 1 : difference;
}

inline AVRational timescaleOf(MediaTime time) { return AVRational{1, time.isValid() ? time.timescale : 1}; }

} // namespace platform::media
