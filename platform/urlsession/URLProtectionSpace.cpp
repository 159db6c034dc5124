/*
 * Builds protection spaces with lower-cased hosts, judges whether credentials travel securely, and
 * orders spaces as map keys.
 */
#include "platform/urlsession/URLProtectionSpace.hpp"

#include "platform/foundation/ASCII.hpp"

#include <tuple>

namespace platform {

URLProtectionSpace::URLProtectionSpace(std::string host, int port, std::optional<std::string> protocol,
                                       std::optional<std::string> realm, std::string authenticationMethod,
                                       ServerTrustPtr serverTrust)
    : host_(asciiLowercased(host)), port_(port), protocol_(std::move(protocol)), realm_(std::move(realm)),
      method_(std::move(authenticationMethod)), trust_(std::move(serverTrust)) {}

bool URLProtectionSpace::receivesCredentialSecurely() const {
    // True for the protocol "https" spelled in lower case, or for the digest or server-trust
    // methods whatever the protocol.
    return (protocol_ && *protocol_ == "https") || method_ == URLAuthenticationMethod::httpDigest ||
           method_ == URLAuthenticationMethod::serverTrust;
}

bool operator<(const URLProtectionSpace& a, const URLProtectionSpace& b) {
    // Leaves out the trust just as == does, so map lookups treat spaces differing only in trust as
    // one key; an absent protocol or realm sorts before any present one.
    return std::tie(a.host_, a.port_, a.protocol_, a.realm_, a.method_) <
           std::tie(b.host_, b.port_, b.protocol_, b.realm_, b.method_);
}

} // namespace platform
