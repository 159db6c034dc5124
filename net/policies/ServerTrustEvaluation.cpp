/*
 * Judges a server's certificate chain and throws a server-trust DZError through `fail` on any
 * rejection, so a normal return means accepted. `evaluateTrust` runs one `TrustPolicy` (TLS with
 * optional host, plain chain, or revocation) against the trust; `validateHost` and
 * `performDefaultValidation` are thin uses of it. The chain helpers complete the server chain from
 * anchors and extract certificates, DER bytes or keys, and the bundle helpers load pins from
 * certificate files in a folder. Each evaluator runs these steps in a fixed order, and the first
 * step to throw decides the error.
 */
#include "net/policies/ServerTrustEvaluation.hpp"

#include "net/core/DZError.hpp"
#include "platform/security/RevocationCheck.hpp"
#include "platform/security/TrustChain.hpp"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>
#include <system_error>
#include <unordered_set>

namespace dz {
namespace {

using Reason = DZError::ServerTrustFailureReason;

// Every rejection leaves through this throw, which carries the reason.
[[noreturn]] void fail(Reason reason) { throw DZError::serverTrustEvaluationFailed(std::move(reason)); }

// The error domain of the verifier's codes (0 success, otherwise the reason).
constexpr const char* trustErrorDomain = "X509VerifyErrorDomain";

// The verifier's result code becomes the error code; the host is appended only when the evaluation
// reports a host mismatch and a host is known.
ErrorPtr platformError(const platform::ServerTrust::Evaluation& e, const std::optional<std::string>& host) {
    std::string text = e.message.empty() ? "The certificate is not trusted" : e.message;
    if (host && e.hostMismatch) text += " (host \"" + *host + "\")";
    return platform::makeError(trustErrorDomain, e.verifyResult, std::move(text));
}

// Hashes the raw DER bytes, so certificates with identical bytes land in the same bucket for the
// pin lookup.
struct BytesHash {
    std::size_t operator()(const platform::CertificateBytes& b) const {
        return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
    }
};

} // namespace

// Policies -------------------------------------------------------------------

SecPolicyRef TrustPolicy::ssl(std::optional<std::string> host) {
    return SecPolicyRef(new TrustPolicy(Kind::ssl, std::move(host), 0));
}

SecPolicyRef TrustPolicy::basicX509() { return SecPolicyRef(new TrustPolicy(Kind::basicX509, std::nullopt, 0)); }

SecPolicyRef TrustPolicy::revocation(std::uint64_t options) {
    // Unsupported flags give a null policy rather than a policy that skips checks;
    // `RevocationTrustEvaluator` turns that null into revocationPolicyCreationFailed.
    if (!platform::revocationFlagsSupported(options)) return nullptr;
    return SecPolicyRef(new TrustPolicy(Kind::revocation, std::nullopt, options));
}

const SecPolicyRef& TrustPolicy::defaultSSL() {
    static const SecPolicyRef shared = ssl(std::nullopt);
    return shared;
}

// Trust operations -----------------------------------------------------------

void evaluateTrust(const SecTrustRef& trust, const SecPolicyRef& policy) {
    // Null inputs are rejected here, so the switch below can dereference both.
    if (!trust || !policy) fail(Reason::policyApplicationFailed(trust, policy, -50 /* a parameter is missing */));
    platform::ServerTrust::Evaluation result;
    // A TLS policy checks its own host, which may be absent; a plain chain policy never checks
    // one; revocation goes to a separate checker.
    switch (policy->kind()) {
    case TrustPolicy::Kind::ssl: result = trust->evaluate(policy->host()); break;
    case TrustPolicy::Kind::basicX509: result = trust->evaluate(std::nullopt); break;
    case TrustPolicy::Kind::revocation:
        result = platform::checkRevocation(*trust, policy->revocationOptions());
        break;
    }
    // Only TLS policies carry a host, so only they can add the host to the message.
    if (!result.trusted) fail(Reason::trustEvaluationFailed(platformError(result, policy->host())));
}

void validateHost(const SecTrustRef& trust, const std::string& host) {
    // The verifier reads an empty name as "no name to check" and would accept
    // any certificate; a host check with nothing to match must fail instead.
    if (host.empty()) fail(Reason::trustEvaluationFailed(platformError(platform::emptyHostEvaluation(), host)));
    // A fresh policy is made for each host; the shared one in `defaultSSL` has none.
    evaluateTrust(trust, TrustPolicy::ssl(host));
}

void performDefaultValidation(const SecTrustRef& trust) { evaluateTrust(trust, TrustPolicy::defaultSSL()); }

// A null trust gives an empty chain, and null anchors are skipped before the rest are copied in as
// values.
static std::vector<platform::Certificate> chainOf(const SecTrustRef& trust, const std::vector<SecCertificateRef>& anchors) {
    if (!trust) return {};
    std::vector<platform::Certificate> known;
    for (const auto& a : anchors)
        if (a) known.push_back(*a);
    return platform::completedChain(*trust, known);
}

std::vector<SecCertificateRef> certificatesOfTrust(const SecTrustRef& trust, const std::vector<SecCertificateRef>& anchors) {
    std::vector<SecCertificateRef> out;
    for (auto& c : chainOf(trust, anchors)) out.push_back(std::make_shared<const platform::Certificate>(std::move(c)));
    return out;
}

std::vector<platform::CertificateBytes> certificateDataOfTrust(const SecTrustRef& trust,
                                                               const std::vector<SecCertificateRef>& anchors) {
    std::vector<platform::CertificateBytes> out;
    for (const auto& c : chainOf(trust, anchors)) out.push_back(c.derData());
    return out;
}

std::vector<SecKeyRef> publicKeysOfTrust(const SecTrustRef& trust, const std::vector<SecCertificateRef>& anchors) {
    std::vector<SecKeyRef> out;
    // Certificates whose key cannot be read are skipped, so the result can be shorter than the
    // chain and its positions need not match the chain's.
    for (const auto& c : chainOf(trust, anchors))
        if (auto k = c.publicKey()) out.push_back(std::make_shared<const platform::PublicKey>(std::move(*k)));
    return out;
}

SecKeyRef publicKeyOfCertificate(const SecCertificateRef& certificate) {
    if (!certificate) return nullptr;
    auto key = certificate->publicKey();
    if (!key) return nullptr;
    return std::make_shared<const platform::PublicKey>(std::move(*key));
}

std::vector<SecKeyRef> publicKeysOfCertificates(const std::vector<SecCertificateRef>& certificates) {
    std::vector<SecKeyRef> out;
    for (const auto& c : certificates)
        if (auto k = publicKeyOfCertificate(c)) out.push_back(std::move(k));
    return out;
}

// Bundles --------------------------------------------------------------------

std::string mainBundleResourcePath() {
    std::error_code ec;
    // Reads the executable's link under /proc; when it cannot be read, the working directory is
    // used, and that gives an empty string if it fails too.
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::filesystem::current_path(ec).string();
    return exe.parent_path().string();
}

std::vector<SecCertificateRef> bundleCertificates(const std::string& resourcePath) {
    namespace fs = std::filesystem;
    // Extensions are compared exactly, so each case is listed.
    static const char* const extensions[] = {".cer", ".CER", ".crt", ".CRT", ".der", ".DER"};
    std::vector<std::string> paths;
    for (const char* ext : extensions) {
        std::error_code ec;
        std::vector<std::string> found;
        // Only the folder's top level is read; an error, such as a missing folder, ends the loop
        // for that extension and adds nothing.
        for (fs::directory_iterator it(resourcePath, ec), end; !ec && it != end; it.increment(ec)) {
            std::error_code typeError;
            // An entry whose type cannot be read counts as not a regular file.
            if (it->path().extension() == ext && it->is_regular_file(typeError)) found.push_back(it->path().string());
        }
        // Sorting is per extension, so files are grouped by extension before name: "b.cer" comes
        // before "a.crt".
        std::sort(found.begin(), found.end());
        paths.insert(paths.end(), found.begin(), found.end());
    }
    // A file can answer to more than one extension on a case-blind file system.
    std::set<std::string> seen;
    std::vector<SecCertificateRef> out;
    for (const auto& path : paths) {
        if (!seen.insert(path).second) continue;
        // One file may give several certificates or none.
        for (auto& c : platform::Certificate::fromFile(path))
            out.push_back(std::make_shared<const platform::Certificate>(std::move(c)));
    }
    return out;
}

std::vector<SecKeyRef> bundlePublicKeys(const std::string& resourcePath) {
    return publicKeysOfCertificates(bundleCertificates(resourcePath));
}

// Evaluators -----------------------------------------------------------------

const RevocationTrustEvaluator::Options RevocationTrustEvaluator::Options::ocspMethod{platform::revocation::ocspMethod};
const RevocationTrustEvaluator::Options RevocationTrustEvaluator::Options::crlMethod{platform::revocation::crlMethod};
const RevocationTrustEvaluator::Options RevocationTrustEvaluator::Options::preferCRL{platform::revocation::preferCRL};
const RevocationTrustEvaluator::Options RevocationTrustEvaluator::Options::requirePositiveResponse{
    platform::revocation::requirePositiveResponse};
const RevocationTrustEvaluator::Options RevocationTrustEvaluator::Options::networkAccessDisabled{
    platform::revocation::networkAccessDisabled};
// The union of the OCSP and CRL flags.
const RevocationTrustEvaluator::Options RevocationTrustEvaluator::Options::useAnyAvailableMethod{
    platform::revocation::ocspMethod | platform::revocation::crlMethod};

void DefaultTrustEvaluator::evaluate(const platform::ServerTrustPtr& trust, const std::string& host) const {
    // The host check runs before the chain check, so a host mismatch is reported even when the
    // chain is also bad.
    if (validateHost_) validateHost(trust, host);
    performDefaultValidation(trust);
}

void RevocationTrustEvaluator::evaluate(const platform::ServerTrustPtr& trust, const std::string& host) const {
    // Each step throws on failure, so the default check's error wins over the host check's, and
    // both win over the revocation check's.
    if (performDefaultValidation_) performDefaultValidation(trust);
    if (validateHost_) validateHost(trust, host);
    auto policy = TrustPolicy::revocation(options_.rawValue);
    if (!policy) fail(Reason::revocationPolicyCreationFailed());
    evaluateTrust(trust, policy);
}

void PinnedCertificatesTrustEvaluator::evaluate(const platform::ServerTrustPtr& trust, const std::string& host) const {
    // With no pins nothing could match, so this fails before any validation runs.
    if (certificates_.empty()) fail(Reason::noCertificatesFound());
    // The anchors are set on the caller's trust object itself, so any evaluator run on it
    // afterwards, such as a later one in a composite, sees them too.
    if (acceptSelfSignedCertificates_) {
        // A null trust cannot take anchors; the failure lists the pins.
        if (!trust) fail(Reason::settingAnchorCertificatesFailed(-50, certificates_));
        std::vector<platform::Certificate> anchors;
        for (const auto& c : certificates_)
            if (c) anchors.push_back(*c);
        trust->setAnchorCertificates(std::move(anchors));
        trust->setAnchorCertificatesOnly(true);
    }
    if (performDefaultValidation_) performDefaultValidation(trust);
    if (validateHost_) validateHost(trust, host);

    // Pins made anchors above are on the trust now and complete its chain.
    auto serverCertificates = certificatesOfTrust(trust);
    std::vector<platform::CertificateBytes> serverData;
    for (const auto& c : serverCertificates) serverData.push_back(c->derData());
    std::vector<platform::CertificateBytes> pinnedData;
    for (const auto& c : certificates_)
        if (c) pinnedData.push_back(c->derData());
    // Walk the smaller set and look each one up in the larger.
    const auto& small = serverData.size() <= pinnedData.size() ? serverData : pinnedData;
    const auto& large = serverData.size() <= pinnedData.size() ? pinnedData : serverData;
    std::unordered_set<platform::CertificateBytes, BytesHash> index(large.begin(), large.end());
    for (const auto& bytes : small)
        if (index.count(bytes)) return;
    fail(Reason::certificatePinningFailed(host, trust, certificates_, std::move(serverCertificates)));
}

void PublicKeysTrustEvaluator::evaluate(const platform::ServerTrustPtr& trust, const std::string& host) const {
    // Empty pins fail before any validation, as with pinned certificates.
    if (keys_.empty()) fail(Reason::noPublicKeysFound());
    if (performDefaultValidation_) performDefaultValidation(trust);
    if (validateHost_) validateHost(trust, host);
    auto serverKeys = publicKeysOfTrust(trust);
    // Every server key is compared with every pin, skipping null pins; the first equal pair
    // accepts.
    for (const auto& serverKey : serverKeys)
        for (const auto& pinned : keys_)
            if (pinned && *pinned == *serverKey) return;
    fail(Reason::publicKeyPinningFailed(host, trust, keys_, std::move(serverKeys)));
}

void CompositeTrustEvaluator::evaluate(const platform::ServerTrustPtr& trust, const std::string& host) const {
    // Null entries are skipped; a throw from one evaluator ends the loop, so the ones after it
    // never run.
    for (const auto& evaluator : evaluators_)
        if (evaluator) evaluator->evaluate(trust, host);
}

} // namespace dz
