/*
 * Holds a UUID as sixteen bytes: the default constructor draws them from the kernel-fed random
 * pool with the version 4 and variant bits set, fromString parses the dashed hexadecimal text and
 * uuidString prints it back. Equality, ordering and the hash all work on the bytes alone.
 */
#pragma once
#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// A random (version 4) UUID.
class UUID {
public:
    UUID();
    // Accepts the 8-4-4-4-12 hexadecimal form in either case.
    static std::optional<UUID> fromString(std::string_view text);

    // Upper-case 8-4-4-4-12 form.
    std::string uuidString() const;
    const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }

    friend bool operator==(const UUID&, const UUID&) = default;
    // Byte-wise ordering agrees with the order of uuidString's text, since its digits 0-9 sort
    // before A-F.
    friend auto operator<=>(const UUID&, const UUID&) = default;

private:
    explicit UUID(std::array<std::uint8_t, 16> bytes) : bytes_(bytes) {}
    std::array<std::uint8_t, 16> bytes_;
};

} // namespace platform

template <>
struct std::hash<platform::UUID> {
    std::size_t operator()(const platform::UUID& uuid) const noexcept {
        std::size_t h = 1469598103934665603ull;
        // Each byte is xored in and then multiplied, so equal bytes always give equal hashes.
        for (auto b : uuid.bytes()) h = (h ^ b) * 1099511628211ull;
        return h;
    }
};
