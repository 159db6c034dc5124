#include "net/policies/CompositeEventMonitor.hpp"

#include "net/policies/DurizovadNotifications.hpp"

#include <algorithm>

namespace dz {

namespace {
bool onlyNotificationPosters(const std::vector<EventMonitorPtr>& monitors) {
    return std::all_of(monitors.begin(), monitors.end(), [](const EventMonitorPtr& m) {
        return dynamic_cast<const DurizovadNotifications*>(m.get()) != nullptr;
    });
}
bool anyTakesParsedResponses(const std::vector<EventMonitorPtr>& monitors) {
    return std::any_of(monitors.begin(), monitors.end(),
                       [](const EventMonitorPtr& m) { return m->takesParsedResponses(); });
}
// An empty pointer in a caller's list is no member: there is nobody to tell.
std::vector<EventMonitorPtr> members(std::vector<EventMonitorPtr> monitors) {
    std::erase(monitors, nullptr);
    return monitors;
}
} // namespace

CompositeEventMonitor::CompositeEventMonitor(std::vector<EventMonitorPtr> monitors)
    : queue_(platform::DispatchQueue::serial(queueLabel)),
      monitors_(std::make_shared<MonitorList>(members(std::move(monitors)))), empty_(monitors_->load().empty()),
      onlyNotifications_(onlyNotificationPosters(monitors_->load())),
      takesParsedResponses_(anyTakesParsedResponses(monitors_->load())),
      pending_(std::make_shared<Pending>()) {}

// Events wait in one list and leave in batches: a busy session produces
// dozens of events per request, and a queue hop for each of them, times each
// member, costs more than the members' work. Every member still gets every
// event on its own queue, in the order the events were reported.
void CompositeEventMonitor::deliver(Delivery delivery) {
    bool first;
    {
        std::lock_guard lock(pending_->mutex);
        first = pending_->items.empty();
        pending_->items.push_back(std::move(delivery));
    }
    if (!first) return; // the batch already on its way takes this one too
    queue_->async([monitors = monitors_, pending = pending_] {
        auto batch = std::make_shared<std::vector<Delivery>>();
        {
            std::lock_guard lock(pending->mutex);
            batch->swap(pending->items);
        }
        // The list is copied out of its lock first: a member's `queue` getter
        // is the member's own code and may use the composite itself. Members
        // sharing a queue get one block that hands each event to all of them
        // in list order before the next event, as single deliveries would.
        std::vector<std::pair<platform::DispatchQueuePtr, std::vector<EventMonitorPtr>>> groups;
        for (const auto& monitor : monitors->load()) {
            auto queue = platform::queueOrMain(monitor->queue());
            auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == queue; });
            if (it == groups.end()) it = groups.insert(groups.end(), {queue, {}});
            it->second.push_back(monitor);
        }
        for (auto& [queue, members] : groups)
            queue->async([members = std::move(members), batch] {
                for (const auto& d : *batch)
                    for (const auto& m : members) d(*m);
            });
    });
}

} // namespace dz
