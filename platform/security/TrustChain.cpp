#include "platform/security/TrustChain.hpp"
#include "platform/security/ServerTrustStore.hpp"
#include "platform/security/X509Der.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>


namespace platform {

std::vector<Certificate> completedChain(const ServerTrust& trust, const std::vector<Certificate>& anchors) {
    const auto& presented = trust.certificateChain();
    if (presented.empty()) return {};
    x509::Ptr leaf = x509::parse(presented.front().derData());
    if (!leaf) return presented;

    // The anchors installed on the trust are where its evaluation ends a path,
    // so they complete the chain here as well.
    const auto installed = trust.anchorCertificates();
    std::unique_lock verifying(verificationMutex());
    X509_STORE* store = X509_STORE_new();
    for (const auto* list : {&anchors, &installed})
        for (const auto& a : *list)
            if (auto x = x509::parse(a.derData())) X509_STORE_add_cert(store, x.get());
    STACK_OF(X509_OBJECT)* roots = X509_STORE_get0_objects(ServerTrust::systemStore()->store);
    for (int i = 0; i < sk_X509_OBJECT_num(roots); ++i)
        if (X509* x = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(roots, i))) X509_STORE_add_cert(store, x);

    std::vector<Certificate> out;
    STACK_OF(X509)* untrusted = x509::untrustedStack(presented);
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    if (ctx && X509_STORE_CTX_init(ctx, store, leaf.get(), untrusted) == 1) {
        // Build as far as possible whatever is wrong with the chain: judging it is not the point here.
        X509_STORE_CTX_set_verify_cb(ctx, [](int, X509_STORE_CTX*) { return 1; });
        X509_verify_cert(ctx);
        // The path is found by names alone; the signatures on it were not
        // looked at. A certificate counts only while the one before it carries
        // its signature: anyone can name a public root as the issuer of a leaf
        // of theirs, and that root must not count as the leaf's.
        if (STACK_OF(X509)* built = X509_STORE_CTX_get0_chain(ctx)) {
            const int n = sk_X509_num(built);
            for (int i = 0; i < n; ++i) {
                X509* cert = sk_X509_value(built, i);
                if (auto c = Certificate::fromDER(x509::encode(cert))) out.push_back(std::move(*c));
                if (i + 1 < n) {
                    EVP_PKEY* issuerKey = X509_get0_pubkey(sk_X509_value(built, i + 1));
                    if (!issuerKey || X509_verify(cert, issuerKey) != 1) break;
                }
            }
        }
    }
    X509_STORE_CTX_free(ctx);
    sk_X509_pop_free(untrusted, X509_free);
    X509_STORE_free(store);
    verifying.unlock();
    ERR_clear_error();

    // Certificates sent beside the path are not the server's: anyone can send
    // a copy of a public root, and counting it would let a pin be met by it.
    if (out.empty()) return presented;
    return out;
}

ServerTrust::Evaluation emptyHostEvaluation() {
    ServerTrust::Evaluation e;
    e.verifyResult = X509_V_ERR_HOSTNAME_MISMATCH;
    e.hostMismatch = true;
    e.message = X509_verify_cert_error_string(e.verifyResult);
    return e;
}

} // namespace platform
