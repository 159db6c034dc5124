#include "platform/foundation/UUID.hpp"

#include "platform/foundation/ASCII.hpp"
#include "platform/foundation/Fatal.hpp"

#include <pthread.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>

namespace platform {

namespace {

void fillRandom(std::uint8_t* out, std::size_t size) {
    std::size_t filled = 0;
    while (filled < size) {
        ssize_t got = ::getrandom(out + filled, size - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            fatalError("UUID: the kernel's random source failed");
        }
        filled += static_cast<std::size_t>(got);
    }
}

// Each thread takes the kernel's random bytes a few hundred at a time rather
// than asking the kernel for every identifier. A child made by fork() drops
// what its parent's thread had left, so that the two never hand out the same
// identifiers.
struct RandomPool {
    std::array<std::uint8_t, 512> bytes{};
    std::size_t used = bytes.size();
};
thread_local RandomPool pool;

void forgetPoolInChild() { pool.used = pool.bytes.size(); }

std::array<std::uint8_t, 16> randomBytes() {
    static const bool forkHandled = (::pthread_atfork(nullptr, nullptr, forgetPoolInChild), true);
    (void)forkHandled;
    std::array<std::uint8_t, 16> bytes{};
    if (pool.used + bytes.size() > pool.bytes.size()) {
        fillRandom(pool.bytes.data(), pool.bytes.size());
        pool.used = 0;
    }
    std::memcpy(bytes.data(), pool.bytes.data() + pool.used, bytes.size());
    // Bytes handed out are not kept.
    std::memset(pool.bytes.data() + pool.used, 0, bytes.size());
    pool.used += bytes.size();
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40); // version 4
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80); // RFC 4122 variant
    return bytes;
}

bool isDashPosition(std::size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

} // namespace

UUID::UUID() : bytes_(randomBytes()) {}

std::optional<UUID> UUID::fromString(std::string_view text) {
    if (text.size() != 36) return std::nullopt;
    std::array<std::uint8_t, 16> bytes{};
    std::size_t b = 0;
    for (std::size_t i = 0; i < text.size();) {
        if (isDashPosition(i)) {
            if (text[i] != '-') return std::nullopt;
            ++i;
            continue;
        }
        int hi = hexDigitValue(text[i]);
        int lo = hexDigitValue(text[i + 1]);
        if (hi < 0 || lo < 0 || isDashPosition(i + 1)) return std::nullopt;
        bytes[b++] = static_cast<std::uint8_t>(hi * 16 + lo);
        i += 2;
    }
    return UUID(bytes);
}

std::string UUID::uuidString() const {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < bytes_.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += hex[bytes_[i] >> 4];
        out += hex[bytes_[i] & 0xF];
    }
    return out;
}

} // namespace platform
