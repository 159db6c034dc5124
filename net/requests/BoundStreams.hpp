#pragma once
#include "platform/foundation/InputStream.hpp"
#include "platform/foundation/OutputStream.hpp"

#include <functional>
#include <memory>
#include <utility>

namespace dz {

// A pipe between a request that receives a body and a reader of that body:
// what is written to the output end is read, in order, from the input end.
//
// Writing never blocks and never writes only part of a chunk, however full
// the buffer is: the writer is a queue of the library, and blocking it would
// stall every request of its session. The buffer size is the level above
// which the writer is told to hold back (see setFlowControl) and below which,
// once the reader has drained it, it is told to go on.
//
// Reading blocks until bytes arrive or the writer ends the body. An ending
// with an error makes the reader's next read past the buffered bytes fail
// with that error (streamStatus error, streamError the error), so a body cut
// short is never mistaken for a whole one.
//
// A reader that closes or drops its end is gone for good: what is buffered
// is let go, a writer held back is told to go on, and later writes answer -1.
struct BoundStreamPair {
    std::shared_ptr<platform::InputStream> input;
    std::shared_ptr<class BoundOutputStream> output;

    static BoundStreamPair make(std::size_t bufferSize);
};

class BoundOutputStream final : public platform::OutputStream {
public:
    // A writer gone before ending the body leaves it cut short: the reader
    // gets an error after the buffered bytes instead of waiting for ever.
    ~BoundOutputStream() override;
    void open() override;
    // Ends the body cleanly: the reader reads what is buffered, then 0.
    void close() override;
    // Ends the body with an error the reader will see after the buffered bytes.
    void closeWithError(platform::ErrorPtr error);
    // Takes every byte, always: answers `length`, or -1 when the stream is
    // not open or already ended.
    long write(const std::uint8_t* buffer, std::size_t length) override;
    bool hasSpaceAvailable() const override;

    // Whether the writer should hold back: set when the buffered bytes rise
    // above the buffer size, cleared when the reader has drained them to half
    // of it or less.
    bool shouldHoldBack() const;
    // Called whenever shouldHoldBack() changes, on the writing or the reading
    // thread and never under the pipe's lock. Calls can overtake each other,
    // so the handler acts on shouldHoldBack() as it reads it, not on the
    // order of the calls.
    void setFlowControl(std::function<void()> changed);

private:
    friend struct BoundStreamPair;
    explicit BoundOutputStream(std::shared_ptr<struct BoundStreamState> state) : state_(std::move(state)) {}
    std::shared_ptr<struct BoundStreamState> state_;
};

} // namespace dz
