#pragma once
#include "net/core/TrustHandles.hpp"
#include "net/policies/ServerTrustManager.hpp"
#include "platform/security/ServerTrust.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace dz {

// What a trust is judged by: a TLS server policy (with or without its host
// name), a plain X.509 chain policy, or a revocation policy.
class TrustPolicy {
public:
    enum class Kind { ssl, basicX509, revocation };

    static SecPolicyRef ssl(std::optional<std::string> host);
    static SecPolicyRef basicX509();
    // None when the options ask for checks this platform does not know.
    static SecPolicyRef revocation(std::uint64_t options);
    // The server policy without a host, made once and shared.
    static const SecPolicyRef& defaultSSL();

    Kind kind() const { return kind_; }
    const std::optional<std::string>& host() const { return host_; }
    std::uint64_t revocationOptions() const { return options_; }

private:
    TrustPolicy(Kind kind, std::optional<std::string> host, std::uint64_t options)
        : kind_(kind), host_(std::move(host)), options_(options) {}
    Kind kind_;
    std::optional<std::string> host_;
    std::uint64_t options_ = 0;
};

// Judges the trust under one policy; throws serverTrustEvaluationFailed with
// trustEvaluationFailed carrying the platform's reason when it is not trusted.
void evaluateTrust(const SecTrustRef& trust, const SecPolicyRef& policy);
// The chain's name check for `host` (addresses compared as addresses).
void validateHost(const SecTrustRef& trust, const std::string& host);
// The chain alone, without a host.
void performDefaultValidation(const SecTrustRef& trust);

// The server's chain, leaf first, completed up to its root from `anchors` and
// the system's roots (servers seldom send their root); empty when there is none.
std::vector<SecCertificateRef> certificatesOfTrust(const SecTrustRef& trust,
                                                   const std::vector<SecCertificateRef>& anchors = {});
// The DER bytes of each certificate of that chain.
std::vector<platform::CertificateBytes> certificateDataOfTrust(const SecTrustRef& trust,
                                                               const std::vector<SecCertificateRef>& anchors = {});
// The public keys of that chain's certificates, in chain order.
std::vector<SecKeyRef> publicKeysOfTrust(const SecTrustRef& trust, const std::vector<SecCertificateRef>& anchors = {});

SecKeyRef publicKeyOfCertificate(const SecCertificateRef& certificate);
std::vector<SecKeyRef> publicKeysOfCertificates(const std::vector<SecCertificateRef>& certificates);

// The folder the running program was started from: its resources live beside it.
std::string mainBundleResourcePath();
// The certificates in a folder's top level, read from files ending ".cer",
// ".CER", ".crt", ".CRT", ".der" or ".DER" (DER, or PEM with one or more
// certificates). Unreadable files and files that hold no certificate are skipped.
std::vector<SecCertificateRef> bundleCertificates(const std::string& resourcePath = mainBundleResourcePath());
std::vector<SecKeyRef> bundlePublicKeys(const std::string& resourcePath = mainBundleResourcePath());

// Checks the chain and, unless told not to, that it names the host.
class DefaultTrustEvaluator final : public ServerTrustEvaluating {
public:
    explicit DefaultTrustEvaluator(bool validateHost = true) : validateHost_(validateHost) {}
    void evaluate(const platform::ServerTrustPtr& trust, const std::string& host) const override;

private:
    const bool validateHost_;
};

// Adds a revocation check to the default checks.
class RevocationTrustEvaluator final : public ServerTrustEvaluating {
public:
    struct Options {
        std::uint64_t rawValue = 0;
        static const Options ocspMethod;
        static const Options crlMethod;
        static const Options preferCRL;
        static const Options requirePositiveResponse;
        static const Options networkAccessDisabled;
        static const Options useAnyAvailableMethod;
        friend Options operator|(Options a, Options b) { return {a.rawValue | b.rawValue}; }
        bool contains(Options o) const { return (rawValue & o.rawValue) == o.rawValue; }
        friend bool operator==(const Options&, const Options&) = default;
    };

    explicit RevocationTrustEvaluator(bool performDefaultValidation = true, bool validateHost = true,
                                      Options options = Options{3})
        : performDefaultValidation_(performDefaultValidation), validateHost_(validateHost), options_(options) {}
    void evaluate(const platform::ServerTrustPtr& trust, const std::string& host) const override;

private:
    const bool performDefaultValidation_;
    const bool validateHost_;
    const Options options_;
};

// Accepts a server only when one certificate of its chain is one of ours.
class PinnedCertificatesTrustEvaluator final : public ServerTrustEvaluating {
public:
    explicit PinnedCertificatesTrustEvaluator(std::vector<SecCertificateRef> certificates = bundleCertificates(),
                                              bool acceptSelfSignedCertificates = false,
                                              bool performDefaultValidation = true, bool validateHost = true)
        : certificates_(std::move(certificates)), acceptSelfSignedCertificates_(acceptSelfSignedCertificates),
          performDefaultValidation_(performDefaultValidation), validateHost_(validateHost) {}
    void evaluate(const platform::ServerTrustPtr& trust, const std::string& host) const override;

private:
    const std::vector<SecCertificateRef> certificates_;
    const bool acceptSelfSignedCertificates_;
    const bool performDefaultValidation_;
    const bool validateHost_;
};

// Accepts a server only when one key of its chain is one of ours.
class PublicKeysTrustEvaluator final : public ServerTrustEvaluating {
public:
    explicit PublicKeysTrustEvaluator(std::vector<SecKeyRef> keys = bundlePublicKeys(),
                                      bool performDefaultValidation = true, bool validateHost = true)
        : keys_(std::move(keys)), performDefaultValidation_(performDefaultValidation), validateHost_(validateHost) {}
    void evaluate(const platform::ServerTrustPtr& trust, const std::string& host) const override;

private:
    const std::vector<SecKeyRef> keys_;
    const bool performDefaultValidation_;
    const bool validateHost_;
};

// Runs its evaluators in order; the first rejection wins.
class CompositeTrustEvaluator final : public ServerTrustEvaluating {
public:
    explicit CompositeTrustEvaluator(std::vector<std::shared_ptr<ServerTrustEvaluating>> evaluators)
        : evaluators_(std::move(evaluators)) {}
    void evaluate(const platform::ServerTrustPtr& trust, const std::string& host) const override;

private:
    const std::vector<std::shared_ptr<ServerTrustEvaluating>> evaluators_;
};

// Accepts every server. For development against hosts with throwaway certificates only.
class DisabledTrustEvaluator final : public ServerTrustEvaluating {
public:
    DisabledTrustEvaluator() = default;
    void evaluate(const platform::ServerTrustPtr&, const std::string&) const override {}
};

} // namespace dz
