/*
 * Gives Error its default printed form and the concrete error behind makeError, which holds the
 * three given values and returns copies of them from its accessors.
 */
#include "platform/foundation/Error.hpp"

#include <utility>

namespace platform {

Error::~Error() = default;

std::string Error::debugDescription() const {
    return "Error Domain=" + domain() + " Code=" + std::to_string(code()) + " \"" + localizedDescription() + "\"";
}

namespace {

// Kept in an anonymous namespace, so callers reach it only as an ErrorPtr, and errorAs cannot name
// it.
class GenericError final : public Error {
public:
    GenericError(std::string domain, long code, std::string description)
        : domain_(std::move(domain)), code_(code), description_(std::move(description)) {}
    std::string domain() const override { return domain_; }
    long code() const override { return code_; }
    std::string localizedDescription() const override { return description_; }

private:
    std::string domain_;
    long code_;
    std::string description_;
};

} // namespace

ErrorPtr makeError(std::string domain, long code, std::string localizedDescription) {
    return std::make_shared<GenericError>(std::move(domain), code, std::move(localizedDescription));
}

} // namespace platform
