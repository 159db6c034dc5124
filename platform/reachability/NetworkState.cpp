/*
 * Computes reachability flags for a target address from one snapshot of links and routes. Parsing
 * accepts IPv4 and IPv6 literals, with brackets allowed around either. reachabilityFlags reads the
 * unspecified address as a request for any live default route. For any other address it picks the
 * best matching route from the main and local tables, then checks that the route's output link is
 * up and running.
 */
#include "platform/reachability/NetworkState.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>

namespace platform {
namespace {

bool prefixMatches(const NetworkAddress& network, int prefixLength, const NetworkAddress& address) {
    if (network.family != address.family) return false;
    // A negative prefix, or one longer than the address (40 for IPv4), matches nothing; this also
    // keeps the byte indexes below inside the address.
    if (prefixLength < 0 || prefixLength > address.bitLength()) return false;
    const int whole = prefixLength / 8;
    if (!std::equal(network.bytes.begin(), network.bytes.begin() + whole, address.bytes.begin())) return false;
    const int rest = prefixLength % 8;
    if (rest == 0) return true;
    // With prefix 20, whole is 2 and rest is 4: bytes 0 and 1 must be equal, and the top four bits
    // of byte 2 are compared under mask 0xF0.
    const auto mask = static_cast<std::uint8_t>(0xFF << (8 - rest));
    return (network.bytes[whole] & mask) == (address.bytes[whole] & mask);
}

const NetworkLink* linkOf(const NetworkState& state, int index) {
    for (const auto& link : state.links)
        if (link.index == index) return &link;
    return nullptr;
}

bool leavesThroughLiveLink(const NetworkState& state, const NetworkRoute& route) {
    const NetworkLink* link = linkOf(state, route.outputInterface);
    // A route whose output index names no link in the state, or a link that is down or has no
    // carrier, does not count.
    return link && link->up && link->running;
}

} // namespace

std::optional<NetworkAddress> NetworkAddress::parse(const std::string& text) {
    NetworkAddress a;
    std::string t = text;
    // Strips one pair of brackets, as in "[::1]"; "[]" is left as it is and fails both parses.
    if (t.size() > 2 && t.front() == '[' && t.back() == ']') t = t.substr(1, t.size() - 2);
    if (inet_pton(AF_INET, t.c_str(), a.bytes.data()) == 1) {
        a.family = AF_INET;
        return a;
    }
    if (inet_pton(AF_INET6, t.c_str(), a.bytes.data()) == 1) {
        a.family = AF_INET6;
        return a;
    }
    return std::nullopt;
}

NetworkAddress NetworkAddress::anyIPv4() {
    NetworkAddress a;
    a.family = AF_INET;
    return a;
}

bool NetworkAddress::isUnspecified() const {
    const int n = bitLength() / 8;
    // Only the bytes the family uses are checked, so an IPv4 address ignores bytes 4 to 15.
    return std::all_of(bytes.begin(), bytes.begin() + n, [](std::uint8_t b) { return b == 0; });
}

std::uint32_t reachabilityFlags(const NetworkState& state, const NetworkAddress& target) {
    if (target.isUnspecified()) {
        // Only unicast /0 routes of the main table count; a default route on a link that is down
        // gives 0.
        for (const auto& route : state.routes)
            if (route.table == NetworkRoute::Table::main && route.type == NetworkRoute::Type::unicast &&
                route.prefixLength == 0 && leavesThroughLiveLink(state, route))
                return reachability::reachable;
        return 0;
    }
    const NetworkRoute* best = nullptr;
    for (const auto& route : state.routes) {
        const bool local = route.table == NetworkRoute::Table::local && route.type == NetworkRoute::Type::local;
        // Other tables, and local-table entries that are not local addresses, are skipped.
        if (!local && route.table != NetworkRoute::Table::main) continue;
        if (!prefixMatches(route.destination, route.prefixLength, target)) continue;
        // A local address outranks any route; among the rest the longest prefix wins.
        const bool bestLocal = best && best->type == NetworkRoute::Type::local;
        if (!best || (local && !bestLocal) || (local == bestLocal && route.prefixLength > best->prefixLength))
            best = &route;
    }
    if (!best) return 0;
    switch (best->type) {
    case NetworkRoute::Type::local:
        return reachability::reachable | reachability::isLocalAddress | reachability::isDirect;
    case NetworkRoute::Type::unicast:
        // Only a unicast route needs a live link; a local address stays reachable even when its
        // link is down.
        if (!leavesThroughLiveLink(state, *best)) return 0;
        return reachability::reachable | (best->hasGateway ? 0u : reachability::isDirect);
    default:
        // Unreachable and other route types give 0 even when they match, so a longer blocking
        // route hides a shorter usable one.
        return 0;
    }
}

} // namespace platform
