#pragma once
#include "platform/publishers/Cancellable.hpp"
#include "platform/publishers/Demand.hpp"

#include <memory>

namespace platform {

// The link between one publisher and one subscriber. The subscriber asks for
// values with `request` and ends the link with `cancel`; both may come from
// any thread.
class Subscription : public Cancellable {
public:
    virtual void request(Subscribers::Demand demand) = 0;
};

using SubscriptionPtr = std::shared_ptr<Subscription>;

} // namespace platform
