/*
 * Defines the raw-data and string sequences of a data-stream task. Each passes makeStream a
 * registration that adds the matching stream handler.
 */
#include "net/frontends/DataStreamTask.hpp"

namespace dz {

DataStreamTask::Sequence<Data, Never> DataStreamTask::streamingData(bool automaticallyCancelling,
                                                                    BufferingPolicy bufferingPolicy) const {
    return makeStream<Data, Never>(automaticallyCancelling, bufferingPolicy,
                                   [](DataStreamRequest& request, DataStreamRequest::Handler<Data, Never> handler) {
                                       // The queue is made inside the registration, so each
                                       // iteration creates a new one from the request's id.
                                       request.addStreamHandler(makeStreamCompletionQueue(request.id()),
                                                                std::move(handler));
                                   });
}

DataStreamTask::Sequence<std::string, Never> DataStreamTask::streamingStrings(bool automaticallyCancelling,
                                                                              BufferingPolicy bufferingPolicy) const {
    return makeStream<std::string, Never>(
        automaticallyCancelling, bufferingPolicy,
        [](DataStreamRequest& request, DataStreamRequest::Handler<std::string, Never> handler) {
            // Failure is Never here, unlike the serializer-based sequences, which use DZError.
            request.addStringStreamHandler(makeStreamCompletionQueue(request.id()), std::move(handler));
        });
}

} // namespace dz
