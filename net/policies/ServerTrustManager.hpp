#pragma once
#include "platform/security/ServerTrust.hpp"

#include <map>
#include <memory>
#include <string>

namespace dz {

// Judges a server's trust for one host: returns when the trust is accepted,
// throws (as a rule a DZError of case serverTrustEvaluationFailed) when not.
class ServerTrustEvaluating {
public:
    virtual ~ServerTrustEvaluating() = default;
    virtual void evaluate(const platform::ServerTrustPtr& trust, const std::string& host) const = 0;
};

// The per-host trust rules a session carries. Hosts match exactly.
class ServerTrustManager {
public:
    using Evaluators = std::map<std::string, std::shared_ptr<ServerTrustEvaluating>>;

    explicit ServerTrustManager(Evaluators evaluators, bool allHostsMustBeEvaluated = true)
        : allHostsMustBeEvaluated_(allHostsMustBeEvaluated), evaluators_(std::move(evaluators)) {}
    virtual ~ServerTrustManager() = default;

    bool allHostsMustBeEvaluated() const { return allHostsMustBeEvaluated_; }
    const Evaluators& evaluators() const { return evaluators_; }

    // The host's evaluator; none when there is none and not every host must be
    // evaluated; throws serverTrustEvaluationFailed(noRequiredEvaluator) when
    // every host must be.
    virtual std::shared_ptr<ServerTrustEvaluating> serverTrustEvaluator(const std::string& host) const;

private:
    const bool allHostsMustBeEvaluated_;
    const Evaluators evaluators_;
};

} // namespace dz
