/*
 * Keeps written bytes in a growing buffer guarded by `lock_`, so `data()` can copy them while
 * writes go on; writes are accepted only while the status is open.
 */
#include "platform/foundation/OutputStream.hpp"

namespace platform {

void MemoryOutputStream::open() {
    // Only a stream that was never opened opens, so a closed stream cannot be reopened.
    if (streamStatus() == StreamStatus::notOpen) setStatus(StreamStatus::open);
}

void MemoryOutputStream::close() { setStatus(StreamStatus::closed); }

long MemoryOutputStream::write(const std::uint8_t* buffer, std::size_t length) {
    if (streamStatus() != StreamStatus::open) return -1;
    std::lock_guard guard(lock_);
    // The whole buffer is appended, so a successful write always returns `length`.
    data_.insert(data_.end(), buffer, buffer + length);
    return static_cast<long>(length);
}

bool MemoryOutputStream::hasSpaceAvailable() const { return streamStatus() == StreamStatus::open; }

Data MemoryOutputStream::data() const {
    std::lock_guard guard(lock_);
    return data_;
}

} // namespace platform
