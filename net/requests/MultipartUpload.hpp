#pragma once
#include "net/core/Protected.hpp"
#include "net/requests/MultipartFormData.hpp"
#include "net/requests/UploadRequest.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace dz {

// A filled multipart builder and a URL request description as one upload:
// the URL request gets the multipart Content-Type; a body below the memory
// threshold is encoded in memory, a larger one is streamed into a temporary
// file of ours that the upload request removes when it is done.
class MultipartUpload final : public UploadConvertible {
public:
    // Where large bodies are written: below the per-user temporary folder.
    static constexpr const char* stagingFolder = "org.durizovad.manager/multipart.form.data";

    MultipartUpload(std::uint64_t encodingMemoryThreshold, std::shared_ptr<const URLRequestConvertible> request,
                    std::shared_ptr<MultipartFormData> multipartFormData);

    platform::URLRequest asURLRequest() const override;
    // The body built on the first call; later calls (a retry) answer the same
    // body, or throw the same error, without building again, unless the
    // staged file of that body was removed meanwhile: then the form is
    // encoded again (a part from a caller's stream cannot be read twice and
    // fails it).
    Uploadable createUploadable() const override;

    std::uint64_t encodingMemoryThreshold() const { return encodingMemoryThreshold_; }

private:
    using Outcome = std::variant<Uploadable, platform::ErrorPtr>;
    struct State {
        std::shared_ptr<MultipartFormData> builder;
        std::optional<Outcome> result;
    };
    static bool stagedBodyIsGone(const Outcome& outcome);
    static Outcome build(MultipartFormData& builder, std::uint64_t threshold);

    const std::uint64_t encodingMemoryThreshold_;
    const std::shared_ptr<const URLRequestConvertible> request_;
    // One cell for the builder and the outcome: two first calls at once
    // build once, so no second staging file is left behind.
    mutable Protected<State> state_;
};

} // namespace dz
