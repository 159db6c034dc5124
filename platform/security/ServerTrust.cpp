#include "platform/security/ServerTrust.hpp"
#include "platform/security/X509Der.hpp"
#include "platform/security/ServerTrustStore.hpp"
#include "platform/security/TrustChain.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>

#include <cstdlib>
#include <cstdio>
#include <mutex>
#include <sstream>
#include <string_view>

namespace platform {
namespace {

using X509Ptr = x509::Ptr;
using x509::encode;
using x509::parse;

bool isIPAddress(const std::string& host) {
    unsigned char buf[16];
    return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// Tells the verifier which name the leaf must carry: an address compared as an
// address (brackets around it allowed), or a DNS name without the root's
// trailing dot (certificates never carry it). False when there is nothing
// usable to check against. A name opening with a dot has an empty first label
// and names no host; the verifier would read it as "any name under this
// domain" and accept a certificate for some other host there. Nor does a
// name with a '*' name a host.
bool setExpectedHost(X509_VERIFY_PARAM* param, const std::string& host) {
    if (host.find('\0') != std::string::npos) return false;
    std::string h = host;
    if (h.size() > 2 && h.front() == '[' && h.back() == ']')
        h = h.substr(1, h.size() - 2);
    else if (!h.empty() && h.back() == '.')
        h.pop_back();
    // An address written with the root's dot is still that address: checked
    // as a DNS name it would match a DNS entry or subject name spelling it.
    if (isIPAddress(h)) return X509_VERIFY_PARAM_set1_ip_asc(param, h.c_str()) == 1;
    if (h.empty() || h.front() == '.') return false;
    // No host is named with a '*': the verifier would match it, as a label
    // like any other, against a certificate's wildcard and accept the name.
    if (h.find('*') != std::string::npos) return false;
    return X509_VERIFY_PARAM_set1_host(param, h.c_str(), h.size()) == 1;
}

} // namespace

std::optional<Certificate> Certificate::fromDER(const CertificateBytes& der) {
    if (der.empty() || !parse(der)) return std::nullopt;
    return Certificate(der);
}

std::vector<Certificate> Certificate::fromPEM(const std::string& pem) {
    // Each block is read on its own: the reader stops at the first block it
    // cannot decode, which would drop every certificate after a damaged one.
    static constexpr std::string_view begin = "-----BEGIN";
    std::vector<Certificate> out;
    for (std::size_t at = pem.find(begin); at != std::string::npos;) {
        const std::size_t next = pem.find(begin, at + begin.size());
        const std::size_t end = next == std::string::npos ? pem.size() : next;
        if (BIO* bio = BIO_new_mem_buf(pem.data() + at, static_cast<int>(end - at))) {
            if (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
                auto der = encode(x);
                X509_free(x);
                if (!der.empty()) out.push_back(Certificate(std::move(der)));
            }
            BIO_free(bio);
        }
        at = next;
    }
    ERR_clear_error(); // blocks that are no certificate leave errors behind
    return out;
}

std::vector<Certificate> Certificate::fromFile(const std::string& path) {
    std::string bytes;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        char buf[16384];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) bytes.append(buf, n);
        std::fclose(f);
    } else {
        return {};
    }
    if (bytes.find("-----BEGIN") != std::string::npos) return fromPEM(bytes);
    if (auto c = fromDER(CertificateBytes(bytes.begin(), bytes.end()))) return {*c};
    return {};
}

std::string Certificate::subjectSummary() const {
    auto x = parse(der_);
    if (!x) return {};
    char* line = X509_NAME_oneline(X509_get_subject_name(x.get()), nullptr, 0);
    std::string s = line ? line : "";
    OPENSSL_free(line);
    return s;
}

std::optional<PublicKey> Certificate::publicKey() const {
    auto x = parse(der_);
    if (!x) return std::nullopt;
    X509_PUBKEY* key = X509_get_X509_PUBKEY(x.get());
    if (!key) return std::nullopt;
    int len = i2d_X509_PUBKEY(key, nullptr);
    if (len <= 0) return std::nullopt;
    CertificateBytes out(static_cast<std::size_t>(len));
    unsigned char* p = out.data();
    i2d_X509_PUBKEY(key, &p);
    return PublicKey(std::move(out));
}

struct ServerTrust::State {
    std::mutex mutex;
    std::vector<Certificate> chain;
    std::shared_ptr<const Store> store;
    std::vector<Certificate> anchors;
    bool anchorsOnly = false;
};

ServerTrust::ServerTrust(std::vector<Certificate> presentedChain, std::shared_ptr<const Store> store)
    : state_(std::make_shared<State>()) {
    state_->chain = std::move(presentedChain);
    state_->store = store ? std::move(store) : systemStore();
}

const std::vector<Certificate>& ServerTrust::certificateChain() const { return state_->chain; }

const Certificate* ServerTrust::leaf() const { return state_->chain.empty() ? nullptr : &state_->chain.front(); }

std::vector<PublicKey> ServerTrust::publicKeys() const {
    std::vector<PublicKey> keys;
    for (const auto& c : state_->chain)
        if (auto k = c.publicKey()) keys.push_back(std::move(*k));
    return keys;
}

void ServerTrust::setAnchorCertificates(std::vector<Certificate> anchors) {
    std::lock_guard lock(state_->mutex);
    state_->anchors = std::move(anchors);
}

void ServerTrust::setAnchorCertificatesOnly(bool only) {
    std::lock_guard lock(state_->mutex);
    state_->anchorsOnly = only;
}

std::vector<Certificate> ServerTrust::anchorCertificates() const {
    std::lock_guard lock(state_->mutex);
    return state_->anchors;
}

ServerTrust::Evaluation ServerTrust::evaluate(const std::optional<std::string>& host) const {
    Evaluation result;
    std::vector<Certificate> anchors;
    bool anchorsOnly;
    {
        std::lock_guard lock(state_->mutex);
        anchors = state_->anchors;
        anchorsOnly = state_->anchorsOnly;
    }
    if (state_->chain.empty()) {
        result.verifyResult = X509_V_ERR_UNSPECIFIED;
        result.message = "no certificates";
        return result;
    }
    X509Ptr leafCert = parse(state_->chain.front().derData());
    STACK_OF(X509)* untrusted = x509::untrustedStack(state_->chain);

    // Anchors go into a store of their own; without "only" the system roots join them.
    std::unique_lock verifying(verificationMutex());
    X509_STORE* store = state_->store->store;
    X509_STORE* own = nullptr;
    if (!anchors.empty() || anchorsOnly) {
        own = X509_STORE_new();
        for (const auto& a : anchors)
            if (auto x = parse(a.derData())) X509_STORE_add_cert(own, x.get());
        if (!anchorsOnly) {
            STACK_OF(X509_OBJECT)* objs = X509_STORE_get0_objects(store);
            for (int i = 0; i < sk_X509_OBJECT_num(objs); ++i)
                if (X509* x = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objs, i))) X509_STORE_add_cert(own, x);
        }
        store = own;
    }

    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    if (ctx && X509_STORE_CTX_init(ctx, store, leafCert.get(), untrusted) == 1) {
        X509_STORE_CTX_set_purpose(ctx, X509_PURPOSE_SSL_SERVER);
        // An installed anchor is trusted as it is, whether or not it signs
        // itself: a pinned leaf or intermediate ends the path like a root.
        if (own) X509_STORE_CTX_set_flags(ctx, X509_V_FLAG_PARTIAL_CHAIN);
        X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
        // The verifier skips the name check altogether when it is given no
        // name or refuses the one given (an embedded NUL byte): such a name
        // matches nothing.
        const bool nameSet = !host || setExpectedHost(param, *host);
        if (nameSet) {
            int ok = X509_verify_cert(ctx);
            result.trusted = ok == 1;
            result.verifyResult = X509_STORE_CTX_get_error(ctx);
            result.hostMismatch = result.verifyResult == X509_V_ERR_HOSTNAME_MISMATCH ||
                                  result.verifyResult == X509_V_ERR_IP_ADDRESS_MISMATCH;
            result.message = X509_verify_cert_error_string(result.verifyResult);
        } else {
            result = emptyHostEvaluation();
        }
    } else {
        result.verifyResult = X509_V_ERR_UNSPECIFIED;
        result.message = "could not set up the evaluation";
    }
    X509_STORE_CTX_free(ctx);
    if (own) X509_STORE_free(own);
    verifying.unlock();
    sk_X509_pop_free(untrusted, X509_free);
    ERR_clear_error();
    return result;
}

std::mutex& verificationMutex() {
    static std::mutex mutex;
    return mutex;
}

std::shared_ptr<const ServerTrust::Store> ServerTrust::systemStore() {
    static std::once_flag once;
    static std::shared_ptr<const Store> shared;
    std::call_once(once, [] {
        X509_STORE* s = X509_STORE_new();
        const char* file = std::getenv("SSL_CERT_FILE");
        if (file && *file)
            X509_STORE_load_file(s, file);
        else
            X509_STORE_set_default_paths(s);
        ERR_clear_error();
        shared = std::make_shared<Store>(s);
        X509_STORE_free(s); // the Store holds its own reference
    });
    return shared;
}

std::vector<Certificate> presentedChain(X509_STORE_CTX* ctx) {
    std::vector<Certificate> chain;
    X509* leaf = X509_STORE_CTX_get0_cert(ctx);
    if (leaf) {
        if (auto c = Certificate::fromDER(encode(leaf))) chain.push_back(std::move(*c));
    }
    STACK_OF(X509)* rest = X509_STORE_CTX_get0_untrusted(ctx);
    for (int i = 0; rest && i < sk_X509_num(rest); ++i) {
        auto c = Certificate::fromDER(encode(sk_X509_value(rest, i)));
        if (c && (chain.empty() || !(*c == chain.front()))) chain.push_back(std::move(*c));
    }
    return chain;
}

} // namespace platform
