/*
 * Reports misuse of a checked continuation: a second resume stops the process, while one dropped
 * without resuming is only written to the system log.
 */
#include "platform/concurrency/CheckedContinuation.hpp"

#include "platform/foundation/Fatal.hpp"
#include "platform/foundation/SystemLog.hpp"

namespace platform::detail {

void continuationResumedTwice(const std::string& function) {
    fatalError("Continuation misuse: " + function + " tried to resume its continuation more than once.");
}

void reportLeakedContinuation(const std::string& function) {
    // Logging alone does not end the await: the caller resumes it with `ContinuationLeaked` right
    // after.
    systemLog("Continuation misuse: " + function +
              " dropped its continuation without resuming it; the awaiting task ends with an error.");
}

} // namespace platform::detail
