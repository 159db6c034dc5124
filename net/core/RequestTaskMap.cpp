#include "net/core/RequestTaskMap.hpp"

#include "platform/foundation/Fatal.hpp"

namespace dz {

std::vector<RequestPtr> RequestTaskMap::requests() const {
    std::vector<RequestPtr> out;
    out.reserve(tasks_.size());
    for (const auto& [task, entry] : tasks_) out.push_back(entry.request);
    return out;
}

void RequestTaskMap::insert(const RequestPtr& request, const TaskPtr& task) {
    requestsToTasks_[request] = task;
    tasks_[task] = TaskEntry{request, TaskEvents{}};
}

RequestPtr RequestTaskMap::requestFor(const TaskPtr& task) const {
    auto it = tasks_.find(task);
    return it == tasks_.end() ? nullptr : it->second.request;
}

RequestTaskMap::TaskPtr RequestTaskMap::taskFor(const RequestPtr& request) const {
    auto it = requestsToTasks_.find(request);
    return it == requestsToTasks_.end() ? nullptr : it->second;
}

std::optional<RequestTaskMap::TaskEvents> RequestTaskMap::eventsFor(const TaskPtr& task) const {
    auto it = tasks_.find(task);
    if (it == tasks_.end()) return std::nullopt;
    return it->second.events;
}

void RequestTaskMap::remove(const TaskPtr& task) {
    auto it = tasks_.find(task);
    if (it == tasks_.end())
        platform::fatalError("RequestTaskMap consistency error: no request corresponding to task found.");
    removeEntry(it);
}

void RequestTaskMap::removeEntry(Tasks::iterator it) {
    const RequestPtr request = std::move(it->second.request);
    tasks_.erase(it);
    requestsToTasks_.erase(request);
}

bool RequestTaskMap::disassociate(const TaskPtr& task, bool TaskEvents::*arrived, bool TaskEvents::*other,
                                  const char* duplicateMessage) {
    auto it = tasks_.find(task);
    if (it == tasks_.end())
        platform::fatalError("RequestTaskMap consistency error: no events corresponding to task found.");
    TaskEvents& events = it->second.events;
    if (events.*arrived) platform::fatalError(duplicateMessage);
    if (!(events.*other)) {
        events.*arrived = true;
        return false;
    }
    removeEntry(it);
    return true;
}

bool RequestTaskMap::disassociateIfNecessaryAfterGatheringMetricsForTask(const TaskPtr& task) {
    return disassociate(task, &TaskEvents::metricsGathered, &TaskEvents::completed,
                        "RequestTaskMap consistency error: duplicate metricsGatheredForTask call.");
}

bool RequestTaskMap::disassociateIfNecessaryAfterCompletingTask(const TaskPtr& task) {
    return disassociate(task, &TaskEvents::completed, &TaskEvents::metricsGathered,
                        "RequestTaskMap consistency error: duplicate completionReceivedForTask call.");
}

} // namespace dz
