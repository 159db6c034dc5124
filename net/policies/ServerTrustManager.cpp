#include "net/policies/ServerTrustManager.hpp"

#include "net/core/DZError.hpp"

namespace dz {

std::shared_ptr<ServerTrustEvaluating> ServerTrustManager::serverTrustEvaluator(const std::string& host) const {
    // A host mapped to no evaluator has none: it must not slip past a manager
    // that requires one for every host.
    if (auto it = evaluators_.find(host); it != evaluators_.end() && it->second) return it->second;
    if (allHostsMustBeEvaluated_)
        throw DZError::serverTrustEvaluationFailed(DZError::ServerTrustFailureReason::noRequiredEvaluator(host));
    return nullptr;
}

} // namespace dz
