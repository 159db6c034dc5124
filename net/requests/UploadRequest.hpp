#pragma once
#include "net/core/URLConvertible.hpp"
#include "net/requests/DataRequest.hpp"
#include "platform/foundation/InputStream.hpp"
#include "platform/foundation/URL.hpp"

#include <memory>
#include <optional>
#include <variant>

namespace dz {

class Uploadable;

// Produces the body of an upload; throws (a DZError as itself, anything else
// as its error) when it cannot.
class UploadableConvertible {
public:
    virtual ~UploadableConvertible() = default;
    virtual Uploadable createUploadable() const = 0;
};

// One value that answers both the URL request and the body.
class UploadConvertible : public UploadableConvertible, public URLRequestConvertible {};

// The body of an upload: bytes in memory, a file (which the request removes
// when it is done only if `shouldRemove` says it is a temporary one of ours),
// or a stream the platform reads as it sends.
class Uploadable final : public UploadableConvertible {
public:
    struct File {
        platform::URL url;
        bool shouldRemove = false;
    };

    static Uploadable data(platform::Data data) { return Uploadable(Value(std::move(data))); }
    static Uploadable file(platform::URL url, bool shouldRemove) {
        return Uploadable(Value(File{std::move(url), shouldRemove}));
    }
    static Uploadable stream(std::shared_ptr<platform::InputStream> stream) {
        return Uploadable(Value(std::move(stream)));
    }

    const platform::Data* data() const { return std::get_if<platform::Data>(&value_); }
    const File* file() const { return std::get_if<File>(&value_); }
    const std::shared_ptr<platform::InputStream>* stream() const {
        return std::get_if<std::shared_ptr<platform::InputStream>>(&value_);
    }

    Uploadable createUploadable() const override { return *this; }

private:
    using Value = std::variant<platform::Data, File, std::shared_ptr<platform::InputStream>>;
    explicit Uploadable(Value value) : value_(std::move(value)) {}
    Value value_;
};

// A URL request description and a body source, taken together.
class Upload final : public UploadConvertible {
public:
    Upload(std::shared_ptr<const URLRequestConvertible> request, std::shared_ptr<const UploadableConvertible> uploadable)
        : request_(std::move(request)), uploadable_(std::move(uploadable)) {}
    platform::URLRequest asURLRequest() const override { return urlRequestOf(request_); }
    // A body source left out (null) throws, so that the request fails like
    // one whose body cannot be made.
    Uploadable createUploadable() const override;

private:
    std::shared_ptr<const URLRequestConvertible> request_;
    std::shared_ptr<const UploadableConvertible> uploadable_;
};

// A data request that sends a body through an upload task. The body is made
// from `upload` while the session sets the request up, after the URL request
// is final and before the task exists; a body that cannot be made fails the
// attempt without a task.
class UploadRequest : public DataRequest {
public:
    UploadRequest(platform::UUID id, std::shared_ptr<const UploadConvertible> upload,
                  platform::DispatchQueuePtr underlyingQueue, platform::DispatchQueuePtr serializationQueue,
                  std::shared_ptr<EventMonitor> eventMonitor, std::shared_ptr<RequestInterceptor> interceptor,
                  std::weak_ptr<RequestDelegate> delegate);

    const std::shared_ptr<const UploadConvertible>& upload() const { return upload_; }
    // The body of the current attempt; nothing before it is made and after a reset.
    std::optional<Uploadable> uploadable() const;

    SetupKind sessionSetupKind() const override { return SetupKind::upload; }
    // Makes the body on the session's request queue and reports the outcome
    // on the underlying queue; answers whether the task may be made.
    bool shouldCreateTask() override;

    // Underlying queue.
    void didCreateUploadable(const Uploadable& uploadable);
    void didFailToCreateUploadable(const DZError& error);

    // The stream of a streamed upload; the same object every time it is asked.
    std::shared_ptr<platform::InputStream> inputStream();
    std::shared_ptr<platform::InputStream> bodyStreamForTask() override { return inputStream(); }

    TaskPtr makeTaskForRequest(const platform::URLRequest& request, platform::URLSession& session) override;
    void reset() override;
    // Removes a temporary body file of ours (never the caller's), then the
    // base clean-up runs.
    void cleanup() override;

private:
    std::shared_ptr<UploadRequest> selfAsUpload() {
        return std::static_pointer_cast<UploadRequest>(shared_from_this());
    }

    // A temporary body file of ours outlives the attempt that made it: a
    // reset for a retry forgets the body, and the body may be made only after
    // a cancelled request was cleaned up. So it is remembered here until the
    // clean-up removes it, and removed at once when it comes after that.
    struct StagedBody {
        std::optional<platform::URL> file;
        bool cleanedUp = false;
    };

    const std::shared_ptr<const UploadConvertible> upload_;
    Protected<std::optional<Uploadable>> uploadable_;
    Protected<StagedBody> staged_;
};

} // namespace dz
