#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {

using CertificateBytes = std::vector<std::uint8_t>;

// A public key, held as its DER SubjectPublicKeyInfo. Two keys are equal when
// their encodings are.
class PublicKey {
public:
    explicit PublicKey(CertificateBytes der) : der_(std::move(der)) {}
    const CertificateBytes& derData() const { return der_; }
    friend bool operator==(const PublicKey&, const PublicKey&) = default;

private:
    CertificateBytes der_;
};

// One X.509 certificate, held as its DER encoding.
class Certificate {
public:
    // Nothing when the bytes are not one DER certificate.
    static std::optional<Certificate> fromDER(const CertificateBytes& der);
    // Every certificate of a PEM text (bundle files hold several); unreadable
    // blocks are skipped.
    static std::vector<Certificate> fromPEM(const std::string& pem);
    // A file holding DER or PEM; empty when it cannot be read.
    static std::vector<Certificate> fromFile(const std::string& path);

    const CertificateBytes& derData() const { return der_; }
    // The subject in one-line form, for logs and descriptions.
    std::string subjectSummary() const;
    std::optional<PublicKey> publicKey() const;

    friend bool operator==(const Certificate& a, const Certificate& b) { return a.der_ == b.der_; }

private:
    explicit Certificate(CertificateBytes der) : der_(std::move(der)) {}
    CertificateBytes der_;
};

// What a server presented on a TLS connection, and what it is judged against:
// the chain as sent (leaf first), the trust store of the connection, and any
// anchors a caller installed. Values are shared: copies refer to one trust, as
// the platform's trust objects do.
class ServerTrust {
public:
    struct Store;

    // The outcome of one evaluation. `verifyResult` is the OpenSSL verify code
    // (0 for success) so callers can tell an expired certificate from an
    // unknown root or a host mismatch.
    struct Evaluation {
        bool trusted = false;
        long verifyResult = 0;
        bool hostMismatch = false;
        std::string message;
    };

    ServerTrust(std::vector<Certificate> presentedChain, std::shared_ptr<const Store> store);

    const std::vector<Certificate>& certificateChain() const;
    const Certificate* leaf() const;
    std::vector<PublicKey> publicKeys() const;

    // Anchors replace the store's roots when `anchorsOnly` is set, and join them
    // otherwise.
    void setAnchorCertificates(std::vector<Certificate> anchors);
    void setAnchorCertificatesOnly(bool only);
    std::vector<Certificate> anchorCertificates() const;

    // Chain validation for a TLS server, and with `host` also the name check
    // (subject alternative names, then the common name; IP literals compared as
    // addresses).
    Evaluation evaluate(const std::optional<std::string>& host) const;

    // The trust store of a connection, made from the system's roots (or from
    // the bundle named by SSL_CERT_FILE when set).
    static std::shared_ptr<const Store> systemStore();

private:
    struct State;
    std::shared_ptr<State> state_;
};

using ServerTrustPtr = std::shared_ptr<ServerTrust>;

} // namespace platform
