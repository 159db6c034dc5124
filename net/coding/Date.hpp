#pragma once
#include <chrono>
#include <string>

namespace dz {

// A point in time as seconds since 1970-01-01T00:00:00Z, the way encoders see
// dates. A date's own encoding counts from 2001-01-01T00:00:00Z instead.
struct Date {
    static constexpr double referenceDateSince1970 = 978307200.0;

    double timeIntervalSince1970 = 0;

    static Date fromTimeIntervalSince1970(double seconds) { return Date{seconds}; }
    static Date fromTimeIntervalSinceReferenceDate(double seconds) { return Date{seconds + referenceDateSince1970}; }
    static Date now();

    double timeIntervalSinceReferenceDate() const { return timeIntervalSince1970 - referenceDateSince1970; }

    friend bool operator==(const Date&, const Date&) = default;
};

// Writes dates with a strftime(3) pattern at a fixed offset from UTC (UTC by
// default). Whole seconds only.
class DateFormatter {
public:
    DateFormatter() = default;
    explicit DateFormatter(std::string dateFormat, int secondsFromGMT = 0)
        : dateFormat(std::move(dateFormat)), secondsFromGMT(secondsFromGMT) {}

    std::string dateFormat = "%Y-%m-%d %H:%M:%S";
    int secondsFromGMT = 0;

    std::string string(const Date& date) const;
};

// 2001-01-01T00:00:00Z: year, month, day, time and zone, no fractional seconds.
std::string iso8601String(const Date& date);

} // namespace dz
