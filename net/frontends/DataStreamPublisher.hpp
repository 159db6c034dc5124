#pragma once
#include "net/coding/ResponseSerialization.hpp"
#include "net/core/DZError.hpp"
#include "net/frontends/RequestPublisher.hpp"
#include "net/requests/DataStreamRequest.hpp"
#include "net/requests/DataStreamSerializer.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/foundation/Result.hpp"
#include "platform/publishers/AnyPublisher.hpp"
#include "platform/publishers/CompactMap.hpp"
#include "platform/publishers/ResultValues.hpp"

#include <concepts>
#include <memory>
#include <optional>
#include <string>

namespace dz {

namespace detail {

struct EndsWithCompletion {
    template <class S>
    static bool isLast(const S& stream) { return stream.completion() != nullptr; }
};

} // namespace detail

// A data-stream request as a publisher: one value per serialized chunk, then
// the request's completion as a last value, then finished. It never fails:
// a chunk that could not be serialized carries a failed result, a failed
// request the completion's error.
template <class Value>
class DataStreamPublisher final
    : public detail::RequestPublisher<DataStreamRequest, DataStreamRequest::Stream<Value, DZError>,
                                      detail::EndsWithCompletion> {
    using Base = detail::RequestPublisher<DataStreamRequest, DataStreamRequest::Stream<Value, DZError>,
                                          detail::EndsWithCompletion>;

public:
    using Stream = DataStreamRequest::Stream<Value, DZError>;
    using Base::Base;

    // Serializes each chunk with `serializer`; every value arrives on `queue`.
    template <class S>
        requires std::same_as<typename S::SerializedObject, Value>
    DataStreamPublisher(const std::shared_ptr<DataStreamRequest>& request, platform::DispatchQueuePtr queue,
                        std::shared_ptr<const S> serializer)
        : Base(request, [request, queue, serializer](typename Base::Delivery delivery) {
              return request->addSerializedStreamHandler(serializer, queue, std::move(delivery));
          }) {}

    // Each chunk's result; a completion with an error becomes a failed
    // result, one without is left out.
    platform::AnyPublisher<platform::Result<Value, DZError>, platform::Never> resultPublisher() const {
        using ResultType = platform::Result<Value, DZError>;
        return platform::eraseToAnyPublisher(platform::compactMap(
            static_cast<const Base&>(*this), [](const Stream& stream) -> std::optional<ResultType> {
                if (const auto* result = stream.result()) return *result;
                if (const auto* completion = stream.completion(); completion && completion->error)
                    return ResultType::failure(*completion->error);
                return std::nullopt;
            }));
    }

    // Each chunk's value; the first failed chunk, or a request that fails,
    // fails the publisher with that error.
    platform::AnyPublisher<Value, DZError> valuePublisher() const {
        return platform::eraseToAnyPublisher(platform::resultValues(resultPublisher()));
    }
};

template <class S>
DataStreamPublisher<typename S::SerializedObject>
publishStream(const std::shared_ptr<DataStreamRequest>& request, std::shared_ptr<const S> serializer,
              platform::DispatchQueuePtr queue = platform::DispatchQueue::main()) {
    return DataStreamPublisher<typename S::SerializedObject>(request, std::move(queue), std::move(serializer));
}

// Each chunk as it came.
DataStreamPublisher<Data> publishData(const std::shared_ptr<DataStreamRequest>& request,
                                      platform::DispatchQueuePtr queue = platform::DispatchQueue::main());

// Each chunk decoded as UTF-8 on its own.
DataStreamPublisher<std::string> publishString(const std::shared_ptr<DataStreamRequest>& request,
                                               platform::DispatchQueuePtr queue = platform::DispatchQueue::main());

// Each chunk decoded as one `T`. The decoder comes before the preprocessor
// here, unlike the response publishers.
template <class T>
DataStreamPublisher<T>
publishDecodable(const std::shared_ptr<DataStreamRequest>& request,
                 platform::DispatchQueuePtr queue = platform::DispatchQueue::main(),
                 DataDecoderPtr decoder = std::make_shared<JSONDecoder>(),
                 DataPreprocessorPtr preprocessor = ResponseSerializerSettings::defaultDataPreprocessor()) {
    return publishStream(request,
                         std::make_shared<const DecodableStreamSerializer<T>>(std::move(decoder), std::move(preprocessor)),
                         std::move(queue));
}

} // namespace dz
