/*
 * Hides a publisher's concrete type behind a std::function that captures the publisher by value
 * and forwards each subscriber to that publisher's receive. eraseToAnyPublisher wraps any
 * publisher this way.
 */
#pragma once
#include "platform/publishers/Publisher.hpp"

#include <functional>
#include <utility>

namespace platform {

// A publisher of known value and failure types whose own type is hidden.
template <class O, class F>
class AnyPublisher {
public:
    using Output = O;
    using Failure = F;

    // Excluding AnyPublisher itself leaves copies and moves to the implicit constructors, so one
    // wrapper is never nested inside another.
    template <Publisher P>
        requires(std::same_as<typename P::Output, O> && std::same_as<typename P::Failure, F> &&
                 !std::same_as<P, AnyPublisher>)
    explicit AnyPublisher(P publisher)
        : attach_([publisher = std::move(publisher)](SubscriberPtr<O, F> subscriber) {
              publisher.receive(std::move(subscriber));
          }) {}

    void receive(SubscriberPtr<O, F> subscriber) const { attach_(std::move(subscriber)); }

private:
    std::function<void(SubscriberPtr<O, F>)> attach_;
};

template <Publisher P>
AnyPublisher<typename P::Output, typename P::Failure> eraseToAnyPublisher(P publisher) {
    // A publisher that is already erased is returned as it is, with no extra layer.
    if constexpr (std::same_as<P, AnyPublisher<typename P::Output, typename P::Failure>>)
        return publisher;
    else
        return AnyPublisher<typename P::Output, typename P::Failure>(std::move(publisher));
}

} // namespace platform
