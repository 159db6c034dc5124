#include "platform/publishers/AnyCancellable.hpp"

#include <utility>

namespace platform {

AnyCancellable::AnyCancellable(std::function<void()> cancel) : cancel_(std::move(cancel)) {}

AnyCancellable::AnyCancellable(std::shared_ptr<Cancellable> cancellable) {
    if (cancellable) cancel_ = [cancellable = std::move(cancellable)] { cancellable->cancel(); };
}

AnyCancellable::~AnyCancellable() { cancel(); }

AnyCancellable::AnyCancellable(AnyCancellable&& other) noexcept : cancel_(other.take()) {}

AnyCancellable& AnyCancellable::operator=(AnyCancellable&& other) noexcept {
    if (this != &other) {
        // What this one held is replaced, so it is cancelled first.
        cancel();
        auto next = other.take();
        std::lock_guard guard(lock_);
        cancel_ = std::move(next);
    }
    return *this;
}

std::function<void()> AnyCancellable::take() {
    std::lock_guard guard(lock_);
    return std::exchange(cancel_, nullptr);
}

void AnyCancellable::cancel() {
    // Called outside the lock: cancelling may run code that comes back here.
    if (auto cancel = take()) cancel();
}

} // namespace platform
