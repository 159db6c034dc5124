/*
 * Describes a credential as either a user with a password or a server trust. Whenever a trust is
 * set, the user and password accessors report nothing, whatever strings are held.
 */
#pragma once
#include "platform/security/ServerTrust.hpp"

#include <memory>
#include <optional>
#include <string>

namespace platform {

enum class URLCredentialPersistence { none = 0, forSession = 1, permanent = 2, synchronizable = 3 };

// A user and password, or a server trust the delegate vouches for.
class URLCredential {
public:
    URLCredential(std::string user, std::string password, URLCredentialPersistence persistence)
        : user_(std::move(user)), password_(std::move(password)), persistence_(persistence) {}
    // Trust credentials get session persistence and empty user and password strings.
    explicit URLCredential(ServerTrustPtr trust)
        : persistence_(URLCredentialPersistence::forSession), trust_(std::move(trust)) {}

    // Nothing for a trust credential.
    std::optional<std::string> user() const {
        return trust_ ? std::nullopt : std::optional<std::string>(user_);
    }
    std::optional<std::string> password() const {
        return trust_ ? std::nullopt : std::optional<std::string>(password_);
    }
    bool hasPassword() const { return !trust_; }
    URLCredentialPersistence persistence() const { return persistence_; }
    const ServerTrustPtr& serverTrust() const { return trust_; }

    // Compares every field, trust included, so two trust credentials are equal only when their
    // trust values compare equal under ServerTrustPtr's own ==.
    friend bool operator==(const URLCredential& a, const URLCredential& b) {
        return a.user_ == b.user_ && a.password_ == b.password_ && a.persistence_ == b.persistence_ &&
               a.trust_ == b.trust_;
    }

private:
    std::string user_;
    std::string password_;
    URLCredentialPersistence persistence_ = URLCredentialPersistence::none;
    ServerTrustPtr trust_;
};

} // namespace platform
