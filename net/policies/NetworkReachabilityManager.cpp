#include "net/policies/NetworkReachabilityManager.hpp"

#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/reachability/NetworkReachability.hpp"

namespace dz {

namespace flag = platform::reachability;

NetworkReachabilityStatus NetworkReachabilityStatus::fromFlags(std::uint32_t flags) {
    if (!(flags & flag::reachable)) return notReachable();
    if (!(flags & flag::connectionRequired)) return reachable(ConnectionType::ethernetOrWiFi);
    const bool automatic = (flags & (flag::connectionOnTraffic | flag::connectionOnDemand)) != 0;
    if (automatic && !(flags & flag::interventionRequired)) return reachable(ConnectionType::ethernetOrWiFi);
    return notReachable();
}

std::shared_ptr<NetworkReachabilityManager> NetworkReachabilityManager::make(const std::string& host) {
    return make(platform::NetworkReachability::createWithName(host));
}

std::shared_ptr<NetworkReachabilityManager> NetworkReachabilityManager::make() {
    return make(platform::NetworkReachability::createWithAddress(platform::NetworkAddress::anyIPv4()));
}

std::shared_ptr<NetworkReachabilityManager>
NetworkReachabilityManager::make(std::shared_ptr<platform::NetworkReachability> reachability) {
    if (!reachability) return nullptr;
    return std::shared_ptr<NetworkReachabilityManager>(new NetworkReachabilityManager(std::move(reachability)));
}

std::shared_ptr<NetworkReachabilityManager> NetworkReachabilityManager::shared() {
    // Lives as long as the process: its queue and watcher must not be torn down
    // by static destruction while other statics they use are already gone.
    static const auto* instance = new std::shared_ptr<NetworkReachabilityManager>(make());
    return *instance;
}

NetworkReachabilityManager::NetworkReachabilityManager(std::shared_ptr<platform::NetworkReachability> reachability)
    : reachabilityQueue_(platform::DispatchQueue::serial("org.durizovad.reachabilityQueue")),
      reachability_(std::move(reachability)) {}

NetworkReachabilityManager::~NetworkReachabilityManager() { stopListening(); }

bool NetworkReachabilityManager::isReachable() const { return isReachableOnCellular() || isReachableOnEthernetOrWiFi(); }

bool NetworkReachabilityManager::isReachableOnCellular() const {
    return status() == NetworkReachabilityStatus::reachable(ConnectionType::cellular);
}

bool NetworkReachabilityManager::isReachableOnEthernetOrWiFi() const {
    return status() == NetworkReachabilityStatus::reachable(ConnectionType::ethernetOrWiFi);
}

std::optional<std::uint32_t> NetworkReachabilityManager::flags() const { return reachability_->flags(); }

NetworkReachabilityStatus NetworkReachabilityManager::status() const {
    auto current = flags();
    return current ? NetworkReachabilityStatus::fromFlags(*current) : NetworkReachabilityStatus::unknown();
}

bool NetworkReachabilityManager::startListening(std::shared_ptr<platform::DispatchQueue> queue, Listener listener) {
    stopListening();
    queue = platform::queueOrMain(std::move(queue));
    mutableState_.write([&](MutableState& state) {
        state.listenerQueue = std::move(queue);
        state.listener = std::move(listener);
        // A notification of the previous start may have run since the stop above
        // and recorded a status no listener heard; the new listener must hear it.
        state.previousStatus.reset();
        ++state.period;
    });

    // The platform holds the manager weakly: a manager dropped while a change is
    // on its way is simply not told.
    std::weak_ptr<NetworkReachabilityManager> weak = weak_from_this();
    const bool queueSet = reachability_->setDispatchQueue(reachabilityQueue_);
    const bool callbackSet = reachability_->setCallback([weak](std::uint32_t flags) {
        if (auto manager = weak.lock()) manager->notifyListener(flags);
    });

    if (auto current = flags())
        reachabilityQueue_->async([weak, flags = *current] {
            if (auto manager = weak.lock()) manager->notifyListener(flags);
        });
    return queueSet && callbackSet;
}

void NetworkReachabilityManager::stopListening() {
    reachability_->setCallback(nullptr);
    reachability_->setDispatchQueue(nullptr);
    mutableState_.write([](MutableState& state) {
        state.listener = nullptr;
        state.listenerQueue = nullptr;
        state.previousStatus.reset();
        ++state.period;
    });
}

void NetworkReachabilityManager::notifyListener(std::uint32_t flags) {
    const auto newStatus = NetworkReachabilityStatus::fromFlags(flags);
    mutableState_.write([&](MutableState& state) {
        if (state.previousStatus == newStatus) return;
        state.previousStatus = newStatus;
        if (!state.listenerQueue) return;
        // The listener runs later on its queue, never under this lock, and
        // only while the listening that queued the status goes on: once a stop
        // has returned on the listener's queue the listener is not called.
        state.listenerQueue->async([weak = weak_from_this(), period = state.period, newStatus] {
            auto manager = weak.lock();
            if (!manager) return;
            auto listener = manager->mutableState_.read([period](const MutableState& current) {
                return current.period == period ? current.listener : Listener();
            });
            manager.reset();
            if (listener) listener(newStatus);
        });
    });
}

std::string NetworkReachabilityManager::describeFlags(std::uint32_t flags) {
    auto bit = [flags](std::uint32_t f, char c) { return (flags & f) ? c : '-'; };
    std::string out;
    out += bit(flag::reachable, 'R');
    out += ' ';
    out += bit(flag::connectionRequired, 'c');
    out += bit(flag::transientConnection, 't');
    out += bit(flag::interventionRequired, 'i');
    out += bit(flag::connectionOnTraffic, 'C');
    out += bit(flag::connectionOnDemand, 'D');
    out += bit(flag::isLocalAddress, 'l');
    out += bit(flag::isDirect, 'd');
    out += bit(flag::connectionOnTraffic, 'a'); // "automatic" is the same bit as on-traffic
    return out;
}

std::string NetworkReachabilityManager::contextDescription(const std::weak_ptr<NetworkReachabilityManager>& manager) {
    auto strong = manager.lock();
    if (!strong) return "nil";
    auto current = strong->flags();
    return current ? describeFlags(*current) : "nil";
}

} // namespace dz
