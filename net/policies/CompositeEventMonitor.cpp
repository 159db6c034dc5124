#include "net/policies/CompositeEventMonitor.hpp"

namespace dz {

CompositeEventMonitor::CompositeEventMonitor(std::vector<EventMonitorPtr> monitors)
    : queue_(platform::DispatchQueue::serial(queueLabel)),
      monitors_(std::make_shared<MonitorList>(std::move(monitors))) {}

void CompositeEventMonitor::deliver(Delivery delivery) {
    queue_->async([monitors = monitors_, delivery = std::move(delivery)] {
        // The list is copied out of its lock first: a member's `queue` getter
        // is the member's own code and may use the composite itself. The walk
        // runs on this serial queue, so the order of events and members holds.
        for (const auto& monitor : monitors->load())
            monitor->queue()->async([monitor, delivery] { delivery(*monitor); });
    });
}

} // namespace dz
