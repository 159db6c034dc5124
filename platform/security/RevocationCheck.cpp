#include "platform/security/RevocationCheck.hpp"
#include "platform/security/ServerTrustStore.hpp"
#include "platform/security/X509Der.hpp"

#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <memory>

namespace platform {
namespace {

// What the verify callback learnt, reached through the context's app data.
struct Findings {
    bool requirePositive = false;
    long revoked = 0;      // first revocation seen (0: none)
    long unanswered = 0;   // first certificate whose status could not be learnt
};

bool isRevocationError(int error) {
    switch (error) {
    case X509_V_ERR_UNABLE_TO_GET_CRL:
    case X509_V_ERR_UNABLE_TO_GET_CRL_ISSUER:
    case X509_V_ERR_UNABLE_TO_DECRYPT_CRL_SIGNATURE:
    case X509_V_ERR_CRL_SIGNATURE_FAILURE:
    case X509_V_ERR_CRL_NOT_YET_VALID:
    case X509_V_ERR_CRL_HAS_EXPIRED:
    case X509_V_ERR_ERROR_IN_CRL_LAST_UPDATE_FIELD:
    case X509_V_ERR_ERROR_IN_CRL_NEXT_UPDATE_FIELD:
    case X509_V_ERR_KEYUSAGE_NO_CRL_SIGN:
    case X509_V_ERR_UNHANDLED_CRITICAL_CRL_EXTENSION:
    case X509_V_ERR_DIFFERENT_CRL_SCOPE:
    case X509_V_ERR_CRL_PATH_VALIDATION_ERROR:
        return true;
    default:
        return false;
    }
}

int verifyCallback(int ok, X509_STORE_CTX* ctx) {
    if (ok) return 1;
    auto* findings = static_cast<Findings*>(X509_STORE_CTX_get_app_data(ctx));
    const int error = X509_STORE_CTX_get_error(ctx);
    if (error == X509_V_ERR_CERT_REVOKED) {
        if (!findings->revoked) findings->revoked = error;
    } else if (isRevocationError(error)) {
        // A root vouches for itself; nobody publishes its revocation.
        X509* current = X509_STORE_CTX_get_current_cert(ctx);
        const bool root = current && X509_self_signed(current, 0) == 1;
        if (!root && !findings->unanswered) findings->unanswered = error;
    }
    // Keep walking: every certificate of the chain gets its own look, and
    // trust in the chain is judged elsewhere.
    return 1;
}

} // namespace

bool revocationFlagsSupported(std::uint64_t flags) { return (flags & ~revocation::knownFlags) == 0; }

ServerTrust::Evaluation checkRevocation(const ServerTrust& trust, std::uint64_t flags) {
    ServerTrust::Evaluation result;
    const auto& chain = trust.certificateChain();
    if (chain.empty()) {
        result.verifyResult = X509_V_ERR_UNSPECIFIED;
        result.message = "no certificates";
        return result;
    }
    Findings findings;
    findings.requirePositive = (flags & revocation::requirePositiveResponse) != 0;
    // No method named means whichever is available.
    const bool useCRL = (flags & revocation::crlMethod) != 0 || (flags & (revocation::ocspMethod | revocation::crlMethod)) == 0;

    if (useCRL) {
        x509::Ptr leaf = x509::parse(chain.front().derData());
        STACK_OF(X509)* untrusted = x509::untrustedStack(chain);
        std::unique_lock verifying(verificationMutex());
        X509_STORE_CTX* ctx = X509_STORE_CTX_new();
        if (leaf && ctx && X509_STORE_CTX_init(ctx, ServerTrust::systemStore()->store, leaf.get(), untrusted) == 1) {
            X509_STORE_CTX_set_app_data(ctx, &findings);
            X509_STORE_CTX_set_verify_cb(ctx, verifyCallback);
            X509_STORE_CTX_set_flags(ctx, X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL);
            X509_verify_cert(ctx);
        } else {
            findings.unanswered = X509_V_ERR_UNSPECIFIED;
        }
        X509_STORE_CTX_free(ctx);
        verifying.unlock();
        sk_X509_pop_free(untrusted, X509_free);
        ERR_clear_error();
    } else {
        // OCSP alone: no responder is asked, so no answer is ever positive.
        findings.unanswered = X509_V_ERR_UNABLE_TO_GET_CRL;
    }

    if (findings.revoked) {
        result.verifyResult = findings.revoked;
    } else if (findings.unanswered && findings.requirePositive) {
        result.verifyResult = findings.unanswered;
    } else {
        result.trusted = true;
        result.verifyResult = X509_V_OK;
    }
    result.message = X509_verify_cert_error_string(result.verifyResult);
    return result;
}

} // namespace platform
