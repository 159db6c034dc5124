#include "net/policies/ServerTrustManager.hpp"

#include "net/core/DZError.hpp"

namespace dz {

std::shared_ptr<ServerTrustEvaluating> ServerTrustManager::serverTrustEvaluator(const std::string& host) const {
    if (auto it = evaluators_.find(host); it != evaluators_.end()) return it->second;
    if (allHostsMustBeEvaluated_)
        throw DZError::serverTrustEvaluationFailed(DZError::ServerTrustFailureReason::noRequiredEvaluator(host));
    return nullptr;
}

} // namespace dz
