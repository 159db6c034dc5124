#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Raw bytes: bodies, resume data, stream chunks.
using Data = std::vector<std::uint8_t>;

Data dataFromString(std::string_view text);
std::string stringFromData(const Data& data);

// Appends raw bytes (a curl buffer, a read buffer). Copying through byte
// pointers keeps this one block copy; a range of `char` into `Data` would be
// converted one byte at a time.
void appendBytes(Data& data, const void* bytes, std::size_t n);

} // namespace platform
