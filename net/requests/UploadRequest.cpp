/*
 * Carries an upload through its attempts. shouldCreateTask makes the body and reports the outcome
 * on the underlying queue. didCreateUploadable stores the body and tracks any temporary file, and
 * makeTaskForRequest picks the task that matches the body kind. reset forgets the body so that a
 * retry makes it again, and staged_ makes sure the temporary file is removed whether clean-up
 * comes before or after the body is made.
 */
#include "net/requests/UploadRequest.hpp"

#include "platform/foundation/Error.hpp"
#include "platform/foundation/Fatal.hpp"
#include "platform/foundation/FileSystem.hpp"
#include "platform/urlsession/URLSession.hpp"

#include <utility>

namespace dz {

// A null body source throws an error built with makeError. shouldCreateTask catches it and reports
// it as a failed attempt.
Uploadable Upload::createUploadable() const {
    if (!uploadable_)
        throwError(platform::makeError("org.durizovad.request", 0, "An upload was made without a body source."));
    return uploadable_->createUploadable();
}

UploadRequest::UploadRequest(platform::UUID id, std::shared_ptr<const UploadConvertible> upload,
                             platform::DispatchQueuePtr underlyingQueue, platform::DispatchQueuePtr serializationQueue,
                             std::shared_ptr<EventMonitor> eventMonitor, std::shared_ptr<RequestInterceptor> interceptor,
                             std::weak_ptr<RequestDelegate> delegate)
    : DataRequest(std::move(id), upload, std::move(underlyingQueue), std::move(serializationQueue),
                  std::move(eventMonitor), std::move(interceptor), std::move(delegate)),
      upload_(std::move(upload)) {}

std::optional<Uploadable> UploadRequest::uploadable() const {
    return uploadable_.read([](const std::optional<Uploadable>& u) { return u; });
}

// The body is made synchronously and the answer returns at once, but both outcomes reach the
// request later on the underlying queue. The captured self keeps the request alive until then. A
// DZError passes through as it is; any other error becomes createUploadableFailed.
bool UploadRequest::shouldCreateTask() {
    auto self = selfAsUpload();
    try {
        Uploadable made = upload_->createUploadable();
        underlyingQueue()->async([self, made = std::move(made)] { self->didCreateUploadable(made); });
        return true;
    } catch (...) {
        const auto error = currentExceptionAsError();
        underlyingQueue()->async([self, error] {
            self->didFailToCreateUploadable(
                DZError::castFromErrorOrDefault(error, [&] { return DZError::createUploadableFailed(error); }));
        });
        return false;
    }
}

void UploadRequest::didCreateUploadable(const Uploadable& uploadable) {
    preconditionOnUnderlyingQueue();
    uploadable_.write([&](std::optional<Uploadable>& u) { u = uploadable; });
    // Example: attempt one stages file A and a retry stages B, so A is removed and B is
    // remembered. If cleanup already ran, late is true and B is removed at once.
    if (const auto* file = uploadable.file(); file && file->shouldRemove) {
        std::optional<platform::URL> replaced;
        const bool late = staged_.write([&](StagedBody& s) {
            if (s.cleanedUp) return true;
            // A retry whose body source staged a new file: the earlier one
            // will not be sent again, and only the newest is kept track of.
            if (s.file && s.file->path() != file->url.path()) replaced = s.file;
            s.file = file->url;
            return false;
        });
        if (replaced) (void)platform::removeItem(replaced->path());
        // The request was already cleaned up (cancelled while the body was
        // being made): no task will send the file, and nothing else would remove it.
        if (late) (void)platform::removeItem(file->url.path());
    }
    if (const auto& monitor = eventMonitor()) monitor->requestDidCreateUploadable(selfAsUpload(), std::any(uploadable));
}

void UploadRequest::didFailToCreateUploadable(const DZError& error) {
    preconditionOnUnderlyingQueue();
    setError(error);
    if (const auto& monitor = eventMonitor()) monitor->requestDidFailToCreateUploadableWithError(selfAsUpload(), error);
    retryOrFinish(error);
}

std::shared_ptr<platform::InputStream> UploadRequest::inputStream() {
    const auto current = uploadable();
    if (!current) platform::fatalError("Attempting to access the input stream but the uploadable doesn't exist.");
    const auto* stream = current->stream();
    if (!stream)
        platform::fatalError("Attempted to access the stream of an UploadRequest that wasn't created with one.");
    if (const auto& monitor = eventMonitor()) monitor->requestDidProvideInputStream(selfAsUpload(), *stream);
    return *stream;
}

// The body kind is tested in order: data, then file, and otherwise the stream, the only variant
// left.
Request::TaskPtr UploadRequest::makeTaskForRequest(const platform::URLRequest& request, platform::URLSession& session) {
    const auto current = uploadable();
    if (!current) platform::fatalError("Attempting to create a URLSessionUploadTask when Uploadable value doesn't exist.");
    if (const auto* data = current->data()) return session.uploadTask(request, *data);
    if (const auto* file = current->file()) return session.uploadTask(request, file->url);
    return session.uploadTaskWithStreamedRequest(request);
}

// staged_.file survives the reset, so a temporary file from an earlier attempt is still removed
// later.
void UploadRequest::reset() {
    uploadable_.write([](std::optional<Uploadable>& u) { u.reset(); });
    // A retry of a request that had been cleaned up makes its body again.
    staged_.write([](StagedBody& s) { s.cleanedUp = false; });
    DataRequest::reset();
}

// cleanedUp is set in the same write that takes the file. So a body made at the same time is
// either taken here or sees cleanedUp and removes itself.
void UploadRequest::cleanup() {
    const auto file = staged_.write([](StagedBody& s) {
        s.cleanedUp = true;
        return std::exchange(s.file, std::nullopt);
    });
    // A failed removal (the file is already gone) changes nothing for the caller.
    if (file) (void)platform::removeItem(file->path());
    DataRequest::cleanup();
}

} // namespace dz
