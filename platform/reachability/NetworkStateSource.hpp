#pragma once
#include "platform/reachability/NetworkState.hpp"

#include <functional>
#include <memory>
#include <optional>

namespace platform {

// Where network state comes from, and who says when it may have changed.
class NetworkStateSource {
public:
    virtual ~NetworkStateSource() = default;
    // The state now; none when it cannot be read.
    virtual std::optional<NetworkState> read() = 0;
    // Calls `changed` from a thread of the source's own whenever the state may
    // have changed, until stopWatching returns. False when watching cannot start.
    // A source watches for one caller at a time.
    virtual bool startWatching(std::function<void()> changed) = 0;
    // Returns after the last call of `changed` has returned. Must not be called
    // from inside `changed`.
    virtual void stopWatching() = 0;
};

// The kernel's state over rtnetlink: link, address and route changes wake it.
std::shared_ptr<NetworkStateSource> makeNetlinkStateSource();

} // namespace platform
