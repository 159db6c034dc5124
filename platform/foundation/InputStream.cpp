/*
 * Holds the status and error shared by all streams, and two input streams, one over bytes in
 * memory and one over a file. Status sits in an atomic and the error under a mutex; fail() stores
 * the error before it sets the error status, so a thread that sees that status then finds the
 * error. Both streams go from notOpen to open on open(), report atEnd once reading has reached the
 * end, and refuse reads in any status other than open, reading and atEnd.
 */
#include "platform/foundation/InputStream.hpp"

#include "platform/foundation/FileSystem.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace platform {

StreamBase::~StreamBase() = default;

ErrorPtr StreamBase::streamError() const {
    std::lock_guard guard(errorLock_);
    return error_;
}

void StreamBase::fail(ErrorPtr error) {
    {
        std::lock_guard guard(errorLock_);
        error_ = std::move(error);
    }
    // The lock is released first; the error is already in place when the status turns to error.
    setStatus(StreamStatus::error);
}

namespace {
// States a read may be made in; notOpen, opening, writing, closed and error refuse it.
bool readable(StreamStatus status) {
    return status == StreamStatus::open || status == StreamStatus::reading || status == StreamStatus::atEnd;
}
} // namespace

DataInputStream::DataInputStream(Data data) : data_(std::move(data)) {}

void DataInputStream::open() {
    // Only a stream never opened is opened; opening again after close does nothing.
    if (streamStatus() == StreamStatus::notOpen) setStatus(StreamStatus::open);
}

void DataInputStream::close() { setStatus(StreamStatus::closed); }

long DataInputStream::read(std::uint8_t* buffer, std::size_t maxLength) {
    if (!readable(streamStatus())) return -1;
    // offset_ never passes the size, so this cannot wrap: 10 bytes read 4 at a time give 4, 4,
    // then 2 with atEnd, and 0 after that.
    std::size_t count = std::min(maxLength, data_.size() - offset_);
    if (count > 0) std::memcpy(buffer, data_.data() + offset_, count);
    offset_ += count;
    // The read that takes the last byte already sets atEnd; empty data is atEnd after its first
    // read.
    setStatus(offset_ == data_.size() ? StreamStatus::atEnd : StreamStatus::open);
    return static_cast<long>(count);
}

bool DataInputStream::hasBytesAvailable() const {
    return readable(streamStatus()) && offset_ < data_.size();
}

FileInputStream::FileInputStream(std::string path) : path_(std::move(path)) {}

FileInputStream::~FileInputStream() {
    if (fd_ >= 0) ::close(fd_);
}

void FileInputStream::open() {
    // A file is opened at most once; a closed or failed stream stays as it is.
    if (streamStatus() != StreamStatus::notOpen) return;
    setStatus(StreamStatus::opening);
    // The system would read the path only up to a NUL byte, as another file.
    if (path_.find('\0') != std::string::npos) {
        fail(posixError(EINVAL, "the path holds a NUL byte"));
        return;
    }
    // Without O_NONBLOCK opening a pipe would wait for a writer, maybe for
    // good, on the thread that reads (a pipe put where a file was named).
    // Once open, reads wait for their bytes as usual.
    fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd_ < 0) {
        fail(posixError(errno, path_));
        return;
    }
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
    setStatus(StreamStatus::open);
}

void FileInputStream::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    // A stream that failed keeps its error status after close.
    if (streamStatus() != StreamStatus::error) setStatus(StreamStatus::closed);
}

long FileInputStream::read(std::uint8_t* buffer, std::size_t maxLength) {
    if (!readable(streamStatus()) || fd_ < 0) return -1;
    // Once at the end no further system read is made.
    if (streamStatus() == StreamStatus::atEnd) return 0;
    ssize_t count;
    do {
        count = ::read(fd_, buffer, maxLength);
    } while (count < 0 && errno == EINTR);
    if (count < 0) {
        fail(posixError(errno, path_));
        return -1;
    }
    // A zero-byte result for a request above zero is the end of the file; a zero-length request
    // returns 0 and keeps the stream open.
    setStatus(count == 0 && maxLength > 0 ? StreamStatus::atEnd : StreamStatus::open);
    return static_cast<long>(count);
}

bool FileInputStream::hasBytesAvailable() const {
    auto status = streamStatus();
    // Unlike the data stream, this answers true until a read has found the end, since the bytes
    // left in the file are never counted.
    return status == StreamStatus::open || status == StreamStatus::reading;
}

} // namespace platform
