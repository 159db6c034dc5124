/*
 * Turns a data or download request's single response into a publisher that sends one record and
 * finishes. Both concrete publishers are thin RequestPublisher subclasses and differ only in the
 * delivery lambda they hand their base. That lambda registers a serializer, or a raw handler, with
 * the request on the chosen queue. The factories build a serializer from the settings and pass it
 * to publishResponse. publishResponse picks the publisher class through ResponsePublisherFor
 * according to the request's kind.
 */
#pragma once
#include "net/coding/ResponseSerialization.hpp"
#include "net/core/DZError.hpp"
#include "net/core/ResponseRecords.hpp"
#include "net/frontends/RequestPublisher.hpp"
#include "net/requests/DataRequest.hpp"
#include "net/requests/DownloadRequest.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/foundation/Result.hpp"
#include "platform/foundation/URL.hpp"
#include "platform/publishers/AnyPublisher.hpp"
#include "platform/publishers/CompactMap.hpp"
#include "platform/publishers/ResultValues.hpp"

#include <concepts>
#include <memory>
#include <optional>
#include <string>

namespace dz {

namespace detail {

// The end policy given to RequestPublisher: isLast answers true for any value of any type, without
// looking at it.
struct EndsWithEveryValue {
    template <class T>
    static bool isLast(const T&) { return true; }
};

// What both response publishers offer: one response record per subscriber,
// then finished; never a failure, which travels inside the record's result.
template <class Req, class Record>
class ResponsePublisher : public RequestPublisher<Req, Record, EndsWithEveryValue> {
    using Base = RequestPublisher<Req, Record, EndsWithEveryValue>;

public:
    using Value = typename Record::ResultType::Value;
    using Base::Base;

    // Each response's result.
    platform::AnyPublisher<platform::Result<Value, DZError>, platform::Never> resultPublisher() const {
        // The cast hands map the base publisher object; each record's result is copied out,
        // because the lambda sees the record only by const reference.
        return platform::eraseToAnyPublisher(
            platform::map(static_cast<const Base&>(*this), [](const Record& response) { return response.result; }));
    }

    // Each response's value; a failed result fails the publisher with its error.
    platform::AnyPublisher<Value, DZError> valuePublisher() const {
        // Built on resultPublisher, so each call makes a fresh chain; resultValues turns a success
        // into a value and a failure into the publisher's DZError failure.
        return platform::eraseToAnyPublisher(platform::resultValues(resultPublisher()));
    }
};

} // namespace detail

// The one response of a data (or upload) request as a publisher.
template <class Value>
class DataResponsePublisher final : public detail::ResponsePublisher<DataRequest, DataResponse<Value, DZError>> {
    using Base = detail::ResponsePublisher<DataRequest, DataResponse<Value, DZError>>;

public:
    using Base::Base;

    // Serializes with `serializer`; the response arrives on `queue`.
    template <class S>
        requires std::same_as<typename S::SerializedObject, Value>
    DataResponsePublisher(const std::shared_ptr<DataRequest>& request, platform::DispatchQueuePtr queue,
                          std::shared_ptr<const S> serializer)
        : Base(request, [request, queue, serializer](typename Base::Delivery delivery) {
              // The serializer, queue and request live in the lambda until the base calls it with
              // a delivery; the requires clause ties the publisher's Value to what the serializer
              // produces.
              return request->template responseWithDataSerializer<S>(queue, serializer, std::move(delivery));
          }) {}

    // The received bytes as they are.
    DataResponsePublisher(const std::shared_ptr<DataRequest>& request, platform::DispatchQueuePtr queue)
        requires std::same_as<Value, std::optional<Data>>
        : Base(request, [request, queue](typename Base::Delivery delivery) {
              // Only exists when Value is std::optional<Data>, since addResponseHandler delivers
              // the bytes unserialized.
              return request->addResponseHandler(queue, std::move(delivery));
          }) {}
};

// The one response of a download request as a publisher.
template <class Value>
class DownloadResponsePublisher final
    : public detail::ResponsePublisher<DownloadRequest, DownloadResponse<Value, DZError>> {
    using Base = detail::ResponsePublisher<DownloadRequest, DownloadResponse<Value, DZError>>;

public:
    using Base::Base;

    // Serializes the downloaded file with serializer and delivers on queue; like the data version,
    // it compiles only when the serializer's SerializedObject is exactly Value.
    template <class S>
        requires std::same_as<typename S::SerializedObject, Value>
    DownloadResponsePublisher(const std::shared_ptr<DownloadRequest>& request, platform::DispatchQueuePtr queue,
                              std::shared_ptr<const S> serializer)
        : Base(request, [request, queue, serializer](typename Base::Delivery delivery) {
              return request->template responseWithDownloadSerializer<S>(queue, serializer, std::move(delivery));
          }) {}

    // Where the file went, as the request recorded it.
    DownloadResponsePublisher(const std::shared_ptr<DownloadRequest>& request, platform::DispatchQueuePtr queue)
        requires std::same_as<Value, std::optional<platform::URL>>
        : Base(request, [request, queue](typename Base::Delivery delivery) {
              // Only exists when Value is std::optional<platform::URL>; the raw handler hands over
              // the record without serializing it.
              return request->appendRawResponseHandler(queue, std::move(delivery));
          }) {}
};

// MARK: factories. None of them touches the request; the first demand of a
// subscriber starts it. Responses arrive on `queue`. Data requests (uploads
// too) give data response publishers, downloads download response publishers.

template <class Req>
concept ResponseRequest = std::derived_from<Req, DataRequest> || std::derived_from<Req, DownloadRequest>;

namespace detail {

// The primary template covers every request that is not derived from DataRequest; combined with
// ResponseRequest, that leaves download requests.
template <class Req, class Value>
struct ResponsePublisherFor {
    using Type = DownloadResponsePublisher<Value>;
    using Request = DownloadRequest;
};
// The constrained specialization is preferred whenever it matches, so a type derived from both
// DataRequest and DownloadRequest gets a data response publisher.
template <class Req, class Value>
    requires std::derived_from<Req, DataRequest>
struct ResponsePublisherFor<Req, Value> {
    using Type = DataResponsePublisher<Value>;
    using Request = DataRequest;
};

} // namespace detail

// The request pointer is converted to the base kind so that the constructors taking
// std::shared_ptr<DataRequest> or std::shared_ptr<DownloadRequest> accept it. The publisher's
// Value is the serializer's SerializedObject, which satisfies the constructor's requires clause by
// construction.
template <ResponseRequest Req, class S>
typename detail::ResponsePublisherFor<Req, typename S::SerializedObject>::Type
publishResponse(const std::shared_ptr<Req>& request, std::shared_ptr<const S> serializer,
                platform::DispatchQueuePtr queue = platform::DispatchQueue::main()) {
    using For = detail::ResponsePublisherFor<Req, typename S::SerializedObject>;
    return typename For::Type(std::shared_ptr<typename For::Request>(request), std::move(queue), std::move(serializer));
}

// Builds a const DataResponseSerializer from the three settings and defers to publishResponse; the
// return type follows from the request's kind.
template <ResponseRequest Req>
auto publishData(const std::shared_ptr<Req>& request,
                 platform::DispatchQueuePtr queue = platform::DispatchQueue::main(),
                 DataPreprocessorPtr preprocessor = ResponseSerializerSettings::defaultDataPreprocessor(),
                 EmptyResponseCodes emptyResponseCodes = ResponseSerializerSettings::defaultEmptyResponseCodes(),
                 EmptyRequestMethods emptyRequestMethods = ResponseSerializerSettings::defaultEmptyRequestMethods()) {
    return publishResponse(request,
                           std::make_shared<const DataResponseSerializer>(
                               std::move(preprocessor), std::move(emptyResponseCodes), std::move(emptyRequestMethods)),
                           std::move(queue));
}

// The encoding, nullopt by default, is handed to the StringResponseSerializer unchanged.
template <ResponseRequest Req>
auto publishString(const std::shared_ptr<Req>& request,
                   platform::DispatchQueuePtr queue = platform::DispatchQueue::main(),
                   DataPreprocessorPtr preprocessor = ResponseSerializerSettings::defaultDataPreprocessor(),
                   std::optional<StringEncoding> encoding = std::nullopt,
                   EmptyResponseCodes emptyResponseCodes = ResponseSerializerSettings::defaultEmptyResponseCodes(),
                   EmptyRequestMethods emptyRequestMethods = ResponseSerializerSettings::defaultEmptyRequestMethods()) {
    return publishResponse(request,
                           std::make_shared<const StringResponseSerializer>(std::move(preprocessor), std::move(encoding),
                                                                            std::move(emptyResponseCodes),
                                                                            std::move(emptyRequestMethods)),
                           std::move(queue));
}

// `T` only picks the type to decode.
template <class T, ResponseRequest Req>
auto publishDecodable(const std::shared_ptr<Req>& request,
                      platform::DispatchQueuePtr queue = platform::DispatchQueue::main(),
                      DataPreprocessorPtr preprocessor = ResponseSerializerSettings::defaultDataPreprocessor(),
                      DataDecoderPtr decoder = std::make_shared<JSONDecoder>(),
                      EmptyResponseCodes emptyResponseCodes = ResponseSerializerSettings::defaultEmptyResponseCodes(),
                      EmptyRequestMethods emptyRequestMethods = ResponseSerializerSettings::defaultEmptyRequestMethods()) {
    // The default decoder is a new JSONDecoder made for each call; the serializer owns the decoder
    // it is given.
    return publishResponse(request,
                           std::make_shared<const DecodableResponseSerializer<T>>(
                               std::move(preprocessor), std::move(decoder), std::move(emptyResponseCodes),
                               std::move(emptyRequestMethods)),
                           std::move(queue));
}

// The record's value is the received bytes as an optional, with no serializer run.
DataResponsePublisher<std::optional<Data>>
publishUnserialized(const std::shared_ptr<DataRequest>& request,
                    platform::DispatchQueuePtr queue = platform::DispatchQueue::main());

// The URL the finished file was moved to.
DownloadResponsePublisher<platform::URL>
publishFileURL(const std::shared_ptr<DownloadRequest>& request,
               platform::DispatchQueuePtr queue = platform::DispatchQueue::main());

// Unlike publishFileURL, the value here is an optional URL taken from the raw response, so a
// missing file location is not a failure.
DownloadResponsePublisher<std::optional<platform::URL>>
publishUnserialized(const std::shared_ptr<DownloadRequest>& request,
                    platform::DispatchQueuePtr queue = platform::DispatchQueue::main());

} // namespace dz
