#include "net/requests/MultipartUpload.hpp"

#include "net/core/URLRequestExtensions.hpp"
#include "platform/foundation/FileSystem.hpp"
#include "platform/foundation/UUID.hpp"

#include <filesystem>
#include <system_error>

namespace dz {

MultipartUpload::MultipartUpload(std::uint64_t encodingMemoryThreshold,
                                 std::shared_ptr<const URLRequestConvertible> request,
                                 std::shared_ptr<MultipartFormData> multipartFormData)
    : encodingMemoryThreshold_(encodingMemoryThreshold),
      request_(std::move(request)),
      // A form left out is one without parts, as the filling factories start from.
      state_(State{multipartFormData ? std::move(multipartFormData)
                                     : std::make_shared<MultipartFormData>(MultipartFormData::randomBoundary()),
                   std::nullopt}) {}

platform::URLRequest MultipartUpload::asURLRequest() const {
    platform::URLRequest request = urlRequestOf(request_);
    const std::string contentType = state_.write([](State& s) { return s.builder->contentType(); });
    HTTPHeaders fields = headers(request);
    fields.update("Content-Type", contentType);
    setHeaders(request, fields);
    return request;
}

Uploadable MultipartUpload::createUploadable() const {
    const Outcome outcome = state_.write([&](State& s) {
        // The upload request removes a staged body when it is done; a retry
        // asked for after that (by a handler added late) builds it again.
        if (!s.result || stagedBodyIsGone(*s.result)) s.result = build(*s.builder, encodingMemoryThreshold_);
        return *s.result;
    });
    if (const auto* error = std::get_if<platform::ErrorPtr>(&outcome)) throwError(*error);
    return std::get<Uploadable>(outcome);
}

bool MultipartUpload::stagedBodyIsGone(const Outcome& outcome) {
    const auto* body = std::get_if<Uploadable>(&outcome);
    const auto* file = body ? body->file() : nullptr;
    return file && file->shouldRemove && !platform::fileExists(file->url.path());
}

MultipartUpload::Outcome MultipartUpload::build(MultipartFormData& builder, std::uint64_t threshold) {
    try {
        if (builder.contentLength() < threshold) return Uploadable::data(builder.encode());

        const auto base = platform::perUserTemporaryDirectory();
        if (base.isFailure()) return base.error();
        const std::string folder = base.value() + "/" + stagingFolder;
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
        if (ec) return platform::posixError(ec.value(), folder);
        std::filesystem::permissions(folder, std::filesystem::perms::owner_all, ec);

        const auto file = platform::URL::fileURL(folder + "/" + platform::UUID().uuidString());
        try {
            builder.writeEncodedData(file);
        } catch (const DZError& error) {
            // A file that was already there is not ours to remove.
            const auto* reason = error.multipartEncodingReason();
            if (!reason || reason->kind() != DZError::MultipartEncodingFailureReason::Case::outputStreamFileAlreadyExists)
                (void)platform::removeItem(file.path());
            throw;
        } catch (...) {
            // A part's stream of the caller's threw something of its own
            // while the file was being written.
            (void)platform::removeItem(file.path());
            throw;
        }
        return Uploadable::file(file, true);
    } catch (...) {
        return currentExceptionAsError();
    }
}

} // namespace dz
