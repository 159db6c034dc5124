/*
 * Keeps a two-way pairing of requests and their tasks: `tasks_` maps each task to its request and
 * its two end-event flags, and `requestsToTasks_` maps each request back to a task. `insert`
 * writes both maps, and every removal goes through `removeEntry`, which erases the task's entry
 * first and then the request's. The end-event calls mark the first event that arrives and remove
 * the pair on the second. Erased nodes are extracted, emptied and kept in per-map spare lists, and
 * later inserts of new keys reuse them.
 */
#include "net/core/RequestTaskMap.hpp"

#include "platform/foundation/Fatal.hpp"

namespace dz {

namespace {

// Applies to each spare list separately. When a list is full, the extracted node is dropped and
// freed as its handle goes out of scope.
constexpr std::size_t maximumSpareNodes = 64;

// map[key] = value, in a kept node when the key is new and one is at hand.
template <class Map, class Key, class Value>
void assign(Map& map, std::vector<typename Map::node_type>& spare, const Key& key, Value&& value) {
    // An existing key is overwritten in place and no spare node is used.
    if (auto it = map.find(key); it != map.end()) {
        it->second = std::forward<Value>(value);
        return;
    }
    if (spare.empty()) {
        map.emplace(key, std::forward<Value>(value));
        return;
    }
    auto node = std::move(spare.back());
    spare.pop_back();
    // A node handle's key is writable, so the kept node can take the new key before it is
    // reinserted. The key is known to be absent, so the insert succeeds.
    node.key() = key;
    node.mapped() = std::forward<Value>(value);
    map.insert(std::move(node));
}

// map.erase(it), keeping the node, emptied, while fewer than the maximum are kept.
template <class Map>
void eraseKeepingNode(Map& map, std::vector<typename Map::node_type>& spare, typename Map::iterator it) {
    auto node = map.extract(it);
    if (spare.size() >= maximumSpareNodes) return;
    // Resetting the key and value releases the shared pointers, so a kept node never keeps a
    // finished request or task alive.
    node.key() = {};
    node.mapped() = {};
    spare.push_back(std::move(node));
}

} // namespace

std::vector<RequestPtr> RequestTaskMap::requests() const {
    std::vector<RequestPtr> out;
    out.reserve(tasks_.size());
    // There is one element per live task, in the map's unspecified iteration order.
    for (const auto& [task, entry] : tasks_) out.push_back(entry.request);
    return out;
}

void RequestTaskMap::insert(const RequestPtr& request, const TaskPtr& task) {
    assign(requestsToTasks_, spareRequestNodes_, request, task);
    assign(tasks_, spareTaskNodes_, task, TaskEntry{request, TaskEvents{}});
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
    // The request is taken out before the node is extracted and emptied, because it is still
    // needed to find the reverse entry.
    const RequestPtr request = std::move(it->second.request);
    eraseKeepingNode(tasks_, spareTaskNodes_, it);
    if (auto other = requestsToTasks_.find(request); other != requestsToTasks_.end())
        eraseKeepingNode(requestsToTasks_, spareRequestNodes_, other);
}

// For example, completion arrives first: `completed` is set and false is returned. Metrics arrive
// later, see `completed`, remove the pair and return true. A second call for the same event stops
// the process.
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
