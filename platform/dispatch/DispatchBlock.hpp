#pragma once
// A block handed to a queue, and a queue's list of them.
//
// A request sends a dozen blocks through its session's queues, most of them
// capturing two or three shared pointers: they live in the block, and the
// list is a ring that keeps its slots, so a busy queue allocates nothing.
#include "platform/dispatch/InPlaceFunction.hpp"

#include <cstddef>
#include <utility>
#include <vector>

namespace platform {

using DispatchBlock = InPlaceFunction<void(), 64>;

// First in, first out, with a way back to the front; the slots of a ring
// that only grows, so a busy queue stops allocating once it has its size.
class DispatchBlockRing {
public:
    bool empty() const noexcept { return count_ == 0; }
    void swap(DispatchBlockRing& other) noexcept {
        slots_.swap(other.slots_);
        std::swap(head_, other.head_);
        std::swap(count_, other.count_);
    }
    std::size_t size() const noexcept { return count_; }

    void push_back(DispatchBlock&& block) {
        if (count_ == slots_.size()) grow();
        slots_[(head_ + count_) & (slots_.size() - 1)] = std::move(block);
        ++count_;
    }
    void push_front(DispatchBlock&& block) {
        if (count_ == slots_.size()) grow();
        head_ = (head_ + slots_.size() - 1) & (slots_.size() - 1);
        slots_[head_] = std::move(block);
        ++count_;
    }
    // Moves the first block into `out`; the ring must not be empty.
    void pop_front(DispatchBlock& out) noexcept {
        out = std::move(slots_[head_]);
        head_ = (head_ + 1) & (slots_.size() - 1);
        --count_;
    }

private:
    void grow() {
        std::vector<DispatchBlock> larger(slots_.empty() ? 16 : 2 * slots_.size());
        for (std::size_t i = 0; i < count_; ++i) larger[i] = std::move(slots_[(head_ + i) & (slots_.size() - 1)]);
        slots_.swap(larger);
        head_ = 0;
    }
    std::vector<DispatchBlock> slots_; // a power of two in size, or none
    std::size_t head_ = 0;
    std::size_t count_ = 0;
};

} // namespace platform
