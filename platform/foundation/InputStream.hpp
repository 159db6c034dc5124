#pragma once
#include "platform/foundation/Data.hpp"
#include "platform/foundation/Error.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

namespace platform {

enum class StreamStatus { notOpen, opening, open, reading, writing, atEnd, closed, error };

// Status and error shared by input and output streams. Status and error may be
// read from any thread; reading and writing belong to one thread at a time.
class StreamBase {
public:
    virtual ~StreamBase();
    virtual void open() = 0;
    virtual void close() = 0;
    StreamStatus streamStatus() const { return status_.load(); }
    ErrorPtr streamError() const;

protected:
    void setStatus(StreamStatus status) { status_.store(status); }
    void fail(ErrorPtr error);

private:
    std::atomic<StreamStatus> status_{StreamStatus::notOpen};
    mutable std::mutex errorLock_;
    ErrorPtr error_;
};

class InputStream : public StreamBase {
public:
    // Bytes read (0 at the end), or -1 on error (see streamError()) or when
    // the stream is not open.
    virtual long read(std::uint8_t* buffer, std::size_t maxLength) = 0;
    virtual bool hasBytesAvailable() const = 0;
    // Whether a read now would wait for bytes still on their way (a pipe whose
    // writer has not caught up). A stream whose reads never wait answers false.
    virtual bool readWouldWait() const { return false; }
};

class DataInputStream final : public InputStream {
public:
    explicit DataInputStream(Data data);
    void open() override;
    void close() override;
    long read(std::uint8_t* buffer, std::size_t maxLength) override;
    bool hasBytesAvailable() const override;
    // All the bytes, wherever reading has got to.
    const Data& data() const { return data_; }

private:
    Data data_;
    std::size_t offset_ = 0;
};

class FileInputStream final : public InputStream {
public:
    explicit FileInputStream(std::string path);
    ~FileInputStream() override;
    void open() override;
    void close() override;
    long read(std::uint8_t* buffer, std::size_t maxLength) override;
    bool hasBytesAvailable() const override;
    const std::string& path() const { return path_; }

private:
    std::string path_;
    int fd_ = -1;
};

} // namespace platform
