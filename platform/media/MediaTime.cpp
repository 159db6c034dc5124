/*
 * Builds media times from seconds and orders times of differing timescales exactly, with an
 * invalid time compared as zero.
 */
#include "platform/media/MediaTime.hpp"

#include <cmath>

extern "C" {
#include <libavutil/mathematics.h>
}

namespace platform::media {

MediaTime MediaTime::fromSeconds(double seconds, std::int32_t timescale) {
    if (!std::isfinite(seconds) || timescale <= 0) return invalid();
    // Rounds to the nearest unit: 1.5 seconds at timescale 1000 gives value 1500.
    return {static_cast<std::int64_t>(std::llround(seconds * timescale)), timescale};
}

namespace {
// Negative, zero or positive; an invalid side is read as 0 over timescale 1.
int compare(MediaTime a, MediaTime b) {
    // av_compare_ts rescales without overflowing for any 64-bit value.
    return av_compare_ts(a.isValid() ? a.value : 0, AVRational{1, a.isValid() ? a.timescale : 1},
                         b.isValid() ? b.value : 0, AVRational{1, b.isValid() ? b.timescale : 1});
}
} // namespace

bool operator==(MediaTime a, MediaTime b) { return compare(a, b) == 0; }
bool operator<(MediaTime a, MediaTime b) { return compare(a, b) < 0; }

} // namespace platform::media
