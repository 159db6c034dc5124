#pragma once
// Private to the platform layer's .cpp files: the OpenSSL side of a trust.
#include "platform/security/ServerTrust.hpp"

#include <openssl/x509.h>

#include <mutex>

namespace platform {

struct ServerTrust::Store {
    // Takes a reference of its own.
    explicit Store(X509_STORE* s) : store(s) { X509_STORE_up_ref(s); }
    ~Store() { X509_STORE_free(store); }
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;
    X509_STORE* store;
};

// Held around every chain verification of ours. Stores share certificate and
// revocation-list objects (the system roots go into each evaluation's store),
// and the TLS library fills in their cached fields lazily during a
// verification, without a lock that covers every later read: two evaluations at
// once on different threads would race there.
std::mutex& verificationMutex();

// The chain as presented in a verify callback, leaf first.
std::vector<Certificate> presentedChain(X509_STORE_CTX* ctx);

} // namespace platform
