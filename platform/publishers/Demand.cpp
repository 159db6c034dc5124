/*
 * Implements Demand's saturating sum and difference, and its text form.
 */
#include "platform/publishers/Demand.hpp"

namespace platform::Subscribers {

Demand operator+(Demand a, Demand b) {
    if (a.isUnlimited() || b.isUnlimited()) return Demand::unlimited();
    // Comparing b with the room left avoids computing a+b. With a at kUnlimited-1 and b at 1, 1 >=
    // 1 holds and the result is unlimited.
    if (b.raw_ >= Demand::kUnlimited - a.raw_) return Demand::unlimited();
    return Demand(a.raw_ + b.raw_);
}

Demand operator-(Demand a, Demand b) {
    if (a.isUnlimited()) return Demand::unlimited();
    if (b.isUnlimited() || b.raw_ >= a.raw_) return Demand::none();
    return Demand(a.raw_ - b.raw_);
}

std::string Demand::description() const {
    return isUnlimited() ? std::string("unlimited") : "max(" + std::to_string(raw_) + ")";
}

} // namespace platform::Subscribers
