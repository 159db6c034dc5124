#pragma once
#include "platform/urlsession/URLCredential.hpp"
#include "platform/urlsession/URLProtectionSpace.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// Credentials by protection space, thread-safe. Kept in memory only: a
// "permanent" credential lives as long as the storage does.
class URLCredentialStorage {
public:
    // The process-wide storage the default configuration uses.
    static const std::shared_ptr<URLCredentialStorage>& shared();

    // Nothing when no credential was ever stored for the space; an empty map
    // once every credential of a known space was removed. Keys are user names.
    std::optional<std::map<std::string, URLCredential>> credentials(const URLProtectionSpace& space) const;
    std::map<URLProtectionSpace, std::map<std::string, URLCredential>> allCredentials() const;

    // Credentials with persistence "none" are not stored.
    void setCredential(const URLCredential& credential, const URLProtectionSpace& space);
    void removeCredential(const URLCredential& credential, const URLProtectionSpace& space);

    // The space's default credential: the one set as default, else the only one.
    std::optional<URLCredential> defaultCredential(const URLProtectionSpace& space) const;
    void setDefaultCredential(const URLCredential& credential, const URLProtectionSpace& space);

private:
    struct Entry {
        std::map<std::string, URLCredential> byUser;
        std::optional<std::string> defaultUser;
    };
    mutable std::mutex mutex_;
    std::map<URLProtectionSpace, Entry> entries_;
};

} // namespace platform
