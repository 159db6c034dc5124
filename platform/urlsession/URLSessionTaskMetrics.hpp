/*
 * Holds the plain records of timings and byte counts that a session passes to
 * didFinishCollectingMetrics. URLSessionTaskMetrics keeps one transaction record per exchange,
 * together with the task's whole interval and its redirect count. Every field has a default, so a
 * record can be filled in piece by piece. The dates are optional, so a phase with no recorded time
 * stays empty rather than taking a zero time point.
 */
#pragma once
#include "platform/foundation/URLRequest.hpp"
#include "platform/foundation/URLResponse.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// The start is the clock's epoch by default, and the duration is in seconds as a double; a default
// interval has zero length.
struct DateInterval {
    std::chrono::system_clock::time_point start{};
    std::chrono::duration<double> duration{0};
};

// Each enumerator is given an explicit number, so its value stays the same if the list is
// reordered.
enum class URLSessionTaskMetricsResourceFetchType { unknown = 0, networkLoad = 1, serverPush = 2, localCache = 3 };

// One request/response exchange of a task (one per redirect hop or re-send).
struct URLSessionTaskTransactionMetrics {
    using TimePoint = std::chrono::system_clock::time_point;

    URLRequest request;
    std::shared_ptr<const URLResponse> response;
    std::optional<TimePoint> fetchStartDate;
    std::optional<TimePoint> domainLookupStartDate;
    std::optional<TimePoint> domainLookupEndDate;
    std::optional<TimePoint> connectStartDate;
    std::optional<TimePoint> secureConnectionStartDate;
    std::optional<TimePoint> secureConnectionEndDate;
    std::optional<TimePoint> connectEndDate;
    std::optional<TimePoint> requestStartDate;
    std::optional<TimePoint> requestEndDate;
    std::optional<TimePoint> responseStartDate;
    std::optional<TimePoint> responseEndDate;
    std::optional<std::string> networkProtocolName; // "http/1.1", "h2"
    bool isReusedConnection = false;
    URLSessionTaskMetricsResourceFetchType resourceFetchType = URLSessionTaskMetricsResourceFetchType::unknown;
    // Header and body bytes are counted separately in each direction, starting from zero.
    std::int64_t countOfRequestHeaderBytesSent = 0;
    std::int64_t countOfRequestBodyBytesSent = 0;
    std::int64_t countOfResponseHeaderBytesReceived = 0;
    std::int64_t countOfResponseBodyBytesReceived = 0;
    std::optional<std::string> remoteAddress;
    std::optional<int> remotePort;
};

struct URLSessionTaskMetrics {
    std::vector<URLSessionTaskTransactionMetrics> transactionMetrics;
    DateInterval taskInterval;
    int redirectCount = 0;
};

} // namespace platform
