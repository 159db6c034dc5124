#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace platform::Subscribers {

// How many more values a subscriber is ready for. Arithmetic saturates: it
// never wraps, a sum too large for a count becomes unlimited, and a
// difference below zero is none.
class Demand {
public:
    static constexpr Demand none() { return Demand(0); }
    static constexpr Demand unlimited() { return Demand(kUnlimited); }
    // A count at or above the largest one we can hold is unlimited.
    static constexpr Demand max(std::uint64_t count) { return Demand(count); }

    constexpr bool isUnlimited() const { return raw_ == kUnlimited; }
    constexpr bool isNone() const { return raw_ == 0; }
    // The count, or nothing for unlimited.
    constexpr std::optional<std::uint64_t> max() const {
        if (isUnlimited()) return std::nullopt;
        return raw_;
    }

    friend Demand operator+(Demand a, Demand b);
    friend Demand operator-(Demand a, Demand b);
    friend Demand operator+(Demand a, std::uint64_t n) { return a + Demand(n); }
    friend Demand operator-(Demand a, std::uint64_t n) { return a - Demand(n); }
    Demand& operator+=(Demand other) { return *this = *this + other; }
    Demand& operator-=(Demand other) { return *this = *this - other; }
    Demand& operator+=(std::uint64_t n) { return *this = *this + n; }
    Demand& operator-=(std::uint64_t n) { return *this = *this - n; }

    friend constexpr bool operator==(Demand, Demand) = default;
    friend constexpr auto operator<=>(Demand a, Demand b) { return a.raw_ <=> b.raw_; }
    friend constexpr bool operator==(Demand a, std::uint64_t n) { return a == Demand(n); }
    friend constexpr auto operator<=>(Demand a, std::uint64_t n) { return a <=> Demand(n); }

    // "unlimited" or "max(n)".
    std::string description() const;

private:
    static constexpr std::uint64_t kUnlimited = UINT64_MAX;
    constexpr explicit Demand(std::uint64_t raw) : raw_(raw) {}
    std::uint64_t raw_;
};

} // namespace platform::Subscribers
