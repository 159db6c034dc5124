/*
 * Checks DZError's user-facing text, its printed debug form, which wrapped error each case
 * exposes, and its case-specific accessors. It also covers resume data read from an underlying
 * URLError, casts from generic errors, and turning caught exceptions back into error values. The
 * row list from descriptionCases feeds two tests: a parameterised test that checks each row's
 * exact text, and a coverage test requiring at least one row for every kind() index from 0 to 16.
 * The shared values boom, other, file and dest are reused as payloads across the tables so that
 * expected texts can be written out literally.
 */
#include "net/core/DZError.hpp"
#include "net/core/URLConvertible.hpp"
#include "platform/foundation/URLError.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

using dz::DZError;
using platform::URL;

namespace {

using MP = DZError::MultipartEncodingFailureReason;
using PE = DZError::ParameterEncodingFailureReason;
using PR = DZError::ParameterEncoderFailureReason;
using RV = DZError::ResponseValidationFailureReason;
using RS = DZError::ResponseSerializationFailureReason;
using ST = DZError::ServerTrustFailureReason;
using UV = DZError::URLRequestValidationFailureReason;

// Its localized text ("boom") and its printed form differ, so a template that
// takes the wrong one shows.
const platform::ErrorPtr boom = platform::makeError("Test", 7, "boom");
// The printed form of boom. It is expected wherever a template embeds an error's printed form
// instead of its localized text: the multipart reasons carrying an error, outputStreamWriteFailed
// and encoderFailed.
const std::string boomText = "Error Domain=Test Code=7 \"boom\"";
// A second, distinct error, passed as the original error to requestRetryFailed so the tests can
// tell which of the two errors each accessor returns.
const platform::ErrorPtr other = platform::makeError("Other", 2, "other");

URL url(const char* text) { return *URL::make(text); }
// The %20 escape shows that descriptions print a URL in its escaped form, not decoded.
const URL file = url("file:///tmp/a%20b.txt");
const URL dest = url("file:///tmp/dest.bin");

// Builds a server-trust output with the given host. Of its fields, only the host reaches the
// descriptions checked below.
ST::Output output(std::string host) { return ST::Output{std::move(host), nullptr, -9807, 5}; }

// One expected description. name becomes the gtest suffix for the row, so each name must be unique
// and usable as a test name.
struct DescriptionCase {
    const char* name;
    DZError error;
    std::string text;
};

// Rows are grouped by reason family. Null errors print as "No description." for sessionInvalidated
// but as "None" for trustEvaluationFailed. An empty list of content types prints as "()" in one
// template and as nothing before the final "." in another. The last row checks that body bytes
// which are not valid UTF-8 print with replacement characters instead of being dropped or copied
// raw.
std::vector<DescriptionCase> descriptionCases() {
    return {
        {"createUploadableFailed", DZError::createUploadableFailed(boom), "Uploadable creation failed with error: boom"},
        {"createURLRequestFailed", DZError::createURLRequestFailed(boom), "URLRequest creation failed with error: boom"},
        {"downloadedFileMoveFailed", DZError::downloadedFileMoveFailed(boom, file, dest),
         "Moving downloaded file from: file:///tmp/a%20b.txt to: file:///tmp/dest.bin failed with error: boom"},
        {"invalidURLString", DZError::invalidURL(dz::makeURLConvertible("not a url")), "URL is not valid: not a url"},
        {"invalidURLValue", DZError::invalidURL(dz::makeURLConvertible(url("https://x.test/p?q"))),
         "URL is not valid: https://x.test/p?q"},
        {"requestAdaptationFailed", DZError::requestAdaptationFailed(boom), "Request adaption failed with error: boom"},
        {"requestRetryFailed", DZError::requestRetryFailed(boom, other),
         "Request retry failed with retry error: boom, original error: other"},
        {"sessionInvalidated", DZError::sessionInvalidated(boom), "Session was invalidated with error: boom"},
        {"sessionInvalidatedWithoutError", DZError::sessionInvalidated(nullptr),
         "Session was invalidated with error: No description."},
        {"sessionTaskFailed", DZError::sessionTaskFailed(boom), "URLSessionTask failed with error: boom"},
        {"explicitlyCancelled", DZError::explicitlyCancelled(), "Request explicitly cancelled."},
        {"sessionDeinitialized", DZError::sessionDeinitialized(),
         "Session was invalidated without error, so it was likely deinitialized unexpectedly. Be sure to retain a "
         "reference to your Session for the duration of your requests."},

        {"bodyPartURLInvalid", DZError::multipartEncodingFailed(MP::bodyPartURLInvalid(file)),
         "The URL provided is not a file URL: file:///tmp/a%20b.txt"},
        {"bodyPartFilenameInvalid", DZError::multipartEncodingFailed(MP::bodyPartFilenameInvalid(file)),
         "The URL provided does not have a valid filename: file:///tmp/a%20b.txt"},
        {"bodyPartFileNotReachable", DZError::multipartEncodingFailed(MP::bodyPartFileNotReachable(file)),
         "The URL provided is not reachable: file:///tmp/a%20b.txt"},
        {"bodyPartFileNotReachableWithError",
         DZError::multipartEncodingFailed(MP::bodyPartFileNotReachableWithError(file, boom)),
         "The system returned an error while checking the provided URL for reachability.\nURL: "
         "file:///tmp/a%20b.txt\nError: " + boomText},
        {"bodyPartFileIsDirectory", DZError::multipartEncodingFailed(MP::bodyPartFileIsDirectory(file)),
         "The URL provided is a directory: file:///tmp/a%20b.txt"},
        {"bodyPartFileSizeNotAvailable", DZError::multipartEncodingFailed(MP::bodyPartFileSizeNotAvailable(file)),
         "Could not fetch the file size from the provided URL: file:///tmp/a%20b.txt"},
        {"bodyPartFileSizeQueryFailedWithError",
         DZError::multipartEncodingFailed(MP::bodyPartFileSizeQueryFailedWithError(file, boom)),
         "The system returned an error while attempting to fetch the file size from the provided URL.\nURL: "
         "file:///tmp/a%20b.txt\nError: " + boomText},
        {"bodyPartInputStreamCreationFailed",
         DZError::multipartEncodingFailed(MP::bodyPartInputStreamCreationFailed(file)),
         "Failed to create an InputStream for the provided URL: file:///tmp/a%20b.txt"},
        {"outputStreamCreationFailed", DZError::multipartEncodingFailed(MP::outputStreamCreationFailed(file)),
         "Failed to create an OutputStream for URL: file:///tmp/a%20b.txt"},
        {"outputStreamFileAlreadyExists", DZError::multipartEncodingFailed(MP::outputStreamFileAlreadyExists(file)),
         "A file already exists at the provided URL: file:///tmp/a%20b.txt"},
        {"outputStreamURLInvalid", DZError::multipartEncodingFailed(MP::outputStreamURLInvalid(file)),
         "The provided OutputStream URL is invalid: file:///tmp/a%20b.txt"},
        {"outputStreamWriteFailed", DZError::multipartEncodingFailed(MP::outputStreamWriteFailed(boom)),
         "OutputStream write failed with error: " + boomText},
        {"inputStreamReadFailed",
         DZError::multipartEncodingFailed(
             MP::inputStreamReadFailed(std::make_shared<const dz::UnexpectedInputStreamLength>(10, 4))),
         "InputStream read failed with error: UnexpectedInputStreamLength(bytesExpected: 10, bytesRead: 4)"},

        {"jsonEncodingFailed", DZError::parameterEncodingFailed(PE::jsonEncodingFailed(boom)),
         "JSON could not be encoded because of error:\nboom"},
        {"customEncodingFailed", DZError::parameterEncodingFailed(PE::customEncodingFailed(boom)),
         "Custom parameter encoder failed with error: boom"},
        {"missingURL", DZError::parameterEncodingFailed(PE::missingURL()), "URL request to encode was missing a URL"},

        {"missingMethod",
         DZError::parameterEncoderFailed(PR::missingRequiredComponent(PR::RequiredComponent::httpMethod("nil"))),
         "Encoding failed due to a missing request component: httpMethod(rawValue: \"nil\")"},
        {"missingComponentURL",
         DZError::parameterEncoderFailed(PR::missingRequiredComponent(PR::RequiredComponent::url())),
         "Encoding failed due to a missing request component: url"},
        {"encoderFailed", DZError::parameterEncoderFailed(PR::encoderFailed(boom)),
         "The underlying encoder failed with the error: " + boomText},

        {"dataFileReadFailed", DZError::responseValidationFailed(RV::dataFileReadFailed(file)),
         "Response could not be validated, data file could not be read: file:///tmp/a%20b.txt."},
        {"missingContentTypeEmpty", DZError::responseValidationFailed(RV::missingContentType({})),
         "Response Content-Type was missing and acceptable content types () do not match \"*/*\"."},
        {"missingContentTypeTwo", DZError::responseValidationFailed(RV::missingContentType({"a/b", "c/d"})),
         "Response Content-Type was missing and acceptable content types (a/b,c/d) do not match \"*/*\"."},
        {"unacceptableContentType",
         DZError::responseValidationFailed(RV::unacceptableContentType({"a/b", "c/d"}, "text/html")),
         "Response Content-Type \"text/html\" does not match any acceptable types: a/b,c/d."},
        {"unacceptableContentTypeEmpty", DZError::responseValidationFailed(RV::unacceptableContentType({}, "x/y")),
         "Response Content-Type \"x/y\" does not match any acceptable types: ."},
        {"unacceptableStatusCode", DZError::responseValidationFailed(RV::unacceptableStatusCode(404)),
         "Response status code was unacceptable: 404."},
        {"customValidationFailed", DZError::responseValidationFailed(RV::customValidationFailed(boom)),
         "Custom response validation failed with error: boom"},
        {"dataFileNil", DZError::responseValidationFailed(RV::dataFileNil()),
         "Response could not be validated, data file was nil."},

        {"inputFileReadFailed", DZError::responseSerializationFailed(RS::inputFileReadFailed(file)),
         "Response could not be serialized, input file could not be read: file:///tmp/a%20b.txt."},
        {"stringSerializationFailed",
         DZError::responseSerializationFailed(RS::stringSerializationFailed(dz::StringEncoding::isoLatin1)),
         "String could not be serialized with encoding: Western (ISO Latin 1)."},
        {"jsonSerializationFailed", DZError::responseSerializationFailed(RS::jsonSerializationFailed(boom)),
         "JSON could not be serialized because of error:\nboom"},
        {"decodingFailed", DZError::responseSerializationFailed(RS::decodingFailed(boom)),
         "Response could not be decoded because of error:\nboom"},
        {"customSerializationFailed", DZError::responseSerializationFailed(RS::customSerializationFailed(boom)),
         "Custom response serializer failed with error:\nboom"},
        {"invalidEmptyResponse", DZError::responseSerializationFailed(RS::invalidEmptyResponse("Person")),
         "Empty response could not be serialized to type: Person. Use Empty as the expected type for such "
         "responses."},
        {"inputDataNilOrZeroLength", DZError::responseSerializationFailed(RS::inputDataNilOrZeroLength()),
         "Response could not be serialized, input data was nil or zero length."},
        {"inputFileNil", DZError::responseSerializationFailed(RS::inputFileNil()),
         "Response could not be serialized, input file was nil."},

        {"noRequiredEvaluator", DZError::serverTrustEvaluationFailed(ST::noRequiredEvaluator("h.test")),
         "Server trust evaluation failed due to reason: A ServerTrustEvaluating value is required for host h.test "
         "but none was found."},
        {"policyApplicationFailed", DZError::serverTrustEvaluationFailed(ST::policyApplicationFailed(nullptr, nullptr, -1)),
         "Server trust evaluation failed due to reason: Attempting to set a SecPolicy failed."},
        {"settingAnchorCertificatesFailed",
         DZError::serverTrustEvaluationFailed(ST::settingAnchorCertificatesFailed(-1, {})),
         "Server trust evaluation failed due to reason: Attempting to set the provided certificates as anchor "
         "certificates failed."},
        {"trustEvaluationFailed", DZError::serverTrustEvaluationFailed(ST::trustEvaluationFailed(boom)),
         "Server trust evaluation failed due to reason: SecTrust evaluation failed with error: boom"},
        {"trustEvaluationFailedWithoutError", DZError::serverTrustEvaluationFailed(ST::trustEvaluationFailed(nullptr)),
         "Server trust evaluation failed due to reason: SecTrust evaluation failed with error: None"},
        {"defaultEvaluationFailed", DZError::serverTrustEvaluationFailed(ST::defaultEvaluationFailed(output("d.test"))),
         "Server trust evaluation failed due to reason: Default evaluation failed for host d.test."},
        {"hostValidationFailed", DZError::serverTrustEvaluationFailed(ST::hostValidationFailed(output("v.test"))),
         "Server trust evaluation failed due to reason: Host validation failed for host v.test."},
        {"revocationCheckFailed",
         DZError::serverTrustEvaluationFailed(ST::revocationCheckFailed(output("r.test"), dz::RevocationOptions{3})),
         "Server trust evaluation failed due to reason: Revocation check failed for host r.test."},
        {"certificatePinningFailed",
         DZError::serverTrustEvaluationFailed(ST::certificatePinningFailed("c.test", nullptr, {}, {})),
         "Server trust evaluation failed due to reason: Certificate pinning failed for host c.test."},
        {"publicKeyPinningFailed",
         DZError::serverTrustEvaluationFailed(ST::publicKeyPinningFailed("k.test", nullptr, {}, {})),
         "Server trust evaluation failed due to reason: Public key pinning failed for host k.test."},
        {"customEvaluationFailed", DZError::serverTrustEvaluationFailed(ST::customEvaluationFailed(boom)),
         "Server trust evaluation failed due to reason: Custom trust evaluation failed with error: boom"},
        {"noCertificatesFound", DZError::serverTrustEvaluationFailed(ST::noCertificatesFound()),
         "Server trust evaluation failed due to reason: No certificates were found or provided for evaluation."},
        {"noPublicKeysFound", DZError::serverTrustEvaluationFailed(ST::noPublicKeysFound()),
         "Server trust evaluation failed due to reason: No public keys were found or provided for evaluation."},
        {"revocationPolicyCreationFailed", DZError::serverTrustEvaluationFailed(ST::revocationPolicyCreationFailed()),
         "Server trust evaluation failed due to reason: Attempting to create a revocation policy failed."},

        {"bodyDataInGETRequest",
         DZError::urlRequestValidationFailed(UV::bodyDataInGETRequest(platform::dataFromString("{\"a\":1}"))),
         "URLRequest validation failed due to reason: Invalid URLRequest: Requests with GET method cannot have "
         "body data:\n{\"a\":1}"},
        {"bodyDataInGETRequestInvalidUTF8",
         DZError::urlRequestValidationFailed(UV::bodyDataInGETRequest(platform::Data{'o', 0xFF, 'k', 0xE2, 0x82})),
         "URLRequest validation failed due to reason: Invalid URLRequest: Requests with GET method cannot have "
         "body data:\no\xEF\xBF\xBDk\xEF\xBF\xBD"},
    };
}

// Keeps test names readable (the default would dump the row's bytes).
void PrintTo(const DescriptionCase& c, std::ostream* os) { *os << c.name; }

// Each instance receives one DescriptionCase from the table as its parameter.
class DZErrorDescription : public testing::TestWithParam<DescriptionCase> {};

// For every row, errorDescription and localizedDescription give the same exact text.
// failureReason, recoverySuggestion and helpAnchor stay empty.
TEST_P(DZErrorDescription, ReadsExactly) {
    const auto& c = GetParam();
    EXPECT_EQ(c.error.errorDescription(), c.text);
    EXPECT_EQ(c.error.localizedDescription(), c.text);
    EXPECT_FALSE(c.error.failureReason());
    EXPECT_FALSE(c.error.recoverySuggestion());
    EXPECT_FALSE(c.error.helpAnchor());
}

// Names each generated test after its row. gtest rejects duplicate names, so two rows cannot share
// one.
INSTANTIATE_TEST_SUITE_P(EveryTemplate, DZErrorDescription, testing::ValuesIn(descriptionCases()),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(DZError, EveryCaseIsCoveredByTheDescriptionTable) {
    // One table row per case at least, so a new case cannot go without its text.
    std::vector<bool> seen(17, false);
    // kind() is used as an index, so this relies on each case's kind being a number from 0 to 16.
    for (const auto& c : descriptionCases()) seen[static_cast<std::size_t>(c.error.kind())] = true;
    for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_TRUE(seen[i]) << "case " << i;
}

// Payload-less cases print as the bare case name. Other cases label each argument, print nested
// reasons with their full "DZError." qualified names and print a null error as nil. A wrapped
// DZError prints in its qualified form, another error prints in its printed form, and body data
// prints as a byte count.
TEST(DZError, PrintedFormNamesTheCaseWithItsLabelledPayload) {
    struct Case {
        DZError error;
        std::string printed;
    };
    // The retry row passes a DZError as the retry error and boom as the original. This shows the
    // two arguments printed in order, each in its own style.
    const std::vector<Case> cases = {
        {DZError::explicitlyCancelled(), "explicitlyCancelled"},
        {DZError::invalidURL(dz::makeURLConvertible("a b")), "invalidURL(url: \"a b\")"},
        {DZError::sessionTaskFailed(boom), "sessionTaskFailed(error: " + boomText + ")"},
        {DZError::sessionInvalidated(nullptr), "sessionInvalidated(error: nil)"},
        {DZError::requestRetryFailed(DZError::explicitlyCancelled().asErrorPtr(), boom),
         "requestRetryFailed(retryError: DZError.explicitlyCancelled, originalError: " + boomText + ")"},
        {DZError::responseValidationFailed(RV::unacceptableStatusCode(404)),
         "responseValidationFailed(reason: DZError.ResponseValidationFailureReason.unacceptableStatusCode(code: 404))"},
        {DZError::parameterEncoderFailed(PR::missingRequiredComponent(PR::RequiredComponent::httpMethod("nil"))),
         "parameterEncoderFailed(reason: DZError.ParameterEncoderFailureReason.missingRequiredComponent("
         "DZError.ParameterEncoderFailureReason.RequiredComponent.httpMethod(rawValue: \"nil\")))"},
        {DZError::urlRequestValidationFailed(UV::bodyDataInGETRequest({})),
         "urlRequestValidationFailed(reason: DZError.URLRequestValidationFailureReason.bodyDataInGETRequest(0 bytes))"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.error.debugDescription(), c.printed);
}

// underlyingError returns the error a case or reason carries, or null when there is none. For
// requestRetryFailed it returns the retry error, the first argument. The original error is only
// reachable through originalError.
TEST(DZError, UnderlyingErrorFollowsTheCase) {
    struct Case {
        DZError error;
        platform::ErrorPtr expected;
    };
    const std::vector<Case> cases = {
        {DZError::createUploadableFailed(boom), boom},
        {DZError::downloadedFileMoveFailed(boom, file, dest), boom},
        {DZError::requestRetryFailed(boom, other), boom},
        {DZError::sessionInvalidated(nullptr), nullptr},
        {DZError::multipartEncodingFailed(MP::bodyPartFileSizeQueryFailedWithError(file, boom)), boom},
        {DZError::multipartEncodingFailed(MP::bodyPartFileIsDirectory(file)), nullptr},
        {DZError::parameterEncodingFailed(PE::missingURL()), nullptr},
        {DZError::parameterEncoderFailed(PR::encoderFailed(boom)), boom},
        {DZError::responseValidationFailed(RV::customValidationFailed(boom)), boom},
        {DZError::responseValidationFailed(RV::unacceptableStatusCode(500)), nullptr},
        {DZError::responseSerializationFailed(RS::decodingFailed(boom)), boom},
        {DZError::responseSerializationFailed(RS::inputFileNil()), nullptr},
        {DZError::serverTrustEvaluationFailed(ST::customEvaluationFailed(boom)), boom},
        {DZError::serverTrustEvaluationFailed(ST::noCertificatesFound()), nullptr},
        {DZError::invalidURL(dz::makeURLConvertible("x")), nullptr},
        {DZError::urlRequestValidationFailed(UV::bodyDataInGETRequest({1})), nullptr},
        {DZError::explicitlyCancelled(), nullptr},
    };
    // The printed form is streamed as the failure message so a failing row can be identified.
    for (const auto& c : cases) EXPECT_EQ(c.error.underlyingError(), c.expected) << c.error.debugDescription();
    EXPECT_EQ(DZError::requestRetryFailed(boom, other).originalError(), other);
}

// Each accessor answers only when the error's case and reason carry that value, and returns empty
// for any other case.
TEST(DZError, AccessorsAnswerOnlyForTheirCase) {
    const auto statusError = DZError::responseValidationFailed(RV::unacceptableStatusCode(404));
    EXPECT_EQ(statusError.responseCode(), 404);
    EXPECT_TRUE(statusError.isResponseValidationError());
    EXPECT_FALSE(statusError.isResponseSerializationError());
    // unacceptableStatusCode carries no content types, so this accessor is empty even though the
    // case is a response-validation error.
    EXPECT_FALSE(statusError.acceptableContentTypes());

    const auto typeError = DZError::responseValidationFailed(RV::unacceptableContentType({"a/b"}, "c/d"));
    EXPECT_EQ(typeError.acceptableContentTypes(), std::vector<std::string>{"a/b"});
    EXPECT_EQ(typeError.responseContentType(), "c/d");
    EXPECT_FALSE(typeError.responseCode());

    const auto move = DZError::downloadedFileMoveFailed(boom, file, dest);
    EXPECT_EQ(move.sourceURL(), file);
    EXPECT_EQ(move.destinationURL(), dest);
    EXPECT_TRUE(move.isDownloadedFileMoveError());

    const auto multipart = DZError::multipartEncodingFailed(MP::bodyPartFileNotReachableWithError(file, boom));
    EXPECT_EQ(multipart.url(), file);
    // outputStreamWriteFailed carries only an error, so url() is empty for it even though other
    // multipart reasons carry one.
    EXPECT_FALSE(DZError::multipartEncodingFailed(MP::outputStreamWriteFailed(boom)).url());

    const auto encoding = DZError::responseSerializationFailed(RS::stringSerializationFailed(dz::StringEncoding::utf8));
    EXPECT_EQ(encoding.failedStringEncoding(), dz::StringEncoding::utf8);

    const auto invalid = DZError::invalidURL(dz::makeURLConvertible("a b"));
    ASSERT_TRUE(invalid.urlConvertible());
    // A string-backed convertible describes itself as the raw string, with no quotes, unlike the
    // debug form.
    EXPECT_EQ(invalid.urlConvertible()->description(), "a b");
    EXPECT_FALSE(DZError::explicitlyCancelled().urlConvertible());
    EXPECT_FALSE(DZError::explicitlyCancelled().sourceURL());
}

// downloadResumeData is only filled when the underlying error is a URLError carrying resume data.
// A URLError without resume data, a non-URLError, or a case with no underlying error all give
// empty.
TEST(DZError, ResumeDataComesFromAnUnderlyingURLError) {
    const platform::Data resume{1, 2, 3};
    auto withData = platform::URLError::make(platform::URLError::cancelled, std::nullopt, resume);
    EXPECT_EQ(DZError::sessionTaskFailed(withData).downloadResumeData(), resume);
    auto withoutData = platform::URLError::make(platform::URLError::timedOut);
    EXPECT_FALSE(DZError::sessionTaskFailed(withoutData).downloadResumeData());
    EXPECT_FALSE(DZError::sessionTaskFailed(boom).downloadResumeData());
    EXPECT_FALSE(DZError::explicitlyCancelled().downloadResumeData());
}

TEST(DZError, CastsKeepLibraryErrorsAndWrapOthers) {
    // asErrorPtr wraps the DZError as a generic error, so the cast below has to recover it from
    // that form.
    const auto cancelled = DZError::explicitlyCancelled().asErrorPtr();
    EXPECT_EQ(DZError::castFromError(cancelled)->kind(), DZError::Case::explicitlyCancelled);
    // castFromError recovers a DZError only from a generic error that holds one. A foreign error
    // and null both give empty.
    EXPECT_FALSE(DZError::castFromError(boom));
    EXPECT_FALSE(DZError::castFromError(nullptr));

    // calls proves that castFromErrorOrDefault runs the fallback lazily: not when the cast
    // succeeds, and once when it does not.
    int calls = 0;
    auto wrap = [&] {
        ++calls;
        return DZError::sessionTaskFailed(boom);
    };
    EXPECT_TRUE(DZError::castFromErrorOrDefault(cancelled, wrap).isExplicitlyCancelledError());
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(DZError::castFromErrorOrDefault(boom, wrap).isSessionTaskError());
    EXPECT_EQ(calls, 1);

    // When the error is already a DZError, castFromErrorOrTrap returns it and never calls the
    // message function.
    EXPECT_TRUE(DZError::castFromErrorOrTrap(cancelled, [] { return "unused"; }).isExplicitlyCancelledError());
}

// The message is matched as a regex together with the calling file and line. The Not clause checks
// that the "Fatal error: " prefix is not doubled when the message is built.
TEST(DZErrorDeathTest, CastOrTrapStopsOnAForeignError) {
    // The stop reads "Fatal error: " once, then the caller's message, file and line.
    EXPECT_DEATH(DZError::castFromErrorOrTrap(boom, [] { return "Received retryError was not already DZError"; }),
                 ::testing::AllOf(::testing::ContainsRegex("Fatal error: Received retryError was not already DZError: "
                                                           "file .*DZErrorTests.cpp, line [0-9]+"),
                                  ::testing::Not(::testing::HasSubstr("Fatal error: Fatal error"))));
}

// currentExceptionAsError turns the exception being handled into an error value. A thrown DZError
// stays castable to DZError, a rethrown error value comes back equal to what was thrown, and a
// std::runtime_error becomes an error whose localized text is its what() string.
TEST(DZError, ThrownErrorsComeBackAsErrorValues) {
    // Returns null when the thrower throws nothing, so each check below expects an exception to
    // have been caught.
    auto caught = [](auto&& thrower) -> platform::ErrorPtr {
        try {
            thrower();
        } catch (...) {
            return dz::currentExceptionAsError();
        }
        return nullptr;
    };
    EXPECT_TRUE(DZError::castFromError(caught([] { throw DZError::explicitlyCancelled(); })));
    // throwError followed by currentExceptionAsError must give back an error equal to boom, not a
    // wrapped copy.
    EXPECT_EQ(caught([] { dz::throwError(boom); }), boom);
    EXPECT_TRUE(DZError::castFromError(caught([] { dz::throwError(DZError::sessionDeinitialized().asErrorPtr()); }))
                    ->isSessionDeinitializedError());
    EXPECT_EQ(caught([] { throw std::runtime_error("bad thing"); })->localizedDescription(), "bad thing");
}

} // namespace
