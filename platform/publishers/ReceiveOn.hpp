#pragma once
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/publishers/Publisher.hpp"
#include "platform/publishers/Relay.hpp"

#include <memory>
#include <utility>

namespace platform {

// Delivers the upstream's values and completion on `queue`, each in a block
// of its own (in order on a serial queue). The subscription itself is handed
// over at once; demand a subscriber adds from a value goes upstream. After a
// cancel, blocks still queued deliver nothing.
template <Publisher Upstream>
class ReceiveOn {
public:
    using Output = typename Upstream::Output;
    using Failure = typename Upstream::Failure;

    ReceiveOn(Upstream upstream, DispatchQueuePtr queue) : upstream_(std::move(upstream)), queue_(std::move(queue)) {}

    void receive(SubscriberPtr<Output, Failure> subscriber) const {
        upstream_.receive(std::make_shared<Inner>(std::move(subscriber), queue_));
    }

private:
    class Inner final : public detail::Relay<Output, Failure>,
                        public Subscriber<Output, Failure>,
                        public std::enable_shared_from_this<Inner> {
    public:
        Inner(SubscriberPtr<Output, Failure> downstream, DispatchQueuePtr queue)
            : detail::Relay<Output, Failure>(std::move(downstream)), queue_(std::move(queue)) {}

        void receiveSubscription(SubscriptionPtr subscription) override {
            if (auto downstream = this->attach(subscription)) downstream->receiveSubscription(this->shared_from_this());
        }
        Subscribers::Demand receive(const Output& input) override {
            queue_->async([self = this->shared_from_this(), input] {
                auto downstream = self->current();
                if (!downstream) return;
                const auto more = downstream->receive(input);
                if (!more.isNone()) self->request(more);
            });
            return Subscribers::Demand::none();
        }
        void receiveCompletion(const Subscribers::Completion<Failure>& completion) override {
            queue_->async([self = this->shared_from_this(), completion] {
                auto [downstream, upstream] = self->end();
                if (downstream) downstream->receiveCompletion(completion);
            });
        }

    private:
        const DispatchQueuePtr queue_;
    };

    Upstream upstream_;
    DispatchQueuePtr queue_;
};

template <Publisher P>
ReceiveOn<P> receiveOn(P upstream, DispatchQueuePtr queue) {
    return ReceiveOn<P>(std::move(upstream), std::move(queue));
}

} // namespace platform
