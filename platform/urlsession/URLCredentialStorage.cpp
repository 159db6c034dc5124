/*
 * Keeps credentials in memory per protection space, each space mapping user names to credentials
 * plus an optional default user. Every call takes the one mutex, and reads return copies.
 * Credentials without a user or with persistence none are ignored on store, so trust credentials
 * never enter it.
 */
#include "platform/urlsession/URLCredentialStorage.hpp"

namespace platform {

const std::shared_ptr<URLCredentialStorage>& URLCredentialStorage::shared() {
    static const auto storage = std::make_shared<URLCredentialStorage>();
    return storage;
}

std::optional<std::map<std::string, URLCredential>> URLCredentialStorage::credentials(
    const URLProtectionSpace& space) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(space);
    if (it == entries_.end()) return std::nullopt;
    return it->second.byUser;
}

std::map<URLProtectionSpace, std::map<std::string, URLCredential>> URLCredentialStorage::allCredentials() const {
    std::lock_guard lock(mutex_);
    std::map<URLProtectionSpace, std::map<std::string, URLCredential>> out;
    for (const auto& [space, entry] : entries_)
        if (!entry.byUser.empty()) out.emplace(space, entry.byUser);
    return out;
}

void URLCredentialStorage::setCredential(const URLCredential& credential, const URLProtectionSpace& space) {
    if (credential.persistence() == URLCredentialPersistence::none || !credential.user()) return;
    std::lock_guard lock(mutex_);
    auto& entry = entries_[space];
    // A second credential for the same user replaces the first; the default user is left as it is.
    entry.byUser.insert_or_assign(*credential.user(), credential);
}

void URLCredentialStorage::removeCredential(const URLCredential& credential, const URLProtectionSpace& space) {
    if (!credential.user()) return;
    std::lock_guard lock(mutex_);
    auto it = entries_.find(space);
    if (it == entries_.end()) return;
    it->second.byUser.erase(*credential.user());
    // Clears the default only when it names the removed user. The space entry itself stays, which
    // is why credentials then returns an empty map.
    if (it->second.defaultUser == credential.user()) it->second.defaultUser.reset();
}

std::optional<URLCredential> URLCredentialStorage::defaultCredential(const URLProtectionSpace& space) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(space);
    if (it == entries_.end()) return std::nullopt;
    const auto& entry = it->second;
    if (entry.defaultUser) {
        auto c = entry.byUser.find(*entry.defaultUser);
        if (c != entry.byUser.end()) return c->second;
    }
    // Without a usable default, a space holding exactly one credential yields it; two or more
    // yield nothing.
    if (entry.byUser.size() == 1) return entry.byUser.begin()->second;
    return std::nullopt;
}

void URLCredentialStorage::setDefaultCredential(const URLCredential& credential, const URLProtectionSpace& space) {
    if (credential.persistence() == URLCredentialPersistence::none || !credential.user()) return;
    std::lock_guard lock(mutex_);
    auto& entry = entries_[space];
    entry.byUser.insert_or_assign(*credential.user(), credential);
    entry.defaultUser = credential.user();
}

} // namespace platform
