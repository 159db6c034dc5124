#pragma once
// Completions handed to a delegate. Internal to platform/urlsession.
#include <atomic>
#include <functional>
#include <memory>
#include <type_traits>

namespace platform::engine {

// A completion handed to the delegate: the first call wins; when every copy is
// dropped without a call, `fallback` answers instead, so no transfer waits forever.
template <class... A>
std::function<void(A...)> reply(std::type_identity_t<std::function<void(A...)>> answer, std::function<void()> fallback) {
    struct Slot {
        std::atomic<bool> done{false};
        std::function<void(A...)> answer;
        std::function<void()> fallback;
        ~Slot() {
            if (!done.exchange(true) && fallback) fallback();
        }
    };
    auto slot = std::make_shared<Slot>();
    slot->answer = std::move(answer);
    slot->fallback = std::move(fallback);
    return [slot](A... args) {
        if (!slot->done.exchange(true)) slot->answer(std::move(args)...);
    };
}

} // namespace platform::engine
