#pragma once
// The records handed to completion handlers of data and download requests.

#include "net/core/Describe.hpp"
#include "net/core/HTTPHeaders.hpp"
#include "net/core/ResultExtensions.hpp"
#include "platform/foundation/Data.hpp"
#include "platform/foundation/HTTPURLResponse.hpp"
#include "platform/foundation/Result.hpp"
#include "platform/foundation/URL.hpp"
#include "platform/foundation/URLRequest.hpp"
#include "platform/urlsession/URLSessionTaskMetrics.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace dz {

using TaskMetricsPtr = std::shared_ptr<const platform::URLSessionTaskMetrics>;

// The pieces of the records' debug descriptions that do not depend on the
// result's types.
namespace records {

// Bodies longer than this print as their size only.
inline constexpr std::size_t maximumPrintedBodyLength = 100000;

std::string requestBlock(const platform::URLRequest& request);
// "[Response]: None", or the response block; with `body`, its body block under it.
std::string responsePart(const platform::HTTPURLResponsePtr& response, const std::optional<platform::Data>* body);
std::string headersBlock(const HTTPHeaders& headers);
std::string bodyBlock(const std::optional<platform::Data>& body, const HTTPHeaders& headers);
// The task interval's length ("0.25s"), or "None" without metrics.
std::string networkDuration(const TaskMetricsPtr& metrics);

std::string dataDebugDescription(const std::optional<platform::URLRequest>& request,
                                 const platform::HTTPURLResponsePtr& response,
                                 const std::optional<platform::Data>& data, const TaskMetricsPtr& metrics,
                                 double serializationDuration, const std::string& resultText);
std::string downloadDebugDescription(const std::optional<platform::URLRequest>& request,
                                     const platform::HTTPURLResponsePtr& response,
                                     const std::optional<platform::URL>& fileURL,
                                     const std::optional<platform::Data>& resumeData, const TaskMetricsPtr& metrics,
                                     double serializationDuration, const std::string& resultText);

} // namespace records

// What both records offer on their result: its value or error directly,
// transforms that keep every other field, and the result text as description.
template <class Record>
struct ResultAccess {
    auto value() const { return self().result.success(); }
    auto error() const { return self().result.failure(); }

    template <class F>
    auto map(F&& transform) const {
        return self().with(self().result.map(std::forward<F>(transform)));
    }
    template <class F>
    auto tryMap(F&& transform) const {
        return self().with(dz::tryMap(self().result, std::forward<F>(transform)));
    }
    template <class F>
    auto mapError(F&& transform) const {
        return self().with(self().result.mapError(std::forward<F>(transform)));
    }
    template <class F>
    auto tryMapError(F&& transform) const {
        return self().with(dz::tryMapError(self().result, std::forward<F>(transform)));
    }

    // The result text: "success(...)" or "failure(...)".
    std::string description() const { return describe(self().result); }

private:
    const Record& self() const { return static_cast<const Record&>(*this); }
};

// What a data request knew when it finished: the last request sent, the
// response, the body, the task's metrics, how long serialization took, and
// the outcome. An immutable value.
template <class Success, class Failure = DZError>
struct DataResponse : ResultAccess<DataResponse<Success, Failure>> {
    using ResultType = platform::Result<Success, Failure>;

    DataResponse(std::optional<platform::URLRequest> request_, platform::HTTPURLResponsePtr response_,
                 std::optional<platform::Data> data_, TaskMetricsPtr metrics_, double serializationDuration_,
                 ResultType result_)
        : request(std::move(request_)), response(std::move(response_)), data(std::move(data_)),
          metrics(std::move(metrics_)), serializationDuration(serializationDuration_), result(std::move(result_)) {}

    std::optional<platform::URLRequest> request;
    platform::HTTPURLResponsePtr response;
    std::optional<platform::Data> data;
    TaskMetricsPtr metrics;
    double serializationDuration;
    ResultType result;


    std::string debugDescription() const {
        return records::dataDebugDescription(request, response, data, metrics, serializationDuration, this->description());
    }

private:
    friend struct ResultAccess<DataResponse>;
    template <class S, class E>
    DataResponse<S, E> with(platform::Result<S, E> newResult) const {
        return DataResponse<S, E>(request, response, data, metrics, serializationDuration, std::move(newResult));
    }
};

// What a download request knew when it finished; as DataResponse, with the
// downloaded file's URL and any resume data instead of a body.
template <class Success, class Failure = DZError>
struct DownloadResponse : ResultAccess<DownloadResponse<Success, Failure>> {
    using ResultType = platform::Result<Success, Failure>;

    DownloadResponse(std::optional<platform::URLRequest> request_, platform::HTTPURLResponsePtr response_,
                     std::optional<platform::URL> fileURL_, std::optional<platform::Data> resumeData_,
                     TaskMetricsPtr metrics_, double serializationDuration_, ResultType result_)
        : request(std::move(request_)), response(std::move(response_)), fileURL(std::move(fileURL_)),
          resumeData(std::move(resumeData_)), metrics(std::move(metrics_)),
          serializationDuration(serializationDuration_), result(std::move(result_)) {}

    std::optional<platform::URLRequest> request;
    platform::HTTPURLResponsePtr response;
    std::optional<platform::URL> fileURL;
    std::optional<platform::Data> resumeData;
    TaskMetricsPtr metrics;
    double serializationDuration;
    ResultType result;


    std::string debugDescription() const {
        return records::downloadDebugDescription(request, response, fileURL, resumeData, metrics,
                                                 serializationDuration, this->description());
    }

private:
    friend struct ResultAccess<DownloadResponse>;
    template <class S, class E>
    DownloadResponse<S, E> with(platform::Result<S, E> newResult) const {
        return DownloadResponse<S, E>(request, response, fileURL, resumeData, metrics, serializationDuration,
                                      std::move(newResult));
    }
};

} // namespace dz
