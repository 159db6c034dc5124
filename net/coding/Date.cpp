#include "net/coding/Date.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>

namespace dz {

Date Date::now() {
    using namespace std::chrono;
    return Date{duration<double>(system_clock::now().time_since_epoch()).count()};
}

namespace {

std::string format(const Date& date, const char* pattern, int secondsFromGMT) {
    const double shifted = std::floor(date.timeIntervalSince1970) + secondsFromGMT;
    // Far beyond any calendar year gmtime_r can name; converting such a
    // value to time_t would not even be defined.
    if (!std::isfinite(shifted) || std::fabs(shifted) > 9.0e18) return {};
    const auto seconds = static_cast<std::time_t>(shifted);
    std::tm parts{};
    if (!gmtime_r(&seconds, &parts)) return {};
    // The fields are already shifted; %z and %Z must name the same offset.
    parts.tm_gmtoff = secondsFromGMT;
    parts.tm_zone = secondsFromGMT == 0 ? "UTC" : "";
    // strftime answers 0 both for a text that does not fit and for an empty
    // one, so the buffer grows until the text fits or is far larger than a
    // pattern of this length fills (plain conversions write under 64 bytes).
    const std::size_t limit = std::strlen(pattern) * 64 + 256;
    std::string buffer(256, '\0');
    for (;;) {
        // The pattern is the caller's date format by design; strftime takes no
        // arguments beyond the time, so it cannot read past what it is given.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        const std::size_t n = std::strftime(buffer.data(), buffer.size(), pattern, &parts);
#pragma GCC diagnostic pop
        if (n > 0 || buffer.size() >= limit) {
            buffer.resize(n);
            return buffer;
        }
        buffer.resize(std::min(buffer.size() * 2, limit));
    }
}

} // namespace

std::string DateFormatter::string(const Date& date) const { return format(date, dateFormat.c_str(), secondsFromGMT); }

std::string iso8601String(const Date& date) {
    // gmtime_r keeps no shared state, so one conversion never disturbs another.
    // The year is at least four digits wide: "%Y" alone writes year 1 as "1".
    return format(date, "%04Y-%m-%dT%H:%M:%SZ", 0);
}

} // namespace dz
