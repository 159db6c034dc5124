#pragma once
#include <cstdint>

namespace platform::media {

// A point or length on a media timeline: `value` units of 1/`timescale` seconds.
// A timescale of zero marks an invalid time.
struct MediaTime {
    std::int64_t value = 0;
    std::int32_t timescale = 0;

    static constexpr MediaTime zero() { return {0, 1}; }
    static constexpr MediaTime invalid() { return {0, 0}; }
    static MediaTime fromSeconds(double seconds, std::int32_t timescale = 1000000);

    bool isValid() const { return timescale > 0; }
    double seconds() const { return isValid() ? double(value) / double(timescale) : 0.0; }
    // Exact comparison across timescales (invalid times compare as zero).
    friend bool operator==(MediaTime a, MediaTime b);
    friend bool operator<(MediaTime a, MediaTime b);
};

struct TimeRange {
    MediaTime start = MediaTime::zero();
    MediaTime duration = MediaTime::zero();
};

} // namespace platform::media
