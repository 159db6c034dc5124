#pragma once
#include "platform/publishers/Cancellable.hpp"

#include <functional>
#include <memory>
#include <mutex>

namespace platform {

// Owns a cancellation: cancels once, when told to or when destroyed. Moving
// hands the duty on; a moved-from or default one cancels nothing.
class AnyCancellable final : public Cancellable {
public:
    AnyCancellable() = default;
    explicit AnyCancellable(std::function<void()> cancel);
    explicit AnyCancellable(std::shared_ptr<Cancellable> cancellable);
    ~AnyCancellable() override;

    AnyCancellable(AnyCancellable&& other) noexcept;
    AnyCancellable& operator=(AnyCancellable&& other) noexcept;
    AnyCancellable(const AnyCancellable&) = delete;
    AnyCancellable& operator=(const AnyCancellable&) = delete;

    // Safe from any thread and more than once; only the first call cancels.
    void cancel() override;

private:
    std::function<void()> take();

    std::mutex lock_;
    std::function<void()> cancel_;
};

} // namespace platform
