#pragma once
// Completions handed to code that may never answer: a delegate's (here in
// platform/urlsession) and a session's adapters and retriers (net/core).
#include "platform/dispatch/OperationQueue.hpp"
#include "platform/foundation/BlockPool.hpp"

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
    auto slot = makePooled<Slot>(std::move(answer), std::move(fallback)); // one for most requests
    return [slot](A... args) {
        if (!slot->done.exchange(true)) slot->answer(std::move(args)...);
    };
}

// A caller's completion carried by work that may never run (a command posted
// as the session stops, an event of a session that has gone): answered once
// whatever becomes of it. Dropped unanswered, it is called later on `queue`
// by `whenDropped(completion)`, never where it was dropped: that may be the
// caller's own thread, under its lock.
template <class... A, class Dropped>
std::function<void(A...)> answeredOnce(std::shared_ptr<OperationQueue> queue, std::function<void(A...)> completion,
                                       Dropped whenDropped) {
    auto fallback = [queue = std::move(queue), completion, whenDropped = std::move(whenDropped)] {
        queue->addOperation([completion, whenDropped] { whenDropped(completion); });
    };
    return reply<A...>(std::move(completion), std::move(fallback));
}

} // namespace platform::engine
