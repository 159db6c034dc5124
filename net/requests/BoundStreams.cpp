/*
 * A one-way byte pipe over a shared BoundStreamState. The output end copies each written chunk
 * into a deque and wakes readers; the input end waits on the condition variable, copies across
 * chunk boundaries and drops the chunks it has used up. Both ends touch the state only under its
 * mutex. Each flow-control handler is copied out under the lock and called after it is released,
 * so a handler that calls shouldHoldBack() never tries to take a mutex its own thread already
 * holds. Ending the body and detaching the reader are one-way flags, and each wakes every blocked
 * reader.
 */
#include "net/requests/BoundStreams.hpp"

#include "platform/foundation/Error.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>

namespace dz {

struct BoundStreamState {
    // A zero size is raised to 1, so the thresholds still work: with bufferSize 0 the writer is
    // held back once 2 bytes are buffered and told to go on when the reader drains them to 0 (1 /
    // 2 is 0).
    explicit BoundStreamState(std::size_t capacity) : capacity(std::max<std::size_t>(capacity, 1)) {}

    const std::size_t capacity;
    std::mutex lock;
    std::condition_variable readable;
    std::deque<platform::Data> chunks;
    std::size_t offset = 0;   // bytes of chunks.front() already read
    // Kept equal to the total size of the chunks minus offset, by write adding each chunk's length
    // and read subtracting what it copies.
    std::size_t buffered = 0; // unread bytes
    bool ended = false;
    // True between the hold-back call and the matching resume, so each change fires the handler
    // once rather than on every write or read.
    bool heldBack = false;
    bool readerGone = false; // the input end was closed or dropped

    // Set only by the first ending; null for a clean close.
    platform::ErrorPtr error;
    std::function<void()> flowControl;
};

namespace {

class BoundInputStream final : public platform::InputStream {
public:
    explicit BoundInputStream(std::shared_ptr<BoundStreamState> state) : state_(std::move(state)) {}
    // Dropping the last input pointer detaches the reader, just as close() does.
    ~BoundInputStream() override { detachReader(); }

    void open() override {
        if (streamStatus() == platform::StreamStatus::notOpen) setStatus(platform::StreamStatus::open);
    }
    void close() override {
        setStatus(platform::StreamStatus::closed);
        detachReader();
    }

    long read(std::uint8_t* buffer, std::size_t maxLength) override {
        const auto status = streamStatus();
        if (status == platform::StreamStatus::atEnd) return 0;
        if (status != platform::StreamStatus::open && status != platform::StreamStatus::reading) return -1;
        if (maxLength == 0) return 0;

        std::function<void()> resume;
        std::size_t copied = 0;
        platform::ErrorPtr failure;
        bool atEnd = false;
        {
            std::unique_lock guard(state_->lock);
            // The wait mirrors readWouldWait(): it ends on buffered bytes, an ended body or a
            // detached reader.
            state_->readable.wait(guard, [&] { return state_->buffered > 0 || state_->ended || state_->readerGone; });
            if (state_->readerGone) return -1; // closed meanwhile from another thread
            // Example: chunks of 3 and 5 bytes with offset 1 and maxLength 6 take 2 bytes from the
            // first chunk, which is popped, then 4 from the second, leaving offset 4.
            while (copied < maxLength && !state_->chunks.empty()) {
                auto& front = state_->chunks.front();
                const std::size_t n = std::min(maxLength - copied, front.size() - state_->offset);
                std::memcpy(buffer + copied, front.data() + state_->offset, n);
                copied += n;
                state_->offset += n;
                if (state_->offset == front.size()) {
                    state_->chunks.pop_front();
                    state_->offset = 0;
                }
            }
            state_->buffered -= copied;
            // The wait ended with bytes present or the body ended, and maxLength is above 0, so
            // nothing copied means nothing was left to copy.
            if (copied == 0) {
                // Nothing left and the writer has ended the body.
                failure = state_->error;
                atEnd = !failure;
            }
            // Checked on every read, including the one that reaches the end. With capacity 10 the
            // writer is held back above 10 bytes and released at 5 or fewer.
            if (state_->heldBack && state_->buffered <= state_->capacity / 2) {
                state_->heldBack = false;
                resume = state_->flowControl;
            }
        }
        // Called outside the lock, on the reading thread.
        if (resume) resume();
        if (failure) {
            fail(failure);
            return -1;
        }
        if (atEnd) {
            setStatus(platform::StreamStatus::atEnd);
            return 0;
        }
        return static_cast<long>(copied);
    }

    bool hasBytesAvailable() const override {
        const auto status = streamStatus();
        if (status != platform::StreamStatus::open && status != platform::StreamStatus::reading) return false;
        std::lock_guard guard(state_->lock);
        // A read would not block: bytes are there or the end is known.
        return state_->buffered > 0 || state_->ended;
    }

    // True exactly when read() would block on the condition variable.
    bool readWouldWait() const override {
        const auto status = streamStatus();
        if (status != platform::StreamStatus::open && status != platform::StreamStatus::reading) return false;
        std::lock_guard guard(state_->lock);
        return state_->buffered == 0 && !state_->ended && !state_->readerGone;
    }

private:
    // Nobody will read again: what is buffered goes, and a writer held back
    // for this reader is told to go on, or its transfer would stay paused for
    // ever and never finish.
    void detachReader() {
        std::function<void()> resume;
        {
            std::lock_guard guard(state_->lock);
            // The early return means a close() followed by the destructor releases the writer only
            // once.
            if (state_->readerGone) return;
            state_->readerGone = true;
            state_->chunks.clear();
            state_->offset = 0;
            state_->buffered = 0;
            if (state_->heldBack) {
                state_->heldBack = false;
                resume = state_->flowControl;
            }
        }
        // Wakes a read blocked on another thread, so it returns -1.
        state_->readable.notify_all();
        if (resume) resume();
    }

    std::shared_ptr<BoundStreamState> state_;
};

} // namespace

// Both ends share one state, and it lives until both are gone. The output end is created with new
// because its constructor is private to this friend, which std::make_shared cannot reach.
BoundStreamPair BoundStreamPair::make(std::size_t bufferSize) {
    auto state = std::make_shared<BoundStreamState>(bufferSize);
    return {std::make_shared<BoundInputStream>(state),
            std::shared_ptr<BoundOutputStream>(new BoundOutputStream(state))};
}

// ended is read under the lock, and closeWithError is called after the lock is released, because
// closeWithError takes the same lock itself.
BoundOutputStream::~BoundOutputStream() {
    bool ended = false;
    {
        std::lock_guard guard(state_->lock);
        ended = state_->ended;
    }
    if (!ended)
        closeWithError(platform::makeError("org.durizovad.boundStreams", 1,
                                           "The body's writer went away before the end of the body."));
}

void BoundOutputStream::open() {
    if (streamStatus() == platform::StreamStatus::notOpen) setStatus(platform::StreamStatus::open);
}

void BoundOutputStream::close() {
    closeWithError(nullptr);
}

// The first ending wins: a later close or closeWithError keeps the earlier error or clean end, but
// still clears the handler and sets the status to closed.
void BoundOutputStream::closeWithError(platform::ErrorPtr error) {
    {
        std::lock_guard guard(state_->lock);
        if (!state_->ended) {
            state_->ended = true;
            state_->error = std::move(error);
        }
        state_->flowControl = nullptr; // nothing is written any more
    }
    state_->readable.notify_all();
    setStatus(platform::StreamStatus::closed);
}

// The bytes are copied into a new chunk, so the caller may reuse its buffer at once. Example with
// capacity 10: writes of 6 and 6 make buffered 12, which sets heldBack and calls the handler once;
// a third write calls nothing.
long BoundOutputStream::write(const std::uint8_t* buffer, std::size_t length) {
    // Checked before the lock: a write before open() or after close() answers -1.
    if (streamStatus() != platform::StreamStatus::open) return -1;
    std::function<void()> holdBack;
    {
        std::lock_guard guard(state_->lock);
        // Bytes nobody will read are refused instead of piling up.
        if (state_->ended || state_->readerGone) return -1;
        if (length == 0) return 0;
        state_->chunks.emplace_back(buffer, buffer + length);
        state_->buffered += length;
        if (!state_->heldBack && state_->buffered > state_->capacity) {
            state_->heldBack = true;
            holdBack = state_->flowControl;
        }
    }
    state_->readable.notify_all();
    if (holdBack) holdBack();
    return static_cast<long>(length);
}

// Only advisory: write() accepts bytes beyond capacity anyway.
bool BoundOutputStream::hasSpaceAvailable() const {
    if (streamStatus() != platform::StreamStatus::open) return false;
    std::lock_guard guard(state_->lock);
    return !state_->ended && !state_->readerGone && state_->buffered < state_->capacity;
}

// heldBack may stay set after the body ends, so ended masks it.
bool BoundOutputStream::shouldHoldBack() const {
    std::lock_guard guard(state_->lock);
    return state_->heldBack && !state_->ended;
}

// A later call replaces the handler; closeWithError drops it.
void BoundOutputStream::setFlowControl(std::function<void()> handler) {
    std::lock_guard guard(state_->lock);
    state_->flowControl = std::move(handler);
}

} // namespace dz
