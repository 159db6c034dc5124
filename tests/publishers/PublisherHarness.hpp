#pragma once
// A subscriber that records what reaches it, and a publisher the test drives
// by hand, for checking operators and the request publishers.
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/publishers/Publishers.hpp"
#include "tests/datarequests/RequestHarness.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace pubtest {

using platform::Subscribers::Completion;
using platform::Subscribers::Demand;

// A small decodable value: {"x": n}.
struct Point {
    int x = 0;
    friend bool operator==(const Point&, const Point&) = default;
};
inline void from_json(const nlohmann::json& j, Point& p) {
    j.at("x").get_to(p.x);
}

// Runs a few rounds of draining the request's queues and the delivery queue,
// so that work each one hands to the next has run too.
inline void settle(const harness::Queues& q, const platform::DispatchQueuePtr& delivery) {
    for (int i = 0; i < 3; ++i) {
        harness::drain(q.root);
        harness::drain(q.serialization);
        harness::drain(delivery);
    }
}

// Records values and completions, and whether each arrived on `expectedQueue`.
// It asks for `initialDemand` when subscribed, if given; the test may also
// call request/cancel through it. It lets go of the subscription once
// completed or cancelled.
template <class Input, class Failure>
class Recorder final : public platform::Subscriber<Input, Failure> {
public:
    explicit Recorder(std::optional<Demand> initialDemand = std::nullopt,
                      platform::DispatchQueuePtr expectedQueue = nullptr)
        : initialDemand_(initialDemand), expectedQueue_(std::move(expectedQueue)) {}

    void receiveSubscription(platform::SubscriptionPtr subscription) override {
        {
            std::lock_guard guard(lock_);
            subscription_ = subscription;
            ++subscriptions_;
        }
        if (initialDemand_) subscription->request(*initialDemand_);
    }
    Demand receive(const Input& input) override {
        std::lock_guard guard(lock_);
        checkQueue();
        values_.push_back(input);
        return Demand::none();
    }
    void receiveCompletion(const Completion<Failure>& completion) override {
        {
            std::lock_guard guard(lock_);
            checkQueue();
            completions_.push_back(completion);
            subscription_ = nullptr;
        }
        completed_.countDown();
    }

    void request(Demand demand) {
        if (auto s = subscription()) s->request(demand);
    }
    void cancel() {
        platform::SubscriptionPtr s;
        {
            std::lock_guard guard(lock_);
            s = std::exchange(subscription_, nullptr);
        }
        if (s) s->cancel();
    }

    platform::SubscriptionPtr subscription() const {
        std::lock_guard guard(lock_);
        return subscription_;
    }
    int subscriptions() const {
        std::lock_guard guard(lock_);
        return subscriptions_;
    }
    std::vector<Input> values() const {
        std::lock_guard guard(lock_);
        return values_;
    }
    std::vector<Completion<Failure>> completions() const {
        std::lock_guard guard(lock_);
        return completions_;
    }
    bool offQueue() const {
        std::lock_guard guard(lock_);
        return offQueue_;
    }
    bool waitForCompletion() { return completed_.wait(); }

private:
    void checkQueue() {
        if (expectedQueue_ && !expectedQueue_->isCurrent()) offQueue_ = true;
    }

    const std::optional<Demand> initialDemand_;
    const platform::DispatchQueuePtr expectedQueue_;
    mutable std::mutex lock_;
    platform::SubscriptionPtr subscription_;
    int subscriptions_ = 0;
    std::vector<Input> values_;
    std::vector<Completion<Failure>> completions_;
    bool offQueue_ = false;
    harness::Latch completed_{1};
};

template <class Input, class Failure>
std::shared_ptr<Recorder<Input, Failure>> recorder(std::optional<Demand> initialDemand = std::nullopt,
                                                   platform::DispatchQueuePtr expectedQueue = nullptr) {
    return std::make_shared<Recorder<Input, Failure>>(initialDemand, std::move(expectedQueue));
}

template <class P>
auto recorderFor(std::optional<Demand> initialDemand = std::nullopt,
                 platform::DispatchQueuePtr expectedQueue = nullptr) {
    return recorder<typename P::Output, typename P::Failure>(initialDemand, std::move(expectedQueue));
}

// A publisher whose one subscription the test drives: it records demand and
// cancellation and sends what the test tells it to. It lets go of its
// subscriber once it has sent a completion or been cancelled.
template <class T, class E>
class ManualPublisher {
public:
    using Output = T;
    using Failure = E;

    class Link final : public platform::Subscription {
    public:
        explicit Link(platform::SubscriberPtr<T, E> subscriber) : subscriber_(std::move(subscriber)) {}
        void request(Demand demand) override {
            std::lock_guard guard(lock_);
            demands_.push_back(demand);
        }
        void cancel() override {
            cancelled_ = true;
            auto released = take();
        }
        // The demand the subscriber answered with.
        Demand send(const T& value) {
            auto s = held();
            return s ? s->receive(value) : Demand::none();
        }
        void complete(const Completion<E>& completion) {
            if (auto s = take()) s->receiveCompletion(completion);
        }
        std::vector<Demand> demands() const {
            std::lock_guard guard(lock_);
            return demands_;
        }
        bool cancelled() const { return cancelled_; }

    private:
        platform::SubscriberPtr<T, E> held() {
            std::lock_guard guard(lock_);
            return subscriber_;
        }
        platform::SubscriberPtr<T, E> take() {
            std::lock_guard guard(lock_);
            return std::exchange(subscriber_, nullptr);
        }
        mutable std::mutex lock_;
        platform::SubscriberPtr<T, E> subscriber_;
        std::vector<Demand> demands_;
        std::atomic<bool> cancelled_{false};
    };

    void receive(platform::SubscriberPtr<T, E> subscriber) const {
        auto link = std::make_shared<Link>(subscriber);
        {
            std::lock_guard guard(state_->lock);
            state_->links.push_back(link);
        }
        subscriber->receiveSubscription(link);
    }

    // The subscription made for the n-th subscriber.
    std::shared_ptr<Link> link(std::size_t n = 0) const {
        std::lock_guard guard(state_->lock);
        return n < state_->links.size() ? state_->links[n] : nullptr;
    }

private:
    struct State {
        std::mutex lock;
        std::vector<std::shared_ptr<Link>> links;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Subscribes a sink whose closure holds a token to the publisher `make`
// builds over `request`, lets `end` end the subscription, then drops the
// test's own hold on the request: neither the closure nor the request may
// outlive that.
template <class R, class Make, class End>
void expectNothingHeldAfter(std::shared_ptr<R>& request, Make make, End end, const std::function<void()>& settle) {
    std::weak_ptr<R> weakRequest = request;
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> weakToken = token;
    {
        auto cancellable = platform::sink(make(request), [token](const auto&) {});
        token.reset();
        end(cancellable);
        settle();
    }
    settle();
    EXPECT_TRUE(weakToken.expired()) << "the sink's closure is still held";
    request.reset();
    settle();
    EXPECT_TRUE(weakRequest.expired()) << "the request is still held";
}

} // namespace pubtest
