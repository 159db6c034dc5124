/*
 * Reads and watches Linux link and route state through NETLINK_ROUTE sockets. read opens a fresh
 * socket and dumps links and then routes into a NetworkState. startWatching opens a socket joined
 * to the link, address and route groups, together with an eventfd, and runs a thread that polls
 * both and calls the callback after each batch of messages. stopWatching signals the eventfd,
 * joins the thread and closes both descriptors. The watcher reports only that something changed,
 * not what changed.
 */
#include "platform/reachability/NetworkStateSource.hpp"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

namespace platform {
namespace {

// Owns one descriptor and closes it on destruction or on reset; -1 means nothing is held.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

// Nonzero groups subscribe the socket to those multicast groups, while 0 joins none and gives a
// socket for requests only. Any failure answers -1, and a socket that fails to bind is closed.
int openNetlink(unsigned groups) {
    int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return -1;
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = groups;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void parseLink(const nlmsghdr* h, NetworkState& state) {
    const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(h));
    NetworkLink link;
    link.index = info->ifi_index;
    link.up = (info->ifi_flags & IFF_UP) != 0;
    link.running = (info->ifi_flags & IFF_RUNNING) != 0;
    link.loopback = (info->ifi_flags & IFF_LOOPBACK) != 0;
    // RTA_OK stops at the first attribute that would run past the payload that follows the
    // ifinfomsg.
    int len = static_cast<int>(IFLA_PAYLOAD(h));
    for (auto* a = IFLA_RTA(info); RTA_OK(a, len); a = RTA_NEXT(a, len))
        if (a->rta_type == IFLA_IFNAME) link.name = static_cast<const char*>(RTA_DATA(a));
    state.links.push_back(std::move(link));
}

void parseRoute(const nlmsghdr* h, NetworkState& state) {
    const auto* rt = static_cast<const rtmsg*>(NLMSG_DATA(h));
    if (rt->rtm_family != AF_INET && rt->rtm_family != AF_INET6) return;
    NetworkRoute route;
    route.destination.family = rt->rtm_family;
    route.prefixLength = rt->rtm_dst_len;
    // The header's table field holds only 8 bits; an RTA_TABLE attribute, when present, overrides
    // it below.
    unsigned table = rt->rtm_table;
    switch (rt->rtm_type) {
    case RTN_UNICAST: route.type = NetworkRoute::Type::unicast; break;
    case RTN_LOCAL: route.type = NetworkRoute::Type::local; break;
    case RTN_UNREACHABLE:
    case RTN_BLACKHOLE:
    case RTN_PROHIBIT: route.type = NetworkRoute::Type::unreachable; break;
    default: route.type = NetworkRoute::Type::other; break;
    }
    int len = static_cast<int>(RTM_PAYLOAD(h));
    for (auto* a = RTM_RTA(rt); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
        switch (a->rta_type) {
        case RTA_DST: {
            // A destination attribute longer than the buffer is truncated rather than copied past
            // its end.
            const std::size_t n = std::min<std::size_t>(RTA_PAYLOAD(a), route.destination.bytes.size());
            std::memcpy(route.destination.bytes.data(), RTA_DATA(a), n);
            break;
        }
        case RTA_OIF: route.outputInterface = *static_cast<const int*>(RTA_DATA(a)); break;
        case RTA_GATEWAY: route.hasGateway = true; break;
        case RTA_MULTIPATH: {
            // Several next hops: the first names the link and whether a gateway is used.
            auto* hop = static_cast<const rtnexthop*>(RTA_DATA(a));
            if (RTA_PAYLOAD(a) >= sizeof(rtnexthop)) {
                route.outputInterface = hop->rtnh_ifindex;
                // A hop longer than a bare rtnexthop carries attributes after it, which is taken
                // to mean a gateway.
                route.hasGateway = hop->rtnh_len > sizeof(rtnexthop);
            }
            break;
        }
        case RTA_TABLE: table = *static_cast<const unsigned*>(RTA_DATA(a)); break;
        default: break;
        }
    }
    route.table = table == RT_TABLE_MAIN    ? NetworkRoute::Table::main
                  : table == RT_TABLE_LOCAL ? NetworkRoute::Table::local
                                            : NetworkRoute::Table::other;
    state.routes.push_back(route);
}

// Sends one dump request and parses every answer into `state`.
bool dump(int fd, std::uint16_t type, std::uint32_t seq, NetworkState& state) {
    struct {
        nlmsghdr header;
        rtgenmsg body;
    } request{};
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtgenmsg));
    request.header.nlmsg_type = type;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = seq;
    request.body.rtgen_family = AF_UNSPEC;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd, &request, request.header.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
        return false;
    // A dump can span several reads; each read is parsed in full before the next one.
    alignas(nlmsghdr) char buffer[32768];
    for (;;) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        // An end of stream, or any error other than EINTR, fails the dump; this includes the
        // receive timeout set in read.
        if (n <= 0) return false;
        int len = static_cast<int>(n);
        for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
            // Messages answering another request are skipped, so sequence numbers 1 and 2 in read
            // keep the two dumps apart.
            if (h->nlmsg_seq != seq) continue;
            if (h->nlmsg_type == NLMSG_DONE) return true;
            if (h->nlmsg_type == NLMSG_ERROR) return false;
            if (h->nlmsg_type == RTM_NEWLINK) parseLink(h, state);
            if (h->nlmsg_type == RTM_NEWROUTE) parseRoute(h, state);
        }
    }
}

class NetlinkStateSource final : public NetworkStateSource {
public:
    // Stopping here joins the thread before this object goes away.
    ~NetlinkStateSource() override { stopWatching(); }

    std::optional<NetworkState> read() override {
        Fd fd(openNetlink(0));
        if (fd.get() < 0) return std::nullopt;
        // A receive that never ends would hang the caller: bound the wait.
        timeval timeout{2, 0};
        ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        NetworkState state;
        // If either dump fails, the partly filled state is discarded and nothing is returned.
        if (!dump(fd.get(), RTM_GETLINK, 1, state) || !dump(fd.get(), RTM_GETROUTE, 2, state)) return std::nullopt;
        return state;
    }

    bool startWatching(std::function<void()> changed) override {
        std::lock_guard lock(mutex_);
        if (thread_.joinable()) return false;
        socket_.reset(openNetlink(RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE |
                                  RTMGRP_IPV6_ROUTE));
        wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (socket_.get() < 0 || wake_.get() < 0) {
            socket_.reset();
            wake_.reset();
            return false;
        }
        // The thread gets raw descriptors, not the Fd owners; stopWatching joins it before closing
        // them, so they stay open for as long as it polls.
        thread_ = std::thread([this, changed = std::move(changed), sock = socket_.get(), wake = wake_.get()] {
            watch(sock, wake, changed);
        });
        return true;
    }

    void stopWatching() override {
        std::lock_guard lock(mutex_);
        if (!thread_.joinable()) return;
        std::uint64_t one = 1;
        [[maybe_unused]] auto written = ::write(wake_.get(), &one, sizeof one);
        thread_.join();
        socket_.reset();
        wake_.reset();
    }

private:
    static void watch(int sock, int wake, const std::function<void()>& changed) {
        pollfd fds[2] = {{sock, POLLIN, 0}, {wake, POLLIN, 0}};
        alignas(nlmsghdr) char buffer[16384];
        for (;;) {
            int n = ::poll(fds, 2, -1);
            if (n < 0 && errno == EINTR) continue;
            // A poll error or a readable eventfd ends the thread. The eventfd is checked before
            // the socket, so a stop wins even when messages are waiting.
            if (n < 0 || (fds[1].revents & POLLIN)) return;
            if (!(fds[0].revents & (POLLIN | POLLERR))) continue;
            // Drain what is queued (an overflow, ENOBUFS, also means "look again").
            bool any = false;
            for (;;) {
                // MSG_DONTWAIT empties the socket and stops at the first read that would block.
                ssize_t got = ::recv(sock, buffer, sizeof buffer, MSG_DONTWAIT);
                if (got > 0 || (got < 0 && errno == ENOBUFS)) {
                    any = true;
                    continue;
                }
                if (got < 0 && errno == EINTR) continue;
                break;
            }
            // The callback runs once per drained batch, however many messages it held, and it runs
            // on the watcher thread.
            if (any) changed();
        }
    }

    std::mutex mutex_;
    Fd socket_;
    Fd wake_;
    std::thread thread_;
};

} // namespace

// Each call returns a new, independent source; nothing is opened until read or startWatching.
std::shared_ptr<NetworkStateSource> makeNetlinkStateSource() { return std::make_shared<NetlinkStateSource>(); }

} // namespace platform
