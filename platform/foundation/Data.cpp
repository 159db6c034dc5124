#include "platform/foundation/Data.hpp"

namespace platform {

Data dataFromString(std::string_view text) {
    return Data(text.begin(), text.end());
}

std::string stringFromData(const Data& data) {
    return std::string(data.begin(), data.end());
}

} // namespace platform
