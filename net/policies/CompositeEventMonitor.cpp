#include "net/policies/CompositeEventMonitor.hpp"

namespace dz {

CompositeEventMonitor::CompositeEventMonitor(std::vector<EventMonitorPtr> monitors)
    : queue_(platform::DispatchQueue::serial(queueLabel)),
      monitors_(std::make_shared<MonitorList>(std::move(monitors))) {}

void CompositeEventMonitor::deliver(Delivery delivery) {
    queue_->async([monitors = monitors_, delivery = std::move(delivery)] {
        // The lock only covers the walk and the enqueues; members run later,
        // each in its own work item on its own queue.
        monitors->write([&](std::vector<EventMonitorPtr>& list) {
            for (const auto& monitor : list)
                monitor->queue()->async([monitor, delivery] { delivery(*monitor); });
        });
    });
}

} // namespace dz
