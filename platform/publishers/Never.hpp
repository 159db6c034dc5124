#pragma once

namespace platform {

// The failure type of a publisher that cannot fail: no value of it exists.
struct Never {
    Never() = delete;
    friend bool operator==(const Never&, const Never&) = default;
};

} // namespace platform
