/*
 * Decodes each stream chunk as UTF-8 text through the shared text helper.
 */
#include "net/requests/DataStreamSerializer.hpp"

#include "net/core/Text.hpp"

namespace dz {

Serialized<std::string> StringStreamSerializer::serialize(const Data& chunk) const {
    return text::decodeUTF8(chunk);
}

} // namespace dz
