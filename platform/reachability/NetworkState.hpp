#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// Reachability flag bits, as the rest of the library reads them.
namespace reachability {
inline constexpr std::uint32_t transientConnection = 0x1;
inline constexpr std::uint32_t reachable = 0x2;
inline constexpr std::uint32_t connectionRequired = 0x4;
inline constexpr std::uint32_t connectionOnTraffic = 0x8;
inline constexpr std::uint32_t interventionRequired = 0x10;
inline constexpr std::uint32_t connectionOnDemand = 0x20;
inline constexpr std::uint32_t isLocalAddress = 0x10000;
inline constexpr std::uint32_t isDirect = 0x20000;
} // namespace reachability

// An IPv4 or IPv6 address; IPv4 uses the first four bytes.
struct NetworkAddress {
    int family = 0; // AF_INET or AF_INET6
    std::array<std::uint8_t, 16> bytes{};

    static std::optional<NetworkAddress> parse(const std::string& text);
    static NetworkAddress anyIPv4();
    bool isUnspecified() const; // 0.0.0.0 or ::
    int bitLength() const { return family == 10 /* AF_INET6 */ ? 128 : 32; }
    friend bool operator==(const NetworkAddress&, const NetworkAddress&) = default;
};

// One network interface as the kernel reports it.
struct NetworkLink {
    int index = 0;
    std::string name;
    bool up = false;       // administratively up
    bool running = false;  // carrier present, able to pass traffic
    bool loopback = false;
};

// One route of the main or the local routing table.
struct NetworkRoute {
    enum class Type { unicast, local, unreachable, other };
    enum class Table { main, local, other };
    NetworkAddress destination; // family set; bytes beyond the prefix are ignored
    int prefixLength = 0;
    int outputInterface = 0; // link index, 0 when none
    bool hasGateway = false;
    Type type = Type::unicast;
    Table table = Table::main;
};

// Links and routes read together at one moment.
struct NetworkState {
    std::vector<NetworkLink> links;
    std::vector<NetworkRoute> routes;
};

// What a target's reachability flags are in a given state:
//  - the unspecified address (0.0.0.0, ::) stands for the network in general:
//    reachable when a default route of either family leaves through a link that
//    is up and running;
//  - an address of this machine (local table) is reachable, local and direct;
//  - any other address takes the longest matching route of the main table:
//    reachable when it leaves through a link that is up and running, direct
//    when it needs no gateway; unreachable, blackhole and prohibit routes and a
//    missing route make it not reachable.
std::uint32_t reachabilityFlags(const NetworkState& state, const NetworkAddress& target);

} // namespace platform
