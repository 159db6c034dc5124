#include "net/requests/BoundStreams.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <numeric>
#include <thread>
#include <vector>

using dz::BoundStreamPair;
using platform::Data;
using platform::StreamStatus;

namespace {

Data pattern(std::size_t n, std::uint8_t start = 0) {
    Data d(n);
    std::iota(d.begin(), d.end(), start);
    return d;
}

// Reads until the end or an error; answers the bytes and the last read's result.
std::pair<Data, long> readAll(platform::InputStream& in, std::size_t step = 7) {
    Data all;
    std::vector<std::uint8_t> buffer(step);
    for (;;) {
        const long n = in.read(buffer.data(), buffer.size());
        if (n <= 0) return {all, n};
        all.insert(all.end(), buffer.begin(), buffer.begin() + n);
    }
}

} // namespace

// A chunk far larger than the buffer is taken whole and arrives whole, in
// order with the chunks around it.
TEST(BoundStreams, ChunksLargerThanTheBufferAreNeverCut) {
    auto pair = BoundStreamPair::make(16);
    pair.input->open();
    pair.output->open();
    const Data small = pattern(5, 200);
    const Data large = pattern(10'000, 1);
    EXPECT_EQ(pair.output->write(small.data(), small.size()), 5);
    EXPECT_EQ(pair.output->write(large.data(), large.size()), 10'000);
    EXPECT_EQ(pair.output->write(small.data(), small.size()), 5);
    EXPECT_FALSE(pair.output->hasSpaceAvailable());
    pair.output->close();

    const auto [bytes, last] = readAll(*pair.input);
    Data expected = small;
    expected.insert(expected.end(), large.begin(), large.end());
    expected.insert(expected.end(), small.begin(), small.end());
    EXPECT_EQ(bytes, expected);
    EXPECT_EQ(last, 0);
    EXPECT_EQ(pair.input->streamStatus(), StreamStatus::atEnd);
}

TEST(BoundStreams, EndingWithAnErrorIsVisibleAfterTheBufferedBytes) {
    auto pair = BoundStreamPair::make(64);
    pair.input->open();
    pair.output->open();
    const Data body = pattern(40);
    pair.output->write(body.data(), body.size());
    const auto error = platform::makeError("test.transfer", 1, "connection lost");
    pair.output->closeWithError(error);
    // Nothing more is taken after the end.
    EXPECT_EQ(pair.output->write(body.data(), body.size()), -1);

    const auto [bytes, last] = readAll(*pair.input);
    EXPECT_EQ(bytes, body);
    EXPECT_EQ(last, -1);
    EXPECT_EQ(pair.input->streamStatus(), StreamStatus::error);
    EXPECT_EQ(pair.input->streamError(), error);
}

TEST(BoundStreams, StreamsThatAreNotOpenRefuse) {
    auto pair = BoundStreamPair::make(8);
    const Data one = pattern(1);
    EXPECT_EQ(pair.output->write(one.data(), one.size()), -1);
    std::uint8_t b;
    EXPECT_EQ(pair.input->read(&b, 1), -1);
    EXPECT_FALSE(pair.input->hasBytesAvailable());
}

// The writer is told to hold back above the buffer size and to go on once the
// reader has drained half of it; the flag is what counts, not the calls.
TEST(BoundStreams, FlowControlFollowsTheBufferedAmount) {
    auto pair = BoundStreamPair::make(10);
    pair.input->open();
    pair.output->open();
    std::atomic<int> calls{0};
    pair.output->setFlowControl([&] { ++calls; });

    const Data chunk = pattern(6);
    pair.output->write(chunk.data(), chunk.size());
    EXPECT_FALSE(pair.output->shouldHoldBack());
    pair.output->write(chunk.data(), chunk.size()); // 12 > 10
    EXPECT_TRUE(pair.output->shouldHoldBack());
    EXPECT_EQ(calls, 1);
    pair.output->write(chunk.data(), chunk.size()); // still above: no new call
    EXPECT_EQ(calls, 1);

    std::uint8_t buffer[13];
    ASSERT_EQ(pair.input->read(buffer, sizeof buffer), 13); // 5 left, <= 10 / 2
    EXPECT_FALSE(pair.output->shouldHoldBack());
    EXPECT_EQ(calls, 2);
}

TEST(BoundStreams, ReaderOnAnotherThreadGetsEveryByteInOrder) {
    auto pair = BoundStreamPair::make(1024);
    pair.input->open();
    pair.output->open();
    Data received;
    long last = 1;
    std::thread reader([&] { std::tie(received, last) = readAll(*pair.input, 333); });
    Data sent;
    for (int i = 0; i < 200; ++i) {
        const Data chunk = pattern(static_cast<std::size_t>(1 + (i * 37) % 3000), static_cast<std::uint8_t>(i));
        sent.insert(sent.end(), chunk.begin(), chunk.end());
        ASSERT_EQ(pair.output->write(chunk.data(), chunk.size()), static_cast<long>(chunk.size()));
    }
    pair.output->close();
    reader.join();
    EXPECT_EQ(received, sent);
    EXPECT_EQ(last, 0);
}

// A reader that stops for good, by closing its end or by dropping it, must
// not leave the writer held back for ever, nor let the body pile up behind
// it: the writer is told to go on and what it writes afterwards is refused.
TEST(BoundStreams, AReaderThatGoesAwayReleasesTheWriter) {
    for (const bool drop : {false, true}) {
        SCOPED_TRACE(drop ? "input dropped" : "input closed");
        auto pair = BoundStreamPair::make(10);
        pair.input->open();
        pair.output->open();
        std::atomic<int> calls{0};
        pair.output->setFlowControl([&] { ++calls; });

        const Data chunk = pattern(12);
        pair.output->write(chunk.data(), chunk.size());
        ASSERT_TRUE(pair.output->shouldHoldBack());
        ASSERT_EQ(calls, 1);

        if (drop)
            pair.input.reset();
        else
            pair.input->close();
        EXPECT_FALSE(pair.output->shouldHoldBack());
        EXPECT_EQ(calls, 2);
        EXPECT_EQ(pair.output->write(chunk.data(), chunk.size()), -1);
        EXPECT_FALSE(pair.output->shouldHoldBack());
        EXPECT_EQ(calls, 2);
    }
}

// A writer that goes away without ending the body leaves a body cut short:
// the reader gets the bytes written, then an error, never a wait for ever.
TEST(BoundStreams, AWriterDroppedBeforeTheEndEndsTheBodyWithAnError) {
    auto pair = BoundStreamPair::make(64);
    pair.input->open();
    pair.output->open();
    const Data body = pattern(10);
    pair.output->write(body.data(), body.size());
    pair.output.reset();

    ASSERT_TRUE(pair.input->hasBytesAvailable());
    const auto [bytes, last] = readAll(*pair.input);
    EXPECT_EQ(bytes, body);
    EXPECT_EQ(last, -1);
    EXPECT_EQ(pair.input->streamStatus(), StreamStatus::error);
    EXPECT_TRUE(pair.input->streamError());
}
