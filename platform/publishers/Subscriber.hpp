#pragma once
#include "platform/publishers/Completion.hpp"
#include "platform/publishers/Demand.hpp"
#include "platform/publishers/Subscription.hpp"

#include <memory>

namespace platform {

// Receives, in this order: one subscription, values (each answered with the
// further demand it adds), at most one completion.
template <class Input, class Failure>
class Subscriber {
public:
    using InputType = Input;
    using FailureType = Failure;
    virtual ~Subscriber() = default;
    virtual void receiveSubscription(SubscriptionPtr subscription) = 0;
    virtual Subscribers::Demand receive(const Input& input) = 0;
    virtual void receiveCompletion(const Subscribers::Completion<Failure>& completion) = 0;
};

template <class Input, class Failure>
using SubscriberPtr = std::shared_ptr<Subscriber<Input, Failure>>;

} // namespace platform
