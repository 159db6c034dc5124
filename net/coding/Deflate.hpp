#pragma once
#include "platform/foundation/Data.hpp"

namespace dz {

// A body as a zlib stream: the header bytes 0x78 0x5E, the body as raw
// DEFLATE, then the Adler-32 checksum of the body, most significant byte
// first. Any standard inflater reads it back. Throws the compressor's error
// (an ErrorPtr) when compression fails.
platform::Data deflate(const platform::Data& body);

} // namespace dz
