/*
 * Turns a host name or address into a reachability target, computes its flags from a snapshot read
 * through a NetworkStateSource, and hands flag changes to a callback on a dispatch queue. The
 * setters store the callback or queue under mutex_ and then call update. update starts the
 * source's watcher once both are set and stops it when either is cleared. The watcher thread calls
 * stateMayHaveChanged, which recomputes the flags and queues a delivery only when they differ from
 * lastFlags_. Both setters hold controlMutex_ across update, so a start and a stop never
 * interleave.
 */
#include "platform/reachability/NetworkReachability.hpp"

#include "platform/dispatch/DispatchQueue.hpp"

#include <sys/socket.h>

namespace platform {

std::shared_ptr<NetworkReachability> NetworkReachability::createWithName(const std::string& host,
                                                                         std::shared_ptr<NetworkStateSource> source) {
    if (host.empty()) return nullptr;
    auto address = NetworkAddress::parse(host);
    if (!address) {
        std::string lower;
        // Lower-cases ASCII letters only, so the loopback test ignores case: "LocalHost." becomes
        // "localhost" once the trailing dot is dropped.
        for (char c : host) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        if (!lower.empty() && lower.back() == '.') lower.pop_back();
        const std::string suffix = ".localhost";
        // The size test needs at least one label before the suffix, so "api.localhost" is
        // loopback, while ".localhost" alone equals the suffix and falls to anyIPv4.
        const bool loopback = lower == "localhost" ||
                              (lower.size() > suffix.size() && lower.compare(lower.size() - suffix.size(), suffix.size(), suffix) == 0);
        address = loopback ? NetworkAddress::parse("127.0.0.1") : NetworkAddress::anyIPv4();
    }
    return createWithAddress(*address, std::move(source));
}

std::shared_ptr<NetworkReachability> NetworkReachability::createWithAddress(const NetworkAddress& address,
                                                                            std::shared_ptr<NetworkStateSource> source) {
    // Rejects an address of any other family, such as a default-constructed one with family 0.
    if (address.family != AF_INET && address.family != AF_INET6) return nullptr;
    if (!source) source = makeNetlinkStateSource();
    return std::shared_ptr<NetworkReachability>(new NetworkReachability(address, std::move(source)));
}

NetworkReachability::NetworkReachability(NetworkAddress target, std::shared_ptr<NetworkStateSource> source)
    : target_(target), source_(std::move(source)) {}

NetworkReachability::~NetworkReachability() {
    // Clearing the callback runs update, which stops a running watcher before the members it reads
    // are destroyed.
    setCallback(nullptr);
}

std::optional<std::uint32_t> NetworkReachability::flags() const {
    auto state = source_->read();
    // A failed read yields no flags rather than zero, so an unreadable state differs from an
    // unreachable target.
    if (!state) return std::nullopt;
    return reachabilityFlags(*state, target_);
}

bool NetworkReachability::setCallback(Callback callback) {
    std::lock_guard control(controlMutex_);
    {
        std::lock_guard lock(mutex_);
        callback_ = std::move(callback);
    }
    // update returns false only when watching had to start and the source refused.
    return update();
}

bool NetworkReachability::setDispatchQueue(std::shared_ptr<DispatchQueue> queue) {
    std::lock_guard control(controlMutex_);
    {
        std::lock_guard lock(mutex_);
        queue_ = std::move(queue);
    }
    return update();
}

bool NetworkReachability::update() {
    bool wanted;
    bool watching;
    {
        std::lock_guard lock(mutex_);
        wanted = callback_ && queue_;
        watching = watching_;
    }
    // Replacing one non-empty callback with another keeps both the watcher and lastFlags_.
    if (wanted == watching) return true;
    if (!wanted) {
        {
            std::lock_guard lock(mutex_);
            watching_ = false; // from here the watcher delivers nothing
            lastFlags_.reset();
        }
        // Stopped outside mutex_, because stopWatching waits for a running stateMayHaveChanged,
        // which itself takes mutex_.
        source_->stopWatching();
        return true;
    }
    {
        std::lock_guard lock(mutex_);
        lastFlags_.reset();
        // Set before starting, so that changes reported during startWatching pass the watching_
        // check in stateMayHaveChanged.
        watching_ = true;
    }
    if (!source_->startWatching([this] { stateMayHaveChanged(); })) {
        std::lock_guard lock(mutex_);
        // A refused start leaves the object unwatched, so a later setter call tries to start
        // again.
        watching_ = false;
        return false;
    }
    // The flags to compare the first change with are read once changes are
    // heard: a change made before would raise no event, and flags read earlier
    // would hide the change back from them. A change the watcher has already
    // handed on meanwhile is newer than this read and stays.
    auto initial = flags();
    std::lock_guard lock(mutex_);
    if (!lastFlags_) lastFlags_ = initial;
    return true;
}

void NetworkReachability::stateMayHaveChanged() {
    auto now = flags();
    // An unreadable state leaves lastFlags_ untouched, so the next readable change is compared
    // with the last known flags.
    if (!now) return;
    Callback callback;
    std::shared_ptr<DispatchQueue> queue;
    {
        std::lock_guard lock(mutex_);
        // An empty lastFlags_ never equals the new flags, so a change heard before update stores
        // its first read is delivered.
        if (!watching_ || !callback_ || !queue_ || lastFlags_ == now) return;
        lastFlags_ = now;
        callback = callback_;
        queue = queue_;
    }
    // The copies taken under the lock let the task be queued without holding mutex_; a delivery
    // queued before a later clear still runs.
    queue->async([callback = std::move(callback), flags = *now] { callback(flags); });
}

} // namespace platform
