#pragma once
#include "net/core/Request.hpp"

#include <unordered_map>
#include <vector>

namespace dz {

// Pairs each request with its current task and tracks the two end events of
// every task (completion and metrics), which arrive in either order. Touched
// only on the session's root queue. Broken invariants stop the process.
class RequestTaskMap {
public:
    using TaskPtr = std::shared_ptr<platform::URLSessionTask>;
    struct TaskEvents {
        bool completed = false;
        bool metricsGathered = false;
        friend bool operator==(const TaskEvents&, const TaskEvents&) = default;
    };

    // Owners of the live tasks.
    std::vector<RequestPtr> requests() const;
    // Records `task` as the current task of `request`.
    void insert(const RequestPtr& request, const TaskPtr& task);
    RequestPtr requestFor(const TaskPtr& task) const;
    TaskPtr taskFor(const RequestPtr& request) const;
    std::optional<TaskEvents> eventsFor(const TaskPtr& task) const;
    void remove(const TaskPtr& task);

    // True when this second end event removed the pair.
    bool disassociateIfNecessaryAfterGatheringMetricsForTask(const TaskPtr& task);
    bool disassociateIfNecessaryAfterCompletingTask(const TaskPtr& task);

    std::size_t count() const { return tasks_.size(); }
    bool isEmpty() const { return tasks_.empty(); }

private:
    bool disassociate(const TaskPtr& task, bool TaskEvents::*arrived, bool TaskEvents::*other,
                      const char* duplicateMessage);

    // A task's request and its end events come and go together: one entry
    // holds both.
    struct TaskEntry {
        RequestPtr request;
        TaskEvents events;
    };
    using Tasks = std::unordered_map<TaskPtr, TaskEntry>;
    using RequestsToTasks = std::unordered_map<RequestPtr, TaskPtr, RequestPtrHash, RequestPtrEqual>;
    void removeEntry(Tasks::iterator it);

    Tasks tasks_;
    RequestsToTasks requestsToTasks_;
    // The nodes of pairs that have gone, emptied and kept for the next pairs
    // (a few dozen at most): a busy session makes its pairs without
    // allocating.
    std::vector<Tasks::node_type> spareTaskNodes_;
    std::vector<RequestsToTasks::node_type> spareRequestNodes_;
};

} // namespace dz
