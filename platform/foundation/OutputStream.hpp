#pragma once
#include "platform/foundation/InputStream.hpp"

namespace platform {

class OutputStream : public StreamBase {
public:
    // Bytes written, or -1 on error (see streamError()) or when not open.
    virtual long write(const std::uint8_t* buffer, std::size_t length) = 0;
    virtual bool hasSpaceAvailable() const = 0;
};

// Collects everything written in memory; data() may be read from any thread.
class MemoryOutputStream final : public OutputStream {
public:
    void open() override;
    void close() override;
    long write(const std::uint8_t* buffer, std::size_t length) override;
    bool hasSpaceAvailable() const override;
    Data data() const;

private:
    mutable std::mutex lock_;
    Data data_;
};

} // namespace platform
