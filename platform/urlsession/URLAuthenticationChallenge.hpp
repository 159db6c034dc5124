/*
 * Bundles what a delegate is shown when a server asks for authentication: the protection space,
 * any proposed credential, how many earlier attempts failed, and the failing response and error if
 * there were any. The values are fixed at construction and only read afterwards. The enum gives
 * the numeric answers a delegate can return.
 */
#pragma once
#include "platform/foundation/Error.hpp"
#include "platform/foundation/HTTPURLResponse.hpp"
#include "platform/urlsession/URLCredential.hpp"
#include "platform/urlsession/URLProtectionSpace.hpp"

#include <memory>
#include <optional>

namespace platform {

// How the delegate answers a challenge (the platform's numeric values).
enum class AuthChallengeDisposition {
    useCredential = 0,
    performDefaultHandling = 1,
    cancelAuthenticationChallenge = 2,
    rejectProtectionSpace = 3,
};

class URLAuthenticationChallenge {
public:
    URLAuthenticationChallenge(URLProtectionSpace space, std::optional<URLCredential> proposedCredential,
                               long previousFailureCount,
                               std::shared_ptr<const HTTPURLResponse> failureResponse, ErrorPtr error)
        : space_(std::move(space)), proposed_(std::move(proposedCredential)), failures_(previousFailureCount),
          failureResponse_(std::move(failureResponse)), error_(std::move(error)) {}

    const URLProtectionSpace& protectionSpace() const { return space_; }
    const std::optional<URLCredential>& proposedCredential() const { return proposed_; }
    // Returned exactly as given to the constructor; nothing here counts or checks it, so it is
    // zero on a first challenge only if the caller passed zero.
    long previousFailureCount() const { return failures_; }
    // The 401 that raised an HTTP challenge; nothing for server trust.
    const std::shared_ptr<const HTTPURLResponse>& failureResponse() const { return failureResponse_; }
    const ErrorPtr& error() const { return error_; }

private:
    URLProtectionSpace space_;
    std::optional<URLCredential> proposed_;
    long failures_;
    std::shared_ptr<const HTTPURLResponse> failureResponse_;
    ErrorPtr error_;
};

} // namespace platform
