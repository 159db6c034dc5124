#include "platform/foundation/NotificationCenter.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace platform {

struct NotificationCenter::State {
    std::mutex lock;
    std::vector<std::shared_ptr<NotificationObservation::Entry>> entries;
    // How many entries there are, also read without the lock: a center
    // nobody observes (the usual case) answers `hasObservers` without it.
    std::atomic<std::size_t> count{0};
};

struct NotificationObservation::Entry {
    std::string name;
    NotificationCenter::Observer observer;
    std::shared_ptr<void> object;
    std::weak_ptr<NotificationCenter::State> center;

    std::mutex lock;
    std::condition_variable idle;
    bool removed = false;
    // Threads currently inside the observer (one entry per nested call).
    std::vector<std::thread::id> delivering;

    bool othersDelivering() const {
        auto self = std::this_thread::get_id();
        return std::any_of(delivering.begin(), delivering.end(), [&](auto id) { return id != self; });
    }

    bool isDeliveringHere() const {
        return std::find(delivering.begin(), delivering.end(), std::this_thread::get_id()) != delivering.end();
    }

    void deliver(const Notification& notification) {
        {
            std::lock_guard guard(lock);
            if (removed) return;
            delivering.push_back(std::this_thread::get_id());
        }
        struct Done {
            Entry& entry;
            ~Done() {
                std::lock_guard guard(entry.lock);
                auto it = std::find(entry.delivering.begin(), entry.delivering.end(), std::this_thread::get_id());
                entry.delivering.erase(it);
                entry.idle.notify_all();
            }
        } done{*this};
        observer(notification);
    }
};

NotificationObservation& NotificationObservation::operator=(NotificationObservation&& other) noexcept {
    if (this != &other) {
        remove();
        entry_ = std::move(other.entry_);
    }
    return *this;
}

NotificationObservation::~NotificationObservation() { remove(); }

void NotificationObservation::remove() {
    auto entry = std::move(entry_);
    entry_.reset();
    if (!entry) return;
    {
        std::unique_lock guard(entry->lock);
        entry->removed = true;
        // A delivery on another thread may still be running the observer;
        // once we return, the caller may destroy what it captures. Called
        // from inside the observer, the caller still runs it and cannot
        // destroy that yet; waiting there could hang for good, as another
        // thread inside the observer may be waiting for this one.
        if (!entry->isDeliveringHere()) {
            entry->idle.wait(guard, [&] { return !entry->othersDelivering(); });
        }
    }
    if (auto center = entry->center.lock()) {
        std::lock_guard guard(center->lock);
        auto& entries = center->entries;
        entries.erase(std::remove(entries.begin(), entries.end(), entry), entries.end());
        center->count.store(entries.size(), std::memory_order_release);
    }
}

NotificationCenter::NotificationCenter() : state_(std::make_shared<State>()) {}

NotificationCenter::~NotificationCenter() = default;

NotificationCenter& NotificationCenter::defaultCenter() {
    static NotificationCenter* center = new NotificationCenter(); // never destroyed: used during exit
    return *center;
}

NotificationObservation NotificationCenter::addObserver(std::string name, Observer observer,
                                                        std::shared_ptr<void> object) {
    auto entry = std::make_shared<NotificationObservation::Entry>();
    entry->name = std::move(name);
    entry->observer = std::move(observer);
    entry->object = std::move(object);
    entry->center = state_;
    {
        std::lock_guard guard(state_->lock);
        state_->entries.push_back(entry);
        state_->count.store(state_->entries.size(), std::memory_order_release);
    }
    return NotificationObservation(std::move(entry));
}

bool NotificationCenter::hasObservers(std::string_view name) const {
    if (state_->count.load(std::memory_order_acquire) == 0) return false;
    std::lock_guard guard(state_->lock);
    for (const auto& entry : state_->entries)
        if (entry->name == name) return true;
    return false;
}

void NotificationCenter::post(const Notification& notification) {
    std::vector<std::shared_ptr<NotificationObservation::Entry>> matching;
    {
        std::lock_guard guard(state_->lock);
        for (const auto& entry : state_->entries) {
            if (entry->name != notification.name) continue;
            if (entry->object && entry->object != notification.object) continue;
            matching.push_back(entry);
        }
    }
    for (const auto& entry : matching) entry->deliver(notification);
}

} // namespace platform
