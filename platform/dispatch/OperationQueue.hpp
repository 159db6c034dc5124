#pragma once
#include "platform/dispatch/DispatchQueue.hpp"

#include <functional>
#include <memory>
#include <string>

namespace platform {

// The delegate queue of a URL session: runs one operation at a time, in the
// order added, as blocks of its underlying serial queue.
class OperationQueue {
public:
    OperationQueue(std::string name, DispatchQueuePtr underlyingQueue, int maxConcurrentOperationCount = 1);

    const std::string& name() const { return name_; }
    const DispatchQueuePtr& underlyingQueue() const { return underlying_; }
    int maxConcurrentOperationCount() const { return maxConcurrent_; }

    void addOperation(DispatchBlock operation);
    // Runs `operation` on the calling thread, as an operation of this queue,
    // when the queue is idle; answers false (and runs nothing) otherwise.
    // `queuedMeanwhile` as for DispatchQueue::runIfIdle.
    bool runIfIdle(const std::function<void()>& operation, bool* queuedMeanwhile = nullptr) {
        return underlying_->runIfIdle(operation, queuedMeanwhile);
    }

private:
    std::string name_;
    DispatchQueuePtr underlying_;
    int maxConcurrent_;
};

} // namespace platform
