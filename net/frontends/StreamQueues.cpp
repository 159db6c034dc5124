/*
 * Creates the queues that stream deliveries run on.
 */
#include "net/frontends/StreamQueues.hpp"

namespace dz {

const platform::DispatchQueuePtr& concurrencySingleEventQueue() {
    // Made once, in a thread-safe way, and never deleted, so it stays valid even during static
    // destruction.
    static const auto* queue = new platform::DispatchQueuePtr(platform::DispatchQueue::make(
        "org.durizovad.concurrencySingleEventQueue", platform::DispatchQueue::Kind::concurrent));
    return *queue;
}

platform::DispatchQueuePtr makeStreamCompletionQueue(const platform::UUID& requestID) {
    // Each call makes a new serial queue that targets the shared concurrent queue.
    return platform::DispatchQueue::serial("org.durizovad.concurrencyStreamCompletionQueue-" + requestID.uuidString(),
                                           concurrencySingleEventQueue());
}

} // namespace dz
