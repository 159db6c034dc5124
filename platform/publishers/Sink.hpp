#pragma once
#include "platform/publishers/AnyCancellable.hpp"
#include "platform/publishers/Never.hpp"
#include "platform/publishers/Publisher.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace platform {

namespace Subscribers {

// Asks for every value at once and hands each one and the completion to
// closures. Once cancelled or completed it calls neither closure again and
// lets go of its subscription and closures.
template <class Input, class Failure>
class Sink final : public Subscriber<Input, Failure>,
                   public Cancellable,
                   public std::enable_shared_from_this<Sink<Input, Failure>> {
public:
    using ReceiveValue = std::function<void(const Input&)>;
    using ReceiveCompletion = std::function<void(const Completion<Failure>&)>;

    Sink(ReceiveCompletion receiveCompletion, ReceiveValue receiveValue)
        : closures_(std::make_shared<const Closures>(Closures{std::move(receiveCompletion), std::move(receiveValue)})) {}

    void receiveSubscription(SubscriptionPtr subscription) override {
        bool accepted = false;
        {
            std::lock_guard guard(lock_);
            if (status_ == Status::awaiting) {
                status_ = Status::subscribed;
                subscription_ = subscription;
                accepted = true;
            }
        }
        // A sink takes one subscription; any other is turned away.
        if (!accepted) {
            subscription->cancel();
            return;
        }
        subscription->request(Demand::unlimited());
    }

    Demand receive(const Input& input) override {
        std::shared_ptr<const Closures> closures;
        {
            std::lock_guard guard(lock_);
            if (status_ == Status::subscribed) closures = closures_;
        }
        if (closures && closures->receiveValue) closures->receiveValue(input);
        return Demand::none();
    }

    void receiveCompletion(const Completion<Failure>& completion) override {
        auto [closures, subscription] = end();
        if (closures && closures->receiveCompletion) closures->receiveCompletion(completion);
    }

    void cancel() override {
        auto [closures, subscription] = end();
        if (subscription) subscription->cancel();
    }

private:
    enum class Status { awaiting, subscribed, terminal };
    struct Closures {
        ReceiveCompletion receiveCompletion;
        ReceiveValue receiveValue;
    };

    // Moves to the terminal state and hands back what was held, to be used
    // and released outside the lock.
    std::pair<std::shared_ptr<const Closures>, SubscriptionPtr> end() {
        std::lock_guard guard(lock_);
        if (status_ == Status::terminal) return {};
        status_ = Status::terminal;
        return {std::exchange(closures_, nullptr), std::exchange(subscription_, nullptr)};
    }

    std::mutex lock_;
    Status status_ = Status::awaiting;
    std::shared_ptr<const Closures> closures_;
    SubscriptionPtr subscription_;
};

} // namespace Subscribers

// Subscribes a sink to `publisher`; the returned value cancels it when it
// goes away.
template <Publisher P>
AnyCancellable sink(const P& publisher,
                    std::function<void(const Subscribers::Completion<typename P::Failure>&)> receiveCompletion,
                    std::function<void(const typename P::Output&)> receiveValue) {
    auto subscriber = std::make_shared<Subscribers::Sink<typename P::Output, typename P::Failure>>(
        std::move(receiveCompletion), std::move(receiveValue));
    publisher.receive(subscriber);
    return AnyCancellable(std::shared_ptr<Cancellable>(subscriber));
}

// For publishers that cannot fail, only the values matter.
template <Publisher P>
    requires std::same_as<typename P::Failure, Never>
AnyCancellable sink(const P& publisher, std::function<void(const typename P::Output&)> receiveValue) {
    return sink(publisher, nullptr, std::move(receiveValue));
}

} // namespace platform
