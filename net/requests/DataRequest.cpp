/*
 * Keeps DataRequest's body in memory. Chunks from the session delegate are appended to a protected
 * optional buffer, mirrored into download progress and forwarded to the progress handler's queue.
 * Validators and response handlers are queued on the base request as closures that read the buffer
 * when they run, not when they are added. Each response handler builds its result, moves to the
 * underlying queue to build the response record and notify the event monitor, then gives a
 * delivery closure to completeResponseSerializer, which records it on the underlying queue. reset
 * clears the buffer together with the base state, so a retry starts empty.
 */
#include "net/requests/DataRequest.hpp"

#include "platform/urlsession/URLSession.hpp"

namespace dz {

namespace {

// The data serializer of a handler that takes every default: all such
// handlers share one, which holds nothing that changes, instead of each
// making its own.
std::shared_ptr<const DataResponseSerializer> dataSerializerFor(DataPreprocessorPtr preprocessor,
                                                                 EmptyResponseCodes codes,
                                                                 EmptyRequestMethods methods) {
    // Function-local statics are initialised once, without races, on first use; the default lists
    // are fetched once and then compared by value.
    static const auto defaultCodes = ResponseSerializerSettings::defaultEmptyResponseCodes();
    static const auto defaultMethods = ResponseSerializerSettings::defaultEmptyRequestMethods();
    static const auto shared = std::make_shared<const DataResponseSerializer>();
    // A null preprocessor counts as the default. Example: null, with the default codes and
    // methods, returns the shared serializer; any other code list gets a serializer of its own.
    if ((!preprocessor || preprocessor == ResponseSerializerSettings::defaultDataPreprocessor()) &&
        codes == defaultCodes && methods == defaultMethods)
        return shared;
    return std::make_shared<const DataResponseSerializer>(std::move(preprocessor), std::move(codes),
                                                          std::move(methods));
}

} // namespace

DataRequest::DataRequest(platform::UUID id, std::shared_ptr<const URLRequestConvertible> convertible,
                         platform::DispatchQueuePtr underlyingQueue, platform::DispatchQueuePtr serializationQueue,
                         std::shared_ptr<EventMonitor> eventMonitor, std::shared_ptr<RequestInterceptor> interceptor,
                         std::weak_ptr<RequestDelegate> delegate)
    : BodyReceivingRequest(std::move(id), std::move(underlyingQueue), std::move(serializationQueue), std::move(eventMonitor),
              std::move(interceptor), std::move(delegate)),
      convertible_(std::move(convertible)) {}

// The lambda returns the buffer by value, so each call copies the whole body.
std::optional<Data> DataRequest::data() const {
    return dataMutableState_.read([](const DataMutableState& s) { return s.data; });
}

void DataRequest::appendReceivedData(const Data& chunk) {
    // A cancel that found the task ended has finished the attempt while the
    // last pieces of its body may still be on their way from the session:
    // the body stays as its handlers were given it, until a retry starts
    // another.
    if (inspectState([](const MutableState& s) { return s.finishBegun; })) return;
    // The first chunk sets the buffer even when it is empty, so an empty body received reads as
    // present, unlike a body not yet begun.
    dataMutableState_.write([&](DataMutableState& s) {
        if (!s.data)
            s.data = chunk;
        else
            s.data->insert(s.data->end(), chunk.begin(), chunk.end());
    });
    // Progress is updated after the write lock is released.
    updateProgress();
}

void DataRequest::updateProgress() {
    // Only the size is read: copying the buffer on every chunk would make a
    // large body quadratic.
    const auto received = dataMutableState_.read(
        [](const DataMutableState& s) { return static_cast<std::int64_t>(s.data ? s.data->size() : 0); });
    // The task and the handler in one step.
    auto [task, entry] = inspectState([](const MutableState& s) {
        // The last task is the current attempt's.
        return std::pair(s.tasks.empty() ? nullptr : s.tasks.back(), s.downloadProgressHandler);
    });
    // The total stays unknown until a task has a response that states a length.
    std::int64_t expected = platform::URLResponse::unknownLength;
    if (task)
        if (const auto response = task->response()) expected = response->expectedContentLength();
    downloadProgress()->setTotalUnitCount(expected);
    downloadProgress()->setCompletedUnitCount(received);

    // Without a handler or a queue the progress counts are still updated, but no one is called.
    if (!entry || !entry->queue) return;
    // The captured pointer keeps the request alive until the block runs.
    auto self = shared_from_this();
    entry->queue->async([self] {
        // The handler registered when this runs is the one called.
        if (const auto current = self->downloadProgressHandler(); current && current->handler)
            current->handler(*self->downloadProgress());
    });
}

std::shared_ptr<DataRequest> DataRequest::addValidator(Validation validation) {
    // An empty callable checks nothing.
    if (!validation) return selfAsData();
    // The first closure reads data() at validation time, through the reference it is passed; the
    // second reports the outcome to the event monitor, if there is one.
    appendCheckedValidator(
        [validation = std::move(validation)](DataRequest& self, const auto& request, const auto& response) {
            return validation(request, response, self.data());
        },
        [](const std::shared_ptr<DataRequest>& self, const auto& request, const auto& response, const auto& result) {
            if (const auto& monitor = self->eventMonitor())
                monitor->requestDidValidateRequestResponseDataWithResult(self, request, response, self->data(), result);
        });
    return selfAsData();
}

std::shared_ptr<DataRequest> DataRequest::validate(std::vector<int> acceptableStatusCodes) {
    // The code list is captured by value and checked against the response when the validator runs.
    return addValidator([codes = std::move(acceptableStatusCodes)](const auto&, const auto& response, const auto&) {
        return validation::statusCode(codes, response);
    });
}

std::shared_ptr<DataRequest> DataRequest::validate(std::vector<std::string> acceptableContentTypes) {
    // A fixed list is wrapped in a function, so both content-type overloads go through one path.
    return validate([types = std::move(acceptableContentTypes)] { return types; });
}

std::shared_ptr<DataRequest> DataRequest::validate(std::function<std::vector<std::string>()> acceptableContentTypes) {
    if (!acceptableContentTypes) return selfAsData();
    return addValidator([types = std::move(acceptableContentTypes)](const auto&, const auto& response, const auto& data) {
        return validation::contentType(types(), response, data);
    });
}

std::shared_ptr<DataRequest> DataRequest::validate() {
    // A weak pointer, because the validator is stored in the request itself and a strong capture
    // would make the request keep itself alive.
    std::weak_ptr<DataRequest> weak = selfAsData();
    validate(validation::defaultAcceptableStatusCodes());
    // The request's "Accept" header is read when the validator runs.
    return validate([weak] {
        const auto self = weak.lock();
        // Once the request is gone, no request is passed.
        return validation::acceptableContentTypes(self ? self->lastRequest() : std::nullopt);
    });
}

std::shared_ptr<DataRequest>
DataRequest::addResponseHandler(platform::DispatchQueuePtr queue,
                                std::function<void(const DataResponse<std::optional<Data>, DZError>&)> handler) {
    using Response = DataResponse<std::optional<Data>, DZError>;
    auto self = selfAsData();
    appendResponseSerializer([self, queue = platform::queueOrMain(std::move(queue)),
                              handler = sharedResponseHandler<Response>(std::move(handler))] {
        // A recorded error wins over the body: the result fails with that error, otherwise it
        // succeeds with data(), which may be absent.
        const auto recorded = self->error();
        auto result = recorded ? Response::ResultType::failure(*recorded) : Response::ResultType::success(self->data());
        // Each of these blocks runs once, so what it holds moves on.
        self->underlyingQueue()->async([self, queue, handler, result = std::move(result)]() mutable {
            // A duration of 0, since this handler runs no serializer to time.
            Response response(self->lastRequest(), self->response(), self->data(), self->lastMetricsRecord(), 0,
                              std::move(result));
            // The std::any is built only for a monitor that takes parsed responses.
            if (const auto& monitor = self->eventMonitor(); monitor && monitor->takesParsedResponses())
                monitor->requestDidParseResponse(self, std::any(response));
            // The delivery is recorded rather than run now; completeResponseSerializer passes it
            // to the base.
            self->completeResponseSerializer(responseDelivery(queue, handler, std::move(response)));
        });
    });
    return self;
}

std::shared_ptr<DataRequest>
DataRequest::addDataResponseHandler(platform::DispatchQueuePtr queue, DataPreprocessorPtr dataPreprocessor,
                                    EmptyResponseCodes emptyResponseCodes, EmptyRequestMethods emptyRequestMethods,
                                    std::function<void(const DataResponse<Data, DZError>&)> handler) {
    // Data handlers with every default share one serializer through dataSerializerFor; the string
    // and JSON handlers below always make their own.
    return responseWithDataSerializer<DataResponseSerializer>(
        std::move(queue),
        dataSerializerFor(std::move(dataPreprocessor), std::move(emptyResponseCodes), std::move(emptyRequestMethods)),
        std::move(handler));
}

std::shared_ptr<DataRequest>
DataRequest::addStringResponseHandler(platform::DispatchQueuePtr queue, DataPreprocessorPtr dataPreprocessor,
                                      std::optional<StringEncoding> encoding, EmptyResponseCodes emptyResponseCodes,
                                      EmptyRequestMethods emptyRequestMethods,
                                      std::function<void(const DataResponse<std::string, DZError>&)> handler) {
    return responseWithDataSerializer<StringResponseSerializer>(
        std::move(queue),
        std::make_shared<const StringResponseSerializer>(std::move(dataPreprocessor), encoding,
                                                         std::move(emptyResponseCodes), std::move(emptyRequestMethods)),
        std::move(handler));
}

std::shared_ptr<DataRequest>
DataRequest::addJSONResponseHandler(platform::DispatchQueuePtr queue, DataPreprocessorPtr dataPreprocessor,
                                    EmptyResponseCodes emptyResponseCodes, EmptyRequestMethods emptyRequestMethods,
                                    JSONReadingOptions options,
                                    std::function<void(const DataResponse<nlohmann::json, DZError>&)> handler) {
    return responseWithDataSerializer<JSONResponseSerializer>(
        std::move(queue),
        std::make_shared<const JSONResponseSerializer>(std::move(dataPreprocessor), std::move(emptyResponseCodes),
                                                       std::move(emptyRequestMethods), options),
        std::move(handler));
}

// The base resets first, then the buffer is cleared, so data() is absent until the next attempt's
// first chunk.
void DataRequest::reset() {
    Request::reset();
    dataMutableState_.write([](DataMutableState& s) { s.data.reset(); });
}

// The plain data task of the session.
Request::TaskPtr DataRequest::makeTaskForRequest(const platform::URLRequest& request, platform::URLSession& session) {
    return session.dataTask(request);
}

// Forwards to serializationErrorOf.
DZError DataRequest::serializationError(const ErrorPtr& error) { return serializationErrorOf(error); }

void DataRequest::completeResponseSerializer(std::function<void()> delivery) {
    auto self = shared_from_this();
    // The step captures the request, so the request outlives the move to the underlying queue.
    auto step = [self, delivery = std::move(delivery)]() mutable {
        self->recordResponseSerializerCompletion(std::move(delivery));
    };
    // The serializer list belongs to the underlying queue; a retrier may
    // answer from elsewhere.
    if (underlyingQueue()->isCurrent())
        step();
    else
        underlyingQueue()->async(std::move(step));
}

} // namespace dz
