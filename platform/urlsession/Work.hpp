#pragma once
// The transfer thread queues a few closures for every request (commands to
// itself, events for the delegate); most capture two to four shared pointers,
// which std::function would put on the heap. Internal to platform/urlsession.
#include "platform/dispatch/InPlaceFunction.hpp"

namespace platform::engine {

template <class Signature, std::size_t Room = 64>
using Work = platform::InPlaceFunction<Signature, Room>;

} // namespace platform::engine
