#include "net/policies/ClosureEventMonitor.hpp"

#include "platform/foundation/Fatal.hpp"

namespace dz {

ClosureEventMonitor::ClosureEventMonitor(platform::DispatchQueuePtr queue) : queue_(std::move(queue)) {
    platform::precondition(queue_ != nullptr, "ClosureEventMonitor needs a queue to deliver its events on.");
}

} // namespace dz
