/*
 * Derives completion from the two atomic counts, read one after the other, so an update may land
 * between the two reads.
 */
#include "platform/foundation/Progress.hpp"

#include <algorithm>

namespace platform {

double Progress::fractionCompleted() const {
    auto total = totalUnitCount();
    if (total <= 0) return 0.0;
    auto completed = completedUnitCount();
    return std::clamp(static_cast<double>(completed) / static_cast<double>(total), 0.0, 1.0);
}

bool Progress::isFinished() const {
    auto total = totalUnitCount();
    // An unknown total (-1) is never finished, while a total of 0 counts as finished at once.
    return total >= 0 && completedUnitCount() >= total;
}

} // namespace platform
