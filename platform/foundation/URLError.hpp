/*
 * Declares the error the URL loading system reports: a fixed domain, a code from the enum, and an
 * optional failing URL, resume data and description override. The static localizedDescription
 * supplies the wording for a code when no override is set.
 */
#pragma once
#include "platform/foundation/Data.hpp"
#include "platform/foundation/Error.hpp"
#include "platform/foundation/URL.hpp"

#include <optional>
#include <string>

namespace platform {

// Failures of the URL loading system, with the platform's numeric codes.
class URLError : public Error {
public:
    // Based on long so code() can return the value unchanged; the values are negative and not
    // contiguous, and a value without an enumerator gets the generic message.
    enum Code : long {
        unknown = -1,
        cancelled = -999,
        backgroundSessionWasDisconnected = -997,
        badURL = -1000,
        timedOut = -1001,
        unsupportedURL = -1002,
        cannotFindHost = -1003,
        cannotConnectToHost = -1004,
        networkConnectionLost = -1005,
        dnsLookupFailed = -1006,
        httpTooManyRedirects = -1007,
        resourceUnavailable = -1008,
        notConnectedToInternet = -1009,
        redirectToNonExistentLocation = -1010,
        badServerResponse = -1011,
        userCancelledAuthentication = -1012,
        userAuthenticationRequired = -1013,
        zeroByteResource = -1014,
        cannotDecodeRawData = -1015,
        cannotDecodeContentData = -1016,
        cannotParseResponse = -1017,
        requestBodyStreamExhausted = -1021,
        fileDoesNotExist = -1100,
        fileIsDirectory = -1101,
        noPermissionsToReadFile = -1102,
        dataLengthExceedsMaximum = -1103,
        secureConnectionFailed = -1200,
        serverCertificateHasBadDate = -1201,
        serverCertificateUntrusted = -1202,
        serverCertificateHasUnknownRoot = -1203,
        serverCertificateNotYetValid = -1204,
        clientCertificateRejected = -1205,
        clientCertificateRequired = -1206,
        cannotLoadFromNetwork = -2000,
        cannotCreateFile = -3000,
        cannotOpenFile = -3001,
        cannotCloseFile = -3002,
        cannotWriteToFile = -3003,
        cannotRemoveFile = -3004,
        cannotMoveFile = -3005,
        downloadDecodingFailedMidStream = -3006,
        downloadDecodingFailedToComplete = -3007,
    };

    // Returned by domain() for every URLError, regardless of code.
    static constexpr const char* errorDomain = "NSURLErrorDomain";

    // Explicit, so a bare Code does not convert implicitly into an error; the trailing parts
    // default to absent.
    explicit URLError(Code code,
                      std::optional<URL> failingURL = std::nullopt,
                      std::optional<Data> resumeData = std::nullopt,
                      std::optional<std::string> descriptionOverride = std::nullopt);

    // Takes the same arguments as the constructor; the result is shared and const.
    static std::shared_ptr<const URLError> make(Code code,
                                                std::optional<URL> failingURL = std::nullopt,
                                                std::optional<Data> resumeData = std::nullopt,
                                                std::optional<std::string> descriptionOverride = std::nullopt);

    // The platform's wording for a code; unknown codes get the generic text.
    static std::string localizedDescription(long code);

    std::string domain() const override;
    long code() const override;
    std::string localizedDescription() const override;

    // The typed code; code() gives the same value as a long for the Error interface.
    Code errorCode() const { return code_; }
    const std::optional<URL>& failingURL() const { return failingURL_; }
    const std::optional<Data>& resumeData() const { return resumeData_; }

private:
    Code code_;
    std::optional<URL> failingURL_;
    std::optional<Data> resumeData_;
    // When set, localizedDescription() returns it instead of the code's wording.
    std::optional<std::string> descriptionOverride_;
};

} // namespace platform
