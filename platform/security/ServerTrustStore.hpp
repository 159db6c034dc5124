#pragma once
// Private to the platform layer's .cpp files: the OpenSSL side of a trust.
#include "platform/security/ServerTrust.hpp"

#include <openssl/x509.h>

namespace platform {

struct ServerTrust::Store {
    // Takes a reference of its own.
    explicit Store(X509_STORE* s) : store(s) { X509_STORE_up_ref(s); }
    ~Store() { X509_STORE_free(store); }
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;
    X509_STORE* store;
};

// The chain as presented in a verify callback, leaf first.
std::vector<Certificate> presentedChain(X509_STORE_CTX* ctx);

} // namespace platform
