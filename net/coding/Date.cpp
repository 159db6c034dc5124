#include "net/coding/Date.hpp"

#include <cmath>
#include <ctime>

namespace dz {

Date Date::now() {
    using namespace std::chrono;
    return Date{duration<double>(system_clock::now().time_since_epoch()).count()};
}

namespace {

std::string format(const Date& date, const char* pattern, int secondsFromGMT) {
    const double shifted = std::floor(date.timeIntervalSince1970) + secondsFromGMT;
    if (!std::isfinite(shifted)) return {};
    const auto seconds = static_cast<std::time_t>(shifted);
    std::tm parts{};
    if (!gmtime_r(&seconds, &parts)) return {};
    // The fields are already shifted; %z and %Z must name the same offset.
    parts.tm_gmtoff = secondsFromGMT;
    parts.tm_zone = secondsFromGMT == 0 ? "UTC" : "";
    char buffer[256];
    // The pattern is the caller's date format by design; strftime takes no
    // arguments beyond the time, so it cannot read past what it is given.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    const std::size_t n = std::strftime(buffer, sizeof buffer, pattern, &parts);
#pragma GCC diagnostic pop
    return std::string(buffer, n);
}

} // namespace

std::string DateFormatter::string(const Date& date) const { return format(date, dateFormat.c_str(), secondsFromGMT); }

std::string iso8601String(const Date& date) {
    // gmtime_r keeps no shared state, so one conversion never disturbs another.
    return format(date, "%Y-%m-%dT%H:%M:%SZ", 0);
}

} // namespace dz
