#pragma once
#include "net/core/Protected.hpp"
#include "net/frontends/StreamTermination.hpp"
#include "platform/publishers/Never.hpp"
#include "platform/publishers/Subscriber.hpp"

#include <functional>
#include <memory>
#include <utility>

namespace dz {

namespace detail {

// A request seen as a publisher that cannot fail: it holds the request and
// the callback that registers a delivery on it. Subscribing only attaches;
// the request is touched on the subscriber's first demand. Every subscriber
// gets its own registration on the same request. `Ends` tells which value is
// the last one, after which the subscriber gets the finished completion.
template <class Req, class O, class Ends>
class RequestPublisher {
public:
    using Output = O;
    using Failure = platform::Never;
    using Delivery = std::function<void(const Output&)>;
    using Handler = std::function<std::shared_ptr<Req>(Delivery)>;

    RequestPublisher(std::shared_ptr<Req> request, Handler handler)
        : request_(std::move(request)), handler_(std::move(handler)) {}

    const std::shared_ptr<Req>& request() const { return request_; }
    const Handler& handler() const { return handler_; }

    void receive(platform::SubscriberPtr<Output, Failure> subscriber) const {
        auto inner = std::make_shared<Inner>(request_, handler_, subscriber);
        subscriber->receiveSubscription(std::move(inner));
    }

private:
    // One subscriber's subscription. Demand is never counted: the first
    // request of any size starts the request, and every value is passed on as
    // it comes.
    class Inner final : public platform::Subscription {
    public:
        Inner(std::shared_ptr<Req> request, Handler handler, platform::SubscriberPtr<Output, Failure> downstream)
            : downstream_(std::move(downstream)), request_(std::move(request)), handler_(std::move(handler)) {}

        void request(platform::Subscribers::Demand) override {
            // Taking the subscriber out is one step, so two first demands
            // racing on different threads register one delivery.
            auto downstream = downstream_.write([](auto& held) { return std::exchange(held, nullptr); });
            if (!downstream) return;
            // The delivery holds the subscriber until the request has run it.
            auto request = handler_([downstream](const Output& value) {
                downstream->receive(value);
                if (Ends::isLast(value))
                    downstream->receiveCompletion(platform::Subscribers::Completion<Failure>::finished());
            });
            request->resume();
        }

        // A delivery already registered stays: the cancelled request still
        // hands it its last value, carrying the cancellation error. A request
        // that has ended already is left as it ended.
        void cancel() override {
            cancelPlainly(*request_);
            // Released outside the lock: the subscriber may go away with it.
            auto released = downstream_.write([](auto& held) { return std::exchange(held, nullptr); });
        }

    private:
        Protected<platform::SubscriberPtr<Output, Failure>> downstream_;
        const std::shared_ptr<Req> request_;
        const Handler handler_;
    };

    std::shared_ptr<Req> request_;
    Handler handler_;
};

} // namespace detail
} // namespace dz
