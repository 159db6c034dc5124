#pragma once
// Private to this folder's .cpp files: OpenSSL certificates from and to DER.
#include "platform/security/ServerTrust.hpp"

#include <openssl/x509.h>

#include <memory>
#include <vector>

namespace platform::x509 {

struct Deleter {
    void operator()(X509* x) const { X509_free(x); }
};
using Ptr = std::unique_ptr<X509, Deleter>;

inline Ptr parse(const CertificateBytes& der) {
    const unsigned char* p = der.data();
    Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (cert && p != der.data() + der.size()) cert.reset(); // trailing bytes: not one certificate
    return cert;
}

inline CertificateBytes encode(X509* cert) {
    int len = i2d_X509(cert, nullptr);
    if (len <= 0) return {};
    CertificateBytes out(static_cast<std::size_t>(len));
    unsigned char* p = out.data();
    i2d_X509(cert, &p);
    return out;
}

// The presented chain past its leaf, as the untrusted certificates of a verification.
inline STACK_OF(X509) * untrustedStack(const std::vector<Certificate>& chain) {
    STACK_OF(X509)* untrusted = sk_X509_new_null();
    for (std::size_t i = 1; i < chain.size(); ++i)
        if (auto x = parse(chain[i].derData())) sk_X509_push(untrusted, x.release());
    return untrusted;
}

} // namespace platform::x509
