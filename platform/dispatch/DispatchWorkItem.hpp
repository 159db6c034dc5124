#pragma once
#include <atomic>
#include <functional>
#include <memory>

namespace platform {

// A block that can be cancelled before it runs. Cancelling a running block
// does not stop it; it only keeps it from starting.
class DispatchWorkItem {
public:
    explicit DispatchWorkItem(std::function<void()> block) : block_(std::move(block)) {}
    static std::shared_ptr<DispatchWorkItem> make(std::function<void()> block) {
        return std::make_shared<DispatchWorkItem>(std::move(block));
    }
    void perform() {
        if (!cancelled_.load(std::memory_order_acquire) && block_) block_();
    }
    void cancel() { cancelled_.store(true, std::memory_order_release); }
    bool isCancelled() const { return cancelled_.load(std::memory_order_acquire); }

private:
    std::function<void()> block_;
    std::atomic<bool> cancelled_{false};
};

} // namespace platform
