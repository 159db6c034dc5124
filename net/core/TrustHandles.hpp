#pragma once
#include <cstdint>
#include <memory>

// Opaque handles to the server-trust values that trust failures carry. Errors
// only hold and hand them back; the trust evaluators define and read them.
namespace platform {
class ServerTrust;
class Certificate;
class PublicKey;
} // namespace platform

namespace dz {

class TrustPolicy;

using SecTrustRef = std::shared_ptr<platform::ServerTrust>;
using SecCertificateRef = std::shared_ptr<const platform::Certificate>;
using SecKeyRef = std::shared_ptr<const platform::PublicKey>;
using SecPolicyRef = std::shared_ptr<const TrustPolicy>;

// A status code of the trust layer (0: success).
using OSStatus = std::int32_t;

// Which revocation checks a revocation evaluator asked for (a bit set).
struct RevocationOptions {
    std::uint32_t rawValue = 0;
    friend bool operator==(const RevocationOptions&, const RevocationOptions&) = default;
};

} // namespace dz
