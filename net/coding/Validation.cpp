/*
 * Implements the ready-made response checks. Each returns success, or a responseValidationFailed
 * error whose reason carries the status code or the acceptable types, sorted. The status check is
 * a plain membership test. The content-type checks parse each acceptable entry with MediaType and
 * stop at the first one that accepts the response. The body-aware overload skips the check
 * entirely when the body is absent or empty.
 */
#include "net/coding/Validation.hpp"

#include "net/coding/MediaType.hpp"
#include "net/core/DZError.hpp"

#include <algorithm>
#include <numeric>

namespace dz::validation {
namespace {

using Reason = DZError::ResponseValidationFailureReason;

// Wraps a reason in DZError::responseValidationFailed and hands it out as an ErrorPtr, so every
// check in this file fails with the same error case.
ValidationResult fail(Reason reason) {
    return ValidationResult::failure(DZError::responseValidationFailed(std::move(reason)).asErrorPtr());
}

// Takes the list by value and sorts that copy, so the caller's list keeps its order while the
// error's list and text do not depend on it.
std::vector<std::string> sorted(std::vector<std::string> list) {
    std::sort(list.begin(), list.end());
    return list;
}

} // namespace

std::vector<std::string> acceptableContentTypes(const std::optional<platform::URLRequest>& request) {
    return acceptableContentTypesFromAccept(request ? request->value("Accept") : std::nullopt);
}

std::vector<int> defaultAcceptableStatusCodes() {
    // Holds 100 codes. iota fills them with 200, 201, … up to 299.
    std::vector<int> codes(100);
    std::iota(codes.begin(), codes.end(), 200);
    return codes;
}

ValidationResult statusCode(const std::vector<int>& acceptable, const platform::HTTPURLResponse& response) {
    const int code = response.statusCode();
    // Linear search. Duplicates in the list are harmless, and an empty list rejects every code.
    if (std::find(acceptable.begin(), acceptable.end(), code) != acceptable.end()) return ValidationResult::success();
    return fail(Reason::unacceptableStatusCode(code));
}

ValidationResult contentType(const std::vector<std::string>& acceptable, const platform::HTTPURLResponse& response) {
    const auto& mime = response.mimeType();
    // A response with no MIME type and one whose type MediaType::parse rejects follow the same
    // branch.
    const auto responseType = mime ? MediaType::parse(*mime) : std::nullopt;
    if (!responseType) {
        for (const auto& entry : acceptable) {
            const auto type = MediaType::parse(entry);
            // Entries that fail to parse are skipped rather than failing the check.
            if (type && type->isWildcard()) return ValidationResult::success();
        }
        return fail(Reason::missingContentType(sorted(acceptable)));
    }
    for (const auto& entry : acceptable) {
        const auto type = MediaType::parse(entry);
        if (type && type->matches(*responseType)) return ValidationResult::success();
    }
    // Dereferencing mime is sound here, because responseType can only be set when mime was
    // present.
    return fail(Reason::unacceptableContentType(sorted(acceptable), *mime));
}

ValidationResult contentType(const std::vector<std::string>& acceptable, const platform::HTTPURLResponse& response,
                              const std::optional<platform::Data>& data) {
    // The early success means a response with no body never reaches the content-type check, even
    // when its type is missing or wrong.
    if (!data || data->empty()) return ValidationResult::success();
    return contentType(acceptable, response);
}

} // namespace dz::validation
