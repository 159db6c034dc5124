#pragma once
#include "platform/security/ServerTrust.hpp"

#include <cstdint>

namespace platform {

// Which revocation checks to run, as bits.
namespace revocation {
inline constexpr std::uint64_t ocspMethod = 1;
inline constexpr std::uint64_t crlMethod = 2;
inline constexpr std::uint64_t preferCRL = 4;
inline constexpr std::uint64_t requirePositiveResponse = 8;
inline constexpr std::uint64_t networkAccessDisabled = 16;
inline constexpr std::uint64_t knownFlags = 31;
} // namespace revocation

// Whether a set of revocation bits asks for something this layer knows how to do.
bool revocationFlagsSupported(std::uint64_t flags);

// Checks every certificate of the trust's chain for revocation. Revocation
// lists come from the system trust store (hashed `.r0` files beside the roots,
// or the CRLs inside the bundle named by SSL_CERT_FILE); OCSP responders are
// not queried, so an OCSP-only check never gets an answer.
//
// A revoked certificate always fails. A certificate whose status cannot be
// learned (no list for its issuer, a stale or unverifiable list) fails only
// when `requirePositiveResponse` is set. Whether the chain itself is trusted is
// not judged here: that is the chain validation's job.
ServerTrust::Evaluation checkRevocation(const ServerTrust& trust, std::uint64_t flags);

} // namespace platform
