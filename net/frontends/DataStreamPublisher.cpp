/*
 * Builds the two ready-made stream publishers by giving publishStream a new serializer, for raw
 * chunks or for chunks as strings, together with the caller's delivery queue.
 */
#include "net/frontends/DataStreamPublisher.hpp"

namespace dz {

DataStreamPublisher<Data> publishData(const std::shared_ptr<DataStreamRequest>& request,
                                      platform::DispatchQueuePtr queue) {
    return publishStream(request, std::make_shared<const PassthroughStreamSerializer>(), std::move(queue));
}

DataStreamPublisher<std::string> publishString(const std::shared_ptr<DataStreamRequest>& request,
                                               platform::DispatchQueuePtr queue) {
    return publishStream(request, std::make_shared<const StringStreamSerializer>(), std::move(queue));
}

} // namespace dz
