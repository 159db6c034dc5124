/*
 * Defines DZError, the error value the library hands to callers, with the nested reason types that
 * several of its cases carry and the small UnexpectedInputStreamLength error. Each reason type
 * pairs a Case enum with optional payload fields behind a private constructor, so values come only
 * from static factories and accessors read back what the factory stored. A DZError keeps its case,
 * wrapped errors, download URLs, an invalidURL input and a variant holding either nothing or one
 * reason. It joins platform::Error through domain, code and descriptions, crosses throw boundaries
 * through throwError and currentExceptionAsError, and prints through the Describer specialisation
 * at the end.
 */
#pragma once
#include "net/core/StringEncoding.hpp"
#include "net/core/TrustHandles.hpp"
#include "platform/foundation/Data.hpp"
#include "platform/foundation/Error.hpp"
#include "platform/foundation/URL.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <variant>
#include <vector>

namespace dz {

// Declared here only so the shared pointer alias below can name it; only a pointer to a
// URLConvertible is ever held.
class URLConvertible;
// Declared ahead because DZError re-exports this name through a nested alias, while the class
// itself is defined after DZError.
class UnexpectedInputStreamLength;
using URLConvertiblePtr = std::shared_ptr<const URLConvertible>;

using platform::ErrorPtr;

// The library's one error type: every failure handed to a caller is a DZError.
// Foreign errors are wrapped into the case of the step that failed and stay
// reachable as the underlying error. Build values with the named factories.
//
// Two texts: `errorDescription()` (also `localizedDescription()`) is the
// fixed, human-readable sentence; `debugDescription()` is the printed form,
// the case name with its labelled payload ("invalidURL(url: \"x y\")").
class DZError final : public platform::Error {
public:
    using UnexpectedInputStreamLength = dz::UnexpectedInputStreamLength;

    // One class covers all thirteen multipart cases: a case tag plus an optional URL and an
    // optional underlying error, filled by the factory for that case.
    class MultipartEncodingFailureReason {
    public:
        enum class Case {
            bodyPartURLInvalid,
            bodyPartFilenameInvalid,
            bodyPartFileNotReachable,
            // The WithError cases are the variants of their neighbours that also carry the error
            // which made the check fail.
            bodyPartFileNotReachableWithError,
            bodyPartFileIsDirectory,
            bodyPartFileSizeNotAvailable,
            bodyPartFileSizeQueryFailedWithError,
            bodyPartInputStreamCreationFailed,
            outputStreamCreationFailed,
            outputStreamFileAlreadyExists,
            outputStreamURLInvalid,
            outputStreamWriteFailed,
            inputStreamReadFailed,
        };
        // The parameter names of these factories match the labels of the payload each case
        // carries, and debugDescription prints those labels.
        static MultipartEncodingFailureReason bodyPartURLInvalid(platform::URL url);
        static MultipartEncodingFailureReason bodyPartFilenameInvalid(platform::URL in);
        static MultipartEncodingFailureReason bodyPartFileNotReachable(platform::URL at);
        static MultipartEncodingFailureReason bodyPartFileNotReachableWithError(platform::URL atURL, ErrorPtr error);
        static MultipartEncodingFailureReason bodyPartFileIsDirectory(platform::URL at);
        static MultipartEncodingFailureReason bodyPartFileSizeNotAvailable(platform::URL at);
        static MultipartEncodingFailureReason bodyPartFileSizeQueryFailedWithError(platform::URL forURL, ErrorPtr error);
        static MultipartEncodingFailureReason bodyPartInputStreamCreationFailed(platform::URL for_);
        static MultipartEncodingFailureReason outputStreamCreationFailed(platform::URL for_);
        static MultipartEncodingFailureReason outputStreamFileAlreadyExists(platform::URL at);
        static MultipartEncodingFailureReason outputStreamURLInvalid(platform::URL url);
        // These two factories and inputStreamReadFailed below are the only ones taking no URL
        // argument.
        static MultipartEncodingFailureReason outputStreamWriteFailed(ErrorPtr error);
        static MultipartEncodingFailureReason inputStreamReadFailed(ErrorPtr error);

        // The tag decides which of url() and underlyingError() are meaningful for this value.
        Case kind() const { return case_; }
        // The URL of every case but the two stream failures.
        const std::optional<platform::URL>& url() const { return url_; }
        ErrorPtr underlyingError() const { return error_; }
        std::string description() const;
        std::string debugDescription() const;

    private:
        // Private, so a caller cannot pair a case with a payload it does not carry; only the
        // factories above call it.
        MultipartEncodingFailureReason(Case c, std::optional<platform::URL> url, ErrorPtr error)
            : case_(c), url_(std::move(url)), error_(std::move(error)) {}
        Case case_;
        std::optional<platform::URL> url_;
        ErrorPtr error_;
    };

    // Three cases; only missingURL is built without an error argument.
    class ParameterEncodingFailureReason {
    public:
        enum class Case { jsonEncodingFailed, customEncodingFailed, missingURL };
        static ParameterEncodingFailureReason jsonEncodingFailed(ErrorPtr error);
        static ParameterEncodingFailureReason customEncodingFailed(ErrorPtr error);
        static ParameterEncodingFailureReason missingURL();

        Case kind() const { return case_; }
        // Returns the stored pointer as is, so a reason built without an error yields a null
        // pointer.
        ErrorPtr underlyingError() const { return error_; }
        std::string description() const;
        std::string debugDescription() const;

    private:
        ParameterEncodingFailureReason(Case c, ErrorPtr error) : case_(c), error_(std::move(error)) {}
        Case case_;
        ErrorPtr error_;
    };

    // Reports why a parameter encoder gave up: either a request part it needed was absent, or the
    // encoder itself failed with an error.
    class ParameterEncoderFailureReason {
    public:
        // What the encoder needed and did not find.
        struct RequiredComponent {
            // Defaults to url, so a value-initialised component means a missing URL with no raw
            // text.
            enum class Case { url, httpMethod };
            Case kind = Case::url;
            // For httpMethod: the method text found ("nil" when the request had none).
            std::string rawValue;
            // The raw text stays empty for url, so two url components always compare equal.
            static RequiredComponent url() { return {Case::url, {}}; }
            // The text is kept as given; an absent method is recorded by the caller as the text
            // "nil".
            static RequiredComponent httpMethod(std::string rawValue) { return {Case::httpMethod, std::move(rawValue)}; }
            std::string description() const;
            // Compares both the kind and the raw text, so httpMethod("GET") and httpMethod("nil")
            // are not equal.
            friend bool operator==(const RequiredComponent&, const RequiredComponent&) = default;
        };
        enum class Case { missingRequiredComponent, encoderFailed };
        static ParameterEncoderFailureReason missingRequiredComponent(RequiredComponent component);
        static ParameterEncoderFailureReason encoderFailed(ErrorPtr error);

        Case kind() const { return case_; }
        // Empty unless the factory set one; encoderFailed takes no component argument.
        const std::optional<RequiredComponent>& component() const { return component_; }
        ErrorPtr underlyingError() const { return error_; }
        std::string description() const;
        std::string debugDescription() const;

    private:
        ParameterEncoderFailureReason(Case c, std::optional<RequiredComponent> component, ErrorPtr error)
            : case_(c), component_(std::move(component)), error_(std::move(error)) {}
        Case case_;
        std::optional<RequiredComponent> component_;
        ErrorPtr error_;
    };

    // Each case fills a different subset of the optional fields below; the rest stay empty.
    class ResponseValidationFailureReason {
    public:
        enum class Case {
            dataFileReadFailed,
            missingContentType,
            unacceptableContentType,
            unacceptableStatusCode,
            customValidationFailed,
            dataFileNil,
        };
        static ResponseValidationFailureReason dataFileReadFailed(platform::URL at);
        // The list is kept as given, in order, so a description can show the accepted types as
        // they were listed.
        static ResponseValidationFailureReason missingContentType(std::vector<std::string> acceptableContentTypes);
        static ResponseValidationFailureReason unacceptableContentType(std::vector<std::string> acceptableContentTypes,
                                                                       std::string responseContentType);
        // The status code is kept as a long, the same type that responseCode() returns.
        static ResponseValidationFailureReason unacceptableStatusCode(long code);
        static ResponseValidationFailureReason customValidationFailed(ErrorPtr error);
        // Takes no arguments, so every payload field of this reason stays empty.
        static ResponseValidationFailureReason dataFileNil();

        Case kind() const { return case_; }
        const std::optional<platform::URL>& url() const { return url_; }
        const std::optional<std::vector<std::string>>& acceptableContentTypes() const { return acceptable_; }
        const std::optional<std::string>& responseContentType() const { return responseContentType_; }
        std::optional<long> responseCode() const { return code_; }
        ErrorPtr underlyingError() const { return error_; }
        std::string description() const;
        std::string debugDescription() const;

    private:
        // Sets only the case; every optional starts empty and the error pointer null until a
        // factory fills what its case carries.
        explicit ResponseValidationFailureReason(Case c) : case_(c) {}
        Case case_;
        std::optional<platform::URL> url_;
        std::optional<std::vector<std::string>> acceptable_;
        std::optional<std::string> responseContentType_;
        std::optional<long> code_;
        ErrorPtr error_;
    };

    // Cases for turning a received response into a value; a case may carry a file URL, a string
    // encoding, a type name or an underlying error.
    class ResponseSerializationFailureReason {
    public:
        enum class Case {
            inputFileReadFailed,
            stringSerializationFailed,
            jsonSerializationFailed,
            decodingFailed,
            customSerializationFailed,
            invalidEmptyResponse,
            inputDataNilOrZeroLength,
            inputFileNil,
        };
        static ResponseSerializationFailureReason inputFileReadFailed(platform::URL at);
        // The encoding that could not decode the data is returned later by failedStringEncoding().
        static ResponseSerializationFailureReason stringSerializationFailed(StringEncoding encoding);
        static ResponseSerializationFailureReason jsonSerializationFailed(ErrorPtr error);
        static ResponseSerializationFailureReason decodingFailed(ErrorPtr error);
        static ResponseSerializationFailureReason customSerializationFailed(ErrorPtr error);
        // The type is a text naming the value that was expected; it comes back through type().
        static ResponseSerializationFailureReason invalidEmptyResponse(std::string type);
        static ResponseSerializationFailureReason inputDataNilOrZeroLength();
        static ResponseSerializationFailureReason inputFileNil();

        Case kind() const { return case_; }
        const std::optional<platform::URL>& url() const { return url_; }
        std::optional<StringEncoding> failedStringEncoding() const { return encoding_; }
        const std::optional<std::string>& type() const { return type_; }
        ErrorPtr underlyingError() const { return error_; }
        std::string description() const;
        std::string debugDescription() const;

    private:
        // As in the validation reason, only the case is set here and the factories fill the
        // matching fields.
        explicit ResponseSerializationFailureReason(Case c) : case_(c) {}
        Case case_;
        std::optional<platform::URL> url_;
        std::optional<StringEncoding> encoding_;
        std::optional<std::string> type_;
        ErrorPtr error_;
    };

    // Covers every way a server trust check can fail; several cases share fields, so the
    // accessors' meaning depends on kind().
    class ServerTrustFailureReason {
    public:
        // What a failed evaluation saw.
        struct Output {
            // The host the evaluation was run for; host() can report it for cases that carry an
            // Output.
            std::string host;
            SecTrustRef trust;
            // Zero until the evaluation stores its own status.
            OSStatus status = 0;
            // The raw evaluation result as an unsigned 32-bit number; zero until set.
            std::uint32_t result = 0;
        };
        enum class Case {
            noRequiredEvaluator,
            policyApplicationFailed,
            settingAnchorCertificatesFailed,
            trustEvaluationFailed,
            defaultEvaluationFailed,
            hostValidationFailed,
            revocationCheckFailed,
            certificatePinningFailed,
            publicKeyPinningFailed,
            customEvaluationFailed,
            noCertificatesFound,
            noPublicKeysFound,
            revocationPolicyCreationFailed,
        };
        static ServerTrustFailureReason noRequiredEvaluator(std::string host);
        // Keeps the trust, the policy that could not be applied and the status the call returned.
        static ServerTrustFailureReason policyApplicationFailed(SecTrustRef trust, SecPolicyRef policy, OSStatus status);
        static ServerTrustFailureReason settingAnchorCertificatesFailed(OSStatus status,
                                                                        std::vector<SecCertificateRef> certificates);
        static ServerTrustFailureReason trustEvaluationFailed(ErrorPtr error);
        static ServerTrustFailureReason defaultEvaluationFailed(Output output);
        static ServerTrustFailureReason hostValidationFailed(Output output);
        // Besides the output, stores the revocation options in effect, read back through
        // options().
        static ServerTrustFailureReason revocationCheckFailed(Output output, RevocationOptions options);
        // Pinned and server certificates are stored in separate vectors so a description can show
        // both sets side by side.
        static ServerTrustFailureReason certificatePinningFailed(std::string host, SecTrustRef trust,
                                                                 std::vector<SecCertificateRef> pinnedCertificates,
                                                                 std::vector<SecCertificateRef> serverCertificates);
        static ServerTrustFailureReason publicKeyPinningFailed(std::string host, SecTrustRef trust,
                                                               std::vector<SecKeyRef> pinnedKeys,
                                                               std::vector<SecKeyRef> serverKeys);
        static ServerTrustFailureReason customEvaluationFailed(ErrorPtr error);
        // These last three factories take no arguments, so their reasons carry only the case.
        static ServerTrustFailureReason noCertificatesFound();
        static ServerTrustFailureReason noPublicKeysFound();
        static ServerTrustFailureReason revocationPolicyCreationFailed();

        Case kind() const { return case_; }
        // The host of the payload or of its output, where there is one.
        std::optional<std::string> host() const;
        // Returned by reference to the stored handle; the reason keeps whatever trust the factory
        // received.
        const SecTrustRef& trust() const { return trust_; }
        const SecPolicyRef& policy() const { return policy_; }
        OSStatus status() const { return status_; }
        // The anchors of settingAnchorCertificatesFailed, the pinned ones of certificatePinningFailed.
        const std::vector<SecCertificateRef>& certificates() const { return certificates_; }
        // Reads the same vector as certificates(); for settingAnchorCertificatesFailed it
        // therefore returns the anchors.
        const std::vector<SecCertificateRef>& pinnedCertificates() const { return certificates_; }
        const std::vector<SecCertificateRef>& serverCertificates() const { return serverCertificates_; }
        const std::vector<SecKeyRef>& pinnedKeys() const { return pinnedKeys_; }
        const std::vector<SecKeyRef>& serverKeys() const { return serverKeys_; }
        const std::optional<Output>& output() const { return output_; }
        // Meaningful for revocationCheckFailed, the only factory taking options.
        RevocationOptions options() const { return options_; }
        ErrorPtr underlyingError() const { return error_; }
        std::string description() const;
        std::string debugDescription() const;

    private:
        explicit ServerTrustFailureReason(Case c) : case_(c) {}
        Case case_;
        std::optional<std::string> host_;
        SecTrustRef trust_;
        SecPolicyRef policy_;
        OSStatus status_ = 0;
        std::vector<SecCertificateRef> certificates_;       // anchors, or the pinned ones
        std::vector<SecCertificateRef> serverCertificates_;
        std::vector<SecKeyRef> pinnedKeys_;
        std::vector<SecKeyRef> serverKeys_;
        std::optional<Output> output_;
        RevocationOptions options_;
        ErrorPtr error_;
    };

    // A single case: the request had a body while its method was GET, and the body is kept so the
    // caller can inspect it.
    class URLRequestValidationFailureReason {
    public:
        enum class Case { bodyDataInGETRequest };
        static URLRequestValidationFailureReason bodyDataInGETRequest(platform::Data body) {
            return URLRequestValidationFailureReason(std::move(body));
        }
        // Returns the one case without storing it, since no other case exists.
        Case kind() const { return Case::bodyDataInGETRequest; }
        const platform::Data& body() const { return body_; }
        std::string description() const;
        std::string debugDescription() const;

    private:
        // The body is moved in, so the factory's argument is taken over rather than duplicated.
        explicit URLRequestValidationFailureReason(platform::Data body) : body_(std::move(body)) {}
        platform::Data body_;
    };

    // The order of these cases is the error code: code() returns each case's position, so
    // reordering or inserting cases changes every later code.
    enum class Case {
        createUploadableFailed,
        createURLRequestFailed,
        downloadedFileMoveFailed,
        invalidURL,
        multipartEncodingFailed,
        parameterEncodingFailed,
        parameterEncoderFailed,
        requestAdaptationFailed,
        requestRetryFailed,
        responseValidationFailed,
        responseSerializationFailed,
        serverTrustEvaluationFailed,
        sessionInvalidated,
        sessionTaskFailed,
        urlRequestValidationFailed,
        explicitlyCancelled,
        sessionDeinitialized,
    };

    // Every way to build a DZError; the private constructor keeps callers from making a case
    // without its payload.
    static DZError createUploadableFailed(ErrorPtr error);
    static DZError createURLRequestFailed(ErrorPtr error);
    static DZError downloadedFileMoveFailed(ErrorPtr error, platform::URL source, platform::URL destination);
    static DZError invalidURL(URLConvertiblePtr url);
    static DZError multipartEncodingFailed(MultipartEncodingFailureReason reason);
    static DZError parameterEncodingFailed(ParameterEncodingFailureReason reason);
    static DZError parameterEncoderFailed(ParameterEncoderFailureReason reason);
    static DZError requestAdaptationFailed(ErrorPtr error);
    // Keeps both errors: the retry error becomes the wrapped error and the error that triggered
    // the retry is kept as the original.
    static DZError requestRetryFailed(ErrorPtr retryError, ErrorPtr originalError);
    static DZError responseValidationFailed(ResponseValidationFailureReason reason);
    static DZError responseSerializationFailed(ResponseSerializationFailureReason reason);
    static DZError serverTrustEvaluationFailed(ServerTrustFailureReason reason);
    // The error is optional, so a session can report invalidation with no cause.
    static DZError sessionInvalidated(ErrorPtr error = nullptr);
    static DZError sessionTaskFailed(ErrorPtr error);
    static DZError urlRequestValidationFailed(URLRequestValidationFailureReason reason);
    static DZError explicitlyCancelled();
    static DZError sessionDeinitialized();

    // Switch on this rather than on code(); code() is the same value cast to long.
    Case kind() const { return case_; }

    // The fixed sentence for this error; never empty.
    std::string errorDescription() const;
    // Failure reason, recovery suggestion and help anchor: none for any case.
    std::optional<std::string> failureReason() const { return std::nullopt; }
    // Always empty, like failureReason(); only the description sentence varies by case.
    std::optional<std::string> recoverySuggestion() const { return std::nullopt; }
    std::optional<std::string> helpAnchor() const { return std::nullopt; }

    // platform::Error
    std::string domain() const override { return "Durizovad.DZError"; }
    // The case's position in the enum: createUploadableFailed gives 0, invalidURL gives 3,
    // sessionDeinitialized gives 16.
    long code() const override { return static_cast<long>(case_); }
    std::string localizedDescription() const override { return errorDescription(); }
    std::string debugDescription() const override;

    // The error shared as a foreign error value (for "any error" results).
    ErrorPtr asErrorPtr() const { return std::make_shared<const DZError>(*this); }

    // Casts from any error value.
    static std::optional<DZError> castFromError(const ErrorPtr& error);
    // Returns the cast value when the error is a DZError; otherwise the caller's function supplies
    // the result.
    static DZError castFromErrorOrDefault(const ErrorPtr& error, const std::function<DZError()>& makeDefault);
    // A non-DZError here is an internal inconsistency: the process stops with
    // "Fatal error: <message>: file <file>, line <line>".
    static DZError castFromErrorOrTrap(const ErrorPtr& error, const std::function<std::string()>& message,
                                       std::source_location where = std::source_location::current());

    // Each predicate compares the stored case against one enum member.
    bool isCreateUploadableError() const { return case_ == Case::createUploadableFailed; }
    bool isCreateURLRequestError() const { return case_ == Case::createURLRequestFailed; }
    bool isDownloadedFileMoveError() const { return case_ == Case::downloadedFileMoveFailed; }
    bool isInvalidURLError() const { return case_ == Case::invalidURL; }
    bool isMultipartEncodingError() const { return case_ == Case::multipartEncodingFailed; }
    bool isParameterEncodingError() const { return case_ == Case::parameterEncodingFailed; }
    bool isParameterEncoderError() const { return case_ == Case::parameterEncoderFailed; }
    bool isRequestAdaptationError() const { return case_ == Case::requestAdaptationFailed; }
    bool isRequestRetryError() const { return case_ == Case::requestRetryFailed; }
    bool isResponseValidationError() const { return case_ == Case::responseValidationFailed; }
    bool isResponseSerializationError() const { return case_ == Case::responseSerializationFailed; }
    bool isServerTrustEvaluationError() const { return case_ == Case::serverTrustEvaluationFailed; }
    bool isSessionInvalidatedError() const { return case_ == Case::sessionInvalidated; }
    bool isSessionTaskError() const { return case_ == Case::sessionTaskFailed; }
    bool isURLRequestValidationError() const { return case_ == Case::urlRequestValidationFailed; }
    bool isExplicitlyCancelledError() const { return case_ == Case::explicitlyCancelled; }
    bool isSessionDeinitializedError() const { return case_ == Case::sessionDeinitialized; }

    // The `url` of invalidURL.
    URLConvertiblePtr urlConvertible() const { return urlConvertible_; }
    // The URL of a multipart encoding failure's reason.
    std::optional<platform::URL> url() const;
    // For requestRetryFailed this is the retry error; the error that caused the retry is reached
    // through originalError().
    ErrorPtr underlyingError() const;
    // For requestRetryFailed: the error that caused the retry.
    ErrorPtr originalError() const { return case_ == Case::requestRetryFailed ? originalError_ : nullptr; }
    std::optional<std::vector<std::string>> acceptableContentTypes() const;
    std::optional<std::string> responseContentType() const;
    std::optional<long> responseCode() const;
    std::optional<StringEncoding> failedStringEncoding() const;
    // Read without a case check: they hold values only where a factory stored them, and only
    // downloadedFileMoveFailed takes a source and destination.
    std::optional<platform::URL> sourceURL() const { return source_; }
    std::optional<platform::URL> destinationURL() const { return destination_; }
    // Resume data a failed download left in its underlying URL error.
    std::optional<platform::Data> downloadResumeData() const;

    // The reason of the cases that carry one.
    const MultipartEncodingFailureReason* multipartEncodingReason() const;
    // Each accessor returns a pointer into the stored reason and does not transfer ownership; it
    // stays valid only while this DZError lives.
    const ParameterEncodingFailureReason* parameterEncodingReason() const;
    const ParameterEncoderFailureReason* parameterEncoderReason() const;
    const ResponseValidationFailureReason* responseValidationReason() const;
    const ResponseSerializationFailureReason* responseSerializationReason() const;
    const ServerTrustFailureReason* serverTrustReason() const;
    const URLRequestValidationFailureReason* urlRequestValidationReason() const;

private:
    // Sets only the case; the factories then fill the fields and reason that case carries, and
    // everything else stays null or empty.
    explicit DZError(Case c) : case_(c) {}

    using Reason = std::variant<std::monostate, MultipartEncodingFailureReason, ParameterEncodingFailureReason,
                                ParameterEncoderFailureReason, ResponseValidationFailureReason,
                                ResponseSerializationFailureReason, ServerTrustFailureReason,
                                URLRequestValidationFailureReason>;

    // Also the source of code(), through its enum position.
    Case case_;
    // Shared, so copies of this DZError, such as those made for asErrorPtr, point at the same
    // wrapped error.
    ErrorPtr error_;          // the wrapped error; retryError for requestRetryFailed
    ErrorPtr originalError_;  // requestRetryFailed only
    // Set for downloadedFileMoveFailed; empty in every other case unless a factory fills it.
    std::optional<platform::URL> source_;
    std::optional<platform::URL> destination_;
    // The input that could not become a URL, kept as the caller gave it.
    URLConvertiblePtr urlConvertible_;
    // Holds the monostate for cases without a reason, otherwise the one reason type matching the
    // case.
    Reason reason_;
};

// Record of a body part's input stream that gave fewer or more bytes than expected.
class UnexpectedInputStreamLength final : public platform::Error {
public:
    // Both counts are unsigned 64-bit, so neither can be negative; which one is larger tells
    // whether the stream ran short or long.
    UnexpectedInputStreamLength(std::uint64_t bytesExpected, std::uint64_t bytesRead)
        : bytesExpected(bytesExpected), bytesRead(bytesRead) {}
    std::uint64_t bytesExpected;
    std::uint64_t bytesRead;

    // A domain of its own lets callers tell this record apart from DZError, since its code is
    // always zero.
    std::string domain() const override { return "Durizovad.UnexpectedInputStreamLength"; }
    // Always 0: there is only one kind of this error.
    long code() const override { return 0; }
    std::string localizedDescription() const override;
    // "UnexpectedInputStreamLength(bytesExpected: 10, bytesRead: 4)"
    std::string debugDescription() const override;
};

// How code that "throws" reports failures: a DZError is thrown as itself, any
// other error as its ErrorPtr. These two helpers cross that boundary.
[[noreturn]] void throwError(const ErrorPtr& error);
// Inside a catch block: the exception in flight as an error value. A
// std::exception becomes a plain error carrying its what() text.
ErrorPtr currentExceptionAsError();

} // namespace dz

#include "net/core/Describe.hpp"

namespace dz {

// A DZError prints as its case; nested in another value, with its type.
template <>
struct Describer<DZError> {
    // Printed alone, the error shows its case with payload and no type prefix.
    static std::string describe(const DZError& e) { return e.debugDescription(); }
    // Nested in another value it gains the type name, so invalidURL prints as
    // DZError.invalidURL(url: "x y").
    static std::string payload(const DZError& e) { return "DZError." + e.debugDescription(); }
};

} // namespace dz
