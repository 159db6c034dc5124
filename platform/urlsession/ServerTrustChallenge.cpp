/*
 * Builds the server-trust challenge a new TLS connection puts to the delegate, and turns the
 * delegate's disposition and credential into a verdict. A credential counts only when its trust
 * shows the same leaf certificate; every other answer except cancel goes to the trust's own
 * evaluation against the host.
 */
#include "platform/urlsession/ServerTrustChallenge.hpp"

#include "platform/foundation/ASCII.hpp"


namespace platform::engine {

URLAuthenticationChallenge serverTrustChallenge(const URL& url, const std::shared_ptr<ServerTrust>& trust) {
    const std::string host = asciiLowercased(connectionHost(url).value_or(""));
    // A URL without a port gets 443, whatever its scheme.
    int port = url.port().value_or(443);
    return URLAuthenticationChallenge(
        URLProtectionSpace(host, port, std::string("https"), std::nullopt, URLAuthenticationMethod::serverTrust, trust),
        std::nullopt, 0, nullptr, nullptr);
}

namespace {
bool vouchesFor(const std::shared_ptr<ServerTrust>& given, const ServerTrust& presented) {
    if (!given) return false;
    // The very same trust object needs no comparison; otherwise the leaves are compared by value,
    // and a missing leaf on either side vouches for nothing.
    if (given.get() == &presented) return true;
    const Certificate* a = given->leaf();
    const Certificate* b = presented.leaf();
    return a && b && *a == *b;
}
} // namespace

TrustVerdict judgeServerTrust(AuthChallengeDisposition disposition, const std::optional<URLCredential>& credential,
                              const ServerTrust& trust, const std::string& host) {
    TrustVerdict verdict;
    switch (disposition) {
    case AuthChallengeDisposition::useCredential:
        // A credential vouches only for the certificate it was made from: one
        // made from another connection's trust (another server's) is no answer
        // for this one, which then gets the default evaluation.
        if (credential && vouchesFor(credential->serverTrust(), trust)) {
            verdict.accepted = true;
            return verdict;
        }
        [[fallthrough]];
    case AuthChallengeDisposition::performDefaultHandling:
    case AuthChallengeDisposition::rejectProtectionSpace: {
        auto evaluation = trust.evaluate(host);
        verdict.accepted = evaluation.trusted;
        // The verify code is kept only for a refused chain, to explain the failure.
        if (!evaluation.trusted) verdict.verifyResult = evaluation.verifyResult;
        return verdict;
    }
    case AuthChallengeDisposition::cancelAuthenticationChallenge: break;
    }
    // Only a cancel reaches here.
    verdict.cancelled = true;
    return verdict;
}

} // namespace platform::engine
