/*
 * Each entry point converts the request pointer to DataRequest or DownloadRequest, as
 * SerializingRequestOf picks, so that the serializingResponse overload for that kind receives it.
 * automaticallyCancelling is passed through unchanged and is false by default, so dropping the
 * awaiting task leaves the request running unless the caller asks otherwise.
 */
#pragma once
// The ready-made serializing entry points shared by data (and upload) and
// download requests: each builds one serializer and hands it to the kind's
// serializingResponse.
#include "net/frontends/DataTask.hpp"
#include "net/frontends/DownloadTask.hpp"

#include <concepts>
#include <type_traits>

namespace dz {

namespace detail {
// Uploads are data requests here.
template <class R>
using SerializingRequestOf = std::conditional_t<std::derived_from<R, DataRequest>, DataRequest, DownloadRequest>;
// Restricts the entry points to the two request kinds. For a type derived from both,
// SerializingRequestOf picks DataRequest, because its check comes first.
template <class R>
concept SerializingRequest = std::derived_from<R, DataRequest> || std::derived_from<R, DownloadRequest>;
} // namespace detail

// The serializer is made as a shared const object, so the request and the task can both hold it.
template <detail::SerializingRequest R>
auto serializingData(const std::shared_ptr<R>& request, bool automaticallyCancelling = false,
                     DataPreprocessorPtr dataPreprocessor = ResponseSerializerSettings::defaultDataPreprocessor(),
                     EmptyResponseCodes emptyResponseCodes = ResponseSerializerSettings::defaultEmptyResponseCodes(),
                     EmptyRequestMethods emptyRequestMethods = ResponseSerializerSettings::defaultEmptyRequestMethods()) {
    return serializingResponse(std::shared_ptr<detail::SerializingRequestOf<R>>(request),
                               std::make_shared<const DataResponseSerializer>(
                                   std::move(dataPreprocessor), std::move(emptyResponseCodes), std::move(emptyRequestMethods)),
                               automaticallyCancelling);
}

// Works the same way as serializingData with a StringResponseSerializer; the encoding is copied
// into the serializer, and its default of nullopt is passed on as it is.
template <detail::SerializingRequest R>
auto serializingString(const std::shared_ptr<R>& request, bool automaticallyCancelling = false,
                       DataPreprocessorPtr dataPreprocessor = ResponseSerializerSettings::defaultDataPreprocessor(),
                       std::optional<StringEncoding> encoding = std::nullopt,
                       EmptyResponseCodes emptyResponseCodes = ResponseSerializerSettings::defaultEmptyResponseCodes(),
                       EmptyRequestMethods emptyRequestMethods = ResponseSerializerSettings::defaultEmptyRequestMethods()) {
    return serializingResponse(std::shared_ptr<detail::SerializingRequestOf<R>>(request),
                               std::make_shared<const StringResponseSerializer>(std::move(dataPreprocessor), encoding,
                                                                                std::move(emptyResponseCodes),
                                                                                std::move(emptyRequestMethods)),
                               automaticallyCancelling);
}

// T cannot be deduced from the arguments, so it comes first and must be written out; R is still
// deduced from the request.
template <class T, detail::SerializingRequest R>
auto serializingDecodable(const std::shared_ptr<R>& request, bool automaticallyCancelling = false,
                          DataPreprocessorPtr dataPreprocessor = ResponseSerializerSettings::defaultDataPreprocessor(),
                          DataDecoderPtr decoder = std::make_shared<JSONDecoder>(),
                          EmptyResponseCodes emptyResponseCodes = ResponseSerializerSettings::defaultEmptyResponseCodes(),
                          EmptyRequestMethods emptyRequestMethods = ResponseSerializerSettings::defaultEmptyRequestMethods()) {
    return serializingResponse(std::shared_ptr<detail::SerializingRequestOf<R>>(request),
                               std::make_shared<const DecodableResponseSerializer<T>>(
                                   std::move(dataPreprocessor), std::move(decoder), std::move(emptyResponseCodes),
                                   std::move(emptyRequestMethods)),
                               automaticallyCancelling);
}

} // namespace dz
