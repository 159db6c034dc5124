// Trust evaluators against a small PKI that make-certificates.sh builds with the
// openssl command line for each test process. The PKI's root and its CRL are
// the process's trust store (SSL_CERT_FILE), set before anything reads it.
#include "net/core/DZError.hpp"
#include "net/policies/ServerTrustEvaluation.hpp"
#include "net/policies/ServerTrustManager.hpp"

#include <gtest/gtest.h>

#include <openssl/x509_vfy.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace fs = std::filesystem;
using dz::DZError;
using Case = DZError::ServerTrustFailureReason::Case;

namespace {

// Holds the small PKI for the whole process. The first use runs make-certificates.sh into a fresh
// temporary directory and points SSL_CERT_FILE at its roots.pem. All tests reach it through pki(),
// so no evaluation can run before the environment variable is set.
class PKI {
public:
    // The function-local static is built on the first call and destroyed at process exit, which
    // runs ~PKI. The language makes concurrent first callers wait for a single construction. If
    // the constructor throws, the next call tries to build it again.
    static const PKI& shared() {
        static PKI pki;
        return pki;
    }
    // Names are relative to the temporary directory and exist only if make-certificates.sh wrote
    // them.
    fs::path path(const std::string& name) const { return dir_ / name; }
    // Each call parses <name>.pem afresh and keeps only its first certificate, returning a new
    // shared object. Tests therefore compare certificates by value (*a == *b), never by pointer. A
    // file that yields nothing throws, so a wrong name fails loudly instead of giving an empty
    // chain.
    dz::SecCertificateRef certificate(const std::string& name) const {
        auto certs = platform::Certificate::fromFile(path(name + ".pem").string());
        if (certs.empty()) throw std::runtime_error("no certificate " + name);
        return std::make_shared<const platform::Certificate>(certs.front());
    }
    // A trust as a server would present it: the leaf, then the root that signed it.
    dz::SecTrustRef trust(const std::string& leaf, const std::string& issuer = "ca") const {
        // The leaf is always first. An empty issuer leaves the leaf alone, which is how rows model
        // a server that omits its root, so verification has to find the issuer somewhere else.
        std::vector<platform::Certificate> chain{*certificate(leaf)};
        if (!issuer.empty()) chain.push_back(*certificate(issuer));
        // Each call makes a new trust object, so anchors that one evaluation sets on a trust
        // cannot reach another row's trust.
        return std::make_shared<platform::ServerTrust>(std::move(chain), nullptr);
    }

private:
    PKI() {
        // mkdtemp rewrites the XXXXXX suffix in place, which is why the template is a mutable
        // string passed through data().
        std::string templ = (fs::temp_directory_path() / "dz-trust-XXXXXX").string();
        if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
        dir_ = templ;
        // Without DZ_SOURCE_DIR the script path is relative to the working directory, so running
        // the tests from elsewhere fails in this constructor.
        const char* source = std::getenv("DZ_SOURCE_DIR");
        fs::path script = fs::path(source ? source : ".") / "tests/trust/make-certificates.sh";
        // The single quotes keep paths containing spaces as one shell argument each.
        std::string command = "/bin/sh '" + script.string() + "' '" + dir_.string() + "'";
        // A nonzero status, including a shell that could not be started, throws out of the
        // static's initialization.
        if (std::system(command.c_str()) != 0) throw std::runtime_error("make-certificates.sh failed");
        // The overwrite flag 1 replaces any SSL_CERT_FILE inherited from the environment, so only
        // this PKI's root and CRL are trusted here.
        setenv("SSL_CERT_FILE", path("roots.pem").c_str(), 1);
    }
    ~PKI() {
        // The error_code overload keeps a removal failure from throwing out of a destructor that
        // runs at process exit.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    fs::path dir_;
};

const PKI& pki() { return PKI::shared(); }

// Runs the evaluation; nullopt when accepted, else the failure's reason.
std::optional<DZError::ServerTrustFailureReason> rejection(const dz::ServerTrustEvaluating& evaluator,
                                                           const dz::SecTrustRef& trust, const std::string& host) {
    // An evaluator reports rejection only by throwing a DZError, so returning normally counts as
    // acceptance.
    try {
        evaluator.evaluate(trust, host);
        return std::nullopt;
    } catch (const DZError& e) {
        // An error of another category is recorded as a test failure but still returned if it
        // carries a reason, so the row's remaining checks also run.
        EXPECT_TRUE(e.isServerTrustEvaluationError()) << e.debugDescription();
        // With no reason there is nothing to return, so the error is rethrown and gtest reports it
        // as an uncaught exception. Exceptions that are not DZError are never caught here.
        if (!e.serverTrustReason()) throw;
        return *e.serverTrustReason();
    }
}

// Unwraps the verifier's result code from a trustEvaluationFailed reason. It gives -1 when there
// is no underlying error, so a comparison with an expected code fails instead of dereferencing
// null.
long verifyCode(const DZError::ServerTrustFailureReason& reason) {
    EXPECT_EQ(reason.kind(), Case::trustEvaluationFailed);
    auto error = reason.underlyingError();
    return error ? error->code() : -1;
}

// An evaluator that records that it ran and then accepts or rejects.
class Recording final : public dz::ServerTrustEvaluating {
public:
    // The calls counter is mutable because evaluate is const, and atomic so it can be counted
    // safely. It counts every call, whether that call accepts or throws.
    explicit Recording(bool accept) : accept_(accept) {}
    void evaluate(const platform::ServerTrustPtr&, const std::string&) const override {
        ++calls;
        // The composite tests look only at whether a rejection happened and at the call counts,
        // not at which reason was thrown.
        if (!accept_) throw DZError::serverTrustEvaluationFailed(DZError::ServerTrustFailureReason::noCertificatesFound());
    }
    mutable std::atomic<int> calls{0};

private:
    bool accept_;
};

} // namespace

TEST(ServerTrustManager, LooksUpHostsExactly) {
    auto evaluator = std::make_shared<dz::DisabledTrustEvaluator>();
    struct Row {
        const char* host;
        bool allMustBeEvaluated;
        bool found;
        bool throws;
    } rows[] = {
        {"example.com", true, true, false},
        {"EXAMPLE.com", true, false, true},
        {"com", true, false, true},
        {"www.example.com", false, false, false},
        {"example.com.", false, false, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.host);
        // A new manager is built per row because strictness is fixed at construction.
        dz::ServerTrustManager manager({{"example.com", evaluator}}, row.allMustBeEvaluated);
        try {
            auto found = manager.serverTrustEvaluator(row.host);
            EXPECT_FALSE(row.throws);
            EXPECT_EQ(found != nullptr, row.found);
        } catch (const DZError& e) {
            // ASSERT returns from the whole test, so one wrongly throwing row skips the rows after
            // it.
            ASSERT_TRUE(row.throws);
            ASSERT_NE(e.serverTrustReason(), nullptr);
            EXPECT_EQ(e.serverTrustReason()->kind(), Case::noRequiredEvaluator);
            EXPECT_EQ(e.serverTrustReason()->host(), std::optional<std::string>(row.host));
        }
    }
}

// A host mapped to a null evaluator counts as having none. Under the strict manager it throws just
// as an unmapped host does, and under the lenient one it returns null.
TEST(ServerTrustManager, AHostMappedToNoEvaluatorHasNone) {
    dz::ServerTrustManager strict({{"example.com", nullptr}}, true);
    try {
        strict.serverTrustEvaluator("example.com");
        ADD_FAILURE() << "a host without an evaluator passed a manager that needs one for every host";
    } catch (const DZError& e) {
        ASSERT_NE(e.serverTrustReason(), nullptr);
        EXPECT_EQ(e.serverTrustReason()->kind(), Case::noRequiredEvaluator);
        EXPECT_EQ(e.serverTrustReason()->host(), std::optional<std::string>("example.com"));
    }
    dz::ServerTrustManager lenient({{"example.com", nullptr}}, false);
    EXPECT_EQ(lenient.serverTrustEvaluator("example.com"), nullptr);
}

// Each row pairs a chain and a host with the verifier code expected through verifyCode. The rows
// show that host matching ignores case, takes bracketed and fully spelled addresses, and strips
// one trailing dot. It rejects names with an empty first label and names with an embedded NUL; the
// two std::string rows give explicit lengths so the NUL stays inside the name. Turning
// validateHost off drops only the name check: expiry and self-signed failures are still reported.
TEST(DefaultTrustEvaluator, JudgesChainAndHost) {
    struct Row {
        const char* leaf;
        const char* issuer;
        std::string host;
        bool validateHost;
        long expected; // X509_V_OK when accepted
    } rows[] = {
        {"leaf", "ca", "localhost", true, X509_V_OK},
        {"leaf", "ca", "127.0.0.1", true, X509_V_OK},
        {"leaf", "", "localhost", true, X509_V_OK}, // the root comes from the store
        {"leaf", "ca", "127.0.0.2", true, X509_V_ERR_IP_ADDRESS_MISMATCH},
        {"leaf", "ca", "sub.localhost", true, X509_V_ERR_HOSTNAME_MISMATCH},
        {"leaf", "ca", "", true, X509_V_ERR_HOSTNAME_MISMATCH}, // no name can match nothing
        {"leaf", "ca", "[127.0.0.1]", true, X509_V_OK},
        {"leaf", "ca", "LocalHost", true, X509_V_OK},
        {"leaf", "ca", "localhost.", true, X509_V_OK}, // the root domain's dot names the same host
        {"leaf", "ca", "localhost..", true, X509_V_ERR_HOSTNAME_MISMATCH},
        {"leaf", "ca", ".", true, X509_V_ERR_HOSTNAME_MISMATCH},
        // A name with an empty first label is no host; the verifier would take
        // it as "any name under this domain".
        {"wronghost", "ca", ".invalid", true, X509_V_ERR_HOSTNAME_MISMATCH},
        {"wronghost", "ca", ".invalid.", true, X509_V_ERR_HOSTNAME_MISMATCH},
        // A name the verifier cannot take must not leave the name unchecked.
        {"leaf", "ca", std::string("other.invalid\0x", 15), true, X509_V_ERR_HOSTNAME_MISMATCH},
        {"leaf", "ca", std::string("other.invalid\0", 14), true, X509_V_ERR_HOSTNAME_MISMATCH},
        {"wronghost", "ca", "localhost", true, X509_V_ERR_HOSTNAME_MISMATCH},
        {"wronghost", "ca", "localhost", false, X509_V_OK},
        {"expired", "ca", "localhost", true, X509_V_ERR_CERT_HAS_EXPIRED},
        {"expired", "ca", "localhost", false, X509_V_ERR_CERT_HAS_EXPIRED},
        {"selfsigned", "", "localhost", true, X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT},
        {"selfsigned", "", "localhost", false, X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT},
        // A wildcard stands for exactly one whole label.
        {"wildcard", "ca", "a.wild.test", true, X509_V_OK},
        {"wildcard", "ca", "A.Wild.Test.", true, X509_V_OK},
        {"wildcard", "ca", "wild.test", true, X509_V_ERR_HOSTNAME_MISMATCH},
        {"wildcard", "ca", "a.b.wild.test", true, X509_V_ERR_HOSTNAME_MISMATCH},
        {"wildcard", "ca", "*.wild.test", true, X509_V_ERR_HOSTNAME_MISMATCH},
        // Addresses only through an address entry, in any spelling of it.
        {"v6", "ca", "::1", true, X509_V_OK},
        {"v6", "ca", "[::1]", true, X509_V_OK},
        {"v6", "ca", "0:0:0:0:0:0:0:1", true, X509_V_OK},
        {"v6", "ca", "127.0.0.1", true, X509_V_ERR_IP_ADDRESS_MISMATCH},
        {"leaf", "ca", "::1", true, X509_V_ERR_IP_ADDRESS_MISMATCH},
        // An address with the root's dot is still an address: a DNS name or
        // subject name spelling it does not stand for it.
        {"leaf", "ca", "127.0.0.1.", true, X509_V_OK},
        {"dnsip", "ca", "127.0.0.1", true, X509_V_ERR_IP_ADDRESS_MISMATCH},
        {"dnsip", "ca", "127.0.0.1.", true, X509_V_ERR_IP_ADDRESS_MISMATCH},
        // An intermediate the server sends completes the path to the root.
        {"chained", "inter", "localhost", true, X509_V_OK},
        {"chained", "", "localhost", true, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.leaf) + " @" + row.host + (row.validateHost ? " with host" : " without host"));
        // The evaluator is a temporary bound to the const reference parameter, so it lives until
        // the whole call has returned.
        auto failure = rejection(dz::DefaultTrustEvaluator(row.validateHost), pki().trust(row.leaf, row.issuer), row.host);
        if (row.expected == X509_V_OK) {
            // On an unexpected rejection, the failure's description is printed to show why the
            // chain was refused.
            EXPECT_FALSE(failure) << (failure ? failure->description() : "");
        } else {
            ASSERT_TRUE(failure);
            EXPECT_EQ(verifyCode(*failure), row.expected);
            // Every rejection must also explain itself with a non-empty description.
            EXPECT_FALSE(failure->description().empty());
        }
    }
}

TEST(DefaultTrustEvaluator, DefaultsToValidatingTheHost) {
    // A default-constructed evaluator rejects a leaf issued for another name, so host checking is
    // on unless it is switched off.
    EXPECT_TRUE(rejection(dz::DefaultTrustEvaluator(), pki().trust("wronghost"), "localhost"));
}

TEST(DefaultTrustEvaluator, RejectsAnEmptyChain) {
    // A trust with no certificates at all, not one made by pki().
    auto trust = std::make_shared<platform::ServerTrust>(std::vector<platform::Certificate>{}, nullptr);
    auto failure = rejection(dz::DefaultTrustEvaluator(), trust, "localhost");
    ASSERT_TRUE(failure);
    // An empty chain is a failed trust evaluation, unlike an empty pin list, which gets
    // noCertificatesFound (see NoPinsIsAnErrorOfItsOwn).
    EXPECT_EQ(failure->kind(), Case::trustEvaluationFailed);
}

// A pin matches if it lies anywhere on the verified path, including a root taken from the store
// that the server never sent. On failure the reason carries the host, the very trust object, all
// pins, and the server certificates as leaf then root. The root is listed even in the last row,
// where the server sent only the leaf, so serverCertificates reflects the completed path and not
// just what was presented.
TEST(PinnedCertificatesTrustEvaluator, OneCertificateAnywhereInTheChainIsEnough) {
    struct Row {
        const char* name;
        std::vector<std::string> pinned;
        const char* presentedIssuer; // "": the server sends its leaf alone
        bool accepted;
    } rows[] = {
        {"root only", {"ca"}, "ca", true},
        {"root only, not sent by the server", {"ca"}, "", true},
        {"leaf only", {"leaf"}, "ca", true},
        {"among strangers", {"otherca", "selfsigned", "ca"}, "ca", true},
        {"none of the chain", {"otherca", "selfsigned"}, "ca", false},
        {"none of the completed chain", {"otherca", "selfsigned"}, "", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<dz::SecCertificateRef> pinned;
        for (const auto& n : row.pinned) pinned.push_back(pki().certificate(n));
        auto trust = pki().trust("leaf", row.presentedIssuer);
        auto failure = rejection(dz::PinnedCertificatesTrustEvaluator(pinned), trust, "localhost");
        if (row.accepted) {
            EXPECT_FALSE(failure);
            continue;
        }
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->kind(), Case::certificatePinningFailed);
        EXPECT_EQ(failure->host(), std::optional<std::string>("localhost"));
        // EXPECT_EQ on shared pointers compares addresses, so the reason must hold the same trust
        // object it was given.
        EXPECT_EQ(failure->trust(), trust);
        ASSERT_EQ(failure->pinnedCertificates().size(), pinned.size());
        ASSERT_EQ(failure->serverCertificates().size(), 2u);
        EXPECT_EQ(*failure->serverCertificates()[0], *pki().certificate("leaf"));
        EXPECT_EQ(*failure->serverCertificates()[1], *pki().certificate("ca"));
    }
}

// Chain and host checks run before the pins are compared. Pinning the failing leaf therefore does
// not hide an expiry or a name mismatch.
TEST(PinnedCertificatesTrustEvaluator, ValidatesBeforeComparing) {
    // The expired leaf is pinned itself, yet the chain's own failure is what is reported.
    auto failure = rejection(dz::PinnedCertificatesTrustEvaluator({pki().certificate("expired")}),
                             pki().trust("expired"), "localhost");
    // ASSERT stops here if nothing was rejected, so verifyCode never sees an empty optional.
    ASSERT_TRUE(failure);
    EXPECT_EQ(verifyCode(*failure), X509_V_ERR_CERT_HAS_EXPIRED);

    failure = rejection(dz::PinnedCertificatesTrustEvaluator({pki().certificate("wronghost")}),
                        pki().trust("wronghost"), "localhost");
    // Same check for a leaf issued for another name, which is pinned itself.
    ASSERT_TRUE(failure);
    EXPECT_EQ(verifyCode(*failure), X509_V_ERR_HOSTNAME_MISMATCH);

    // Without the checks the pin alone decides.
    EXPECT_FALSE(rejection(dz::PinnedCertificatesTrustEvaluator({pki().certificate("expired")}, false, false, false),
                           pki().trust("expired"), "localhost"));
}

// The selfsigned leaf is not in the store, so plain pinning rejects it. Passing true makes the
// pins the trust's only anchors, and it then passes.
TEST(PinnedCertificatesTrustEvaluator, SelfSignedPinsBecomeTheOnlyAnchors) {
    auto selfSigned = pki().certificate("selfsigned");
    auto trust = pki().trust("selfsigned", "");
    EXPECT_TRUE(rejection(dz::PinnedCertificatesTrustEvaluator({selfSigned}), trust, "localhost"));
    EXPECT_FALSE(rejection(dz::PinnedCertificatesTrustEvaluator({selfSigned}, true), trust, "localhost"));
    // The anchors stay on the trust: a later plain evaluation of it passes too.
    EXPECT_FALSE(rejection(dz::DefaultTrustEvaluator(), trust, "localhost"));

    // Only the pins are anchors now: a chain up to the store's root no longer passes.
    auto leafTrust = pki().trust("leaf");
    // leafTrust is a new trust whose path ends at the store's ca. With only the self-signed pin as
    // anchor, that path has no anchor and is rejected.
    auto failure = rejection(dz::PinnedCertificatesTrustEvaluator({selfSigned}, true), leafTrust, "localhost");
    ASSERT_TRUE(failure);
    // The rejection comes from chain evaluation, not from pin comparison.
    EXPECT_EQ(failure->kind(), Case::trustEvaluationFailed);
}

// A pinned certificate made an anchor is trusted as one whether or not it signs
// itself: pinning a server's own leaf (or the intermediate that signed it) lets
// that server through, and nothing else.
TEST(PinnedCertificatesTrustEvaluator, AnyAnchoredPinEndsThePath) {
    // In every row the single pinned certificate is made an anchor. Acceptance requires the pinned
    // leaf to be the presented leaf, whether or not its unknown root is sent. Host and expiry
    // checks still apply, so a pinned leaf with the wrong name or past its validity is still
    // refused.
    struct Row {
        const char* name;
        const char* pinned;
        const char* leaf;
        const char* presentedIssuer;
        const char* host;
        bool accepted;
    } rows[] = {
        {"leaf of an unknown root, sent alone", "private", "private", "", "localhost", true},
        {"leaf of an unknown root, sent with it", "private", "private", "privateca", "localhost", true},
        {"leaf of a known root", "leaf", "leaf", "ca", "127.0.0.1", true},
        {"another leaf pinned", "orphan", "private", "", "localhost", false},
        {"pinned leaf, wrong host", "wronghost", "wronghost", "", "localhost", false},
        {"pinned leaf, expired", "expired", "expired", "", "localhost", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row builds its own evaluator and trust, so anchors never carry from one row to the
        // next.
        auto failure = rejection(dz::PinnedCertificatesTrustEvaluator({pki().certificate(row.pinned)}, true),
                                 pki().trust(row.leaf, row.presentedIssuer), row.host);
        EXPECT_EQ(!failure, row.accepted) << (failure ? failure->description() : "");
    }
}

// A root of our own, pinned as the only anchor, is part of the chain the
// server is judged by: pins checked after it (in one composite, or by a later
// evaluation of the same trust) find it there.
TEST(PinnedCertificatesTrustEvaluator, AnchoredPinsCompleteTheChainForLaterPins) {
    // privateca is not in the store, so only the anchor evaluator makes it trusted.
    const auto privateRoot = pki().certificate("privateca");
    // The anchoring evaluator is shared by both rows, but each row evaluates a new trust.
    const auto anchor = std::make_shared<dz::PinnedCertificatesTrustEvaluator>(std::vector{privateRoot}, true);
    struct Row {
        const char* name;
        std::shared_ptr<dz::ServerTrustEvaluating> then;
    } rows[] = {
        {"pinned root", std::make_shared<dz::PinnedCertificatesTrustEvaluator>(std::vector{privateRoot})},
        {"pinned root key",
         std::make_shared<dz::PublicKeysTrustEvaluator>(dz::publicKeysOfCertificates({privateRoot}))},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The composite runs the anchor first. It sets privateca as the trust's anchor, and the
        // second evaluator then finds the root on the completed path.
        auto failure = rejection(dz::CompositeTrustEvaluator({anchor, row.then}), pki().trust("private", ""), "localhost");
        EXPECT_FALSE(failure) << (failure ? failure->description() : "");
        // Without the anchor the root is unknown, and the chain fails.
        EXPECT_TRUE(rejection(*row.then, pki().trust("private", ""), "localhost"));
    }
}

// An empty pin list reports noCertificatesFound even though the chain is expired, so the pin list
// is checked before any validation.
TEST(PinnedCertificatesTrustEvaluator, NoPinsIsAnErrorOfItsOwn) {
    auto failure = rejection(dz::PinnedCertificatesTrustEvaluator(std::vector<dz::SecCertificateRef>{}),
                             pki().trust("expired"), "localhost");
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->kind(), Case::noCertificatesFound);
}

// Each row pins the keys of the named certificates. Acceptance needs any pinned key to belong to a
// certificate on the verified path, which includes a store root the server did not send.
TEST(PublicKeysTrustEvaluator, MatchesAnyKeyOfTheChain) {
    struct Row {
        const char* name;
        std::vector<std::string> keysOf;
        const char* presentedIssuer;
        bool accepted;
    } rows[] = {
        {"root key", {"ca"}, "ca", true},
        {"root key, root not sent", {"ca"}, "", true},
        {"leaf key after a stranger", {"selfsigned", "leaf"}, "ca", true},
        {"strangers only", {"otherca", "revoked"}, "ca", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<dz::SecCertificateRef> certs;
        for (const auto& n : row.keysOf) certs.push_back(pki().certificate(n));
        auto keys = dz::publicKeysOfCertificates(certs);
        // Guards that every certificate gave a key, so no row's result comes from a key that was
        // silently dropped.
        ASSERT_EQ(keys.size(), certs.size());
        auto trust = pki().trust("leaf", row.presentedIssuer);
        auto failure = rejection(dz::PublicKeysTrustEvaluator(keys), trust, "localhost");
        if (row.accepted) {
            EXPECT_FALSE(failure);
            continue;
        }
        ASSERT_TRUE(failure);
        // A failed key match reports the host, all pinned keys and the path's keys.
        EXPECT_EQ(failure->kind(), Case::publicKeyPinningFailed);
        EXPECT_EQ(failure->host(), std::optional<std::string>("localhost"));
        EXPECT_EQ(failure->pinnedKeys().size(), keys.size());
        ASSERT_EQ(failure->serverKeys().size(), 2u);
        // The leaf's key comes first among the server keys; the second, from the root, is only
        // counted.
        EXPECT_EQ(*failure->serverKeys()[0], *dz::publicKeyOfCertificate(pki().certificate("leaf")));
    }
}

// Anyone can send a copy of a public root beside a chain it does not sign: only
// the certificates on the path from the leaf to a root count as the server's.
TEST(ServerTrustEvaluators, APinSentBesideTheChainDoesNotCount) {
    // The ca certificate is appended after orphan's real issuer, otherca, but it signs nothing in
    // this chain.
    const auto pinnedRoot = pki().certificate("ca");
    // Builds a new trust per call, so anchors or evaluation results from one row do not reach the
    // next.
    auto besideTheChain = [] {
        std::vector<platform::Certificate> chain{*pki().certificate("orphan"), *pki().certificate("otherca"),
                                                 *pki().certificate("ca")};
        return std::make_shared<platform::ServerTrust>(std::move(chain), nullptr);
    };
    struct Row {
        const char* name;
        std::shared_ptr<dz::ServerTrustEvaluating> evaluator;
        Case expected;
    } rows[] = {
        {"pinned certificate", std::make_shared<dz::PinnedCertificatesTrustEvaluator>(std::vector{pinnedRoot}),
         Case::certificatePinningFailed},
        {"pinned certificate, no checks",
         std::make_shared<dz::PinnedCertificatesTrustEvaluator>(std::vector{pinnedRoot}, false, false, false),
         Case::certificatePinningFailed},
        {"pinned key", std::make_shared<dz::PublicKeysTrustEvaluator>(dz::publicKeysOfCertificates({pinnedRoot})),
         Case::publicKeyPinningFailed},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Pinning ca fails as a pin mismatch, even with every check off: a certificate that is
        // merely sent is not on the path.
        auto failure = rejection(*row.evaluator, besideTheChain(), "localhost");
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->kind(), row.expected);
    }
    // The same chain is accepted when its own root is pinned.
    EXPECT_FALSE(rejection(dz::PinnedCertificatesTrustEvaluator({pki().certificate("otherca")}), besideTheChain(),
                           "localhost"));
}

// Anyone can also make a leaf that names a public root as its issuer. Without
// the chain checks only the pins judge the server, and a root whose signature
// is not on the leaf is no part of its chain: a pinned root (or its key) must
// not let such a leaf through, whether or not the root is sent beside it.
TEST(ServerTrustEvaluators, APinnedRootThatDidNotSignTheLeafDoesNotCount) {
    // forged names ca as its issuer without being signed by it. With the checks off, pinning ca or
    // its key still fails at pin comparison. With the checks on, chain evaluation fails first.
    // Each case runs both with the leaf alone and with ca sent beside it.
    const auto pinnedRoot = pki().certificate("ca");
    struct Row {
        const char* name;
        std::shared_ptr<dz::ServerTrustEvaluating> evaluator;
        Case expected;
    } rows[] = {
        {"pinned certificate, no checks",
         std::make_shared<dz::PinnedCertificatesTrustEvaluator>(std::vector{pinnedRoot}, false, false, false),
         Case::certificatePinningFailed},
        {"pinned key, no checks",
         std::make_shared<dz::PublicKeysTrustEvaluator>(dz::publicKeysOfCertificates({pinnedRoot}), false, false),
         Case::publicKeyPinningFailed},
        {"pinned certificate", std::make_shared<dz::PinnedCertificatesTrustEvaluator>(std::vector{pinnedRoot}),
         Case::trustEvaluationFailed},
    };
    for (const char* sentIssuer : {"", "ca"}) {
        for (const auto& row : rows) {
            SCOPED_TRACE(std::string(row.name) + (*sentIssuer ? ", root sent" : ", leaf alone"));
            // The evaluators are reused across both passes, but every evaluation gets a new trust.
            auto failure = rejection(*row.evaluator, pki().trust("forged", sentIssuer), "localhost");
            ASSERT_TRUE(failure);
            EXPECT_EQ(failure->kind(), row.expected) << failure->description();
            // Only pin failures carry server certificates. There is exactly one, the forged leaf,
            // because the ca beside it is not counted as part of its path.
            if (row.expected == Case::certificatePinningFailed) {
                ASSERT_EQ(failure->serverCertificates().size(), 1u);
                EXPECT_EQ(*failure->serverCertificates()[0], *pki().certificate("forged"));
            }
        }
    }
    // The leaf's own pin still meets it.
    EXPECT_FALSE(rejection(dz::PinnedCertificatesTrustEvaluator({pki().certificate("forged")}, false, false, false),
                           pki().trust("forged", "ca"), "localhost"));
}

TEST(PublicKeysTrustEvaluator, NoKeysFailsBeforeAnyValidation) {
    // An empty key list reports noPublicKeysFound for an expired chain, so the key list is checked
    // before validation.
    auto failure = rejection(dz::PublicKeysTrustEvaluator(std::vector<dz::SecKeyRef>{}), pki().trust("expired"), "localhost");
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->kind(), Case::noPublicKeysFound);

    // With keys, the expired chain is what fails, though its key is pinned.
    failure = rejection(dz::PublicKeysTrustEvaluator({dz::publicKeyOfCertificate(pki().certificate("expired"))}),
                        pki().trust("expired"), "localhost");
    ASSERT_TRUE(failure);
    // Once keys exist, validation runs before the key comparison, so the expiry is reported.
    EXPECT_EQ(verifyCode(*failure), X509_V_ERR_CERT_HAS_EXPIRED);
}

// The composite runs its evaluators in order and stops at the first one that throws. An empty list
// accepts. For example, with {false, true} the first throws and the second never runs, giving
// calls {1, 0}; with {true, false} both run once.
TEST(CompositeTrustEvaluator, FirstRejectionWinsAndStopsTheRest) {
    struct Row {
        const char* name;
        std::vector<bool> accepts;
        bool accepted;
        std::vector<int> calls;
    } rows[] = {
        {"empty", {}, true, {}},
        {"failing then accepting", {false, true}, false, {1, 0}},
        {"accepting then failing", {true, false}, false, {1, 1}},
        {"all accepting", {true, true, true}, true, {1, 1, 1}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::shared_ptr<Recording>> recorders;
        std::vector<std::shared_ptr<dz::ServerTrustEvaluating>> list;
        for (bool a : row.accepts) {
            recorders.push_back(std::make_shared<Recording>(a));
            // recorders and list share the same objects, so counts read after the evaluation show
            // the composite's calls.
            list.push_back(recorders.back());
        }
        auto failure = rejection(dz::CompositeTrustEvaluator(list), pki().trust("leaf"), "localhost");
        EXPECT_EQ(!failure, row.accepted);
        // The calls and accepts vectors have the same length in every row, so the index stays in
        // range.
        for (std::size_t i = 0; i < recorders.size(); ++i) EXPECT_EQ(recorders[i]->calls, row.calls[i]) << i;
    }
}

// A disabled evaluator accepts anything, even a null trust and an empty host. Within a composite,
// in either order, it cannot cancel the strict evaluator's rejection of an expired chain.
TEST(CompositeTrustEvaluator, DisabledDoesNotOutvoteAFailure) {
    auto disabled = std::make_shared<dz::DisabledTrustEvaluator>();
    auto strict = std::make_shared<dz::DefaultTrustEvaluator>();
    auto trust = pki().trust("expired");
    EXPECT_TRUE(rejection(dz::CompositeTrustEvaluator({strict, disabled}), trust, "localhost"));
    EXPECT_TRUE(rejection(dz::CompositeTrustEvaluator({disabled, strict}), trust, "localhost"));
    EXPECT_FALSE(rejection(*disabled, trust, "localhost"));
    EXPECT_FALSE(rejection(*disabled, nullptr, ""));
}

TEST(RevocationTrustEvaluator, ConsultsTheRootsRevocationList) {
    using Options = dz::RevocationTrustEvaluator::Options;
    // A bit outside every named option, used to make policy creation fail.
    const Options unknownBit{std::uint64_t{1} << 40};
    struct Row {
        const char* name;
        const char* leaf;
        const char* issuer;
        Options options;
        // Rows expecting -1 are matched by reason kind, since a revocationPolicyCreationFailed
        // reason has no verifier code.
        long expected; // X509_V_OK when accepted, -1 for the policy-creation failure
    } rows[] = {
        {"good leaf", "leaf", "ca", Options::useAnyAvailableMethod, X509_V_OK},
        {"revoked leaf", "revoked", "ca", Options::useAnyAvailableMethod, X509_V_ERR_CERT_REVOKED},
        {"revoked leaf, CRL only", "revoked", "ca", Options::crlMethod, X509_V_ERR_CERT_REVOKED},
        {"good leaf, positive answer required", "leaf", "ca",
         Options::crlMethod | Options::requirePositiveResponse, X509_V_OK},
        {"issuer without a list", "orphan", "otherca", Options::useAnyAvailableMethod, X509_V_OK},
        {"issuer without a list, positive answer required", "orphan", "otherca",
         Options::useAnyAvailableMethod | Options::requirePositiveResponse, X509_V_ERR_UNABLE_TO_GET_CRL},
        {"OCSP only never answers", "revoked", "ca", Options::ocspMethod, X509_V_OK},
        {"OCSP only, positive answer required", "leaf", "ca",
         Options::ocspMethod | Options::requirePositiveResponse, X509_V_ERR_UNABLE_TO_GET_CRL},
        {"unknown option", "leaf", "ca", unknownBit, -1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The two true flags keep the chain and host checks on. Only the options vary between
        // rows.
        auto failure = rejection(dz::RevocationTrustEvaluator(true, true, row.options), pki().trust(row.leaf, row.issuer),
                                 "localhost");
        // The rows show that an issuer with no CRL passes unless requirePositiveResponse is set,
        // which turns it into UNABLE_TO_GET_CRL. OCSP alone never answers here, so a revoked leaf
        // passes; requiring a positive answer then fails with the same CRL code.
        if (row.expected == X509_V_OK) {
            EXPECT_FALSE(failure) << (failure ? failure->description() : "");
        } else if (row.expected == -1) {
            ASSERT_TRUE(failure);
            EXPECT_EQ(failure->kind(), Case::revocationPolicyCreationFailed);
        } else {
            ASSERT_TRUE(failure);
            EXPECT_EQ(verifyCode(*failure), row.expected);
        }
    }
}

TEST(RevocationTrustEvaluator, DefaultAndHostChecksComeFirstUnlessSwitchedOff) {
    // By default the chain check runs before revocation, so an expired leaf reports expiry.
    auto failure = rejection(dz::RevocationTrustEvaluator(), pki().trust("expired"), "localhost");
    ASSERT_TRUE(failure);
    EXPECT_EQ(verifyCode(*failure), X509_V_ERR_CERT_HAS_EXPIRED);
    // The host check also runs first, so a leaf for another name reports a hostname mismatch
    // rather than any revocation result.
    failure = rejection(dz::RevocationTrustEvaluator(), pki().trust("wronghost"), "localhost");
    ASSERT_TRUE(failure);
    EXPECT_EQ(verifyCode(*failure), X509_V_ERR_HOSTNAME_MISMATCH);
    // Only the revocation check left: an untrusted but unrevoked chain passes it.
    EXPECT_FALSE(rejection(dz::RevocationTrustEvaluator(false, false), pki().trust("expired"), "localhost"));
    // The self-signed leaf fails no revocation check, so it passes once both other checks are off.
    EXPECT_FALSE(rejection(dz::RevocationTrustEvaluator(false, false), pki().trust("selfsigned", ""), "localhost"));
}

TEST(RevocationTrustEvaluator, OptionsKeepTheirValues) {
    using Options = dz::RevocationTrustEvaluator::Options;
    // Each option's raw bit is checked exactly, and useAnyAvailableMethod must equal the union of
    // the OCSP and CRL bits rather than a bit of its own.
    EXPECT_EQ(Options::ocspMethod.rawValue, 1u);
    EXPECT_EQ(Options::crlMethod.rawValue, 2u);
    EXPECT_EQ(Options::preferCRL.rawValue, 4u);
    EXPECT_EQ(Options::requirePositiveResponse.rawValue, 8u);
    EXPECT_EQ(Options::networkAccessDisabled.rawValue, 16u);
    EXPECT_EQ(Options::useAnyAvailableMethod, Options::ocspMethod | Options::crlMethod);
}

TEST(BundleCertificates, ReadsCertificateFilesAndSkipsTheRest) {
    auto dir = pki().path("bundle");
    // A directory named like a certificate file, to show that directories are skipped.
    fs::create_directories(dir / "nested.cer");
    fs::copy_file(pki().path("ca.der"), dir / "root.cer");
    fs::copy_file(pki().path("leaf.pem"), dir / "leaf.CRT");
    fs::copy_file(pki().path("otherca.pem"), dir / "other.pem"); // not a certificate extension
    fs::copy_file(pki().path("selfsigned.pem"), dir / "nested.cer" / "deep.cer"); // not at the top
    // Each temporary ofstream writes and closes at the end of its statement. empty.DER has zero
    // bytes.
    std::ofstream(dir / "garbage.der") << "not a certificate";
    std::ofstream(dir / "empty.DER");
    // The symlink points at a file that never exists, so reading it fails.
    fs::create_symlink(dir / "gone.pem", dir / "dangling.crt");

    // Only top-level regular files whose extension matches, in any case, are read, and both DER
    // and PEM content is accepted. Other extensions, subdirectories and their contents,
    // undecodable or empty files, and dangling links are skipped without throwing.
    auto certs = dz::bundleCertificates(dir.string());
    ASSERT_EQ(certs.size(), 2u);
    EXPECT_EQ(*certs[0], *pki().certificate("ca"));   // ".cer" comes before ".CRT"
    EXPECT_EQ(*certs[1], *pki().certificate("leaf"));

    // Keys come one per certificate found, in the same order.
    auto keys = dz::bundlePublicKeys(dir.string());
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(*keys[0], *dz::publicKeyOfCertificate(certs[0]));
    // A missing directory gives an empty list rather than an error.
    EXPECT_TRUE(dz::bundleCertificates((dir / "missing").string()).empty());
}

TEST(BundleCertificates, ABadBlockInAPEMFileDoesNotHideTheCertificatesAfterIt) {
    // Reads the whole PEM file as text, so blocks can be spliced together.
    auto pem = [](const std::string& name) {
        std::ifstream in(pki().path(name + ".pem"));
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    // Three blocks that cannot give a certificate: base64 that does not decode, bytes that decode
    // but are not a certificate, and a block of another type.
    const std::string damagedBase64 = "-----BEGIN CERTIFICATE-----\nnot*base64*at*all\n-----END CERTIFICATE-----\n";
    const std::string notACertificate = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
    const std::string key = "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n";
    struct Row {
        const char* name;
        std::string text;
    } rows[] = {
        {"damaged base64 between", pem("ca") + damagedBase64 + pem("leaf")},
        {"bytes that are no certificate between", pem("ca") + notACertificate + pem("leaf")},
        {"another kind of block between", pem("ca") + key + pem("leaf")},
        {"damaged block first", damagedBase64 + pem("ca") + pem("leaf")},
    };
    // Each damaged or foreign block is skipped and parsing goes on, so both real certificates come
    // back in file order.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(platform::Certificate::fromPEM(row.text),
                  (std::vector<platform::Certificate>{*pki().certificate("ca"), *pki().certificate("leaf")}));
    }
}

TEST(ServerTrustEvaluators, ShareOneEvaluatorAcrossThreads) {
    // One composite of default, key-pinning and revocation evaluators is shared by all threads.
    auto evaluator = std::make_shared<dz::CompositeTrustEvaluator>(std::vector<std::shared_ptr<dz::ServerTrustEvaluating>>{
        std::make_shared<dz::DefaultTrustEvaluator>(),
        std::make_shared<dz::PublicKeysTrustEvaluator>(dz::publicKeysOfCertificates({pki().certificate("ca")})),
        std::make_shared<dz::RevocationTrustEvaluator>()});
    std::atomic<int> accepted{0}, rejected{0};
    std::vector<std::thread> threads;
    // Four threads run ten evaluations each. (i + t) % 2 alternates, so every thread makes five
    // leaf and five revoked trusts, 20 of each in all.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) {
                // Each iteration builds its own trust, so only the evaluator is shared between
                // threads.
                auto trust = pki().trust((i + t) % 2 ? "leaf" : "revoked");
                (rejection(*evaluator, trust, "localhost") ? rejected : accepted)++;
            }
        });
    for (auto& th : threads) th.join();
    // Every leaf evaluation must pass and every revoked one must fail, with no mixed results under
    // concurrency.
    EXPECT_EQ(accepted, 20);
    EXPECT_EQ(rejected, 20);
}
