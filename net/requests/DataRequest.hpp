#pragma once
#include "net/coding/ResponseSerialization.hpp"
#include "net/coding/Validation.hpp"
#include "net/core/DZError.hpp"
#include "net/core/Protected.hpp"
#include "net/core/Request.hpp"
#include "net/core/ResponseRecords.hpp"
#include "net/policies/EventMonitor.hpp"
#include "net/policies/RetryResult.hpp"
#include "net/requests/HTTPResponseHandling.hpp"
#include "net/requests/SerializedResponseDelivery.hpp"

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace dz {

// A request whose body is gathered in memory. The session delegate hands it
// every received chunk and the response head; the caller looks at the head
// (and may cancel there), adds validators, and turns the finished request
// into typed responses with response handlers.
class DataRequest : public BodyReceivingRequest<DataRequest> {
public:
    using Validation = std::function<ValidationResult(const std::optional<platform::URLRequest>&,
                                                      const platform::HTTPURLResponse&,
                                                      const std::optional<Data>&)>;
    using DispositionHandler = HTTPResponseDispositionHandler;
    using PlainResponseHandler = PlainHTTPResponseHandler;

    DataRequest(platform::UUID id, std::shared_ptr<const URLRequestConvertible> convertible,
                platform::DispatchQueuePtr underlyingQueue, platform::DispatchQueuePtr serializationQueue,
                std::shared_ptr<EventMonitor> eventMonitor, std::shared_ptr<RequestInterceptor> interceptor,
                std::weak_ptr<RequestDelegate> delegate);

    std::shared_ptr<const URLRequestConvertible> convertible() const override { return convertible_; }
    SetupKind sessionSetupKind() const override { return SetupKind::plain; }

    // Every byte received in the current attempt, absent before the first chunk.
    std::optional<Data> data() const;

    // From the session delegate.
    virtual void appendReceivedData(const Data& chunk);
    void handleReceivedData(const Data& chunk) override { appendReceivedData(chunk); }

    // Mirrors the buffer into downloadProgress and tells the progress handler.
    void updateProgress();

    // Validation; each returns the request.
    std::shared_ptr<DataRequest> addValidator(Validation validation);
    std::shared_ptr<DataRequest> validate(Validation validation) { return addValidator(std::move(validation)); }
    std::shared_ptr<DataRequest> validate(std::vector<int> acceptableStatusCodes);
    std::shared_ptr<DataRequest> validate(std::vector<std::string> acceptableContentTypes);
    // The list is asked for each time the validator runs.
    std::shared_ptr<DataRequest> validate(std::function<std::vector<std::string>()> acceptableContentTypes);
    // Status 200..<300, then the content types of the request's "Accept" header.
    std::shared_ptr<DataRequest> validate();


    // Response handlers. Each runs once, on `queue`, with the record of the
    // request's final attempt.
    std::shared_ptr<DataRequest>
    addResponseHandler(platform::DispatchQueuePtr queue,
                       std::function<void(const DataResponse<std::optional<Data>, DZError>&)> handler);

    template <class S>
    std::shared_ptr<DataRequest>
    responseWithDataSerializer(platform::DispatchQueuePtr queue, std::shared_ptr<const S> serializer,
                               std::function<void(const DataResponse<typename S::SerializedObject, DZError>&)> handler);
    template <class S>
    std::shared_ptr<DataRequest>
    responseWithResponseSerializer(platform::DispatchQueuePtr queue, std::shared_ptr<const S> serializer,
                                   std::function<void(const DataResponse<typename S::SerializedObject, DZError>&)> handler) {
        return responseWithDataSerializer<S>(std::move(queue), std::move(serializer), std::move(handler));
    }

    std::shared_ptr<DataRequest> addDataResponseHandler(platform::DispatchQueuePtr queue,
                                                        DataPreprocessorPtr dataPreprocessor,
                                                        EmptyResponseCodes emptyResponseCodes,
                                                        EmptyRequestMethods emptyRequestMethods,
                                                        std::function<void(const DataResponse<Data, DZError>&)> handler);
    std::shared_ptr<DataRequest>
    addStringResponseHandler(platform::DispatchQueuePtr queue, DataPreprocessorPtr dataPreprocessor,
                             std::optional<StringEncoding> encoding, EmptyResponseCodes emptyResponseCodes,
                             EmptyRequestMethods emptyRequestMethods,
                             std::function<void(const DataResponse<std::string, DZError>&)> handler);
    std::shared_ptr<DataRequest>
    addJSONResponseHandler(platform::DispatchQueuePtr queue, DataPreprocessorPtr dataPreprocessor,
                           EmptyResponseCodes emptyResponseCodes, EmptyRequestMethods emptyRequestMethods,
                           JSONReadingOptions options,
                           std::function<void(const DataResponse<nlohmann::json, DZError>&)> handler);
    template <class T>
    std::shared_ptr<DataRequest>
    addDecodableResponseHandler(platform::DispatchQueuePtr queue, DataPreprocessorPtr dataPreprocessor,
                                DataDecoderPtr decoder, EmptyResponseCodes emptyResponseCodes,
                                EmptyRequestMethods emptyRequestMethods,
                                std::function<void(const DataResponse<T, DZError>&)> handler) {
        return responseWithDataSerializer<DecodableResponseSerializer<T>>(
            std::move(queue),
            std::make_shared<const DecodableResponseSerializer<T>>(std::move(dataPreprocessor), std::move(decoder),
                                                                   std::move(emptyResponseCodes),
                                                                   std::move(emptyRequestMethods)),
            std::move(handler));
    }

    void reset() override;
    TaskPtr makeTaskForRequest(const platform::URLRequest& request, platform::URLSession& session) override;

protected:
    std::shared_ptr<DataRequest> selfAsData() { return selfAsDerived(); }

    // A serializer's failure as the request's error type: a DZError stays
    // itself, anything else becomes customSerializationFailed.
    static DZError serializationError(const ErrorPtr& error);
    // Records `delivery` for the end of the pass; the base then goes on with
    // the next entry.
    void completeResponseSerializer(std::function<void()> delivery);

private:
    struct DataMutableState {
        std::optional<Data> data;
    };

    const std::shared_ptr<const URLRequestConvertible> convertible_;
    Protected<DataMutableState> dataMutableState_;
};

template <class S>
std::shared_ptr<DataRequest> DataRequest::responseWithDataSerializer(
    platform::DispatchQueuePtr queue, std::shared_ptr<const S> serializer,
    std::function<void(const DataResponse<typename S::SerializedObject, DZError>&)> handler) {
    using T = typename S::SerializedObject;
    using Response = DataResponse<T, DZError>;
    auto self = selfAsData();
    appendResponseSerializer([self, queue = platform::queueOrMain(std::move(queue)), serializer = std::move(serializer),
                              handler = sharedResponseHandler<Response>(std::move(handler))] {
        const auto start = std::chrono::steady_clock::now();
        // One copy of the body, the request and the response serves the
        // serializer and the response record: the pass has ended the attempt,
        // so they stay as they are until the record is made (its metrics,
        // gathered before the attempt ended, too). What the request itself
        // holds is read in one step.
        auto [recorded, request, task, metrics] = self->inspectState([](const MutableState& s) {
            return std::tuple(s.error, s.requests.empty() ? std::nullopt : std::optional(s.requests.back()),
                              s.tasks.empty() ? nullptr : s.tasks.back(),
                              s.metrics.empty() ? nullptr : s.metrics.back());
        });
        auto data = self->data();
        auto http = task ? std::dynamic_pointer_cast<const platform::HTTPURLResponse>(task->response()) : nullptr;
        auto outcome = serializeCatching([&] {
            return givenSerializer(serializer).serialize(request, http, data,
                                                         recorded ? recorded->asErrorPtr() : nullptr);
        });
        auto result = outcome ? Response::ResultType::success(std::move(*outcome))
                              : Response::ResultType::failure(serializationError(outcome.error()));
        const double duration = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

        // Each of these blocks runs once, so what it holds moves on.
        self->underlyingQueue()->async([self, queue, handler, duration, data = std::move(data),
                                        request = std::move(request), http = std::move(http),
                                        metrics = std::move(metrics), result = std::move(result)]() mutable {
            const bool failed = result.isFailure();
            Response response(std::move(request), std::move(http), std::move(data), std::move(metrics), duration,
                              std::move(result));
            if (const auto& monitor = self->eventMonitor(); monitor && monitor->takesParsedResponses())
                monitor->requestDidParseSerializedResponse(self, std::any(response));

            deliverOrRetry<Response>(
                self, std::move(response), failed,
                [self, queue, handler](Response r) {
                    self->completeResponseSerializer(responseDelivery(queue, handler, std::move(r)));
                },
                [self, duration](const DZError& error) {
                    return Response(self->lastRequest(), self->response(), self->data(), self->lastMetricsRecord(),
                                    duration, Response::ResultType::failure(error));
                });
        });
    });
    return self;
}

} // namespace dz
