#pragma once
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/publishers/Publisher.hpp"
#include "platform/publishers/Relay.hpp"

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace platform {

// Delivers the upstream's values and completion on `queue`, each in a block
// of its own, in order and one at a time also on a concurrent queue. The
// subscription itself is handed over at once; demand a subscriber adds from a
// value goes upstream. After a cancel, blocks still queued deliver nothing.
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
            schedule([input](Inner& self) {
                auto downstream = self.current();
                if (!downstream) return;
                const auto more = downstream->receive(input);
                if (!more.isNone()) self.request(more);
            });
            return Subscribers::Demand::none();
        }
        void receiveCompletion(const Subscribers::Completion<Failure>& completion) override {
            schedule([completion](Inner& self) {
                auto [downstream, upstream] = self.end();
                if (downstream) downstream->receiveCompletion(completion);
            });
        }

    private:
        using Event = std::function<void(Inner&)>;

        // Events wait here and go to the queue one at a time, the next only
        // once the one before has run: a queue that runs blocks in parallel
        // must neither call the subscriber twice at once nor let the
        // completion overtake values.
        void schedule(Event event) {
            bool start = false;
            {
                std::lock_guard guard(pendingLock_);
                pending_.push_back(std::move(event));
                start = !running_;
                running_ = true;
            }
            if (start) runNext();
        }
        void runNext() {
            queue_->async([self = this->shared_from_this()] {
                Event event;
                {
                    std::lock_guard guard(self->pendingLock_);
                    event = std::move(self->pending_.front());
                    self->pending_.pop_front();
                }
                event(*self);
                bool more = false;
                {
                    std::lock_guard guard(self->pendingLock_);
                    more = !self->pending_.empty();
                    self->running_ = more;
                }
                if (more) self->runNext();
            });
        }

        const DispatchQueuePtr queue_;
        std::mutex pendingLock_;
        std::deque<Event> pending_;
        bool running_ = false;
    };

    Upstream upstream_;
    DispatchQueuePtr queue_;
};

template <Publisher P>
ReceiveOn<P> receiveOn(P upstream, DispatchQueuePtr queue) {
    return ReceiveOn<P>(std::move(upstream), std::move(queue));
}

} // namespace platform
