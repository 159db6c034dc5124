/*
 * Builds a publisher that passes each upstream value through a transform returning an optional,
 * and map is the form that never drops a value. receive wraps the subscriber in an Inner and
 * attaches that Inner upstream. Inner forwards the subscription and the completion untouched and
 * passes down only the results that are present. The transform sits behind a shared pointer, so
 * every Inner made by one CompactMap, and by its copies, calls the same closure.
 */
#pragma once
#include "platform/publishers/Publisher.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace platform {

// Passes on the transform of each value, dropping those it answers nothing
// for. The upstream subscription goes to the subscriber unchanged; a dropped
// value asks upstream for one more in its place.
template <Publisher Upstream, class O>
class CompactMap {
public:
    using Output = O;
    using Failure = typename Upstream::Failure;
    using Transform = std::function<std::optional<O>(const typename Upstream::Output&)>;

    CompactMap(Upstream upstream, Transform transform)
        : upstream_(std::move(upstream)), transform_(std::make_shared<const Transform>(std::move(transform))) {}

    void receive(SubscriberPtr<Output, Failure> subscriber) const {
        upstream_.receive(std::make_shared<Inner>(std::move(subscriber), transform_));
    }

private:
    class Inner final : public Subscriber<typename Upstream::Output, Failure> {
    public:
        Inner(SubscriberPtr<Output, Failure> downstream, std::shared_ptr<const Transform> transform)
            : downstream_(std::move(downstream)), transform_(std::move(transform)) {}

        void receiveSubscription(SubscriptionPtr subscription) override {
            downstream_->receiveSubscription(std::move(subscription));
        }
        Subscribers::Demand receive(const typename Upstream::Output& input) override {
            auto output = (*transform_)(input);
            // The subscriber never saw this value, so answering max(1) makes upstream owe one more
            // in its place. For example, with a demand of 3 and one value dropped, the subscriber
            // can still get its three.
            if (!output) return Subscribers::Demand::max(1);
            return downstream_->receive(*output);
        }
        void receiveCompletion(const Subscribers::Completion<Failure>& completion) override {
            downstream_->receiveCompletion(completion);
        }

    private:
        const SubscriberPtr<Output, Failure> downstream_;
        const std::shared_ptr<const Transform> transform_;
    };

    Upstream upstream_;
    std::shared_ptr<const Transform> transform_;
};

template <Publisher P, class F>
auto compactMap(P upstream, F transform) {
    using Optional = std::invoke_result_t<F&, const typename P::Output&>;
    using O = typename Optional::value_type;
    return CompactMap<P, O>(std::move(upstream), std::move(transform));
}

// Passes on the transform of each value.
template <Publisher P, class F>
auto map(P upstream, F transform) {
    using O = std::decay_t<std::invoke_result_t<F&, const typename P::Output&>>;
    // Every result is wrapped in a present optional, so nothing is ever dropped.
    return CompactMap<P, O>(std::move(upstream), [transform = std::move(transform)](const typename P::Output& input) {
        return std::optional<O>(transform(input));
    });
}

} // namespace platform
