#include "net/policies/ClosureEventMonitor.hpp"

#include "platform/foundation/Fatal.hpp"

namespace dz {

// Without a queue the monitor keeps the interface's default, the main queue.
ClosureEventMonitor::ClosureEventMonitor(platform::DispatchQueuePtr queue)
    : queue_(platform::queueOrMain(std::move(queue))) {}

} // namespace dz
