/*
 * Defines the factories that are not templates. The two publishUnserialized overloads use the
 * constructors that read the request's unserialized response. publishFileURL builds its publisher
 * from a delivery lambda that asks the request for the file URL on the given queue.
 */
#include "net/frontends/ResponsePublishers.hpp"

namespace dz {

DataResponsePublisher<std::optional<Data>> publishUnserialized(const std::shared_ptr<DataRequest>& request,
                                                               platform::DispatchQueuePtr queue) {
    return DataResponsePublisher<std::optional<Data>>(request, std::move(queue));
}

DownloadResponsePublisher<platform::URL> publishFileURL(const std::shared_ptr<DownloadRequest>& request,
                                                        platform::DispatchQueuePtr queue) {
    return DownloadResponsePublisher<platform::URL>(
        request, [request, queue](DownloadResponsePublisher<platform::URL>::Delivery delivery) {
            // The lambda holds its own copies of the request and queue pointers, so the request
            // stays alive as long as the publisher does.
            return request->responseURL(queue, std::move(delivery));
        });
}

DownloadResponsePublisher<std::optional<platform::URL>>
publishUnserialized(const std::shared_ptr<DownloadRequest>& request, platform::DispatchQueuePtr queue) {
    return DownloadResponsePublisher<std::optional<platform::URL>>(request, std::move(queue));
}

} // namespace dz
