#pragma once
#include "net/coding/Validation.hpp"
#include "net/core/DZError.hpp"
#include "net/core/Protected.hpp"
#include "net/core/Request.hpp"
#include "net/core/ResponseRecords.hpp"
#include "net/policies/EventMonitor.hpp"
#include "net/requests/BoundStreams.hpp"
#include "net/requests/DataStreamSerializer.hpp"
#include "net/requests/HTTPResponseHandling.hpp"

#include <any>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace dz {

class DataStreamRequest;

// The failure type of streams that cannot fail.
struct Never {
    friend bool operator==(const Never&, const Never&) = default;
};

// A request that hands its body to its consumers chunk by chunk as it
// arrives, instead of collecting it. Each stream handler sees every chunk
// that arrives after its registration, then exactly one completion, after
// every chunk it was given has been handled.
class DataStreamRequest final : public BodyReceivingRequest<DataStreamRequest> {
public:
    struct Completion {
        std::optional<platform::URLRequest> request;
        std::shared_ptr<const platform::HTTPURLResponse> response;
        TaskMetricsPtr metrics;
        std::optional<DZError> error;
    };

    // Cancels the request if it still exists; held weakly.
    class CancellationToken {
    public:
        explicit CancellationToken(std::weak_ptr<DataStreamRequest> request) : request_(std::move(request)) {}
        void cancel() const;

    private:
        std::weak_ptr<DataStreamRequest> request_;
    };

    template <class Success, class Failure>
    class Event {
    public:
        using ResultType = platform::Result<Success, Failure>;
        static Event stream(ResultType result) { return Event(std::move(result)); }
        static Event complete(Completion completion) { return Event(std::move(completion)); }
        const ResultType* result() const { return std::get_if<ResultType>(&value_); }
        const Completion* completion() const { return std::get_if<Completion>(&value_); }

    private:
        template <class V>
        explicit Event(V v) : value_(std::move(v)) {}
        std::variant<ResultType, Completion> value_;
    };

    template <class Success, class Failure>
    struct Stream {
        Event<Success, Failure> event;
        CancellationToken token;

        const platform::Result<Success, Failure>* result() const { return event.result(); }
        std::optional<Success> value() const { return result() ? result()->success() : std::nullopt; }
        std::optional<Failure> error() const { return result() ? result()->failure() : std::nullopt; }
        const Completion* completion() const { return event.completion(); }
        void cancel() const { token.cancel(); }
    };

    // Handlers may throw: the request then records the error (a DZError as it
    // is, anything else as customSerializationFailed) and is cancelled.
    template <class Success, class Failure>
    using Handler = std::function<void(const Stream<Success, Failure>&)>;
    using Validation =
        std::function<ValidationResult(const std::optional<platform::URLRequest>&, const platform::HTTPURLResponse&)>;

    DataStreamRequest(platform::UUID id, std::shared_ptr<const URLRequestConvertible> convertible,
                      bool automaticallyCancelOnStreamError, platform::DispatchQueuePtr underlyingQueue,
                      platform::DispatchQueuePtr serializationQueue, std::shared_ptr<EventMonitor> eventMonitor,
                      std::shared_ptr<RequestInterceptor> interceptor, std::weak_ptr<RequestDelegate> delegate);

    std::shared_ptr<const URLRequestConvertible> convertible() const override { return convertible_; }
    bool automaticallyCancelOnStreamError() const { return automaticallyCancelOnStreamError_; }
    SetupKind sessionSetupKind() const override { return SetupKind::plain; }

    // From the session delegate.
    void appendReceivedData(const Data& chunk);
    void handleReceivedData(const Data& chunk) override { appendReceivedData(chunk); }

    std::shared_ptr<DataStreamRequest> addValidator(Validation validation);
    std::shared_ptr<DataStreamRequest> validate(Validation validation) { return addValidator(std::move(validation)); }
    std::shared_ptr<DataStreamRequest> validate(std::vector<int> acceptableStatusCodes);
    std::shared_ptr<DataStreamRequest> validate(std::vector<std::string> acceptableContentTypes);
    std::shared_ptr<DataStreamRequest> validate(std::function<std::vector<std::string>()> acceptableContentTypes);
    std::shared_ptr<DataStreamRequest> validate();

    // The body as a stream to read from another thread; the request is
    // resumed. Every byte arrives in order; a request that fails ends the
    // stream with its error, one that succeeds with a clean end. While the
    // reader lags more than `bufferSize` bytes behind, the transfer pauses.
    std::shared_ptr<platform::InputStream> makeInputStream(std::size_t bufferSize = 1024);

    std::shared_ptr<DataStreamRequest> addStreamHandler(platform::DispatchQueuePtr queue, Handler<Data, Never> handler);
    // UTF-8 text; a character cut by a chunk boundary arrives whole with the
    // next chunk, and one the body ends inside of arrives as U+FFFD before
    // the completion.
    std::shared_ptr<DataStreamRequest> addStringStreamHandler(platform::DispatchQueuePtr queue,
                                                              Handler<std::string, Never> handler);
    template <class S>
    std::shared_ptr<DataStreamRequest> addSerializedStreamHandler(std::shared_ptr<const S> serializer,
                                                                  platform::DispatchQueuePtr queue,
                                                                  Handler<typename S::SerializedObject, DZError> handler);
    template <class T>
    std::shared_ptr<DataStreamRequest> addDecodableStreamHandler(platform::DispatchQueuePtr queue, DataDecoderPtr decoder,
                                                                 DataPreprocessorPtr preprocessor,
                                                                 Handler<T, DZError> handler) {
        return addSerializedStreamHandler(
            std::make_shared<const DecodableStreamSerializer<T>>(std::move(decoder), std::move(preprocessor)),
            std::move(queue), std::move(handler));
    }

    // Delivers one handler's completion; every registration above calls it.
    template <class Success, class Failure>
    void addStreamCompletion(platform::DispatchQueuePtr queue, Handler<Success, Failure> handler);

    TaskPtr makeTaskForRequest(const platform::URLRequest& request, platform::URLSession& session) override;
    void finish(std::optional<DZError> error = std::nullopt) override;
    void didResumeTask(const TaskPtr& task) override;
    // Before another attempt: an exported stream that has already passed on
    // bytes ends with the error that failed the attempt, since the retried
    // body would follow the partial one and corrupt what the reader gets.
    void reset() override;

private:
    using ChunkClosure = std::function<void(const Data&)>;
    struct StreamMutableState {
        std::shared_ptr<BoundOutputStream> outputStream;
        bool outputStreamWritten = false;
        // Set by finish: no byte will come any more, so a stream exported
        // from here on starts out ended, and a piece still arriving from the
        // session goes nowhere.
        bool bodyEnded = false;
        std::vector<ChunkClosure> streams;
        long numberOfExecutingStreams = 0;
        std::vector<std::function<void()>> enqueuedCompletionEvents;
    };

    std::shared_ptr<DataStreamRequest> selfAsStream() { return selfAsDerived(); }
    CancellationToken token() { return CancellationToken(selfAsStream()); }
    void appendStreamClosure(ChunkClosure closure);
    // Runs a handler call; what it throws becomes the request's error and
    // cancels the request.
    void captureStreamError(const std::function<void()>& call);
    void runEnqueuedCompletionEvents();
    Completion makeCompletion() const;
    static void endExportedBody(BoundOutputStream& output, const std::optional<DZError>& failure);
    static DZError streamSerializationError(const ErrorPtr& error);
    void reportParsedValue(const std::any& result);
    void holdBackOrGoOn();
    // One handler's chunks are serialized one at a time and in arrival order
    // (a text handler joins the bytes of a cut character), also on a
    // concurrent serialization queue.
    platform::DispatchQueuePtr chunkSerializationQueue() const { return oneAtATime(serializationQueue()); }

    const std::shared_ptr<const URLRequestConvertible> convertible_;
    const bool automaticallyCancelOnStreamError_;
    // Whether the reader of the exported stream has paused the task; only
    // touched on the underlying queue. The task's own state is no guide: it
    // changes later, on the transfer thread.
    bool pausedForReader_ = false;
    Protected<StreamMutableState> streamMutableState_;
};

template <class S>
std::shared_ptr<DataStreamRequest>
DataStreamRequest::addSerializedStreamHandler(std::shared_ptr<const S> serializer, platform::DispatchQueuePtr queue,
                                              Handler<typename S::SerializedObject, DZError> handler) {
    using T = typename S::SerializedObject;
    using ResultType = platform::Result<T, DZError>;
    handler = platform::handlerOrNothing(std::move(handler));
    queue = oneAtATime(std::move(queue));
    std::weak_ptr<DataStreamRequest> weak = selfAsStream();
    appendStreamClosure([weak, serializer, queue, handler, serializing = chunkSerializationQueue()](const Data& chunk) {
        const auto self = weak.lock();
        if (!self) return;
        serializing->async([self, serializer, queue, handler, chunk] {
            auto outcome = serializeCatching([&] { return givenSerializer(serializer).serialize(chunk); });
            auto result = outcome ? ResultType::success(std::move(*outcome))
                                  : ResultType::failure(streamSerializationError(outcome.error()));
            self->underlyingQueue()->async([self, queue, handler, result = std::move(result)] {
                self->reportParsedValue(std::any(result));
                if (result.isFailure() && self->automaticallyCancelOnStreamError()) self->cancel();
                queue->async([self, handler, result] {
                    const Stream<T, DZError> stream{Event<T, DZError>::stream(result), self->token()};
                    self->captureStreamError([&] { handler(stream); });
                    self->runEnqueuedCompletionEvents();
                });
            });
        });
    });
    addStreamCompletion<T, DZError>(std::move(queue), std::move(handler));
    return selfAsStream();
}

template <class Success, class Failure>
void DataStreamRequest::addStreamCompletion(platform::DispatchQueuePtr queue, Handler<Success, Failure> handler) {
    auto self = selfAsStream();
    appendResponseSerializer([self, queue = platform::queueOrMain(std::move(queue)), handler = std::move(handler)] {
        self->underlyingQueue()->async([self, queue, handler] {
            self->recordResponseSerializerCompletion([self, queue, handler] {
                auto deliver = [self, queue, handler] {
                    queue->async([self, queue, handler] {
                        const Stream<Success, Failure> stream{Event<Success, Failure>::complete(self->makeCompletion()),
                                                              self->token()};
                        try {
                            handler(stream);
                        } catch (...) {
                            // A completion handler's error has nowhere left to go.
                        }
                    });
                };
                const bool now = self->streamMutableState_.write([&](StreamMutableState& s) {
                    if (s.numberOfExecutingStreams == 0) return true;
                    s.enqueuedCompletionEvents.push_back(deliver);
                    return false;
                });
                if (now) deliver();
            });
        });
    });
}

} // namespace dz
