#pragma once
// The server-trust question every new TLS connection of a session asks its
// delegate, and what the answer means. Internal to platform/urlsession.
#include "platform/foundation/URL.hpp"
#include "platform/security/ServerTrust.hpp"
#include "platform/urlsession/URLAuthenticationChallenge.hpp"

#include <memory>
#include <optional>
#include <string>

namespace platform::engine {

// The challenge for `url`'s server: host in lower case, the URL's port (443
// by default), protocol "https", method server trust, the presented trust.
URLAuthenticationChallenge serverTrustChallenge(const URL& url, const std::shared_ptr<ServerTrust>& trust);

struct TrustVerdict {
    bool accepted = false;
    bool cancelled = false; // the delegate cancelled: fail as cancelled, not as untrusted
    long verifyResult = 0;  // the OpenSSL verify code of a refused chain
};

// Use credential with a trust for the same certificate accepts; default handling (and reject, and use
// credential without a trust) evaluates normally, host included; cancel refuses.
TrustVerdict judgeServerTrust(AuthChallengeDisposition disposition, const std::optional<URLCredential>& credential,
                              const ServerTrust& trust, const std::string& host);

} // namespace platform::engine
