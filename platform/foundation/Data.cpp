/*
 * Copies bytes between strings and Data unchanged, with no encoding check, by viewing each side's
 * characters as the other's byte type.
 */
#include "platform/foundation/Data.hpp"

namespace platform {

Data dataFromString(std::string_view text) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    return Data(bytes, bytes + text.size());
}

std::string stringFromData(const Data& data) {
    return std::string(reinterpret_cast<const char*>(data.data()), data.size());
}

void appendBytes(Data& data, const void* bytes, std::size_t n) {
    const auto* first = static_cast<const std::uint8_t*>(bytes);
    // With n zero nothing is appended.
    data.insert(data.end(), first, first + n);
}

} // namespace platform
