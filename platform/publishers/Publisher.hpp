#pragma once
#include "platform/publishers/Subscriber.hpp"

#include <concepts>

namespace platform {

// A publisher names its value and failure types and attaches subscribers:
// `receive(subscriber)` hands the subscriber its subscription; whether and
// when values follow is up to the subscription.
template <class P>
concept Publisher = requires(const P& publisher, SubscriberPtr<typename P::Output, typename P::Failure> subscriber) {
    typename P::Output;
    typename P::Failure;
    { publisher.receive(subscriber) } -> std::same_as<void>;
};

} // namespace platform
