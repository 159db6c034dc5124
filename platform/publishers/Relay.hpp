#pragma once
#include "platform/publishers/Subscriber.hpp"

#include <memory>
#include <mutex>
#include <utility>

namespace platform::detail {

// The shared part of operators that stand between an upstream subscription
// and a downstream subscriber: each holds both under one lock, hands demand
// upstream, and once ended (completed or cancelled) lets go of both, so that
// nothing reaches the subscriber afterwards. Code outside the lock does the
// calling.
template <class Output, class Failure>
class Relay : public Subscription {
public:
    explicit Relay(SubscriberPtr<Output, Failure> downstream) : downstream_(std::move(downstream)) {}

    void request(Subscribers::Demand demand) override {
        SubscriptionPtr upstream;
        {
            std::lock_guard guard(lock_);
            upstream = upstream_;
        }
        if (upstream) upstream->request(demand);
    }

    void cancel() override {
        auto [downstream, upstream] = end();
        if (upstream) upstream->cancel();
    }

protected:
    // Keeps the upstream subscription and answers the subscriber to hand
    // ourselves to; a second subscription, or one after the end, is cancelled.
    SubscriberPtr<Output, Failure> attach(const SubscriptionPtr& upstream) {
        SubscriberPtr<Output, Failure> downstream;
        {
            std::lock_guard guard(lock_);
            if (!upstream_ && !ended_) {
                upstream_ = upstream;
                downstream = downstream_;
            }
        }
        if (!downstream) upstream->cancel();
        return downstream;
    }

    // The subscriber while the relay has not ended.
    SubscriberPtr<Output, Failure> current() {
        std::lock_guard guard(lock_);
        return downstream_;
    }

    // Ends the relay once: answers what it held, or nothing if already ended.
    std::pair<SubscriberPtr<Output, Failure>, SubscriptionPtr> end() {
        std::lock_guard guard(lock_);
        ended_ = true;
        return {std::exchange(downstream_, nullptr), std::exchange(upstream_, nullptr)};
    }

private:
    std::mutex lock_;
    bool ended_ = false;
    SubscriberPtr<Output, Failure> downstream_;
    SubscriptionPtr upstream_;
};

} // namespace platform::detail
