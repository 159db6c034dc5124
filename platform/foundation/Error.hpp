#pragma once
#include <memory>
#include <string>

namespace platform {

// The shared, type-erased error every layer can carry without knowing its
// concrete type. Errors are immutable once made and shared by pointer.
class Error {
public:
    virtual ~Error();
    virtual std::string domain() const = 0;
    virtual long code() const = 0;
    virtual std::string localizedDescription() const = 0;
    // The printed form used in logs and descriptions. By default:
    // Error Domain=<domain> Code=<code> "<localizedDescription>"
    virtual std::string debugDescription() const;
};

using ErrorPtr = std::shared_ptr<const Error>;

// A plain error from any domain. Its printed form (debugDescription) carries
// domain and code and so differs from its localized text.
ErrorPtr makeError(std::string domain, long code, std::string localizedDescription);

template <class E>
std::shared_ptr<const E> errorAs(const ErrorPtr& error) {
    return std::dynamic_pointer_cast<const E>(error);
}

} // namespace platform
