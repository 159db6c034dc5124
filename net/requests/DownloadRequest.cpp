/*
 * Makes a request whose body the platform saves to a temporary file, then moves that file to where
 * the caller's destination names once the task ends. handleFinishedDownload asks the destination
 * for a URL and applies its options. It records the outcome through finishDownload, which sets
 * fileURL or the request's error; validators and response serializers read fileURL. Cancelling
 * goes through one routine that may ask the task for resume data, which is stored in
 * mutableDownloadState_ and preferred by resumeData(). Destination folders come from $HOME, the
 * XDG user-dirs file and XDG_CACHE_HOME. movedByEarlierAttempt survives reset so that a retry can
 * replace its own earlier file, and cleanup forgets it.
 */
#include "net/requests/DownloadRequest.hpp"

#include "platform/foundation/FileSystem.hpp"
#include "platform/urlsession/URLSession.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace dz {

namespace {

// $HOME is taken only when it is an absolute path. Otherwise the password database entry of the
// real user id is used. When neither gives one, the answer is an empty string, which callers treat
// as no home folder.
std::string homeDirectory() {
    if (const char* home = std::getenv("HOME"); home && *home == '/') return home;
    if (const passwd* entry = getpwuid(getuid()); entry && entry->pw_dir) return entry->pw_dir;
    return {};
}

// An XDG user folder from user-dirs.dirs ("$HOME/..." or an absolute path),
// else $HOME/<fallback>. A folder set to the home folder itself is one the
// user switched off; it is never answered, so that a file name suggested by
// a server cannot land among the home folder's own (dot) files.
std::string xdgUserDirectory(const std::string& home, const std::string& key, const std::string& fallback) {
    // XDG_CONFIG_HOME counts only when it is absolute; a relative or empty value falls back to
    // $HOME/.config.
    std::string configHome;
    if (const char* c = std::getenv("XDG_CONFIG_HOME"); c && *c == '/')
        configHome = c;
    else
        configHome = home + "/.config";
    // A missing or unreadable file leaves the stream failed, so the loop never runs and the
    // fallback is answered.
    std::ifstream in(configHome + "/user-dirs.dirs");
    std::string line;
    // For key XDG_DOWNLOAD_DIR the prefix is XDG_DOWNLOAD_DIR=" and the value is what lies between
    // it and the line's last character, a quote.
    const std::string prefix = key + "=\"";
    while (std::getline(in, line)) {
        // Only lines that start with the prefix and end in a quote count. The size test rejects a
        // line that is just the prefix, whose last quote is the opening one. The first line
        // passing every test wins.
        if (line.rfind(prefix, 0) != 0 || line.size() < prefix.size() + 1 || line.back() != '"') continue;
        std::string value = line.substr(prefix.size(), line.size() - prefix.size() - 1);
        // Example: with home /home/u, $HOME/Downloads becomes /home/u/Downloads. A value starting
        // with any other variable does not begin with a slash and is skipped below.
        if (value.rfind("$HOME", 0) == 0) value = home + value.substr(5);
        if (value.empty() || value.front() != '/') continue;
        std::error_code ec;
        // Appending an empty component and normalizing makes /home/u, /home/u/ and /home/u/./
        // compare equal as folders.
        const auto asFolder = [](const std::string& p) { return (std::filesystem::path(p) / "").lexically_normal(); };
        // equivalent also catches a link to the home folder. When either path cannot be resolved,
        // it reports false through ec instead of throwing, and only the textual test decides.
        if (asFolder(value) == asFolder(home) || std::filesystem::equivalent(value, home, ec))
            continue;
        return value;
    }
    // Reached when no line qualifies, so a switched-off or missing entry gives, for example,
    // /home/u/Downloads.
    return home + "/" + fallback;
}

// A folder itself, not a link to one.
bool isRealDirectory(const std::string& path) {
    // lstat does not follow links, so a link to a folder reads as not a folder, and a path that
    // cannot be examined answers false.
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

} // namespace

// MARK: destinations

std::vector<platform::URL> DownloadRequest::urlsForDirectory(SearchPathDirectory directory, SearchPathDomainMask domain) {
    // Only the user domain resolves to folders; every other mask answers an empty list.
    if (domain != SearchPathDomainMask::userDomainMask) return {};
    const std::string home = homeDirectory();
    // Without a home folder no folder is offered, so a suggested destination keeps the temporary
    // URL.
    if (home.empty()) return {};
    std::string path;
    switch (directory) {
    case SearchPathDirectory::documentDirectory:
        path = xdgUserDirectory(home, "XDG_DOCUMENTS_DIR", "Documents");
        break;
    case SearchPathDirectory::downloadsDirectory:
        path = xdgUserDirectory(home, "XDG_DOWNLOAD_DIR", "Downloads");
        break;
    case SearchPathDirectory::desktopDirectory:
        path = xdgUserDirectory(home, "XDG_DESKTOP_DIR", "Desktop");
        break;
    // The cache folder does not come from user-dirs.dirs: it is XDG_CACHE_HOME when absolute, else
    // $HOME/.cache.
    case SearchPathDirectory::cachesDirectory:
        if (const char* c = std::getenv("XDG_CACHE_HOME"); c && *c == '/')
            path = c;
        else
            path = home + "/.cache";
        break;
    }
    // Each of the four folders sets path, and the answer is a one-element list.
    return {platform::URL::fileURL(path)};
}

DownloadRequest::Destination DownloadRequest::suggestedDownloadDestination(SearchPathDirectory directory,
                                                                           SearchPathDomainMask domain, Options options) {
    // The folders are resolved each time the closure runs, at the end of a download, so
    // environment or user-dirs changes made after creation are seen.
    return [directory, domain, options](const platform::URL& temporaryURL, const platform::HTTPURLResponse& response) {
        const auto folders = urlsForDirectory(directory, domain);
        if (folders.empty()) return DestinationChoice{temporaryURL, options};
        // Example: Downloads at /home/u/Downloads and a response suggesting report.pdf give
        // /home/u/Downloads/report.pdf, with the captured options.
        return DestinationChoice{folders.front().appendingPathComponent(response.suggestedFilename()), options};
    };
}

// Example: /tmp/abc.tmp becomes /tmp/Durizovad_abc.tmp, in the same folder as the temporary file.
platform::URL DownloadRequest::defaultDestinationURL(const platform::URL& temporaryURL) {
    return temporaryURL.deletingLastPathComponent().appendingPathComponent("Durizovad_" +
                                                                           temporaryURL.lastPathComponent());
}

DownloadRequest::Destination DownloadRequest::defaultDestination() {
    // The response is ignored; the URL depends only on the temporary file.
    return [](const platform::URL& temporaryURL, const platform::HTTPURLResponse&) {
        return DestinationChoice{defaultDestinationURL(temporaryURL), Options()};
    };
}

// MARK: creation and state

DownloadRequest::DownloadRequest(platform::UUID id, Downloadable downloadable, platform::DispatchQueuePtr underlyingQueue,
                                 platform::DispatchQueuePtr serializationQueue, std::shared_ptr<EventMonitor> eventMonitor,
                                 std::shared_ptr<RequestInterceptor> interceptor, std::weak_ptr<RequestDelegate> delegate,
                                 Destination destination)
    : Request(std::move(id), std::move(underlyingQueue), std::move(serializationQueue), std::move(eventMonitor),
              std::move(interceptor), std::move(delegate)),
      downloadable_(std::move(downloadable)),
      destination_(destination ? std::move(destination) : defaultDestination()) {}

// Set only by a successful finishDownload and cleared by reset.
std::optional<platform::URL> DownloadRequest::fileURL() const {
    return mutableDownloadState_.read([](const DownloadMutableState& s) { return s.fileURL; });
}

// Resume data stored by a producing cancel wins over whatever the error carries.
std::optional<platform::Data> DownloadRequest::resumeData() const {
    auto stored = mutableDownloadState_.read([](const DownloadMutableState& s) { return s.resumeData; });
    if (stored) return stored;
    if (const auto e = error()) return e->downloadResumeData();
    return std::nullopt;
}

std::shared_ptr<const URLRequestConvertible> DownloadRequest::convertible() const {
    // request() is null when the download starts from resume data, and then no convertible is
    // offered.
    const auto* source = downloadable_.request();
    return source ? *source : nullptr;
}

std::optional<platform::Data> DownloadRequest::resumeDataToStartFrom() const {
    const auto* data = downloadable_.resumeData();
    // Copies the resume data, or answers nullopt for a request-based download.
    return data ? std::optional<platform::Data>(*data) : std::nullopt;
}

Request::TaskPtr DownloadRequest::makeTaskForRequest(const platform::URLRequest& request, platform::URLSession& session) {
    return session.downloadTask(request);
}

Request::TaskPtr DownloadRequest::makeTaskForResumeData(const platform::Data& data, platform::URLSession& session) {
    return session.downloadTaskWithResumeData(data);
}

// Clears the earlier attempt's result and resume data before a retry. It keeps
// movedByEarlierAttempt, which handleFinishedDownload uses to replace that attempt's file.
void DownloadRequest::reset() {
    Request::reset();
    mutableDownloadState_.write([](DownloadMutableState& s) {
        s.resumeData.reset();
        s.fileURL.reset();
    });
}

void DownloadRequest::cleanup() {
    // Forgotten before the base cleanup runs, so no later finish unlinks the file handed to the
    // caller.
    mutableDownloadState_.write([](DownloadMutableState& s) { s.movedByEarlierAttempt.reset(); });
    Request::cleanup();
}

HTTPResponsePtr DownloadRequest::httpResponse() const {
    const auto task = lastTask();
    // Null when there is no task yet, the task has no response, or the response is not an HTTP
    // one.
    return std::dynamic_pointer_cast<const platform::HTTPURLResponse>(task ? task->response() : nullptr);
}

// MARK: progress and the finished file

void DownloadRequest::updateProgress(std::int64_t bytes, std::int64_t totalBytesExpected) {
    // The total is replaced on each report while the completed count grows by this report's bytes,
    // so bytes is the amount written since the previous report.
    downloadProgress()->setTotalUnitCount(totalBytesExpected);
    downloadProgress()->addCompletedUnitCount(bytes);

    const auto entry = downloadProgressHandler();
    // With no handler, or one without a queue, no block is queued.
    if (!entry || !entry->queue) return;
    // The captured strong self keeps the request alive until the block has run.
    entry->queue->async([self = shared_from_this()] {
        // The handler registered when this runs is the one called.
        if (const auto current = self->downloadProgressHandler(); current && current->handler)
            current->handler(*self->downloadProgress());
    });
}

void DownloadRequest::handleFinishedDownload(const TaskPtr& task, const platform::URL& location) {
    // A cancel that found the task ended has finished the request before
    // this reached it: its handlers were told of no file, and none is moved
    // into place for it now. The platform removes the file.
    if (inspectState(&Request::endedByCancel)) return;
    // The platform removes `location` once this returns, so the move happens here.
    DestinationChoice choice{defaultDestinationURL(location), Options()};
    // Without an HTTP response the caller's destination is never asked; the default URL beside the
    // temporary file, with no options, is used.
    if (const auto response = httpResponse()) choice = destination_(location, *response);
    const platform::URL& destinationURL = choice.destinationURL;
    // The monitor hears of the chosen URL before it is checked, so it also hears of destinations
    // whose move then fails.
    if (const auto& monitor = eventMonitor()) monitor->requestDidCreateDestinationURL(selfAsDownload(), destinationURL);

    // Each failure below finishes the download with both the temporary and destination URLs
    // attached, and moves nothing.
    const auto failWith = [&](platform::ErrorPtr error) {
        finishDownload(task, platform::Result<platform::URL, DZError>::failure(
                                 DZError::downloadedFileMoveFailed(std::move(error), location, destinationURL)));
    };
    // A non-file URL, such as an http one, has no path on disk to move to.
    if (!destinationURL.isFileURL()) {
        failWith(platform::posixError(EINVAL, "the destination is not a file URL"));
        return;
    }
    // The system reads a path up to its first NUL byte: one holding such a
    // byte would name another, shorter path than the one asked for.
    const auto systemPath = destinationURL.fileSystemPath();
    if (!systemPath) {
        failWith(platform::posixError(EINVAL, "the destination's path holds a NUL byte"));
        return;
    }
    const std::string& path = *systemPath;
    // Removal is tried only when the option is set and something exists at the path; without it,
    // an existing file makes the no-replace move fail.
    if (choice.options.contains(Options::removePreviousFile()) && platform::fileExists(path)) {
        // The option replaces a file; a folder at the destination (and all it
        // holds) is never thrown away for it.
        if (isRealDirectory(path)) {
            failWith(platform::posixError(EISDIR, "the destination is a folder"));
            return;
        }
        if (auto removed = platform::removeItem(path); removed.isFailure()) {
            failWith(removed.error());
            return;
        }
    }
    if (choice.options.contains(Options::createIntermediateDirectories())) {
        std::error_code ec;
        // Creates the destination's parent and any missing folders above it; a parent that already
        // exists is no error.
        std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
        if (ec) {
            failWith(platform::posixError(ec.value(), "creating the destination's folder"));
            return;
        }
    }
    // A retry lands where the attempt before it did: the file that attempt
    // moved there (and no other) gives way to this one.
    const auto earlier = mutableDownloadState_.read([](const DownloadMutableState& s) { return s.movedByEarlierAttempt; });
    // The earlier file is unlinked only when the same path still holds a regular file with the
    // same device and inode. Anything put there since, or a link, is left in place and makes the
    // move below fail.
    if (earlier && earlier->path == path) {
        struct stat info {};
        if (::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
            static_cast<std::uint64_t>(info.st_dev) == earlier->device &&
            static_cast<std::uint64_t>(info.st_ino) == earlier->inode)
            ::unlink(path.c_str());
    }
    // Never replaces a file that is already there.
    if (auto moved = platform::moveItemNoReplace(location.path(), path); moved.isFailure()) {
        failWith(moved.error());
        return;
    }
    // The moved file's identity is recorded so a retry can recognise it. If lstat fails, nothing
    // is recorded and any earlier record is dropped.
    std::optional<MovedFile> landed;
    if (struct stat info {}; ::lstat(path.c_str(), &info) == 0)
        landed = MovedFile{path, static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
    mutableDownloadState_.write([&](DownloadMutableState& s) { s.movedByEarlierAttempt = std::move(landed); });
    finishDownload(task, platform::Result<platform::URL, DZError>::success(destinationURL));
}

// The monitor hears of every result first. A success then becomes fileURL and a failure becomes
// the request's error.
void DownloadRequest::finishDownload(const TaskPtr& task, const platform::Result<platform::URL, DZError>& result) {
    if (const auto& monitor = eventMonitor())
        monitor->requestDidFinishDownloadingUsingTaskWithResult(selfAsDownload(), task, result);
    if (result.isSuccess()) {
        mutableDownloadState_.write([&](DownloadMutableState& s) { s.fileURL = result.value(); });
    } else {
        setError(result.error());
    }
}

// MARK: cancelling

std::shared_ptr<Request> DownloadRequest::cancel() {
    // Plain cancel asks for no resume data.
    cancelWithOptionalResumeData(nullptr, false);
    return shared_from_this();
}

std::shared_ptr<DownloadRequest> DownloadRequest::cancelProducingResumeData(bool produceResumeData) {
    cancelWithOptionalResumeData(nullptr, produceResumeData);
    return selfAsDownload();
}

std::shared_ptr<DownloadRequest>
DownloadRequest::cancelWithResumeDataHandler(std::function<void(std::optional<platform::Data>)> handler) {
    cancelWithOptionalResumeData(std::move(handler), true);
    return selfAsDownload();
}

// All three cancel calls end here. The state check, the state change and the task calls happen
// inside one withState call, so only one cancel gets past the check.
void DownloadRequest::cancelWithOptionalResumeData(std::function<void(std::optional<platform::Data>)> handler,
                                                   bool produce) {
    auto self = selfAsDownload();
    withState([&](MutableState& s) {
        // A second cancel, or one after the request finished, does nothing and never calls the
        // handler.
        if (s.state == State::cancelled || s.state == State::finished) return;
        s.state = State::cancelled;
        // didCancel is queued on the underlying queue rather than run here inside withState.
        underlyingQueue()->async([self] { self->didCancel(); });

        // Only the latest task is looked at; earlier attempts' tasks are left as they are.
        const TaskPtr task = s.tasks.empty() ? nullptr : s.tasks.back();
        const auto download = std::dynamic_pointer_cast<platform::URLSessionDownloadTask>(task);
        // With no download task, or one already completed, there is nothing to stop. The request
        // finishes without it and no resume data is asked for.
        if (!download || download->state() == platform::URLSessionTask::State::completed) {
            finishAfterCancelWithoutTask(task);
            return;
        }
        // Task calls only post to the transfer thread, so they are safe under the lock.
        s.taskMovedByTransition = task;
        // Without resume data, didCancelTask is queued at once instead of waiting on any answer
        // from the platform.
        if (!produce) {
            queueTaskEvent(&Request::didCancelTask, task);
            download->resume();
            download->cancel();
            return;
        }
        download->resume();
        // The producing cancel answers later with resume data or nothing; the request is held
        // strongly until then.
        download->cancelByProducingResumeData([self, task, handler](std::optional<platform::Data> data) {
            // The answer replaces any stored resume data, so an empty answer clears it.
            self->mutableDownloadState_.write([&](DownloadMutableState& state) { state.resumeData = data; });
            // The task's end is queued right behind this answer on the same
            // queue: reported from here, the cancel comes before it (and the
            // request's finish), with the resume data already kept.
            if (self->underlyingQueue()->isCurrent())
                self->didCancelTask(task);
            else
                self->underlyingQueue()->async([self, task] { self->didCancelTask(task); });
            // The handler is called directly from the platform's answer, after didCancelTask has
            // run or been queued, not posted to a caller's queue.
            if (handler) handler(std::move(data));
        });
    });
}

// MARK: validation

std::shared_ptr<DownloadRequest> DownloadRequest::validate(Validation validation) {
    // An empty callable checks nothing.
    if (!validation) return selfAsDownload();
    // A weak reference keeps the stored validator from holding the request alive.
    std::weak_ptr<DownloadRequest> weak = selfAsDownload();
    appendValidator([weak, validation = std::move(validation)] {
        const auto self = weak.lock();
        // Skipped when the request is gone or an error is already recorded, so a later validator
        // never overwrites an earlier failure.
        if (!self || self->error()) return;
        const auto response = self->httpResponse();
        // A missing or non-HTTP response is neither validated nor reported to the monitor.
        if (!response) return;
        const auto request = self->lastRequest();
        const auto fileURL = self->fileURL();
        const auto result = validation::catching([&] { return validation(request, *response, fileURL); });
        if (result.isFailure()) {
            const auto& error = result.error();
            // A DZError failure is kept as it is; any other error is wrapped as
            // customValidationFailed.
            self->setError(DZError::castFromErrorOrDefault(error, [&] {
                return DZError::responseValidationFailed(
                    DZError::ResponseValidationFailureReason::customValidationFailed(error));
            }));
        }
        // The monitor hears of passed and failed validations alike.
        if (const auto& monitor = self->eventMonitor())
            monitor->requestDidValidateRequestResponseFileURLWithResult(self, request, response, fileURL, result);
    });
    return selfAsDownload();
}

std::shared_ptr<DownloadRequest> DownloadRequest::validate(std::vector<int> acceptableStatusCodes) {
    // Only the response's status code is checked; the request and file are ignored.
    return validate([codes = std::move(acceptableStatusCodes)](const auto&, const auto& response, const auto&) {
        return validation::statusCode(codes, response);
    });
}

std::shared_ptr<DownloadRequest> DownloadRequest::validate(std::vector<std::string> acceptableContentTypes) {
    // The fixed list is wrapped in a function returning it, so it takes the lazy overload's path.
    return validate([types = std::move(acceptableContentTypes)] { return types; });
}

std::shared_ptr<DownloadRequest>
DownloadRequest::validate(std::function<std::vector<std::string>()> acceptableContentTypes) {
    // An empty function adds no validator.
    if (!acceptableContentTypes) return selfAsDownload();
    // The types are asked for each time the validator runs, and the finished file is checked too.
    return validate([types = std::move(acceptableContentTypes)](const auto&, const auto& response, const auto& fileURL) {
        return validation::contentType(types(), response, fileURL);
    });
}

std::shared_ptr<DownloadRequest> DownloadRequest::validate() {
    std::weak_ptr<DownloadRequest> weak = selfAsDownload();
    // Two validators are appended, the status-code one first.
    validate(validation::defaultAcceptableStatusCodes());
    // The request's "Accept" header is read when the validator runs.
    return validate([weak] {
        const auto self = weak.lock();
        // If the request is gone, nullopt stands in for the last request.
        return validation::acceptableContentTypes(self ? self->lastRequest() : std::nullopt);
    });
}

ValidationResult validation::contentType(const std::vector<std::string>& acceptable,
                                         const platform::HTTPURLResponse& response,
                                         const std::optional<platform::URL>& fileURL) {
    // With no finished file, validation fails even when the content type would pass.
    if (!fileURL)
        return ValidationResult::failure(
            DZError::responseValidationFailed(DZError::ResponseValidationFailureReason::dataFileNil()).asErrorPtr());
    // The size is read from disk at validation time.
    const auto size = platform::fileSize(fileURL->path());
    if (!size)
        return ValidationResult::failure(
            DZError::responseValidationFailed(DZError::ResponseValidationFailureReason::dataFileReadFailed(*fileURL))
                .asErrorPtr());
    // Example: a 0-byte file passes whatever the Content-Type is, while a 10-byte file goes on to
    // the response-only check.
    if (*size == 0) return ValidationResult::success();
    return contentType(acceptable, response);
}

// MARK: response handlers

void DownloadRequest::completeResponseSerializer(std::function<void()> delivery) {
    // The step holds a strong reference to the request until the completion is recorded.
    auto step = [self = shared_from_this(), delivery = std::move(delivery)]() mutable {
        self->recordResponseSerializerCompletion(std::move(delivery));
    };
    // The serializer list belongs to the underlying queue; a retrier may
    // answer from elsewhere.
    if (underlyingQueue()->isCurrent())
        step();
    else
        underlyingQueue()->async(std::move(step));
}

std::shared_ptr<DownloadRequest> DownloadRequest::appendRawResponseHandler(
    platform::DispatchQueuePtr queue,
    std::function<void(const DownloadResponse<std::optional<platform::URL>, DZError>&)> handler) {
    using Response = DownloadResponse<std::optional<platform::URL>, DZError>;
    auto self = selfAsDownload();
    appendResponseSerializer([self, queue = platform::queueOrMain(std::move(queue)),
                              handler = sharedResponseHandler<Response>(std::move(handler))] {
        // A recorded error makes the result a failure. Otherwise it is a success carrying fileURL,
        // which is nullopt when nothing was moved.
        const auto recorded = self->error();
        auto result =
            recorded ? Response::ResultType::failure(*recorded) : Response::ResultType::success(self->fileURL());
        self->underlyingQueue()->async([self, queue, handler, result = std::move(result)] {
            // The duration is 0 because no serializer runs for the raw handler.
            Response response = self->makeResponse<std::optional<platform::URL>>(0, result);
            if (const auto& monitor = self->eventMonitor(); monitor && monitor->takesParsedResponses())
                monitor->requestDidParseDownloadResponse(self, std::any(response));
            // Unlike serialized responses, the raw response is delivered without any retry
            // decision.
            self->completeResponseSerializer(responseDelivery(queue, handler, std::move(response)));
        });
    });
    return self;
}

// Delivers the finished download's file URL through the generic serializer path.
std::shared_ptr<DownloadRequest>
DownloadRequest::responseURL(platform::DispatchQueuePtr queue,
                             std::function<void(const DownloadResponse<platform::URL, DZError>&)> handler) {
    return responseWithDownloadSerializer<URLResponseSerializer>(
        std::move(queue), std::make_shared<const URLResponseSerializer>(), std::move(handler));
}

// Each of these handlers builds a serializer from its settings and hands it to
// responseWithDownloadSerializer.
std::shared_ptr<DownloadRequest>
DownloadRequest::addDataResponseHandler(platform::DispatchQueuePtr queue, DataPreprocessorPtr dataPreprocessor,
                                        EmptyResponseCodes emptyResponseCodes, EmptyRequestMethods emptyRequestMethods,
                                        std::function<void(const DownloadResponse<Data, DZError>&)> handler) {
    return responseWithDownloadSerializer<DataResponseSerializer>(
        std::move(queue),
        std::make_shared<const DataResponseSerializer>(std::move(dataPreprocessor), std::move(emptyResponseCodes),
                                                       std::move(emptyRequestMethods)),
        std::move(handler));
}

std::shared_ptr<DownloadRequest>
DownloadRequest::addStringResponseHandler(platform::DispatchQueuePtr queue, DataPreprocessorPtr dataPreprocessor,
                                          std::optional<StringEncoding> encoding, EmptyResponseCodes emptyResponseCodes,
                                          EmptyRequestMethods emptyRequestMethods,
                                          std::function<void(const DownloadResponse<std::string, DZError>&)> handler) {
    return responseWithDownloadSerializer<StringResponseSerializer>(
        std::move(queue),
        std::make_shared<const StringResponseSerializer>(std::move(dataPreprocessor), encoding,
                                                         std::move(emptyResponseCodes), std::move(emptyRequestMethods)),
        std::move(handler));
}

std::shared_ptr<DownloadRequest>
DownloadRequest::addJSONResponseHandler(platform::DispatchQueuePtr queue, DataPreprocessorPtr dataPreprocessor,
                                        EmptyResponseCodes emptyResponseCodes, EmptyRequestMethods emptyRequestMethods,
                                        JSONReadingOptions options,
                                        std::function<void(const DownloadResponse<nlohmann::json, DZError>&)> handler) {
    return responseWithDownloadSerializer<JSONResponseSerializer>(
        std::move(queue),
        std::make_shared<const JSONResponseSerializer>(std::move(dataPreprocessor), std::move(emptyResponseCodes),
                                                       std::move(emptyRequestMethods), options),
        std::move(handler));
}

} // namespace dz
