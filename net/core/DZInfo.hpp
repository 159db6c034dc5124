#pragma once
#include <string_view>

namespace dz {

struct DZInfo {
    // The library's version; the default User-Agent ends in "Durizovad/" and this.
    static constexpr std::string_view version = "5.10.2";
};

} // namespace dz
