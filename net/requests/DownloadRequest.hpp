#pragma once
#include "net/coding/ResponseSerialization.hpp"
#include "net/coding/Validation.hpp"
#include "net/core/DZError.hpp"
#include "net/core/Protected.hpp"
#include "net/core/Request.hpp"
#include "net/core/ResponseRecords.hpp"
#include "net/core/URLConvertible.hpp"
#include "net/policies/EventMonitor.hpp"
#include "net/requests/SerializedResponseDelivery.hpp"
#include "platform/foundation/Result.hpp"
#include "platform/foundation/URL.hpp"

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace dz {

// What a download prepares before its finished file is moved.
class DownloadOptions {
public:
    constexpr DownloadOptions() = default;
    constexpr explicit DownloadOptions(std::int64_t rawValue) : rawValue_(rawValue) {}
    // The folder that will hold the destination is created first, with
    // every missing folder above it.
    static constexpr DownloadOptions createIntermediateDirectories() { return DownloadOptions(1); }
    // A file already at the destination is removed first.
    static constexpr DownloadOptions removePreviousFile() { return DownloadOptions(2); }

    constexpr std::int64_t rawValue() const { return rawValue_; }
    constexpr bool isEmpty() const { return rawValue_ == 0; }
    constexpr bool contains(DownloadOptions o) const { return (rawValue_ & o.rawValue_) == o.rawValue_; }
    constexpr bool isSuperset(DownloadOptions o) const { return contains(o); }
    constexpr DownloadOptions unionWith(DownloadOptions o) const { return DownloadOptions(rawValue_ | o.rawValue_); }
    constexpr DownloadOptions intersection(DownloadOptions o) const { return DownloadOptions(rawValue_ & o.rawValue_); }
    constexpr DownloadOptions symmetricDifference(DownloadOptions o) const { return DownloadOptions(rawValue_ ^ o.rawValue_); }
    constexpr DownloadOptions subtracting(DownloadOptions o) const { return DownloadOptions(rawValue_ & ~o.rawValue_); }
    constexpr void insert(DownloadOptions o) { rawValue_ |= o.rawValue_; }
    constexpr void remove(DownloadOptions o) { rawValue_ &= ~o.rawValue_; }
    friend constexpr DownloadOptions operator|(DownloadOptions a, DownloadOptions b) { return a.unionWith(b); }
    friend constexpr bool operator==(DownloadOptions a, DownloadOptions b) = default;

private:
    std::int64_t rawValue_ = 0;
};

struct DownloadDestinationChoice {
    platform::URL destinationURL;
    DownloadOptions options;
};

// A request whose body the platform writes to a temporary file; once the
// task has written it, the file is moved to the place the caller's
// destination names. It can be cancelled with resume data, and a new request
// can continue from that data.
class DownloadRequest : public Request {
public:
    using Options = DownloadOptions;
    using DestinationChoice = DownloadDestinationChoice;

    // (temporary file, response of the last task) -> where the file goes.
    using Destination =
        std::function<DestinationChoice(const platform::URL& temporaryURL, const platform::HTTPURLResponse& response)>;
    using Validation = std::function<ValidationResult(const std::optional<platform::URLRequest>&,
                                                      const platform::HTTPURLResponse&,
                                                      const std::optional<platform::URL>& fileURL)>;

    // What the download starts from: a URL request, or the resume data of an
    // earlier, interrupted download.
    class Downloadable {
    public:
        static Downloadable request(std::shared_ptr<const URLRequestConvertible> convertible) {
            return Downloadable(std::move(convertible));
        }
        static Downloadable resumeData(platform::Data data) { return Downloadable(std::move(data)); }
        bool isRequest() const { return value_.index() == 0; }
        const std::shared_ptr<const URLRequestConvertible>* request() const { return std::get_if<0>(&value_); }
        const platform::Data* resumeData() const { return std::get_if<1>(&value_); }

    private:
        explicit Downloadable(std::shared_ptr<const URLRequestConvertible> c) : value_(std::move(c)) {}
        explicit Downloadable(platform::Data d) : value_(std::move(d)) {}
        std::variant<std::shared_ptr<const URLRequestConvertible>, platform::Data> value_;
    };

    // Folders a suggested destination may name. Each resolves to one folder
    // of the current user (XDG user folders, then the usual names in $HOME).
    enum class SearchPathDirectory { documentDirectory, downloadsDirectory, cachesDirectory, desktopDirectory };
    enum class SearchPathDomainMask { userDomainMask, localDomainMask, networkDomainMask, systemDomainMask };
    // The folders of `directory` in `domain`; empty when the domain has none.
    static std::vector<platform::URL> urlsForDirectory(SearchPathDirectory directory, SearchPathDomainMask domain);

    // The folder's first URL plus the response's suggested file name; the
    // temporary URL itself when the domain has no such folder.
    static Destination suggestedDownloadDestination(SearchPathDirectory directory = SearchPathDirectory::documentDirectory,
                                                    SearchPathDomainMask domain = SearchPathDomainMask::userDomainMask,
                                                    Options options = {});
    // "Durizovad_" + the temporary file's name, beside it.
    static platform::URL defaultDestinationURL(const platform::URL& temporaryURL);
    // defaultDestinationURL with no options: nothing is removed or created,
    // so an existing file there makes the move fail.
    static Destination defaultDestination();

    DownloadRequest(platform::UUID id, Downloadable downloadable, platform::DispatchQueuePtr underlyingQueue,
                    platform::DispatchQueuePtr serializationQueue, std::shared_ptr<EventMonitor> eventMonitor,
                    std::shared_ptr<RequestInterceptor> interceptor, std::weak_ptr<RequestDelegate> delegate,
                    Destination destination = defaultDestination());

    const Downloadable& downloadable() const { return downloadable_; }
    const Destination& destination() const { return destination_; }
    // Where the finished file was moved to; nothing before that or after a
    // failed move.
    std::optional<platform::URL> fileURL() const;
    // Data stored by a cancel with resume data, else what the request's
    // error carries, else nothing.
    std::optional<platform::Data> resumeData() const;

    // Setup hooks the session uses.
    SetupKind sessionSetupKind() const override { return SetupKind::download; }
    std::shared_ptr<const URLRequestConvertible> convertible() const override;
    std::optional<platform::Data> resumeDataToStartFrom() const override;
    TaskPtr makeTaskForRequest(const platform::URLRequest& request, platform::URLSession& session) override;
    TaskPtr makeTaskForResumeData(const platform::Data& data, platform::URLSession& session);

    // From the session delegate, on the underlying queue.
    void handleDownloadProgress(std::int64_t bytesWritten, std::int64_t totalBytesExpected) override {
        updateProgress(bytesWritten, totalBytesExpected);
    }
    void handleFinishedDownload(const TaskPtr& task, const platform::URL& location) override;
    void updateProgress(std::int64_t bytes, std::int64_t totalBytesExpected);
    void finishDownload(const TaskPtr& task, const platform::Result<platform::URL, DZError>& result);

    // Cancelling; each returns the request.
    std::shared_ptr<Request> cancel() override;
    std::shared_ptr<DownloadRequest> cancelProducingResumeData(bool produceResumeData);
    // `handler` gets the platform's resume data (or nothing) once the task
    // has stopped; it is never called when the cancel had nothing to stop.
    std::shared_ptr<DownloadRequest> cancelWithResumeDataHandler(std::function<void(std::optional<platform::Data>)> handler);

    // Validation; each returns the request.
    std::shared_ptr<DownloadRequest> validate(Validation validation);
    std::shared_ptr<DownloadRequest> validate(std::vector<int> acceptableStatusCodes);
    std::shared_ptr<DownloadRequest> validate(std::vector<std::string> acceptableContentTypes);
    std::shared_ptr<DownloadRequest> validate(std::function<std::vector<std::string>()> acceptableContentTypes);
    // Status 200..<300, then the content types of the request's "Accept" header.
    std::shared_ptr<DownloadRequest> validate();

    // Response handlers. Each runs once, on `queue`, with the record of the
    // request's final attempt.
    std::shared_ptr<DownloadRequest>
    appendRawResponseHandler(platform::DispatchQueuePtr queue,
                             std::function<void(const DownloadResponse<std::optional<platform::URL>, DZError>&)> handler);
    template <class S>
    std::shared_ptr<DownloadRequest> responseWithDownloadSerializer(
        platform::DispatchQueuePtr queue, std::shared_ptr<const S> serializer,
        std::function<void(const DownloadResponse<typename S::SerializedObject, DZError>&)> handler);
    template <class S>
    std::shared_ptr<DownloadRequest> responseWithResponseSerializer(
        platform::DispatchQueuePtr queue, std::shared_ptr<const S> serializer,
        std::function<void(const DownloadResponse<typename S::SerializedObject, DZError>&)> handler) {
        return responseWithDownloadSerializer<S>(std::move(queue), std::move(serializer), std::move(handler));
    }
    std::shared_ptr<DownloadRequest>
    responseURL(platform::DispatchQueuePtr queue,
                std::function<void(const DownloadResponse<platform::URL, DZError>&)> handler);
    std::shared_ptr<DownloadRequest>
    addDataResponseHandler(platform::DispatchQueuePtr queue, DataPreprocessorPtr dataPreprocessor,
                           EmptyResponseCodes emptyResponseCodes, EmptyRequestMethods emptyRequestMethods,
                           std::function<void(const DownloadResponse<Data, DZError>&)> handler);
    std::shared_ptr<DownloadRequest>
    addStringResponseHandler(platform::DispatchQueuePtr queue, DataPreprocessorPtr dataPreprocessor,
                             std::optional<StringEncoding> encoding, EmptyResponseCodes emptyResponseCodes,
                             EmptyRequestMethods emptyRequestMethods,
                             std::function<void(const DownloadResponse<std::string, DZError>&)> handler);
    std::shared_ptr<DownloadRequest>
    addJSONResponseHandler(platform::DispatchQueuePtr queue, DataPreprocessorPtr dataPreprocessor,
                           EmptyResponseCodes emptyResponseCodes, EmptyRequestMethods emptyRequestMethods,
                           JSONReadingOptions options,
                           std::function<void(const DownloadResponse<nlohmann::json, DZError>&)> handler);
    template <class T>
    std::shared_ptr<DownloadRequest>
    addDecodableResponseHandler(platform::DispatchQueuePtr queue, DataPreprocessorPtr dataPreprocessor,
                                DataDecoderPtr decoder, EmptyResponseCodes emptyResponseCodes,
                                EmptyRequestMethods emptyRequestMethods,
                                std::function<void(const DownloadResponse<T, DZError>&)> handler) {
        return responseWithDownloadSerializer<DecodableResponseSerializer<T>>(
            std::move(queue),
            std::make_shared<const DecodableResponseSerializer<T>>(std::move(dataPreprocessor), std::move(decoder),
                                                                   std::move(emptyResponseCodes),
                                                                   std::move(emptyRequestMethods)),
            std::move(handler));
    }

    void reset() override;
    // The finished request's file is the caller's from now on: a retry asked
    // for later (by a handler added afterwards) never takes its place.
    void cleanup() override;

private:
    // A file this request moved into place: its path and its identity on disk.
    struct MovedFile {
        std::string path;
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
    };
    struct DownloadMutableState {
        std::optional<platform::Data> resumeData;
        std::optional<platform::URL> fileURL;
        // Kept across a retry: the file an earlier attempt moved, which no one
        // was handed and which the retry's own file takes the place of.
        // Forgotten once the request finished and its handlers were called.
        std::optional<MovedFile> movedByEarlierAttempt;
    };

    std::shared_ptr<DownloadRequest> selfAsDownload() {
        return std::static_pointer_cast<DownloadRequest>(shared_from_this());
    }
    void cancelWithOptionalResumeData(std::function<void(std::optional<platform::Data>)> handler, bool produce);
    // The last task's response, when it is an HTTP one.
    HTTPResponsePtr httpResponse() const;
    template <class T>
    DownloadResponse<T, DZError> makeResponse(double duration, platform::Result<T, DZError> result) const {
        return DownloadResponse<T, DZError>(lastRequest(), httpResponse(), fileURL(), resumeData(), lastMetricsRecord(), duration,
                                            std::move(result));
    }
    // Records `delivery` for the end of the serializer pass, on the
    // underlying queue.
    void completeResponseSerializer(std::function<void()> delivery);

    Protected<DownloadMutableState> mutableDownloadState_;
    const Downloadable downloadable_;
    const Destination destination_;
};

namespace validation {
// A download's content-type rule: no file fails with dataFileNil, a file
// whose size cannot be read with dataFileReadFailed; an empty file passes.
ValidationResult contentType(const std::vector<std::string>& acceptable, const platform::HTTPURLResponse& response,
                             const std::optional<platform::URL>& fileURL);
} // namespace validation

template <class S>
std::shared_ptr<DownloadRequest> DownloadRequest::responseWithDownloadSerializer(
    platform::DispatchQueuePtr queue, std::shared_ptr<const S> serializer,
    std::function<void(const DownloadResponse<typename S::SerializedObject, DZError>&)> handler) {
    using T = typename S::SerializedObject;
    using Response = DownloadResponse<T, DZError>;
    auto self = selfAsDownload();
    appendResponseSerializer([self, queue = platform::queueOrMain(std::move(queue)), serializer = std::move(serializer),
                              handler = sharedResponseHandler<Response>(std::move(handler))] {
        const auto start = std::chrono::steady_clock::now();
        const auto recorded = self->error();
        auto outcome = serializeCatching([&] {
            return givenSerializer(serializer).serializeDownload(self->lastRequest(), self->httpResponse(),
                                                                 self->fileURL(), recorded ? recorded->asErrorPtr() : nullptr);
        });
        auto result = outcome ? Response::ResultType::success(std::move(*outcome))
                              : Response::ResultType::failure(serializationErrorOf(outcome.error()));
        const double duration = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

        self->underlyingQueue()->async([self, queue, handler, duration, result = std::move(result)] {
            Response response = self->makeResponse<T>(duration, result);
            if (const auto& monitor = self->eventMonitor(); monitor && monitor->takesParsedResponses())
                monitor->requestDidParseSerializedDownloadResponse(self, std::any(response));
            const bool failed = result.isFailure();
            deliverOrRetry<Response>(
                self, std::move(response), failed,
                [self, queue, handler](Response r) {
                    self->completeResponseSerializer(responseDelivery(queue, handler, std::move(r)));
                },
                [self, duration](const DZError& error) {
                    return self->makeResponse<T>(duration, Response::ResultType::failure(error));
                });
        });
    });
    return self;
}

} // namespace dz
