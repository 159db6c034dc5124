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
        // is the member's own code and may use the composite itself.
        auto members = std::make_shared<const std::vector<EventMonitorPtr>>(monitors->load());
        // Each member is asked for its queue anew for every event, since a
        // member may move. What is bound for one queue leaves in one block
        // that hands each event to its members there in list order before
        // the next event, as single deliveries would.
        using Work = std::vector<std::pair<std::size_t, std::size_t>>; // (event, member)
        std::vector<std::pair<platform::DispatchQueuePtr, Work>> blocks;
        for (std::size_t event = 0; event < batch->size(); ++event)
            for (std::size_t member = 0; member < members->size(); ++member) {
                auto queue = platform::queueOrMain((*members)[member]->queue());
                auto it = std::find_if(blocks.begin(), blocks.end(), [&](const auto& b) { return b.first == queue; });
                if (it == blocks.end()) it = blocks.insert(blocks.end(), {std::move(queue), {}});
                it->second.emplace_back(event, member);
            }
        for (auto& [queue, work] : blocks)
            queue->async([work = std::move(work), batch, members] {
                for (const auto& [event, member] : work) (*batch)[event](*(*members)[member]);
            });
    });
}

} // namespace dz
