/*
 * Builds URL loading errors and maps their numeric codes to messages. make wraps the constructor
 * in a shared, immutable error. domain and code report the values the Error interface asks for,
 * and localizedDescription prefers the text given at construction over the fixed wording for the
 * code.
 */
#include "platform/foundation/URLError.hpp"

#include <utility>

namespace platform {

// Moves each optional part into place; a missing failing URL, resume data or override stays
// nullopt.
URLError::URLError(Code code, std::optional<URL> failingURL, std::optional<Data> resumeData,
                   std::optional<std::string> descriptionOverride)
    : code_(code),
      failingURL_(std::move(failingURL)),
      resumeData_(std::move(resumeData)),
      descriptionOverride_(std::move(descriptionOverride)) {}

std::shared_ptr<const URLError> URLError::make(Code code, std::optional<URL> failingURL,
                                               std::optional<Data> resumeData,
                                               std::optional<std::string> descriptionOverride) {
    // Returned as a pointer to const, so the error cannot change once shared.
    return std::make_shared<const URLError>(code, std::move(failingURL), std::move(resumeData),
                                            std::move(descriptionOverride));
}

// Each URLError reports the one domain constant, whatever its code.
std::string URLError::domain() const { return errorDomain; }

long URLError::code() const { return code_; }

std::string URLError::localizedDescription() const {
    // An override replaces the wording for the code entirely, even when the override is an empty
    // string.
    if (descriptionOverride_) return *descriptionOverride_;
    return localizedDescription(code_);
}

// Takes a plain long, so it can be asked about codes from outside the enum; any value without a
// case, including codes of other domains, falls to the generic text under default.
std::string URLError::localizedDescription(long code) {
    switch (code) {
    // unknown has its own wording, distinct from the generic default text.
    case unknown: return "unknown error";
    case cancelled: return "cancelled";
    case backgroundSessionWasDisconnected: return "Lost connection to background transfer service";
    case badURL: return "bad URL";
    case timedOut: return "The request timed out.";
    case unsupportedURL: return "unsupported URL";
    case cannotFindHost: return "A server with the specified hostname could not be found.";
    case cannotConnectToHost: return "Could not connect to the server.";
    case networkConnectionLost: return "The network connection was lost.";
    case dnsLookupFailed: return "DNS lookup error";
    case httpTooManyRedirects: return "too many HTTP redirects";
    case resourceUnavailable: return "resource unavailable";
    case notConnectedToInternet: return "The Internet connection appears to be offline.";
    case redirectToNonExistentLocation: return "redirected to nowhere";
    case badServerResponse: return "The server returned a bad response.";
    case userCancelledAuthentication: return "The user cancelled authentication.";
    case userAuthenticationRequired: return "user authentication required";
    case zeroByteResource: return "zero byte resource";
    case cannotDecodeRawData: return "cannot decode raw data";
    case cannotDecodeContentData: return "cannot decode content data";
    case cannotParseResponse: return "cannot parse response";
    case requestBodyStreamExhausted: return "request body stream exhausted";
    case fileDoesNotExist: return "The requested URL was not found on this server.";
    case fileIsDirectory: return "file is directory";
    case noPermissionsToReadFile: return "no permission to read file";
    case dataLengthExceedsMaximum: return "resource exceeds maximum size";
    case secureConnectionFailed:
        return "An SSL error has occurred and a secure connection to the server cannot be made.";
    case serverCertificateHasBadDate: return "The certificate for this server has expired.";
    case serverCertificateUntrusted: return "The certificate for this server is invalid.";
    case serverCertificateHasUnknownRoot:
        return "The certificate for this server was signed by an unknown certifying authority.";
    case serverCertificateNotYetValid: return "The certificate for this server is not yet valid.";
    case clientCertificateRejected: return "The server did not accept the certificate.";
    case clientCertificateRequired: return "The server requires a client certificate.";
    case cannotLoadFromNetwork: return "can’t load from network";
    case cannotCreateFile: return "cannot create file";
    case cannotOpenFile: return "cannot open file";
    case cannotCloseFile: return "failure occurred while closing file";
    case cannotWriteToFile: return "cannot write file";
    case cannotRemoveFile: return "cannot remove file";
    case cannotMoveFile: return "cannot move file";
    // Both download decoding codes give the same text, so only code() tells them apart.
    case downloadDecodingFailedMidStream: return "download decoding failed";
    case downloadDecodingFailedToComplete: return "download decoding failed";
    default: return "The operation couldn’t be completed.";
    }
}

} // namespace platform
