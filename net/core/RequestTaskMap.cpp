#include "net/core/RequestTaskMap.hpp"

#include "platform/foundation/Fatal.hpp"

namespace dz {

std::vector<RequestPtr> RequestTaskMap::requests() const {
    std::vector<RequestPtr> out;
    out.reserve(tasksToRequests_.size());
    for (const auto& [task, request] : tasksToRequests_) out.push_back(request);
    return out;
}

void RequestTaskMap::insert(const RequestPtr& request, const TaskPtr& task) {
    requestsToTasks_[request] = task;
    tasksToRequests_[task] = request;
    taskEvents_[task] = TaskEvents{};
}

RequestPtr RequestTaskMap::requestFor(const TaskPtr& task) const {
    auto it = tasksToRequests_.find(task);
    return it == tasksToRequests_.end() ? nullptr : it->second;
}

RequestTaskMap::TaskPtr RequestTaskMap::taskFor(const RequestPtr& request) const {
    auto it = requestsToTasks_.find(request);
    return it == requestsToTasks_.end() ? nullptr : it->second;
}

std::optional<RequestTaskMap::TaskEvents> RequestTaskMap::eventsFor(const TaskPtr& task) const {
    auto it = taskEvents_.find(task);
    if (it == taskEvents_.end()) return std::nullopt;
    return it->second;
}

void RequestTaskMap::remove(const TaskPtr& task) {
    auto it = tasksToRequests_.find(task);
    if (it == tasksToRequests_.end())
        platform::fatalError("RequestTaskMap consistency error: no request corresponding to task found.");
    const RequestPtr request = it->second;
    tasksToRequests_.erase(it);
    requestsToTasks_.erase(request);
    taskEvents_.erase(task);
}

bool RequestTaskMap::disassociate(const TaskPtr& task, bool TaskEvents::*arrived, bool TaskEvents::*other,
                                  const char* duplicateMessage) {
    auto it = taskEvents_.find(task);
    if (it == taskEvents_.end())
        platform::fatalError("RequestTaskMap consistency error: no events corresponding to task found.");
    if (it->second.*arrived) platform::fatalError(duplicateMessage);
    if (!(it->second.*other)) {
        it->second.*arrived = true;
        return false;
    }
    remove(task);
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
