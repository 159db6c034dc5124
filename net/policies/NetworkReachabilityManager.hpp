#pragma once
#include "net/core/Protected.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace platform {
class DispatchQueue;
class NetworkReachability;
} // namespace platform

namespace dz {

// Watches whether a host, or the network in general, can be reached and tells
// one listener about each change of status on the listener's queue.
class NetworkReachabilityManager : public std::enable_shared_from_this<NetworkReachabilityManager> {
public:
    enum class ConnectionType : std::uint8_t { ethernetOrWiFi, cellular };

    // unknown, notReachable, or reachable over a connection type. Held as one
    // byte: 0 reachable(ethernetOrWiFi), 1 reachable(cellular), 2 unknown, 3 notReachable.
    class NetworkReachabilityStatus {
    public:
        enum class Case { unknown, notReachable, reachable };
        static constexpr NetworkReachabilityStatus unknown() { return NetworkReachabilityStatus(2); }
        static constexpr NetworkReachabilityStatus notReachable() { return NetworkReachabilityStatus(3); }
        static constexpr NetworkReachabilityStatus reachable(ConnectionType type) {
            return NetworkReachabilityStatus(type == ConnectionType::cellular ? 1 : 0);
        }
        // The status the reachability flags describe. No flag leads to cellular:
        // a reachable network is always reported as ethernetOrWiFi.
        static NetworkReachabilityStatus fromFlags(std::uint32_t flags);

        Case kind() const { return raw_ == 2 ? Case::unknown : raw_ == 3 ? Case::notReachable : Case::reachable; }
        std::optional<ConnectionType> connectionType() const {
            if (raw_ > 1) return std::nullopt;
            return raw_ == 1 ? ConnectionType::cellular : ConnectionType::ethernetOrWiFi;
        }
        std::uint8_t rawValue() const { return raw_; }
        friend bool operator==(const NetworkReachabilityStatus&, const NetworkReachabilityStatus&) = default;

    private:
        constexpr explicit NetworkReachabilityStatus(std::uint8_t raw) : raw_(raw) {}
        std::uint8_t raw_;
    };

    using Listener = std::function<void(NetworkReachabilityStatus)>;

    // For one host name; none when no reachability object can be made for it.
    static std::shared_ptr<NetworkReachabilityManager> make(const std::string& host);
    // For the network in general (the address 0.0.0.0).
    static std::shared_ptr<NetworkReachabilityManager> make();
    // Over a reachability object made elsewhere; none when it is none.
    static std::shared_ptr<NetworkReachabilityManager> make(std::shared_ptr<platform::NetworkReachability> reachability);
    // One manager for the network in general, made on first use; none when that failed.
    static std::shared_ptr<NetworkReachabilityManager> shared();

    virtual ~NetworkReachabilityManager();
    NetworkReachabilityManager(const NetworkReachabilityManager&) = delete;
    NetworkReachabilityManager& operator=(const NetworkReachabilityManager&) = delete;

    virtual bool isReachable() const;
    virtual bool isReachableOnCellular() const;
    virtual bool isReachableOnEthernetOrWiFi() const;
    // The reachability flags now; none when they cannot be read.
    virtual std::optional<std::uint32_t> flags() const;
    virtual NetworkReachabilityStatus status() const;

    // Starts telling `listener` about changes, on `queue` (the main queue when
    // none is given); the current status follows soon after. A second start
    // replaces the first. False when the platform would not watch; the listener
    // stays stored then.
    virtual bool startListening(std::shared_ptr<platform::DispatchQueue> queue, Listener listener);
    bool startListening(Listener listener) { return startListening(nullptr, std::move(listener)); }
    virtual void stopListening();
    // Hands the status of `flags` to the listener when it differs from the last one handed on.
    virtual void notifyListener(std::uint32_t flags);

    const std::shared_ptr<platform::DispatchQueue>& reachabilityQueue() const { return reachabilityQueue_; }
    const std::shared_ptr<platform::NetworkReachability>& reachability() const { return reachability_; }

    // The flags as a ten-character diagnostic text: "R" or "-", a blank, then
    // c t i C D l d a, each letter when its flag is set and "-" when not.
    static std::string describeFlags(std::uint32_t flags);
    // What the platform prints for a listening manager: "nil" when it is gone or
    // its flags cannot be read, otherwise describeFlags.
    static std::string contextDescription(const std::weak_ptr<NetworkReachabilityManager>& manager);

protected:
    explicit NetworkReachabilityManager(std::shared_ptr<platform::NetworkReachability> reachability);

private:
    struct MutableState {
        Listener listener;
        std::shared_ptr<platform::DispatchQueue> listenerQueue;
        std::optional<NetworkReachabilityStatus> previousStatus;
        // Changes with every start and stop: a status queued for one listening
        // period is not handed on in another, or after the stop.
        std::uint64_t period = 0;
    };

    const std::shared_ptr<platform::DispatchQueue> reachabilityQueue_;
    const std::shared_ptr<platform::NetworkReachability> reachability_;
    Protected<MutableState> mutableState_;
};

using NetworkReachabilityStatus = NetworkReachabilityManager::NetworkReachabilityStatus;

} // namespace dz
