#pragma once
#include "net/policies/RequestInterceptor.hpp"
#include "platform/foundation/Data.hpp"
#include "platform/foundation/Error.hpp"

#include <functional>
#include <memory>
#include <string>

namespace dz {

// An interceptor that compresses the body of each outgoing request (see
// deflate) and marks it with "Content-Encoding: deflate". Requests without a
// body (streamed uploads included) pass unchanged. It never asks for a retry.
class DeflateRequestCompressor final : public RequestInterceptor {
public:
    // What to do when the request already has a Content-Encoding header.
    enum class DuplicateHeaderBehavior { error, replace, skip };

    // The failure for a request that already has a Content-Encoding header
    // while the behaviour is `error`.
    class DuplicateHeaderError final : public platform::Error {
    public:
        std::string domain() const override { return "Durizovad.DeflateRequestCompressor.DuplicateHeaderError"; }
        long code() const override { return 1; }
        std::string localizedDescription() const override;
        std::string debugDescription() const override { return "DuplicateHeaderError()"; }
    };

    using BodyFilter = std::function<bool(const platform::Data& body)>;

    explicit DeflateRequestCompressor(DuplicateHeaderBehavior duplicateHeaderBehavior = DuplicateHeaderBehavior::error,
                                      BodyFilter shouldCompressBodyData = [](const platform::Data&) { return true; })
        : duplicateHeaderBehavior(duplicateHeaderBehavior),
          // An empty filter declines nothing, as the default one.
          shouldCompressBodyData(shouldCompressBodyData ? std::move(shouldCompressBodyData)
                                                        : [](const platform::Data&) { return true; }) {}

    const DuplicateHeaderBehavior duplicateHeaderBehavior;
    const BodyFilter shouldCompressBodyData;

    using RequestInterceptor::adapt;
    // Completes exactly once, before returning.
    void adapt(const platform::URLRequest& urlRequest, const std::shared_ptr<Session>& session,
               AdaptCompletion completion) override;
};

} // namespace dz
