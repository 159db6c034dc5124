#pragma once
#include "platform/security/ServerTrust.hpp"

#include <cstddef>
#include <optional>
#include <string>

namespace platform {

// The platform's authentication method names; challenges carry one of these.
namespace URLAuthenticationMethod {
inline constexpr const char* kDefault = "NSURLAuthenticationMethodDefault";
inline constexpr const char* httpBasic = "NSURLAuthenticationMethodHTTPBasic";
inline constexpr const char* httpDigest = "NSURLAuthenticationMethodHTTPDigest";
inline constexpr const char* htmlForm = "NSURLAuthenticationMethodHTMLForm";
inline constexpr const char* ntlm = "NSURLAuthenticationMethodNTLM";
inline constexpr const char* negotiate = "NSURLAuthenticationMethodNegotiate";
inline constexpr const char* clientCertificate = "NSURLAuthenticationMethodClientCertificate";
inline constexpr const char* serverTrust = "NSURLAuthenticationMethodServerTrust";
} // namespace URLAuthenticationMethod

// Where a credential applies: host, port, protocol, realm and method. Host
// names are kept in lower case so that lookups match however a URL spelled them.
class URLProtectionSpace {
public:
    URLProtectionSpace(std::string host, int port, std::optional<std::string> protocol,
                       std::optional<std::string> realm, std::string authenticationMethod,
                       ServerTrustPtr serverTrust = nullptr);

    const std::string& host() const { return host_; }
    int port() const { return port_; }
    const std::optional<std::string>& protocol() const { return protocol_; }
    const std::optional<std::string>& realm() const { return realm_; }
    const std::string& authenticationMethod() const { return method_; }
    // Present only for server-trust spaces.
    const ServerTrustPtr& serverTrust() const { return trust_; }
    bool receivesCredentialSecurely() const;

    // Equality ignores the trust: it names the place, not the connection.
    friend bool operator==(const URLProtectionSpace& a, const URLProtectionSpace& b) {
        return a.host_ == b.host_ && a.port_ == b.port_ && a.protocol_ == b.protocol_ && a.realm_ == b.realm_ &&
               a.method_ == b.method_;
    }
    friend bool operator<(const URLProtectionSpace& a, const URLProtectionSpace& b);

private:
    std::string host_;
    int port_;
    std::optional<std::string> protocol_;
    std::optional<std::string> realm_;
    std::string method_;
    ServerTrustPtr trust_;
};

} // namespace platform
