#pragma once
#include <functional>

namespace platform {

// A handler given as an empty callable is nobody to tell: it becomes one that
// does nothing, so the work around it still runs and ends as it would.
template <class... A>
std::function<void(A...)> handlerOrNothing(std::function<void(A...)> handler) {
    if (!handler) handler = [](A...) {};
    return handler;
}

} // namespace platform
