#include "net/requests/DataStreamRequest.hpp"

#include "net/coding/TextDecoding.hpp"
#include "platform/urlsession/URLSession.hpp"

#include <mutex>

namespace dz {

void DataStreamRequest::CancellationToken::cancel() const {
    if (const auto request = request_.lock()) request->cancel();
}

DataStreamRequest::DataStreamRequest(platform::UUID id, std::shared_ptr<const URLRequestConvertible> convertible,
                                     bool automaticallyCancelOnStreamError, platform::DispatchQueuePtr underlyingQueue,
                                     platform::DispatchQueuePtr serializationQueue,
                                     std::shared_ptr<EventMonitor> eventMonitor,
                                     std::shared_ptr<RequestInterceptor> interceptor,
                                     std::weak_ptr<RequestDelegate> delegate)
    : BodyReceivingRequest(std::move(id), std::move(underlyingQueue), std::move(serializationQueue), std::move(eventMonitor),
              std::move(interceptor), std::move(delegate)),
      convertible_(std::move(convertible)),
      automaticallyCancelOnStreamError_(automaticallyCancelOnStreamError) {}

Request::TaskPtr DataStreamRequest::makeTaskForRequest(const platform::URLRequest& request,
                                                       platform::URLSession& session) {
    return session.dataTask(request);
}

void DataStreamRequest::finish(std::optional<DZError> error) {
    const auto output = streamMutableState_.write([](StreamMutableState& s) {
        s.bodyEnded = true;
        return std::exchange(s.outputStream, nullptr);
    });
    if (output) endExportedBody(*output, error ? error : this->error());
    Request::finish(std::move(error));
}

void DataStreamRequest::endExportedBody(BoundOutputStream& output, const std::optional<DZError>& failure) {
    // A body cut short by a failure or a cancel must not read as whole.
    if (failure)
        output.closeWithError(failure->asErrorPtr());
    else
        output.close();
}

void DataStreamRequest::reset() {
    const auto output = streamMutableState_.write([](StreamMutableState& s) {
        // The next attempt starts with nothing written to whatever stream is left.
        return std::exchange(s.outputStreamWritten, false) ? std::exchange(s.outputStream, nullptr) : nullptr;
    });
    if (output) {
        const auto failure = error();
        output->closeWithError(failure ? failure->asErrorPtr() : DZError::explicitlyCancelled().asErrorPtr());
    }
    pausedForReader_ = false; // the next attempt has a task of its own
    Request::reset();
}

void DataStreamRequest::appendReceivedData(const Data& chunk) {
    auto self = selfAsStream();
    const auto output = streamMutableState_.write([&](StreamMutableState& s) -> std::shared_ptr<BoundOutputStream> {
        // A cancel that found the task ended has finished the request while
        // the last pieces of the body may still be on their way from the
        // session. The body is over for everyone: the handlers have their
        // completion, or will have it, and the exported stream is closed.
        if (s.bodyEnded) return nullptr;
        s.numberOfExecutingStreams += static_cast<long>(s.streams.size());
        // One item runs the chunk's handlers, in arrival order.
        underlyingQueue()->async([self, streams = s.streams, chunk] {
            for (const auto& closure : streams) closure(chunk);
        });
        if (s.outputStream && !chunk.empty()) s.outputStreamWritten = true;
        return s.outputStream;
    });
    // Straight into the pipe, which never blocks: a write queued behind the
    // task's completion would find the stream already closed, and the reader
    // would take a cut body for a whole one.
    if (output) output->write(chunk.data(), chunk.size());
}

std::shared_ptr<DataStreamRequest> DataStreamRequest::addValidator(Validation validation) {
    // An empty callable checks nothing.
    if (!validation) return selfAsStream();
    appendCheckedValidator(
        [validation = std::move(validation)](DataStreamRequest&, const auto& request, const auto& response) {
            return validation(request, response);
        },
        [](const std::shared_ptr<DataStreamRequest>& self, const auto& request, const auto& response,
           const auto& result) {
            if (const auto& monitor = self->eventMonitor())
                monitor->requestDidValidateRequestResponseWithResult(self, request, response, result);
        });
    return selfAsStream();
}

std::shared_ptr<DataStreamRequest> DataStreamRequest::validate(std::vector<int> acceptableStatusCodes) {
    return addValidator([codes = std::move(acceptableStatusCodes)](const auto&, const auto& response) {
        return validation::statusCode(codes, response);
    });
}

std::shared_ptr<DataStreamRequest> DataStreamRequest::validate(std::vector<std::string> acceptableContentTypes) {
    return validate([types = std::move(acceptableContentTypes)] { return types; });
}

std::shared_ptr<DataStreamRequest>
DataStreamRequest::validate(std::function<std::vector<std::string>()> acceptableContentTypes) {
    if (!acceptableContentTypes) return selfAsStream();
    // A stream has no buffered body to excuse a wrong content type.
    return addValidator([types = std::move(acceptableContentTypes)](const auto&, const auto& response) {
        return validation::contentType(types(), response);
    });
}

std::shared_ptr<DataStreamRequest> DataStreamRequest::validate() {
    std::weak_ptr<DataStreamRequest> weak = selfAsStream();
    validate(validation::defaultAcceptableStatusCodes());
    return validate([weak] {
        const auto self = weak.lock();
        return validation::acceptableContentTypes(self ? self->lastRequest() : std::nullopt);
    });
}

std::shared_ptr<platform::InputStream> DataStreamRequest::makeInputStream(std::size_t bufferSize) {
    auto pair = BoundStreamPair::make(bufferSize);
    pair.output->open();
    std::weak_ptr<DataStreamRequest> weak = selfAsStream();
    pair.output->setFlowControl([weak] {
        if (const auto self = weak.lock()) {
            // Decided on the underlying queue from the pipe's current level, so
            // overtaking notifications cannot leave the transfer paused.
            self->underlyingQueue()->async([self] { self->holdBackOrGoOn(); });
        }
    });
    const bool ended = streamMutableState_.write([&](StreamMutableState& s) {
        if (s.bodyEnded) return true;
        s.outputStream = pair.output;
        s.outputStreamWritten = false; // the bytes so far went to the earlier stream
        return false;
    });
    // Nothing would ever close a stream exported after the end.
    if (ended) endExportedBody(*pair.output, error());
    // A transfer held back for the reader of a stream this one replaces would
    // otherwise wait for ever: the new, empty pipe never asks it to go on.
    underlyingQueue()->async([self = selfAsStream()] { self->holdBackOrGoOn(); });
    resume();
    return pair.input;
}

void DataStreamRequest::didResumeTask(const TaskPtr& task) {
    Request::didResumeTask(task);
    // The caller's resume has let a transfer held back for a lagging reader
    // go on; hold it back again while that reader still lags, or the body
    // piles up in the pipe.
    if (pausedForReader_) {
        pausedForReader_ = false;
        holdBackOrGoOn();
    }
}

void DataStreamRequest::holdBackOrGoOn() {
    const auto output = streamMutableState_.read([](const StreamMutableState& s) { return s.outputStream; });
    const auto task = lastTask();
    if (!task) return;
    const bool holdBack = output && output->shouldHoldBack();
    if (holdBack && !pausedForReader_) {
        pausedForReader_ = true;
        task->suspend();
    } else if (!holdBack && pausedForReader_) {
        pausedForReader_ = false;
        // A request its caller suspended stays suspended. Looked at and acted on
        // under the state's lock (task calls only post), so that a suspend
        // landing in between cannot be undone here.
        withState([&](MutableState& s) {
            if (s.state == State::resumed) task->resume();
        });
    }
}

std::shared_ptr<DataStreamRequest> DataStreamRequest::addStreamHandler(platform::DispatchQueuePtr queue,
                                                                       Handler<Data, Never> handler) {
    handler = platform::handlerOrNothing(std::move(handler));
    std::weak_ptr<DataStreamRequest> weak = selfAsStream();
    queue = oneAtATime(std::move(queue));
    appendStreamClosure([weak, queue, handler](const Data& chunk) {
        const auto self = weak.lock();
        if (!self) return;
        queue->async([self, handler, chunk] {
            const Stream<Data, Never> stream{Event<Data, Never>::stream(platform::Result<Data, Never>::success(chunk)),
                                             self->token()};
            self->captureStreamError([&] { handler(stream); });
            self->runEnqueuedCompletionEvents();
        });
    });
    addStreamCompletion<Data, Never>(std::move(queue), std::move(handler));
    return selfAsStream();
}

namespace {

// One handler's decoder: chunks are decoded one at a time on the serial
// serialization queue, and the tail is flushed only after the last of them.
struct SharedUTF8Decoder {
    std::mutex lock;
    UTF8ChunkDecoder decoder;
    std::string decode(const Data& chunk) {
        std::lock_guard guard(lock);
        return decoder.decode({reinterpret_cast<const char*>(chunk.data()), chunk.size()});
    }
    std::string finish() {
        std::lock_guard guard(lock);
        return decoder.finish();
    }
};

} // namespace

std::shared_ptr<DataStreamRequest> DataStreamRequest::addStringStreamHandler(platform::DispatchQueuePtr queue,
                                                                             Handler<std::string, Never> handler) {
    handler = platform::handlerOrNothing(std::move(handler));
    using ResultType = platform::Result<std::string, Never>;
    queue = oneAtATime(std::move(queue));
    auto decoder = std::make_shared<SharedUTF8Decoder>();
    std::weak_ptr<DataStreamRequest> weak = selfAsStream();
    appendStreamClosure([weak, queue, handler, decoder, serializing = chunkSerializationQueue()](const Data& chunk) {
        const auto self = weak.lock();
        if (!self) return;
        serializing->async([self, queue, handler, decoder, chunk] {
            auto text = decoder->decode(chunk);
            self->underlyingQueue()->async([self, queue, handler, text = std::move(text)] {
                const auto result = ResultType::success(text);
                self->reportParsedValue(std::any(result));
                queue->async([self, handler, result] {
                    const Stream<std::string, Never> stream{Event<std::string, Never>::stream(result), self->token()};
                    self->captureStreamError([&] { handler(stream); });
                    self->runEnqueuedCompletionEvents();
                });
            });
        });
    });
    // A character the body ended inside of reaches the handler as U+FFFD just
    // before the completion, on the same queue.
    addStreamCompletion<std::string, Never>(
        std::move(queue), [weak, handler, decoder](const Stream<std::string, Never>& completion) {
            const auto tail = decoder->finish();
            if (const auto self = weak.lock(); self && !tail.empty()) {
                const Stream<std::string, Never> stream{Event<std::string, Never>::stream(ResultType::success(tail)),
                                                        self->token()};
                // Thrown like any value's: the error is recorded and the
                // completion, made afresh, still comes and carries it.
                self->captureStreamError([&] { handler(stream); });
                handler(Stream<std::string, Never>{Event<std::string, Never>::complete(self->makeCompletion()),
                                                   self->token()});
                return;
            }
            handler(completion);
        });
    return selfAsStream();
}

void DataStreamRequest::appendStreamClosure(ChunkClosure closure) {
    streamMutableState_.write([&](StreamMutableState& s) { s.streams.push_back(std::move(closure)); });
}

void DataStreamRequest::captureStreamError(const std::function<void()>& call) {
    try {
        call();
    } catch (...) {
        setError(streamSerializationError(currentExceptionAsError()));
        cancel();
    }
}

void DataStreamRequest::runEnqueuedCompletionEvents() {
    streamMutableState_.write([&](StreamMutableState& s) {
        s.numberOfExecutingStreams -= 1;
        if (s.numberOfExecutingStreams == 0 && !s.enqueuedCompletionEvents.empty()) {
            underlyingQueue()->async([events = std::move(s.enqueuedCompletionEvents)] {
                for (const auto& event : events) event();
            });
            s.enqueuedCompletionEvents.clear();
        }
    });
}

DataStreamRequest::Completion DataStreamRequest::makeCompletion() const {
    return Completion{lastRequest(), response(), lastMetricsRecord(), error()};
}

DZError DataStreamRequest::streamSerializationError(const ErrorPtr& error) {
    return DZError::castFromErrorOrDefault(error, [&] {
        return DZError::responseSerializationFailed(
            DZError::ResponseSerializationFailureReason::customSerializationFailed(error));
    });
}

void DataStreamRequest::reportParsedValue(const std::any& result) {
    if (const auto& monitor = eventMonitor()) monitor->requestDidParseStreamValue(selfAsStream(), result);
}

} // namespace dz
