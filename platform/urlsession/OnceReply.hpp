#pragma once
// Completions handed to a delegate. Internal to platform/urlsession.
#include <atomic>
#include <functional>
#include <memory>

namespace platform::engine {

// A completion handed to the delegate: the first call wins; when every copy is
// dropped without a call, `fallback` answers instead, so no transfer waits forever.
// Both are kept as they are given, in the one record every copy shares.
template <class... A, class Answer, class Fallback>
std::function<void(A...)> reply(Answer answer, Fallback fallback) {
    struct Slot {
        std::atomic<bool> done{false};
        Answer answer;
        Fallback fallback;
        Slot(Answer a, Fallback f) : answer(std::move(a)), fallback(std::move(f)) {}
        ~Slot() {
            if (!done.exchange(true)) fallback();
        }
    };
    auto slot = std::make_shared<Slot>(std::move(answer), std::move(fallback));
    return [slot](A... args) {
        if (!slot->done.exchange(true)) slot->answer(std::move(args)...);
    };
}

} // namespace platform::engine
