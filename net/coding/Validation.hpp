#pragma once
#include "net/core/DZError.hpp"
#include "platform/foundation/Data.hpp"
#include "platform/foundation/Error.hpp"
#include "platform/foundation/HTTPURLResponse.hpp"
#include "platform/foundation/URLRequest.hpp"

#include "platform/foundation/Result.hpp"

#include <optional>
#include <string>
#include <vector>

namespace dz {

// The outcome of one validation: nothing, or the error it failed with.
using ValidationResult = platform::Result<void, platform::ErrorPtr>;

// The ready-made checks behind the requests' validate(...) operations. Each
// fails with responseValidationFailed and one of its reasons.
namespace validation {

// Runs a validation, which may be the caller's own: one that throws instead
// of returning its failure fails the same way, with what it threw, rather
// than taking the exception out of the queue the validators run on.
template <class Validate>
ValidationResult catching(Validate&& validate) {
    try {
        return std::forward<Validate>(validate)();
    } catch (...) {
        return ValidationResult::failure(currentExceptionAsError());
    }
}

// The content types a request accepts: its "Accept" header split at every
// ",", or "*/*" without a request or without that header.
std::vector<std::string> acceptableContentTypes(const std::optional<platform::URLRequest>& request);

// The default range of acceptable status codes, 200 to 299.
std::vector<int> defaultAcceptableStatusCodes();

ValidationResult statusCode(const std::vector<int>& acceptable, const platform::HTTPURLResponse& response);

// Against the response's MIME type. A response without one (or with one that
// does not parse) passes only when some acceptable entry is "*/*".
ValidationResult contentType(const std::vector<std::string>& acceptable, const platform::HTTPURLResponse& response);

// A data request's body rule: no body or an empty one passes whatever the
// content type.
ValidationResult contentType(const std::vector<std::string>& acceptable, const platform::HTTPURLResponse& response,
                              const std::optional<platform::Data>& data);

} // namespace validation
} // namespace dz
