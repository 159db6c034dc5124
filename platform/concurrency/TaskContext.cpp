/*
 * Resumes coroutines by posting them to the global concurrent queue, whose blocks run on the
 * worker pool.
 */
#include "platform/concurrency/TaskContext.hpp"

#include "platform/dispatch/DispatchQueue.hpp"

namespace platform::detail {

void resumeLater(std::coroutine_handle<> handle) {
    // Captures only the handle, so the block resumes the coroutine on whichever pool thread picks
    // it up.
    DispatchQueue::global()->async([handle] { handle.resume(); });
}

} // namespace platform::detail
