// Reachability flags from kernel-like network states, and the statuses and
// texts the manager makes of them.
#include "net/policies/NetworkReachabilityManager.hpp"
#include "platform/reachability/NetworkReachability.hpp"
#include "platform/reachability/NetworkState.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>

using namespace platform;
namespace flag = platform::reachability;
using dz::NetworkReachabilityManager;
using Status = dz::NetworkReachabilityStatus;
using Type = NetworkReachabilityManager::ConnectionType;

namespace {

// Precondition: text must be an address NetworkAddress::parse accepts, because the result is
// dereferenced without a check.
NetworkAddress addr(const char* text) { return *NetworkAddress::parse(text); }

// Builds one route, defaulting to a unicast route in the main table; an oif of 0, as used for the
// unreachable route, names no link.
NetworkRoute route(const char* destination, int prefix, int oif, bool gateway,
                   NetworkRoute::Type type = NetworkRoute::Type::unicast,
                   NetworkRoute::Table table = NetworkRoute::Table::main) {
    NetworkRoute r;
    r.destination = addr(destination);
    r.prefixLength = prefix;
    r.outputInterface = oif;
    r.hasGateway = gateway;
    r.type = type;
    r.table = table;
    return r;
}

// Arguments go in the field order index, name, up, running, loopback; running is what the rows
// treat as carrier, so eth1 (up, not running) reaches nothing.
NetworkLink link(int index, const char* name, bool up, bool running, bool loopback = false) {
    return NetworkLink{index, name, up, running, loopback};
}

// A laptop-like machine: loopback, eth0 on 10.0.0.0/24 with a gateway, eth1 on
// 192.168.5.0/24 without carrier, wg0 up with a more specific route.
NetworkState typicalState(bool eth0Running = true) {
    // eth0Running lets a row take carrier away from the only main-table default link while every
    // other link and route stays as it is.
    NetworkState s;
    s.links = {link(1, "lo", true, true, true), link(2, "eth0", true, eth0Running), link(3, "eth1", true, false),
               link(4, "wg0", true, true)};
    s.routes = {
        route("0.0.0.0", 0, 2, true),
        route("10.0.0.0", 24, 2, false),
        route("192.168.5.0", 24, 3, false),
        route("10.0.0.128", 25, 0, false, NetworkRoute::Type::unreachable),
        route("172.16.0.0", 12, 4, false),
        route("0.0.0.0", 0, 4, false, NetworkRoute::Type::unicast, NetworkRoute::Table::other), // policy table
        route("127.0.0.0", 8, 1, false, NetworkRoute::Type::local, NetworkRoute::Table::local),
        route("10.0.0.7", 32, 2, false, NetworkRoute::Type::local, NetworkRoute::Table::local),
        route("::1", 128, 1, false, NetworkRoute::Type::local, NetworkRoute::Table::local),
    };
    return s;
}

} // namespace

TEST(ReachabilityFlags, FromNetworkStates) {
    const auto reach = flag::reachable;
    const auto local = flag::reachable | flag::isLocalAddress | flag::isDirect;
    const auto onLink = flag::reachable | flag::isDirect;

    NetworkState noDefault = typicalState();
    std::erase_if(noDefault.routes, [](const NetworkRoute& r) { return r.prefixLength == 0; });

    NetworkState ipv6Only;
    ipv6Only.links = {link(2, "eth0", true, true)};
    ipv6Only.routes = {route("::", 0, 2, true)};

    NetworkState adminDown = typicalState();
    // links[1] is eth0 (the order is lo, eth0, eth1, wg0); it keeps carrier but is
    // administratively down, and the row expects 0 all the same.
    adminDown.links[1].up = false;

    struct Row {
        const char* name;
        NetworkState state;
        const char* target;
        std::uint32_t expected;
    } rows[] = {
        {"general network via a gateway", typicalState(), "0.0.0.0", reach},
        {"far host via the gateway", typicalState(), "8.8.8.8", reach},
        {"neighbour on the link", typicalState(), "10.0.0.5", onLink},
        {"own address", typicalState(), "10.0.0.7", local},
        {"loopback range", typicalState(), "127.1.2.3", local},
        {"IPv6 loopback", typicalState(), "::1", local},
        {"more specific unreachable route", typicalState(), "10.0.0.200", 0},
        {"link without carrier", typicalState(), "192.168.5.9", 0},
        {"tunnel route outranks the default", typicalState(), "172.20.1.1", onLink},
        {"default link loses carrier", typicalState(false), "0.0.0.0", 0},
        {"far host once the default link is down", typicalState(false), "8.8.8.8", 0},
        {"tunnel unaffected by that", typicalState(false), "172.20.1.1", onLink},
        {"default link administratively down", adminDown, "0.0.0.0", 0},
        {"no default route", noDefault, "0.0.0.0", 0},
        {"no default route, far host", noDefault, "8.8.8.8", 0},
        {"no default route, neighbour", noDefault, "10.0.0.5", onLink},
        {"IPv6 default serves the general network", ipv6Only, "0.0.0.0", reach},
        {"IPv6 default serves an IPv6 host", ipv6Only, "2001:db8::1", reach},
        {"no IPv4 route at all", ipv6Only, "8.8.8.8", 0},
        {"nothing known", NetworkState{}, "0.0.0.0", 0},
    };
    for (const auto& row : rows) {
        // Names the failing row, since the expected values alone do not say which case broke.
        SCOPED_TRACE(row.name);
        EXPECT_EQ(reachabilityFlags(row.state, addr(row.target)), row.expected);
    }
}

TEST(ReachabilityFlags, HostNamesBecomeTargets) {
    struct Row {
        const char* host;
        const char* target; // nullptr: no reachability object
    } rows[] = {
        {"localhost", "127.0.0.1"},   {"LocalHost.", "127.0.0.1"}, {"api.localhost", "127.0.0.1"},
        {"10.1.2.3", "10.1.2.3"},     {"[::1]", "::1"},            {"2001:db8::5", "2001:db8::5"},
        {"example.com", "0.0.0.0"},   {"notlocalhost", "0.0.0.0"}, {"", nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.host);
        auto reachability = NetworkReachability::createWithName(row.host);
        if (!row.target) {
            EXPECT_EQ(reachability, nullptr);
            continue;
        }
        ASSERT_NE(reachability, nullptr);
        EXPECT_EQ(reachability->target(), addr(row.target));
    }
    // A default-constructed address is refused just as an empty host name is.
    EXPECT_EQ(NetworkReachability::createWithAddress(NetworkAddress{}), nullptr);
}

TEST(NetworkReachabilityStatus, FromFlags) {
    // The single letters match the positions describeFlags uses for the same flags, which keeps
    // the rows short.
    const auto R = flag::reachable, c = flag::connectionRequired, C = flag::connectionOnTraffic,
               D = flag::connectionOnDemand, i = flag::interventionRequired;
    // The rows expect this rule: a connection requirement cancels reachability unless an on-demand
    // or on-traffic connection is allowed and no intervention is needed. The cellular check in the
    // loop shows fromFlags never yields cellular.
    const auto wired = Status::reachable(Type::ethernetOrWiFi);
    struct Row {
        std::uint32_t flags;
        Status expected;
    } rows[] = {
        {0, Status::notReachable()},
        {c, Status::notReachable()},
        {R, wired},
        {R | flag::isLocalAddress | flag::isDirect, wired},
        {R | flag::transientConnection, wired},
        {R | c, Status::notReachable()},
        {R | c | D, wired},
        {R | c | D | i, Status::notReachable()},
        {R | c | C, wired},
        {R | c | C | i, Status::notReachable()},
        {R | i, wired}, // intervention only matters when a connection is required
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.flags);
        EXPECT_EQ(Status::fromFlags(row.flags), row.expected);
        EXPECT_NE(Status::fromFlags(row.flags), Status::reachable(Type::cellular));
    }
}

TEST(NetworkReachabilityStatus, OneByteAndEquality) {
    // Each status fits in one byte: 0 and 1 are the two reachable connection types, 2 is unknown
    // and 3 is notReachable.
    EXPECT_EQ(Status::reachable(Type::ethernetOrWiFi).rawValue(), 0);
    EXPECT_EQ(Status::reachable(Type::cellular).rawValue(), 1);
    EXPECT_EQ(Status::unknown().rawValue(), 2);
    EXPECT_EQ(Status::notReachable().rawValue(), 3);
    EXPECT_NE(Status::reachable(Type::cellular), Status::reachable(Type::ethernetOrWiFi));
    EXPECT_EQ(Status::reachable(Type::cellular).connectionType(), Type::cellular);
    EXPECT_EQ(Status::unknown().kind(), Status::Case::unknown);
    EXPECT_EQ(Status::notReachable().connectionType(), std::nullopt);
    static_assert(sizeof(Status) == 1);
}

// Layout: R or a dash, a space, then eight positions c t i C D l d a. connectionOnTraffic fills
// both C and the final a, so setting all bits gives R ctiCDlda.
TEST(NetworkReachabilityManager, DescribesFlagsInTenCharacters) {
    struct Row {
        std::uint32_t flags;
        const char* text;
    } rows[] = {
        {0, "- --------"},
        {flag::reachable, "R --------"},
        {flag::reachable | flag::isLocalAddress | flag::isDirect, "R -----ld-"},
        {flag::connectionRequired | flag::transientConnection | flag::interventionRequired, "- cti-----"},
        {flag::connectionOnTraffic, "- ---C---a"},
        {flag::connectionOnDemand, "- ----D---"},
        {0xFFFFFFFFu, "R ctiCDlda"},
    };
    for (const auto& row : rows) EXPECT_EQ(NetworkReachabilityManager::describeFlags(row.flags), row.text);
    // An empty context is described as nil.
    EXPECT_EQ(NetworkReachabilityManager::contextDescription({}), "nil");
}
