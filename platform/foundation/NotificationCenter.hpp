#pragma once
#include <any>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace platform {

struct Notification {
    std::string name;
    std::shared_ptr<void> object;
    std::map<std::string, std::any> userInfo;
};

// Observes until destroyed or removed. Once remove() (or the destructor) has
// returned, the observer is never called again: a delivery running on another
// thread is waited for. Removing from inside the observer itself is fine and
// waits for no one (deliveries already running on other threads go on).
class NotificationObservation {
public:
    NotificationObservation() = default;
    NotificationObservation(NotificationObservation&&) noexcept = default;
    NotificationObservation& operator=(NotificationObservation&& other) noexcept;
    NotificationObservation(const NotificationObservation&) = delete;
    NotificationObservation& operator=(const NotificationObservation&) = delete;
    ~NotificationObservation();

    void remove();
    bool isActive() const { return entry_ != nullptr; }

private:
    friend class NotificationCenter;
    struct Entry;
    explicit NotificationObservation(std::shared_ptr<Entry> entry) : entry_(std::move(entry)) {}
    std::shared_ptr<Entry> entry_;
};

// Synchronous delivery on the posting thread, in the order observers were
// added; no lock is held while an observer runs. Thread-safe.
class NotificationCenter {
public:
    using Observer = std::function<void(const Notification&)>;

    NotificationCenter();
    ~NotificationCenter();
    NotificationCenter(const NotificationCenter&) = delete;
    NotificationCenter& operator=(const NotificationCenter&) = delete;

    static NotificationCenter& defaultCenter();

    // `object` set: only notifications posted with that same object arrive.
    [[nodiscard]] NotificationObservation addObserver(std::string name, Observer observer,
                                                      std::shared_ptr<void> object = nullptr);
    void post(const Notification& notification);
    // Whether anyone observes `name` now: lets a poster skip building a
    // notification nobody would receive.
    bool hasObservers(std::string_view name) const;

    struct State; // shared with observations so they can outlive the center

private:
    std::shared_ptr<State> state_;
};

} // namespace platform
