#pragma once
#include "platform/foundation/Result.hpp"
#include "platform/publishers/Never.hpp"
#include "platform/publishers/Publisher.hpp"
#include "platform/publishers/Relay.hpp"

#include <memory>
#include <utility>

namespace platform {

// Turns a publisher of results that cannot fail into one of their values
// that fails with the first failed result: a success is passed on, a failure
// cancels the upstream and ends with that error; an upstream that finishes
// finishes this one too.
template <Publisher Upstream>
    requires std::same_as<typename Upstream::Failure, Never>
class ResultValues {
    using In = typename Upstream::Output;

public:
    using Output = typename In::Value;
    using Failure = typename In::Failure;

    explicit ResultValues(Upstream upstream) : upstream_(std::move(upstream)) {}

    void receive(SubscriberPtr<Output, Failure> subscriber) const {
        upstream_.receive(std::make_shared<Inner>(std::move(subscriber)));
    }

private:
    class Inner final : public detail::Relay<Output, Failure>,
                        public Subscriber<In, Never>,
                        public std::enable_shared_from_this<Inner> {
    public:
        using detail::Relay<Output, Failure>::Relay;

        void receiveSubscription(SubscriptionPtr subscription) override {
            if (auto downstream = this->attach(subscription)) downstream->receiveSubscription(this->shared_from_this());
        }
        Subscribers::Demand receive(const In& result) override {
            if (result.isSuccess()) {
                auto downstream = this->current();
                return downstream ? downstream->receive(result.value()) : Subscribers::Demand::none();
            }
            auto [downstream, upstream] = this->end();
            if (upstream) upstream->cancel();
            if (downstream) downstream->receiveCompletion(Subscribers::Completion<Failure>::failure(result.error()));
            return Subscribers::Demand::none();
        }
        void receiveCompletion(const Subscribers::Completion<Never>&) override {
            auto [downstream, upstream] = this->end();
            if (downstream) downstream->receiveCompletion(Subscribers::Completion<Failure>::finished());
        }
    };

    Upstream upstream_;
};

template <Publisher P>
ResultValues<P> resultValues(P upstream) {
    return ResultValues<P>(std::move(upstream));
}

} // namespace platform
