#pragma once
#include "platform/concurrency/AsyncStream.hpp"
#include "platform/concurrency/Task.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace dz {

using platform::BufferingPolicy;

// The library's asynchronous sequence over a callback-driven source.
// Nothing happens when one is made: each `makeAsyncIterator()` makes a fresh
// stream and runs `builder` to wire it to its source. When the last copy of
// an iterator goes away (the loop ran to its end, broke off, threw, or its
// task was cancelled) the stream is finished, so later values go nowhere,
// and `onTermination` runs.
template <class Element>
class StreamOf {
public:
    using Continuation = typename platform::AsyncStream<Element>::Continuation;
    using Builder = std::function<void(Continuation)>;

    class Iterator {
    public:
        // Awaitable: the next element, or nothing once the stream has ended
        // or the awaiting task was cancelled.
        auto next() const { return iterator_.next(); }

    private:
        friend class StreamOf;
        // Its destructor is the sequence's end as far as the source knows.
        class Token {
        public:
            explicit Token(std::function<void()> onDeinit) : onDeinit_(std::move(onDeinit)) {}
            ~Token() { onDeinit_(); }
            Token(const Token&) = delete;
            Token& operator=(const Token&) = delete;

        private:
            std::function<void()> onDeinit_;
        };

        Iterator(typename platform::AsyncStream<Element>::Iterator iterator, std::shared_ptr<Token> token)
            : iterator_(std::move(iterator)), token_(std::move(token)) {}
        typename platform::AsyncStream<Element>::Iterator iterator_;
        std::shared_ptr<Token> token_;
    };

    StreamOf(BufferingPolicy bufferingPolicy, std::function<void()> onTermination, Builder builder)
        : bufferingPolicy_(bufferingPolicy), onTermination_(std::move(onTermination)),
          // Built by nobody, a sequence has no source that could ever end it: it ends at once.
          builder_(builder ? std::move(builder) : Builder([](Continuation continuation) { continuation.finish(); })) {}

    const BufferingPolicy& bufferingPolicy() const { return bufferingPolicy_; }

    Iterator makeAsyncIterator() const {
        std::optional<Continuation> slot;
        platform::AsyncStream<Element> stream(bufferingPolicy_, [&](Continuation continuation) {
            slot = continuation;
            builder_(continuation);
        });
        auto token = std::make_shared<typename Iterator::Token>(
            [continuation = std::move(slot), onTermination = onTermination_] {
                // Nobody can read what is still buffered once the last
                // iterator is gone.
                if (continuation) continuation->finishUnread();
                if (onTermination) onTermination();
            });
        return Iterator(stream.makeAsyncIterator(), std::move(token));
    }

private:
    BufferingPolicy bufferingPolicy_;
    std::function<void()> onTermination_;
    Builder builder_;
};

// The loop over a sequence as a task of its own: `body` sees each element in
// order and answers whether to go on. The iterator is dropped when the loop
// ends, however it ends.
template <class Element, class Body>
platform::Task<void> forEach(StreamOf<Element> sequence, Body body) {
    // A body given as an empty callable is nobody to ask: the loop reads on to the end.
    bool ask = true;
    if constexpr (std::is_constructible_v<bool, const Body&>) ask = static_cast<bool>(body);
    auto iterator = sequence.makeAsyncIterator();
    while (auto element = co_await iterator.next()) {
        if (ask && !body(*element)) break;
    }
}

} // namespace dz
