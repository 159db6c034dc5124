#pragma once
#include "platform/dispatch/DispatchQueue.hpp"

#include <functional>

namespace platform {

// Runs `work` on `queue` after `seconds`, as `DispatchQueue::after` does, and
// answers a call that lets go of the work if it has not been handed to the
// queue yet: the work, the queue and all the work holds are freed then, not
// when the delay is over. The call may be made from any thread, any number
// of times; once the work is on its way to the queue it changes nothing.
std::function<void()> afterUnlessStopped(const DispatchQueuePtr& queue, double seconds, std::function<void()> work);

} // namespace platform
