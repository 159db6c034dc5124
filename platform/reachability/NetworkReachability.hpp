#pragma once
#include "platform/reachability/NetworkState.hpp"
#include "platform/reachability/NetworkStateSource.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace platform {

class DispatchQueue;

// Whether one target can be reached, and a callback when that changes.
//
// A target made from a host name: "localhost" (and names under it) is the
// loopback address; an address literal is that address; any other name stands
// for the network in general, because names are not looked up here (a lookup
// may block and may leave the machine).
class NetworkReachability {
public:
    using Callback = std::function<void(std::uint32_t flags)>;

    // None for an empty name.
    static std::shared_ptr<NetworkReachability> createWithName(const std::string& host,
                                                               std::shared_ptr<NetworkStateSource> source = nullptr);
    // None unless the address is IPv4 or IPv6.
    static std::shared_ptr<NetworkReachability> createWithAddress(const NetworkAddress& address,
                                                                  std::shared_ptr<NetworkStateSource> source = nullptr);

    ~NetworkReachability();
    NetworkReachability(const NetworkReachability&) = delete;
    NetworkReachability& operator=(const NetworkReachability&) = delete;

    const NetworkAddress& target() const { return target_; }
    // The flags now; none when the network state cannot be read.
    std::optional<std::uint32_t> flags() const;

    // Changes are watched while both a callback and a queue are set; each change
    // of the flags is handed to the callback on the queue. An empty callback or
    // queue clears it. After a clear returns no new delivery is queued.
    bool setCallback(Callback callback);
    bool setDispatchQueue(std::shared_ptr<DispatchQueue> queue);

private:
    NetworkReachability(NetworkAddress target, std::shared_ptr<NetworkStateSource> source);
    bool update();              // with controlMutex_ held
    void stateMayHaveChanged(); // on the source's thread

    const NetworkAddress target_;
    const std::shared_ptr<NetworkStateSource> source_;
    // Setters take controlMutex_ for the whole change, starting or stopping the
    // source under it; the watcher thread only ever takes mutex_, briefly, so a
    // stop that waits for that thread never waits on a lock held by its caller.
    std::mutex controlMutex_;
    std::mutex mutex_;
    Callback callback_;
    std::shared_ptr<DispatchQueue> queue_;
    bool watching_ = false;
    std::optional<std::uint32_t> lastFlags_; // last flags seen while watching
};

} // namespace platform
