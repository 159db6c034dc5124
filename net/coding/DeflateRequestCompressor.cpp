#include "net/coding/DeflateRequestCompressor.hpp"

#include "net/coding/Deflate.hpp"
#include "net/core/DZError.hpp"
#include "net/core/URLRequestExtensions.hpp"

namespace dz {

std::string DeflateRequestCompressor::DuplicateHeaderError::localizedDescription() const {
    return "The request already has a Content-Encoding header, so its body was not compressed.";
}

void DeflateRequestCompressor::adapt(const platform::URLRequest& urlRequest, const std::shared_ptr<Session>&,
                                     AdaptCompletion completion) {
    completion = platform::handlerOrNothing(std::move(completion));
    // Worked out first and handed over once, outside the try block, so a
    // throwing completion is never called a second time with its own error.
    auto adapted = [&]() -> AdaptResult {
        try {
            // An empty body is still a body: it is offered and compressed like any other.
            if (!urlRequest.httpBody || !shouldCompressBodyData(*urlRequest.httpBody))
                return AdaptResult::success(urlRequest);

            HTTPHeaders fields = headers(urlRequest);
            if (fields.valueForName("Content-Encoding")) {
                switch (duplicateHeaderBehavior) {
                case DuplicateHeaderBehavior::error:
                    return AdaptResult::failure(std::make_shared<DuplicateHeaderError>());
                case DuplicateHeaderBehavior::skip: return AdaptResult::success(urlRequest);
                case DuplicateHeaderBehavior::replace: break;
                }
            }

            platform::URLRequest out = urlRequest;
            out.httpBody = deflate(*urlRequest.httpBody);
            fields.update(HTTPHeader::contentEncoding("deflate"));
            setHeaders(out, fields);
            return AdaptResult::success(std::move(out));
        } catch (...) {
            return AdaptResult::failure(currentExceptionAsError());
        }
    }();
    completion(std::move(adapted));
}

} // namespace dz
