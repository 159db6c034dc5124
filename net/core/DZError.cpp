/*
 * Builds the library's error values and the text they print. Each reason type is a tagged record:
 * one factory per case fills only the fields that case uses, and description and debugDescription
 * switch on the tag and read those fields with *, so a reason must come from its factory. DZError
 * keeps one reason in a variant, which typed accessors pull out with get_if. Its messages and
 * underlying error delegate to that reason. Debug text renders every case as name(label: value, …)
 * through printedCase. throwError and currentExceptionAsError convert between thrown exceptions
 * and ErrorPtr values.
 */
#include "net/core/DZError.hpp"

#include "net/core/Describe.hpp"
#include "net/core/Text.hpp"
#include "net/core/URLConvertible.hpp"
#include "platform/foundation/Fatal.hpp"
#include "platform/foundation/URLError.hpp"

#include <exception>
#include <initializer_list>
#include <utility>

namespace dz {

namespace {

using Labelled = std::pair<const char*, std::string>;

// "name" or "name(label: value, ...)"; an empty label prints the value alone.
std::string printedCase(const char* name, std::initializer_list<Labelled> payload = {}) {
    // Example: printedCase("x", {{"at", "u"}, {"", "v"}}) gives "x(at: u, v)".
    // printedCase("missingURL") gives just "missingURL", with no parentheses.
    std::string out = name;
    if (payload.size() == 0) return out;
    out += '(';
    bool first = true;
    for (const auto& [label, value] : payload) {
        if (!first) out += ", ";
        first = false;
        // Tests the first character of the label, so only an empty C string skips the "label: "
        // prefix.
        if (*label) out.append(label).append(": ");
        out += value;
    }
    return out + ')';
}

// {E}: an error's localized text.
std::string localized(const ErrorPtr& e) { return e ? e->localizedDescription() : std::string(); }
// {E as text}: an error's printed form.
std::string asText(const ErrorPtr& e) { return describeError(e.get()); }
// An absent URL prints as empty text, so a message for a case without a URL still builds.
std::string urlText(const std::optional<platform::URL>& url) { return url ? url->absoluteString() : std::string(); }
// Joins with a bare comma and no space. {"a/b", "c/d"} gives "a/b,c/d", and an empty list gives
// "".
std::string joined(const std::vector<std::string>& list) {
    std::string out;
    for (std::size_t i = 0; i < list.size(); ++i) out += (i ? "," : "") + list[i];
    return out;
}
template <class T>
std::string handle(const std::shared_ptr<T>& p, const char* kind) {
    // Prints only whether the handle is set, never what it points to: "<ServerTrust>" for a set
    // handle, "nil" for a null one.
    return p ? std::string("<") + kind + ">" : "nil";
}
template <class T>
std::string handles(const std::vector<std::shared_ptr<T>>& list, const char* kind) {
    // Example: two set pointers followed by a null one give "[<Certificate>, <Certificate>, nil]".
    // An empty list gives "[]".
    std::string out = "[";
    for (std::size_t i = 0; i < list.size(); ++i) out += (i ? ", " : "") + handle(list[i], kind);
    return out + "]";
}

} // namespace

// MARK: Multipart encoding

using MP = DZError::MultipartEncodingFailureReason;

// Each factory stores, in field order, the case tag, the URL, and the error. The error is nullptr
// where the case has none.
MP MP::bodyPartURLInvalid(platform::URL url) { return {Case::bodyPartURLInvalid, std::move(url), nullptr}; }
MP MP::bodyPartFilenameInvalid(platform::URL in) { return {Case::bodyPartFilenameInvalid, std::move(in), nullptr}; }
MP MP::bodyPartFileNotReachable(platform::URL at) { return {Case::bodyPartFileNotReachable, std::move(at), nullptr}; }
MP MP::bodyPartFileNotReachableWithError(platform::URL atURL, ErrorPtr error) {
    return {Case::bodyPartFileNotReachableWithError, std::move(atURL), std::move(error)};
}
MP MP::bodyPartFileIsDirectory(platform::URL at) { return {Case::bodyPartFileIsDirectory, std::move(at), nullptr}; }
MP MP::bodyPartFileSizeNotAvailable(platform::URL at) {
    return {Case::bodyPartFileSizeNotAvailable, std::move(at), nullptr};
}
MP MP::bodyPartFileSizeQueryFailedWithError(platform::URL forURL, ErrorPtr error) {
    return {Case::bodyPartFileSizeQueryFailedWithError, std::move(forURL), std::move(error)};
}
MP MP::bodyPartInputStreamCreationFailed(platform::URL for_) {
    return {Case::bodyPartInputStreamCreationFailed, std::move(for_), nullptr};
}
MP MP::outputStreamCreationFailed(platform::URL for_) {
    return {Case::outputStreamCreationFailed, std::move(for_), nullptr};
}
MP MP::outputStreamFileAlreadyExists(platform::URL at) {
    return {Case::outputStreamFileAlreadyExists, std::move(at), nullptr};
}
MP MP::outputStreamURLInvalid(platform::URL url) { return {Case::outputStreamURLInvalid, std::move(url), nullptr}; }
// The two stream-failure cases keep no URL, so urlText turns it into empty text, and their
// messages never use it.
MP MP::outputStreamWriteFailed(ErrorPtr error) { return {Case::outputStreamWriteFailed, std::nullopt, std::move(error)}; }
MP MP::inputStreamReadFailed(ErrorPtr error) { return {Case::inputStreamReadFailed, std::nullopt, std::move(error)}; }

std::string MP::description() const {
    // Computed once before the switch. For the stream-failure cases it is empty and unused.
    const std::string url = urlText(url_);
    switch (case_) {
    case Case::bodyPartURLInvalid: return "The URL provided is not a file URL: " + url;
    case Case::bodyPartFilenameInvalid: return "The URL provided does not have a valid filename: " + url;
    case Case::bodyPartFileNotReachable: return "The URL provided is not reachable: " + url;
    case Case::bodyPartFileNotReachableWithError:
        // Prints the error in its printed form (asText) rather than its localized text. This
        // differs from the parameter-encoding messages.
        return "The system returned an error while checking the provided URL for reachability.\nURL: " + url +
               "\nError: " + asText(error_);
    case Case::bodyPartFileIsDirectory: return "The URL provided is a directory: " + url;
    case Case::bodyPartFileSizeNotAvailable: return "Could not fetch the file size from the provided URL: " + url;
    case Case::bodyPartFileSizeQueryFailedWithError:
        return "The system returned an error while attempting to fetch the file size from the provided URL.\nURL: " +
               url + "\nError: " + asText(error_);
    case Case::bodyPartInputStreamCreationFailed: return "Failed to create an InputStream for the provided URL: " + url;
    case Case::outputStreamCreationFailed: return "Failed to create an OutputStream for URL: " + url;
    case Case::outputStreamFileAlreadyExists: return "A file already exists at the provided URL: " + url;
    case Case::outputStreamURLInvalid: return "The provided OutputStream URL is invalid: " + url;
    case Case::outputStreamWriteFailed: return "OutputStream write failed with error: " + asText(error_);
    case Case::inputStreamReadFailed: return "InputStream read failed with error: " + asText(error_);
    }
    // Reached only if case_ holds a value that none of the listed cases match. It then yields
    // empty text.
    return {};
}

std::string MP::debugDescription() const {
    const std::string url = urlText(url_);
    // Computed for every case, including the cases that never print an error.
    const std::string error = describeErrorPayload(error_.get());
    switch (case_) {
    // Labels mirror the factories' parameter names (url, in, at, atURL, forURL, for), so the
    // printed case reads like the call that built it.
    case Case::bodyPartURLInvalid: return printedCase("bodyPartURLInvalid", {{"url", url}});
    case Case::bodyPartFilenameInvalid: return printedCase("bodyPartFilenameInvalid", {{"in", url}});
    case Case::bodyPartFileNotReachable: return printedCase("bodyPartFileNotReachable", {{"at", url}});
    case Case::bodyPartFileNotReachableWithError:
        return printedCase("bodyPartFileNotReachableWithError", {{"atURL", url}, {"error", error}});
    case Case::bodyPartFileIsDirectory: return printedCase("bodyPartFileIsDirectory", {{"at", url}});
    case Case::bodyPartFileSizeNotAvailable: return printedCase("bodyPartFileSizeNotAvailable", {{"at", url}});
    case Case::bodyPartFileSizeQueryFailedWithError:
        return printedCase("bodyPartFileSizeQueryFailedWithError", {{"forURL", url}, {"error", error}});
    case Case::bodyPartInputStreamCreationFailed:
        return printedCase("bodyPartInputStreamCreationFailed", {{"for", url}});
    case Case::outputStreamCreationFailed: return printedCase("outputStreamCreationFailed", {{"for", url}});
    case Case::outputStreamFileAlreadyExists: return printedCase("outputStreamFileAlreadyExists", {{"at", url}});
    case Case::outputStreamURLInvalid: return printedCase("outputStreamURLInvalid", {{"url", url}});
    case Case::outputStreamWriteFailed: return printedCase("outputStreamWriteFailed", {{"error", error}});
    case Case::inputStreamReadFailed: return printedCase("inputStreamReadFailed", {{"error", error}});
    }
    return {};
}

// MARK: Parameter encoding

using PE = DZError::ParameterEncodingFailureReason;

PE PE::jsonEncodingFailed(ErrorPtr error) { return {Case::jsonEncodingFailed, std::move(error)}; }
PE PE::customEncodingFailed(ErrorPtr error) { return {Case::customEncodingFailed, std::move(error)}; }
// Stores a null error. Neither message reads it for this case.
PE PE::missingURL() { return {Case::missingURL, nullptr}; }

std::string PE::description() const {
    switch (case_) {
    // localized turns a null error into empty text, so the message still ends cleanly after the
    // newline.
    case Case::jsonEncodingFailed: return "JSON could not be encoded because of error:\n" + localized(error_);
    case Case::customEncodingFailed: return "Custom parameter encoder failed with error: " + localized(error_);
    case Case::missingURL: return "URL request to encode was missing a URL";
    }
    return {};
}

std::string PE::debugDescription() const {
    const std::string error = describeErrorPayload(error_.get());
    switch (case_) {
    case Case::jsonEncodingFailed: return printedCase("jsonEncodingFailed", {{"error", error}});
    case Case::customEncodingFailed: return printedCase("customEncodingFailed", {{"error", error}});
    // Returned as a bare name; with no payload, printedCase would give the same text.
    case Case::missingURL: return "missingURL";
    }
    return {};
}

// MARK: Parameter encoder

using PR = DZError::ParameterEncoderFailureReason;

std::string PR::RequiredComponent::description() const {
    // A URL component prints as "url". An HTTP-method component prints as httpMethod(rawValue:
    // "…"), with the raw value passed through quoted.
    return kind == Case::url ? std::string("url") : printedCase("httpMethod", {{"rawValue", quoted(rawValue)}});
}

// The only factory that sets component_. Both messages dereference it for this case alone.
PR PR::missingRequiredComponent(RequiredComponent component) {
    return {Case::missingRequiredComponent, std::move(component), nullptr};
}
PR PR::encoderFailed(ErrorPtr error) { return {Case::encoderFailed, std::nullopt, std::move(error)}; }

std::string PR::description() const {
    switch (case_) {
    case Case::missingRequiredComponent:
        return "Encoding failed due to a missing request component: " + component_->description();
    case Case::encoderFailed: return "The underlying encoder failed with the error: " + asText(error_);
    }
    return {};
}

std::string PR::debugDescription() const {
    switch (case_) {
    case Case::missingRequiredComponent:
        return printedCase("missingRequiredComponent",
                           {{"", "DZError.ParameterEncoderFailureReason.RequiredComponent." + component_->description()}});
    case Case::encoderFailed: return printedCase("encoderFailed", {{"error", describeErrorPayload(error_.get())}});
    }
    return {};
}

// MARK: Response validation

using RV = DZError::ResponseValidationFailureReason;

// Each factory starts from a bare tagged value and sets only the optional field its case reads.
// The message methods dereference exactly that field.
RV RV::dataFileReadFailed(platform::URL at) {
    RV r(Case::dataFileReadFailed);
    r.url_ = std::move(at);
    return r;
}
RV RV::missingContentType(std::vector<std::string> acceptableContentTypes) {
    RV r(Case::missingContentType);
    r.acceptable_ = std::move(acceptableContentTypes);
    return r;
}
RV RV::unacceptableContentType(std::vector<std::string> acceptableContentTypes, std::string responseContentType) {
    RV r(Case::unacceptableContentType);
    r.acceptable_ = std::move(acceptableContentTypes);
    r.responseContentType_ = std::move(responseContentType);
    return r;
}
RV RV::unacceptableStatusCode(long code) {
    RV r(Case::unacceptableStatusCode);
    r.code_ = code;
    return r;
}
RV RV::customValidationFailed(ErrorPtr error) {
    RV r(Case::customValidationFailed);
    r.error_ = std::move(error);
    return r;
}
RV RV::dataFileNil() { return RV(Case::dataFileNil); }

std::string RV::description() const {
    switch (case_) {
    case Case::dataFileReadFailed:
        return "Response could not be validated, data file could not be read: " + urlText(url_) + ".";
    case Case::missingContentType:
        return "Response Content-Type was missing and acceptable content types (" + joined(*acceptable_) +
               ") do not match \"*/*\".";
    case Case::unacceptableContentType:
        return "Response Content-Type \"" + *responseContentType_ + "\" does not match any acceptable types: " +
               joined(*acceptable_) + ".";
    // Example: code 404 gives "Response status code was unacceptable: 404."
    case Case::unacceptableStatusCode: return "Response status code was unacceptable: " + std::to_string(*code_) + ".";
    case Case::customValidationFailed: return "Custom response validation failed with error: " + localized(error_);
    // A dataFileNil reason carries no payload, so its text is fixed.
    case Case::dataFileNil: return "Response could not be validated, data file was nil.";
    }
    return {};
}

std::string RV::debugDescription() const {
    switch (case_) {
    case Case::dataFileReadFailed: return printedCase("dataFileReadFailed", {{"at", urlText(url_)}});
    case Case::missingContentType:
        // The debug form prints the list through describePayload instead of the comma-joined text
        // used in description.
        return printedCase("missingContentType", {{"acceptableContentTypes", describePayload(*acceptable_)}});
    case Case::unacceptableContentType:
        return printedCase("unacceptableContentType", {{"acceptableContentTypes", describePayload(*acceptable_)},
                                                       {"responseContentType", quoted(*responseContentType_)}});
    case Case::unacceptableStatusCode: return printedCase("unacceptableStatusCode", {{"code", std::to_string(*code_)}});
    case Case::customValidationFailed:
        return printedCase("customValidationFailed", {{"error", describeErrorPayload(error_.get())}});
    case Case::dataFileNil: return "dataFileNil";
    }
    return {};
}

// MARK: Response serialization

using RS = DZError::ResponseSerializationFailureReason;

// Same pattern as the validation reasons: each factory sets the one optional field that its case's
// message dereferences.
RS RS::inputFileReadFailed(platform::URL at) {
    RS r(Case::inputFileReadFailed);
    r.url_ = std::move(at);
    return r;
}
RS RS::stringSerializationFailed(StringEncoding encoding) {
    RS r(Case::stringSerializationFailed);
    r.encoding_ = encoding;
    return r;
}
RS RS::jsonSerializationFailed(ErrorPtr error) {
    RS r(Case::jsonSerializationFailed);
    r.error_ = std::move(error);
    return r;
}
RS RS::decodingFailed(ErrorPtr error) {
    RS r(Case::decodingFailed);
    r.error_ = std::move(error);
    return r;
}
RS RS::customSerializationFailed(ErrorPtr error) {
    RS r(Case::customSerializationFailed);
    r.error_ = std::move(error);
    return r;
}
RS RS::invalidEmptyResponse(std::string type) {
    RS r(Case::invalidEmptyResponse);
    r.type_ = std::move(type);
    return r;
}
RS RS::inputDataNilOrZeroLength() { return RS(Case::inputDataNilOrZeroLength); }
RS RS::inputFileNil() { return RS(Case::inputFileNil); }

std::string RS::description() const {
    switch (case_) {
    case Case::inputFileReadFailed:
        return "Response could not be serialized, input file could not be read: " + urlText(url_) + ".";
    case Case::stringSerializationFailed:
        // The encoding is printed through describe, in both the user-facing and the debug text.
        return "String could not be serialized with encoding: " + describe(*encoding_) + ".";
    case Case::jsonSerializationFailed: return "JSON could not be serialized because of error:\n" + localized(error_);
    case Case::decodingFailed: return "Response could not be decoded because of error:\n" + localized(error_);
    case Case::customSerializationFailed: return "Custom response serializer failed with error:\n" + localized(error_);
    case Case::invalidEmptyResponse:
        // type_ is the expected type's name as given to invalidEmptyResponse, printed without
        // quotes here and quoted in the debug form.
        return "Empty response could not be serialized to type: " + *type_ +
               ". Use Empty as the expected type for such responses.";
    case Case::inputDataNilOrZeroLength: return "Response could not be serialized, input data was nil or zero length.";
    case Case::inputFileNil: return "Response could not be serialized, input file was nil.";
    }
    return {};
}

std::string RS::debugDescription() const {
    const std::string error = describeErrorPayload(error_.get());
    switch (case_) {
    case Case::inputFileReadFailed: return printedCase("inputFileReadFailed", {{"at", urlText(url_)}});
    case Case::stringSerializationFailed:
        return printedCase("stringSerializationFailed", {{"encoding", describe(*encoding_)}});
    case Case::jsonSerializationFailed: return printedCase("jsonSerializationFailed", {{"error", error}});
    case Case::decodingFailed: return printedCase("decodingFailed", {{"error", error}});
    case Case::customSerializationFailed: return printedCase("customSerializationFailed", {{"error", error}});
    case Case::invalidEmptyResponse: return printedCase("invalidEmptyResponse", {{"type", quoted(*type_)}});
    case Case::inputDataNilOrZeroLength: return "inputDataNilOrZeroLength";
    case Case::inputFileNil: return "inputFileNil";
    }
    return {};
}

// MARK: Server trust

using ST = DZError::ServerTrustFailureReason;

ST ST::noRequiredEvaluator(std::string host) {
    ST r(Case::noRequiredEvaluator);
    r.host_ = std::move(host);
    return r;
}
// Keeps the trust and policy handles and the status code. The debug text shows whether each handle
// is set, plus the status, and the user-facing text shows none of them.
ST ST::policyApplicationFailed(SecTrustRef trust, SecPolicyRef policy, OSStatus status) {
    ST r(Case::policyApplicationFailed);
    r.trust_ = std::move(trust);
    r.policy_ = std::move(policy);
    r.status_ = status;
    return r;
}
ST ST::settingAnchorCertificatesFailed(OSStatus status, std::vector<SecCertificateRef> certificates) {
    ST r(Case::settingAnchorCertificatesFailed);
    r.status_ = status;
    r.certificates_ = std::move(certificates);
    return r;
}
ST ST::trustEvaluationFailed(ErrorPtr error) {
    ST r(Case::trustEvaluationFailed);
    r.error_ = std::move(error);
    return r;
}
ST ST::defaultEvaluationFailed(Output output) {
    ST r(Case::defaultEvaluationFailed);
    r.output_ = std::move(output);
    return r;
}
ST ST::hostValidationFailed(Output output) {
    ST r(Case::hostValidationFailed);
    r.output_ = std::move(output);
    return r;
}
ST ST::revocationCheckFailed(Output output, RevocationOptions options) {
    ST r(Case::revocationCheckFailed);
    r.output_ = std::move(output);
    r.options_ = options;
    return r;
}
ST ST::certificatePinningFailed(std::string host, SecTrustRef trust, std::vector<SecCertificateRef> pinnedCertificates,
                                std::vector<SecCertificateRef> serverCertificates) {
    ST r(Case::certificatePinningFailed);
    r.host_ = std::move(host);
    r.trust_ = std::move(trust);
    r.certificates_ = std::move(pinnedCertificates);
    r.serverCertificates_ = std::move(serverCertificates);
    return r;
}
ST ST::publicKeyPinningFailed(std::string host, SecTrustRef trust, std::vector<SecKeyRef> pinnedKeys,
                              std::vector<SecKeyRef> serverKeys) {
    ST r(Case::publicKeyPinningFailed);
    r.host_ = std::move(host);
    r.trust_ = std::move(trust);
    r.pinnedKeys_ = std::move(pinnedKeys);
    r.serverKeys_ = std::move(serverKeys);
    return r;
}
ST ST::customEvaluationFailed(ErrorPtr error) {
    ST r(Case::customEvaluationFailed);
    r.error_ = std::move(error);
    return r;
}
ST ST::noCertificatesFound() { return ST(Case::noCertificatesFound); }
ST ST::noPublicKeysFound() { return ST(Case::noPublicKeysFound); }
ST ST::revocationPolicyCreationFailed() { return ST(Case::revocationPolicyCreationFailed); }

// Prefers the host stored directly, which noRequiredEvaluator and the two pinning cases set.
// Otherwise it falls back to the host inside the evaluation output, which the default, host and
// revocation cases set. Every other case gives none.
std::optional<std::string> ST::host() const {
    if (host_) return host_;
    if (output_) return output_->host;
    return std::nullopt;
}

std::string ST::description() const {
    // A missing host becomes empty text. Only cases whose factory supplies a host put it in a
    // message.
    const std::string host = this->host().value_or("");
    switch (case_) {
    case Case::noRequiredEvaluator:
        return "A ServerTrustEvaluating value is required for host " + host + " but none was found.";
    case Case::policyApplicationFailed: return "Attempting to set a SecPolicy failed.";
    case Case::settingAnchorCertificatesFailed:
        return "Attempting to set the provided certificates as anchor certificates failed.";
    case Case::trustEvaluationFailed:
        // A trust evaluation with no error prints "None" instead of empty text.
        return "SecTrust evaluation failed with error: " + (error_ ? localized(error_) : std::string("None"));
    case Case::defaultEvaluationFailed: return "Default evaluation failed for host " + host + ".";
    case Case::hostValidationFailed: return "Host validation failed for host " + host + ".";
    case Case::revocationCheckFailed: return "Revocation check failed for host " + host + ".";
    case Case::certificatePinningFailed: return "Certificate pinning failed for host " + host + ".";
    case Case::publicKeyPinningFailed: return "Public key pinning failed for host " + host + ".";
    case Case::customEvaluationFailed: return "Custom trust evaluation failed with error: " + localized(error_);
    case Case::noCertificatesFound: return "No certificates were found or provided for evaluation.";
    case Case::noPublicKeysFound: return "No public keys were found or provided for evaluation.";
    case Case::revocationPolicyCreationFailed: return "Attempting to create a revocation policy failed.";
    }
    return {};
}

std::string ST::debugDescription() const {
    // Built in a lambda so that output_ is dereferenced only when one of the three output cases
    // calls it. Only those cases set output_.
    auto output = [this] {
        return printedCase("DZError.ServerTrustFailureReason.Output",
                           {{"host", quoted(output_->host)},
                            {"trust", handle(output_->trust, "ServerTrust")},
                            {"status", std::to_string(output_->status)},
                            {"result", std::to_string(output_->result)}});
    };
    // Uses host_ alone, not host(). The output cases print their host inside the Output rendering
    // instead.
    const std::string host = quoted(host_.value_or(""));
    switch (case_) {
    case Case::noRequiredEvaluator: return printedCase("noRequiredEvaluator", {{"host", host}});
    case Case::policyApplicationFailed:
        return printedCase("policyApplicationFailed", {{"trust", handle(trust_, "ServerTrust")},
                                                       {"policy", handle(policy_, "TrustPolicy")},
                                                       {"status", std::to_string(status_)}});
    case Case::settingAnchorCertificatesFailed:
        return printedCase("settingAnchorCertificatesFailed",
                           {{"status", std::to_string(status_)}, {"certificates", handles(certificates_, "Certificate")}});
    case Case::trustEvaluationFailed:
        return printedCase("trustEvaluationFailed",
                           {{"error", error_ ? "Optional(" + describeErrorPayload(error_.get()) + ")" : "nil"}});
    case Case::defaultEvaluationFailed: return printedCase("defaultEvaluationFailed", {{"output", output()}});
    case Case::hostValidationFailed: return printedCase("hostValidationFailed", {{"output", output()}});
    case Case::revocationCheckFailed:
        return printedCase("revocationCheckFailed",
                           {{"output", output()},
                            {"options", printedCase("RevocationOptions", {{"rawValue", std::to_string(options_.rawValue)}})}});
    case Case::certificatePinningFailed:
        return printedCase("certificatePinningFailed", {{"host", host},
                                                        {"trust", handle(trust_, "ServerTrust")},
                                                        {"pinnedCertificates", handles(certificates_, "Certificate")},
                                                        {"serverCertificates", handles(serverCertificates_, "Certificate")}});
    case Case::publicKeyPinningFailed:
        return printedCase("publicKeyPinningFailed", {{"host", host},
                                                      {"trust", handle(trust_, "ServerTrust")},
                                                      {"pinnedKeys", handles(pinnedKeys_, "PublicKey")},
                                                      {"serverKeys", handles(serverKeys_, "PublicKey")}});
    case Case::customEvaluationFailed:
        return printedCase("customEvaluationFailed", {{"error", describeErrorPayload(error_.get())}});
    case Case::noCertificatesFound: return "noCertificatesFound";
    case Case::noPublicKeysFound: return "noPublicKeysFound";
    case Case::revocationPolicyCreationFailed: return "revocationPolicyCreationFailed";
    }
    return {};
}

// MARK: URL request validation

std::string DZError::URLRequestValidationFailureReason::description() const {
    // The GET body is decoded as UTF-8 and shown in full in the user-facing text. The debug form
    // shows only its size.
    return "Invalid URLRequest: Requests with GET method cannot have body data:\n" + text::decodeUTF8(body_);
}

std::string DZError::URLRequestValidationFailureReason::debugDescription() const {
    return printedCase("bodyDataInGETRequest", {{"", describeByteCount(body_.size())}});
}

// MARK: DZError

DZError DZError::createUploadableFailed(ErrorPtr error) {
    // Each DZError factory sets only the fields its case reads: error_ for the wrapped-error
    // cases, reason_ for the reason cases, and the extra URLs or original error where a case has
    // them.
    DZError e(Case::createUploadableFailed);
    e.error_ = std::move(error);
    return e;
}
DZError DZError::createURLRequestFailed(ErrorPtr error) {
    DZError e(Case::createURLRequestFailed);
    e.error_ = std::move(error);
    return e;
}
DZError DZError::downloadedFileMoveFailed(ErrorPtr error, platform::URL source, platform::URL destination) {
    DZError e(Case::downloadedFileMoveFailed);
    e.error_ = std::move(error);
    e.source_ = std::move(source);
    e.destination_ = std::move(destination);
    return e;
}
DZError DZError::invalidURL(URLConvertiblePtr url) {
    DZError e(Case::invalidURL);
    e.urlConvertible_ = std::move(url);
    return e;
}
DZError DZError::multipartEncodingFailed(MultipartEncodingFailureReason reason) {
    DZError e(Case::multipartEncodingFailed);
    e.reason_ = std::move(reason);
    return e;
}
DZError DZError::parameterEncodingFailed(ParameterEncodingFailureReason reason) {
    DZError e(Case::parameterEncodingFailed);
    e.reason_ = std::move(reason);
    return e;
}
DZError DZError::parameterEncoderFailed(ParameterEncoderFailureReason reason) {
    DZError e(Case::parameterEncoderFailed);
    e.reason_ = std::move(reason);
    return e;
}
DZError DZError::requestAdaptationFailed(ErrorPtr error) {
    DZError e(Case::requestAdaptationFailed);
    e.error_ = std::move(error);
    return e;
}
// The retry's error goes into error_, so underlyingError reports it rather than the original
// failure, which stays in originalError_.
DZError DZError::requestRetryFailed(ErrorPtr retryError, ErrorPtr originalError) {
    DZError e(Case::requestRetryFailed);
    e.error_ = std::move(retryError);
    e.originalError_ = std::move(originalError);
    return e;
}
DZError DZError::responseValidationFailed(ResponseValidationFailureReason reason) {
    DZError e(Case::responseValidationFailed);
    e.reason_ = std::move(reason);
    return e;
}
DZError DZError::responseSerializationFailed(ResponseSerializationFailureReason reason) {
    DZError e(Case::responseSerializationFailed);
    e.reason_ = std::move(reason);
    return e;
}
DZError DZError::serverTrustEvaluationFailed(ServerTrustFailureReason reason) {
    DZError e(Case::serverTrustEvaluationFailed);
    e.reason_ = std::move(reason);
    return e;
}
DZError DZError::sessionInvalidated(ErrorPtr error) {
    DZError e(Case::sessionInvalidated);
    e.error_ = std::move(error);
    return e;
}
DZError DZError::sessionTaskFailed(ErrorPtr error) {
    DZError e(Case::sessionTaskFailed);
    e.error_ = std::move(error);
    return e;
}
DZError DZError::urlRequestValidationFailed(URLRequestValidationFailureReason reason) {
    DZError e(Case::urlRequestValidationFailed);
    e.reason_ = std::move(reason);
    return e;
}
DZError DZError::explicitlyCancelled() { return DZError(Case::explicitlyCancelled); }
DZError DZError::sessionDeinitialized() { return DZError(Case::sessionDeinitialized); }

// get_if gives null unless reason_ currently holds exactly that type, so each accessor yields a
// reason only for its matching case.
const MP* DZError::multipartEncodingReason() const { return std::get_if<MP>(&reason_); }
const PE* DZError::parameterEncodingReason() const { return std::get_if<PE>(&reason_); }
const PR* DZError::parameterEncoderReason() const { return std::get_if<PR>(&reason_); }
const RV* DZError::responseValidationReason() const { return std::get_if<RV>(&reason_); }
const RS* DZError::responseSerializationReason() const { return std::get_if<RS>(&reason_); }
const ST* DZError::serverTrustReason() const { return std::get_if<ST>(&reason_); }
const DZError::URLRequestValidationFailureReason* DZError::urlRequestValidationReason() const {
    return std::get_if<URLRequestValidationFailureReason>(&reason_);
}

std::string DZError::errorDescription() const {
    switch (case_) {
    case Case::createUploadableFailed: return "Uploadable creation failed with error: " + localized(error_);
    case Case::createURLRequestFailed: return "URLRequest creation failed with error: " + localized(error_);
    case Case::downloadedFileMoveFailed:
        return "Moving downloaded file from: " + urlText(source_) + " to: " + urlText(destination_) +
               " failed with error: " + localized(error_);
    case Case::invalidURL: return "URL is not valid: " + (urlConvertible_ ? urlConvertible_->description() : "");
    // The reason accessors are dereferenced without a check. These cases come only from the
    // factories that store the matching reason.
    case Case::multipartEncodingFailed: return multipartEncodingReason()->description();
    case Case::parameterEncodingFailed: return parameterEncodingReason()->description();
    case Case::parameterEncoderFailed: return parameterEncoderReason()->description();
    case Case::requestAdaptationFailed: return "Request adaption failed with error: " + localized(error_);
    case Case::requestRetryFailed:
        return "Request retry failed with retry error: " + localized(error_) +
               ", original error: " + localized(originalError_);
    case Case::responseValidationFailed: return responseValidationReason()->description();
    case Case::responseSerializationFailed: return responseSerializationReason()->description();
    case Case::serverTrustEvaluationFailed:
        return "Server trust evaluation failed due to reason: " + serverTrustReason()->description();
    case Case::sessionInvalidated:
        // A session invalidated without an error prints "No description." instead of an empty
        // tail.
        return "Session was invalidated with error: " + (error_ ? localized(error_) : std::string("No description."));
    case Case::sessionTaskFailed: return "URLSessionTask failed with error: " + localized(error_);
    case Case::urlRequestValidationFailed:
        return "URLRequest validation failed due to reason: " + urlRequestValidationReason()->description();
    case Case::explicitlyCancelled: return "Request explicitly cancelled.";
    case Case::sessionDeinitialized:
        return "Session was invalidated without error, so it was likely deinitialized unexpectedly. Be sure to "
               "retain a reference to your Session for the duration of your requests.";
    }
    return {};
}

std::string DZError::debugDescription() const {
    const std::string error = describeErrorPayload(error_.get());
    // Qualifies a reason's printed form with its type. For example, a 404 gives reason:
    // DZError.ResponseValidationFailureReason.unacceptableStatusCode(code: 404).
    auto reason = [](const char* type, const std::string& printed) {
        return Labelled{"reason", std::string("DZError.") + type + "." + printed};
    };
    switch (case_) {
    case Case::createUploadableFailed: return printedCase("createUploadableFailed", {{"error", error}});
    case Case::createURLRequestFailed: return printedCase("createURLRequestFailed", {{"error", error}});
    case Case::downloadedFileMoveFailed:
        return printedCase("downloadedFileMoveFailed",
                           {{"error", error}, {"source", urlText(source_)}, {"destination", urlText(destination_)}});
    case Case::invalidURL:
        return printedCase("invalidURL", {{"url", urlConvertible_ ? urlConvertible_->debugDescription() : "nil"}});
    case Case::multipartEncodingFailed:
        return printedCase("multipartEncodingFailed",
                           {reason("MultipartEncodingFailureReason", multipartEncodingReason()->debugDescription())});
    case Case::parameterEncodingFailed:
        return printedCase("parameterEncodingFailed",
                           {reason("ParameterEncodingFailureReason", parameterEncodingReason()->debugDescription())});
    case Case::parameterEncoderFailed:
        return printedCase("parameterEncoderFailed",
                           {reason("ParameterEncoderFailureReason", parameterEncoderReason()->debugDescription())});
    case Case::requestAdaptationFailed: return printedCase("requestAdaptationFailed", {{"error", error}});
    case Case::requestRetryFailed:
        return printedCase("requestRetryFailed",
                           {{"retryError", error}, {"originalError", describeErrorPayload(originalError_.get())}});
    case Case::responseValidationFailed:
        return printedCase("responseValidationFailed",
                           {reason("ResponseValidationFailureReason", responseValidationReason()->debugDescription())});
    case Case::responseSerializationFailed:
        return printedCase("responseSerializationFailed", {reason("ResponseSerializationFailureReason",
                                                                  responseSerializationReason()->debugDescription())});
    case Case::serverTrustEvaluationFailed:
        return printedCase("serverTrustEvaluationFailed",
                           {reason("ServerTrustFailureReason", serverTrustReason()->debugDescription())});
    case Case::sessionInvalidated:
        // Same Optional(…) or nil convention as trustEvaluationFailed, because this case may carry
        // no error.
        return printedCase("sessionInvalidated", {{"error", error_ ? "Optional(" + error + ")" : "nil"}});
    case Case::sessionTaskFailed: return printedCase("sessionTaskFailed", {{"error", error}});
    case Case::urlRequestValidationFailed:
        return printedCase("urlRequestValidationFailed", {reason("URLRequestValidationFailureReason",
                                                                 urlRequestValidationReason()->debugDescription())});
    case Case::explicitlyCancelled: return "explicitlyCancelled";
    case Case::sessionDeinitialized: return "sessionDeinitialized";
    }
    return {};
}

std::optional<DZError> DZError::castFromError(const ErrorPtr& error) {
    // Returns a copy of the DZError that platform::errorAs finds in the pointer, or none when it
    // finds none.
    if (auto e = platform::errorAs<DZError>(error)) return *e;
    return std::nullopt;
}

DZError DZError::castFromErrorOrDefault(const ErrorPtr& error, const std::function<DZError()>& makeDefault) {
    // makeDefault runs only when the cast fails, so a costly default is never built for an error
    // that is already a DZError.
    if (auto e = castFromError(error)) return *e;
    return makeDefault();
}

DZError DZError::castFromErrorOrTrap(const ErrorPtr& error, const std::function<std::string()>& message,
                                     std::source_location where) {
    if (auto e = castFromError(error)) return *e;
    // fatalError itself puts "Fatal error: " before the text.
    platform::fatalError(message() + ": file " + where.file_name() + ", line " +
                         std::to_string(where.line()));
}

std::optional<platform::URL> DZError::url() const {
    // Only multipart encoding failures report a URL here. Every other case gives none, including
    // downloadedFileMoveFailed with its source and destination.
    if (const auto* r = multipartEncodingReason()) return r->url();
    return std::nullopt;
}

namespace {
// The underlying error of a case's reason (every case that has one holds it).
template <class Reason>
platform::ErrorPtr underlyingOf(const Reason* reason) {
    // A null reason, which a mismatched accessor returns, yields a null error instead of being
    // dereferenced.
    return reason ? reason->underlyingError() : nullptr;
}
} // namespace

// Wrapped-error cases return error_ directly; for requestRetryFailed that is the retry's error.
// Reason cases ask their reason. The last four cases have no underlying error.
ErrorPtr DZError::underlyingError() const {
    switch (case_) {
    case Case::createUploadableFailed:
    case Case::createURLRequestFailed:
    case Case::requestAdaptationFailed:
    case Case::sessionTaskFailed:
    case Case::downloadedFileMoveFailed:
    case Case::requestRetryFailed:
    case Case::sessionInvalidated: return error_;
    case Case::multipartEncodingFailed: return underlyingOf(multipartEncodingReason());
    case Case::parameterEncodingFailed: return underlyingOf(parameterEncodingReason());
    case Case::parameterEncoderFailed: return underlyingOf(parameterEncoderReason());
    case Case::responseValidationFailed: return underlyingOf(responseValidationReason());
    case Case::responseSerializationFailed: return underlyingOf(responseSerializationReason());
    case Case::serverTrustEvaluationFailed: return underlyingOf(serverTrustReason());
    case Case::invalidURL:
    case Case::urlRequestValidationFailed:
    case Case::explicitlyCancelled:
    case Case::sessionDeinitialized: return nullptr;
    }
    return nullptr;
}

std::optional<std::vector<std::string>> DZError::acceptableContentTypes() const {
    // Only response validation failures answer. The reason decides which of its cases actually
    // hold a list.
    if (const auto* r = responseValidationReason()) return r->acceptableContentTypes();
    return std::nullopt;
}

std::optional<std::string> DZError::responseContentType() const {
    if (const auto* r = responseValidationReason()) return r->responseContentType();
    return std::nullopt;
}

std::optional<long> DZError::responseCode() const {
    // Likewise answered only by a validation reason; the status code is stored as a long.
    if (const auto* r = responseValidationReason()) return r->responseCode();
    return std::nullopt;
}

std::optional<StringEncoding> DZError::failedStringEncoding() const {
    // Answered only by response serialization reasons.
    if (const auto* r = responseSerializationReason()) return r->failedStringEncoding();
    return std::nullopt;
}

std::optional<platform::Data> DZError::downloadResumeData() const {
    // Resume data comes only from a URLError. Because underlyingError descends into reasons, a
    // URLError wrapped in a reason counts too.
    if (auto urlError = platform::errorAs<platform::URLError>(underlyingError())) return urlError->resumeData();
    return std::nullopt;
}

// MARK: Other errors

std::string UnexpectedInputStreamLength::localizedDescription() const {
    // Wraps the debug form, e.g. "The operation couldn’t be completed.
    // (UnexpectedInputStreamLength(bytesExpected: 10, bytesRead: 7))".
    return "The operation couldn’t be completed. (" + debugDescription() + ")";
}

std::string UnexpectedInputStreamLength::debugDescription() const {
    return printedCase("UnexpectedInputStreamLength",
                       {{"bytesExpected", std::to_string(bytesExpected)}, {"bytesRead", std::to_string(bytesRead)}});
}

void throwError(const ErrorPtr& error) {
    // A DZError inside the pointer is thrown by value, so catch (const DZError&) handlers see it.
    // Any other error is thrown as the ErrorPtr itself.
    if (auto e = DZError::castFromError(error)) throw *e;
    throw error;
}

// Must run inside a catch block, since the bare throw rethrows the exception being handled. It
// undoes throwError: a DZError is boxed back into an ErrorPtr and an ErrorPtr passes through.
// validation::catching relies on it.
ErrorPtr currentExceptionAsError() {
    try {
        throw;
    } catch (const DZError& e) {
        return e.asErrorPtr();
    } catch (const ErrorPtr& e) {
        return e;
    } catch (const std::exception& e) {
        // what() becomes the message, under domain "std::exception" with code 0. Other thrown
        // types get the fixed "unknown" error below.
        return platform::makeError("std::exception", 0, e.what());
    } catch (...) {
        return platform::makeError("unknown", 0, "An unknown exception was thrown.");
    }
}

} // namespace dz
