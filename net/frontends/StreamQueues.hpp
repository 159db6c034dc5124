#pragma once
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/foundation/UUID.hpp"

namespace dz {

// The process's one concurrent queue under every stream registration's own
// queue, made on first use: different requests' stream values are delivered
// in parallel.
const platform::DispatchQueuePtr& concurrencySingleEventQueue();

// A new serial queue for one registration, on which the request hands that
// registration its values, in order. Every queue made for one request has the
// same label; each is still a queue of its own.
platform::DispatchQueuePtr makeStreamCompletionQueue(const platform::UUID& requestID);

} // namespace dz
