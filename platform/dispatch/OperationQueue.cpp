#include "platform/dispatch/OperationQueue.hpp"
#include "platform/foundation/Fatal.hpp"

namespace platform {

OperationQueue::OperationQueue(std::string name, DispatchQueuePtr underlyingQueue, int maxConcurrentOperationCount)
    : name_(std::move(name)), underlying_(std::move(underlyingQueue)), maxConcurrent_(maxConcurrentOperationCount) {
    // Only the serial form is used: one operation at a time on a serial queue.
    precondition(maxConcurrent_ == 1, "OperationQueue supports maxConcurrentOperationCount 1 only");
    if (!underlying_) underlying_ = DispatchQueue::serial(name_);
    precondition(underlying_->isSerial(), "OperationQueue needs a serial underlying queue");
}

void OperationQueue::addOperation(DispatchBlock operation) { underlying_->async(std::move(operation)); }

} // namespace platform
