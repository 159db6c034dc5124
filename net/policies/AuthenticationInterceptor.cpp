/*
 * Renders the authentication error's user-facing and debug texts, and supplies the monotonic
 * clock, in seconds, that the refresh window counts on.
 */
#include "net/policies/AuthenticationInterceptor.hpp"

#include <chrono>

namespace dz {

std::string AuthenticationError::localizedDescription() const {
    return "The operation couldn’t be completed. (Durizovad.AuthenticationError error " + std::to_string(code()) + ".)";
}

std::string AuthenticationError::debugDescription() const {
    switch (case_) {
    case Case::missingCredential: return "missingCredential";
    case Case::excessiveRefresh: return "excessiveRefresh";
    }
    return "AuthenticationError";
}

namespace detail {

double systemUptime() {
    // The steady clock's epoch is unspecified, so only differences between two readings mean
    // anything.
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

} // namespace detail

} // namespace dz
