// Downloads, uploads and multipart uploads through a real session against
// the local nginx, httpbin and fault servers.
#include "TransferHarness.hpp"
#include "net/core/SessionConfigurationPresets.hpp"
#include "net/policies/ClosureEventMonitor.hpp"
#include "net/policies/RequestInterceptor.hpp"
#include "net/requests/MultipartUpload.hpp"
#include "net/requests/SessionRequests.hpp"
#include "net/requests/SessionTransferRequests.hpp"
#include "platform/foundation/InputStream.hpp"
#include "platform/foundation/URLError.hpp"
#include "tests/servers/Peers.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

using namespace dz;
using namespace transfers;
using platform::URL;
using platform::URLRequest;

namespace {

class TransfersEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        TESTPEERS_REQUIRE();
        session = Session::make(dz::ephemeralConfiguration());
    }

    // Builds a request from a URL string and an HTTP method, GET unless one is given. The result
    // of URL::make is dereferenced without a check, so the string must parse as a URL.
    static URLRequest requestFor(const std::string& url, const std::string& method = "GET") {
        URLRequest r(*URL::make(url));
        r.setHTTPMethod(method);
        return r;
    }

    // Gives a download destination that ignores the temporary file URL and the response it is
    // handed. It chooses the given path with the given options every time it is called, so a
    // retried attempt is sent to the same place. The path and options are captured by value, so
    // the closure does not depend on this call's arguments once it returns.
    DownloadRequest::Destination into(const std::string& path,
                                      DownloadRequest::Options options = DownloadRequest::Options()) {
        return [path, options](const URL&, const platform::HTTPURLResponse&) {
            return DownloadRequest::DestinationChoice{URL::fileURL(path), options};
        };
    }

    // Blocks until the request's raw response arrives and returns it. The promise sits behind a
    // shared_ptr so that the copy captured by the handler keeps it alive while the handler waits
    // on the serial queue. The handler is appended on each call, so every call adds one more
    // handler to the request.
    DownloadResponse<std::optional<URL>, DZError> finished(const std::shared_ptr<DownloadRequest>& r) {
        auto p = std::make_shared<std::promise<DownloadResponse<std::optional<URL>, DZError>>>();
        r->appendRawResponseHandler(queue, [p](const auto& response) { p->set_value(response); });
        return await(p->get_future());
    }

    // The TLS peers' certificates come from the run's own authority.
    struct TrustPeersCA {
        // Points SSL_CERT_FILE at the peers' CA certificate for as long as this object lives,
        // overwriting any value already set. The destructor unsets the variable instead of
        // restoring an earlier value. Copying is deleted so that exactly one object unsets it.
        TrustPeersCA() { setenv("SSL_CERT_FILE", testpeers::url("ca_cert").c_str(), 1); }
        ~TrustPeersCA() { unsetenv("SSL_CERT_FILE"); }
        TrustPeersCA(const TrustPeersCA&) = delete;
        TrustPeersCA& operator=(const TrustPeersCA&) = delete;
    };

    // A fresh folder for each test; every destination and body file the tests write goes under it.
    ScratchFolder scratch;
    std::shared_ptr<Session> session;
    // Every handler the tests add runs on this one serial queue, so handlers run one at a time in
    // the order they are called.
    platform::DispatchQueuePtr queue = platform::DispatchQueue::serial("test.handlers");
};

// Builds the bytes expected from a body made of the repeating pattern: byte i is i % 251. For
// example, bytes 0 to 250 hold 0 to 250 and byte 251 wraps back to 0.
std::string pattern(std::size_t length) {
    std::string s(length, '\0');
    for (std::size_t i = 0; i < length; ++i) s[i] = static_cast<char>(i % 251);
    return s;
}

// A retrier that asks for a retry only while the request's retryCount is 0. The first failure is
// retried and the second is final, so a request using it makes at most two attempts.
std::shared_ptr<RequestInterceptor> retryOnce() {
    return makeRetrier([](const std::shared_ptr<Request>& request, const std::shared_ptr<Session>&,
                          const platform::ErrorPtr&, RetryCompletion completion) {
        completion(request->retryCount() == 0 ? RetryResult::retry() : RetryResult::doNotRetry());
    });
}

// The destination sits in a subfolder of the scratch folder, and the createIntermediateDirectories
// option lets the move make that subfolder. validate() runs before finished() so that a
// non-success status would show up as a failure. Progress ends at 1024, the size of the 1k file.
TEST_F(TransfersEndToEnd, DownloadLandsAtTheDestinationByteForByte) {
    const std::string target = scratch.file("nested/1k.bin");
    auto r = download(session, requestFor(testpeers::url("nginx_http", testpeers::file("1k"))),
                      into(target, DownloadRequest::Options::createIntermediateDirectories()));
    r->validate();
    const auto response = finished(r);
    ASSERT_TRUE(response.result.isSuccess()) << response.result.error().localizedDescription();
    EXPECT_EQ(response.fileURL->path(), target);
    EXPECT_EQ(readFile(target), readFile(testpeers::localFile("1k")));
    EXPECT_EQ(r->downloadProgress()->completedUnitCount(), 1024);
}

// A retried download goes to the same destination as its first attempt; the
// file that attempt moved there was never handed to anyone and is not a file
// the caller had, so it never blocks the retry's move.
TEST_F(TransfersEndToEnd, ARetriedDownloadLandsWhereItsFirstAttemptDid) {
    const std::string target = scratch.file("retried.bin");
    auto r = download(session, requestFor(testpeers::url("nginx_http", testpeers::file("1k"))), into(target),
                      retryOnce());
    // The counter is shared and atomic because the validator is a copied closure that runs on the
    // request's threads, not on the test thread.
    auto attempts = std::make_shared<std::atomic<int>>(0);
    r->validate([attempts](const auto&, const auto&, const auto&) -> ValidationResult {
        // The first validation fails with EAGAIN, so retryOnce asks for a retry. Every later
        // validation passes, so the second attempt is the one whose file ends up at the target.
        if (attempts->fetch_add(1) == 0)
            return ValidationResult::failure(platform::posixError(EAGAIN, "first attempt"));
        return ValidationResult::success();
    });
    const auto response = finished(r);
    EXPECT_EQ(r->retryCount(), 1);
    ASSERT_TRUE(response.result.isSuccess()) << response.result.error().localizedDescription();
    ASSERT_TRUE(response.fileURL);
    EXPECT_EQ(response.fileURL->path(), target);
    EXPECT_EQ(readFile(target), readFile(testpeers::localFile("1k")));
}

// Fails the first time it is asked and answers the file's path after that.
class FailsOnceDownloadSerializer final : public DownloadResponseSerializerProtocol<std::string> {
public:
    // asked_.exchange(true) is atomic, so only the very first call fails, even if calls race.
    // Later calls pass any request error through, or answer the file path, or an empty string when
    // there is no file URL.
    Serialized<std::string> serializeDownload(const std::optional<URLRequest>&, const HTTPResponsePtr&,
                                              const std::optional<URL>& fileURL, const ErrorPtr& error) const override {
        if (!asked_.exchange(true)) return tl::unexpected(platform::posixError(EAGAIN, "asked again later"));
        if (error) return tl::unexpected(error);
        return fileURL ? fileURL->path() : std::string();
    }

private:
    // The field is mutable because serializeDownload is const and still has to record the first
    // call.
    mutable std::atomic<bool> asked_{false};
};

// Once the request finished and handed its file over, the file is the
// caller's: a retry asked for by a handler added afterwards must not throw
// it (and what the caller did to it) away to put its own file there.
TEST_F(TransfersEndToEnd, ARetryAskedForAfterTheFileWasHandedOverNeverReplacesIt) {
    const std::string target = scratch.file("handed.bin");
    auto r = download(session, requestFor(testpeers::url("nginx_http", testpeers::file("1k"))), into(target),
                      retryOnce());
    // The first response handler has finished at this point, so the file at the target now belongs
    // to the caller. The next two lines change its contents to prove that the retry leaves it
    // alone.
    ASSERT_TRUE(finished(r).result.isSuccess());
    const std::string edited = readFile(target) + "edited by the caller";
    writeFile(target, edited);

    auto p = std::make_shared<std::promise<DownloadResponse<std::string, DZError>>>();
    // This serializer is added after the request is over. Its first call fails, and since
    // retryCount is still 0, retryOnce asks for a retry. The retry's move then finds the caller's
    // file at the target and fails with a move error, leaving the edited contents in place.
    r->responseWithDownloadSerializer<FailsOnceDownloadSerializer>(
        queue, std::make_shared<const FailsOnceDownloadSerializer>(),
        [p](const auto& response) { p->set_value(response); });
    const auto response = await(p->get_future());
    EXPECT_EQ(r->retryCount(), 1);
    ASSERT_TRUE(response.result.isFailure());
    EXPECT_TRUE(response.result.error().isDownloadedFileMoveError()) << response.result.error().localizedDescription();
    EXPECT_EQ(readFile(target), edited);
}

// The destination already exists and the default options do not allow replacing it, so the move
// must fail and keep "precious".
TEST_F(TransfersEndToEnd, DownloadRefusesToReplaceAnExistingFile) {
    const std::string target = scratch.file("taken.bin");
    writeFile(target, "precious");
    auto r = download(session, requestFor(testpeers::url("nginx_http", testpeers::file("1k"))), into(target));
    const auto response = finished(r);
    ASSERT_TRUE(response.result.isFailure());
    const DZError& error = response.result.error();
    EXPECT_TRUE(error.isDownloadedFileMoveError());
    EXPECT_EQ(readFile(target), "precious");
    // The text names the file the download was left in and the one it was to go to.
    ASSERT_TRUE(error.sourceURL() && error.destinationURL() && error.underlyingError());
    EXPECT_EQ(error.destinationURL()->filePath(), target);
    // The source is the file the download was left in, which is a different path from the
    // destination it could not be moved to.
    EXPECT_NE(error.sourceURL()->filePath(), target);
    EXPECT_EQ(error.localizedDescription(), "Moving downloaded file from: " + error.sourceURL()->absoluteString() +
                                                " to: " + platform::URL::fileURL(target).absoluteString() +
                                                " failed with error: " +
                                                error.underlyingError()->localizedDescription());
}

// The fault peer cuts the connection partway through the body. The test expects the finished file
// to be exactly pattern(5000).
TEST_F(TransfersEndToEnd, LostConnectionLeavesResumeDataThatFinishesTheFile) {
    const std::string url = testpeers::url("fault.close_mid_body", "/1000/5000");
    auto first = download(session, requestFor(url), into(scratch.file("never")));
    const auto cut = finished(first);
    ASSERT_TRUE(cut.result.isFailure());
    ASSERT_TRUE(cut.resumeData) << cut.result.error().localizedDescription();
    // A failed download does not move anything to its destination.
    EXPECT_FALSE(platform::fileExists(scratch.file("never")));

    const std::string target = scratch.file("whole.bin");
    // Only the resume data from the cut attempt is passed in; the destination is new.
    auto second = downloadResumingWith(session, *cut.resumeData, into(target));
    const auto whole = finished(second);
    ASSERT_TRUE(whole.result.isSuccess()) << whole.result.error().localizedDescription();
    EXPECT_EQ(readFile(target), pattern(5000));
    // Progress counts the bytes already on disk.
    EXPECT_EQ(second->downloadProgress()->completedUnitCount(), 5000);
}

// Over HTTP/1.1 and over HTTP/2 alike: the resumed download asks for the rest
// of the file with its validator and goes on past the cut.
TEST_F(TransfersEndToEnd, CancelWithResumeDataThenContinue) {
    // The CA stays trusted for both loop passes, because the second peer uses TLS.
    TrustPeersCA trust;
    for (const char* peer : {"nginx_http", "nginx_https_h2"}) {
        SCOPED_TRACE(peer);
        const std::string url = testpeers::url(peer, std::string(testpeers::at("slow_prefix")) + "/4m.bin");
        auto first = download(session, requestFor(url), into(scratch.file("never")));
        // The progress handler can run several times with nonzero counts. std::call_once sets the
        // promise only once, because a second set_value would throw.
        std::promise<void> started;
        auto once = std::make_shared<std::once_flag>();
        first->setDownloadProgressHandler(queue, [&started, once](const platform::Progress& p) {
            if (p.completedUnitCount() > 0) std::call_once(*once, [&] { started.set_value(); });
        });
        // Starts the first download; the test then waits below until some bytes have arrived.
        first->resume();
        await(started.get_future(), "first progress");
        std::promise<std::optional<platform::Data>> handed;
        // The resume data is taken through this handler. The response that finished() gets must
        // carry the same data and an explicit-cancel error.
        first->cancelWithResumeDataHandler([&](std::optional<platform::Data> d) { handed.set_value(std::move(d)); });
        const auto data = await(handed.get_future(), "resume data");
        ASSERT_TRUE(data);
        const auto cancelled = finished(first);
        EXPECT_TRUE(cancelled.result.error().isExplicitlyCancelledError());
        EXPECT_EQ(cancelled.resumeData, data);

        // The rest comes at the slow rate; seeing it resume past the cut is enough.
        auto second = downloadResumingWith(session, *data, into(scratch.file("rest.bin")));
        // Records only the first progress report of the resumed download. A count above 0 at that
        // point shows that it counted the bytes from before the cut instead of starting again from
        // zero.
        std::promise<std::int64_t> resumedAt;
        auto first2 = std::make_shared<std::once_flag>();
        second->setDownloadProgressHandler(queue, [&resumedAt, first2](const platform::Progress& p) {
            std::call_once(*first2, [&] { resumedAt.set_value(p.completedUnitCount()); });
        });
        second->resume();
        EXPECT_GT(await(resumedAt.get_future(), "resumed progress"), 0);
        // The rest of the file comes at the slow rate, so the test cancels instead of waiting, and
        // then only checks that the request ended in failure.
        second->cancel();
        EXPECT_TRUE(finished(second).result.isFailure());
    }
}

// A slow download driven by several threads at once: suspends, resumes,
// response handlers and cancels of every kind race. Exactly one cancel wins,
// so at most one resume-data receiver is called, and every response handler
// is called once with the cancellation.
TEST_F(TransfersEndToEnd, DownloadDrivenFromManyThreadsEndsOnceWithOneCancel) {
    // The slow download is large enough that it is still running when the threads start
    // cancelling.
    const std::string url = testpeers::url("nginx_http", std::string(testpeers::at("slow_prefix")) + "/4m.bin");
    auto r = download(session, requestFor(url), into(scratch.file("raced.bin")));
    std::atomic<int> resumeDataHanded{0};
    std::mutex countMutex;
    std::vector<std::shared_ptr<std::atomic<int>>> handlerCalls;
    std::atomic<bool> stop{false};
    std::atomic<bool> cancelling{false};
    std::vector<std::thread> threads;
    // Four threads each go through the actions in a cycle offset by t. At i = 0, thread 0
    // suspends, thread 1 resumes, thread 2 adds a handler and thread 3 is at the cancel step, so
    // the four kinds of call overlap at all times.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; !stop.load(); ++i) {
                switch ((i + t) % 4) {
                case 0: r->suspend(); break;
                case 1: r->resume(); break;
                case 2: {
                    // Each added handler gets its own counter. The counters are kept in a list
                    // guarded by countMutex, because all four threads append to it.
                    auto calls = std::make_shared<std::atomic<int>>(0);
                    {
                        std::lock_guard lock(countMutex);
                        handlerCalls.push_back(calls);
                    }
                    r->appendRawResponseHandler(queue, [calls](const auto&) { *calls += 1; });
                    break;
                }
                case 3:
                    // Until the main thread sets cancelling, the cancel step does nothing, so the
                    // first 400 ms race only suspends, resumes and handler additions.
                    if (!cancelling.load()) break;
                    // Odd threads (1 and 3) cancel and ask for resume data, and each receiver call
                    // they make is counted. Thread 0 calls cancelProducingResumeData with true,
                    // and thread 2 calls it with false.
                    if (t % 2)
                        r->cancelWithResumeDataHandler([&](std::optional<platform::Data>) { resumeDataHanded += 1; });
                    else
                        r->cancelProducingResumeData(t % 4 == 0);
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    // 400 ms without cancels, then 100 ms with every kind of cancel in the race, and then all
    // threads stop.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    cancelling = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop = true;
    for (auto& th : threads) th.join();
    const auto cancelled = finished(r);
    ASSERT_TRUE(cancelled.result.isFailure());
    EXPECT_TRUE(cancelled.result.error().isExplicitlyCancelledError());
    EXPECT_TRUE(r->isCancelled());
    // Gives late resume-data receivers time to run before the count is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_LE(resumeDataHanded.load(), 1);
    std::lock_guard lock(countMutex);
    // Checks that every handler added during the race, including those added after the cancel won,
    // was called exactly once.
    for (const auto& calls : handlerCalls) EXPECT_EQ(calls->load(), 1);
    // A cancelled download leaves nothing at its destination.
    EXPECT_FALSE(platform::fileExists(scratch.file("raced.bin")));
}

// MARK: uploads

class UploadsEndToEnd : public TransfersEndToEnd {
protected:
    // Waits for the upload's response, decoded as JSON with the default empty-response codes and
    // methods. It uses the same promise-and-await pattern as finished().
    DataResponse<nlohmann::json, DZError> echoed(const std::shared_ptr<UploadRequest>& r) {
        auto p = std::make_shared<std::promise<DataResponse<nlohmann::json, DZError>>>();
        r->addJSONResponseHandler(queue, nullptr, ResponseSerializerSettings::defaultEmptyResponseCodes(),
                                  ResponseSerializerSettings::defaultEmptyRequestMethods(), {},
                                  [p](const auto& response) { p->set_value(response); });
        return await(p->get_future());
    }
    // Builds a POST to the peer's /post endpoint with a text/plain Content-Type, which echoes the
    // body back under "data".
    URLRequest post(const char* peer = "httpbin") const {
        auto r = requestFor(testpeers::url(peer, "/post"), "POST");
        r.setValue("text/plain", "Content-Type");
        return r;
    }
    // One way of making an upload, by the name a failure is traced with.
    struct Case {
        const char* name;
        std::function<std::shared_ptr<UploadRequest>()> make;
    };
};

// Over HTTP/1.1 and over HTTP/2 alike.
TEST_F(UploadsEndToEnd, EveryBodyKindArrivesWhole) {
    TrustPeersCA trust;
    const std::string body = "the quick brown fox " + std::string(3000, 'x');
    writeFile(scratch.file("body.txt"), body);
    std::vector<Case> cases;
    // The httpbin cases are added first and the httpbin_h2 cases second. With 8 cases, indices 0
    // to 3 are labelled HTTP/1.1 and indices 4 to 7 HTTP/2.
    for (const char* peer : {"httpbin", "httpbin_h2"}) {
        const std::vector<Case> each = {
            {"data", [&, peer] { return upload(session, bytes(body), post(peer)); }},
            {"file", [&, peer] { return upload(session, URL::fileURL(scratch.file("body.txt")), post(peer)); }},
            {"stream", [&, peer] { return upload(session, std::make_shared<platform::DataInputStream>(bytes(body)), post(peer)); }},
            {"empty data", [&, peer] { return upload(session, platform::Data(), post(peer)); }},
        };
        cases.insert(cases.end(), each.begin(), each.end());
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(std::string(c.name) + (i < cases.size() / 2 ? " over HTTP/1.1" : " over HTTP/2"));
        const auto r = c.make();
        const auto response = echoed(r);
        ASSERT_TRUE(response.result.isSuccess()) << response.result.error().localizedDescription();
        // The empty-data case expects an empty echo and an upload progress of 0. Every other case
        // expects the whole body and its byte count.
        const std::string expected = std::string(c.name) == "empty data" ? "" : body;
        EXPECT_EQ(response.result.value()["data"], expected);
        EXPECT_EQ(r->uploadProgress()->completedUnitCount(), static_cast<std::int64_t>(expected.size()));
    }
    // The caller's file is never removed.
    EXPECT_EQ(readFile(scratch.file("body.txt")), body);
}

// A body source that cannot produce its body.
struct BrokenBody final : UploadableConvertible {
    // Throws instead of returning an uploadable, so making the upload's body fails before any task
    // exists.
    Uploadable createUploadable() const override {
        throwError(platform::posixError(EACCES, "no body today"));
    }
};

TEST_F(UploadsEndToEnd, ABodyThatCannotBeMadeFailsWithoutATask) {
    // The Upload is built by hand from a request value and the broken body source, instead of
    // using one of the ready-made body kinds.
    const auto r = upload(session, std::make_shared<const Upload>(std::make_shared<const URLRequestValue>(post()),
                                                                  std::make_shared<const BrokenBody>()));
    const auto response = echoed(r);
    ASSERT_TRUE(response.result.isFailure());
    EXPECT_TRUE(response.result.error().isCreateUploadableError());
    // No task was created, because the failure came while the body was being made.
    EXPECT_TRUE(r->tasks().empty());
}

// A form part that could not be appended ends the upload with the form's own
// failure, not one wrapped as a body that could not be made, and nothing is sent.
TEST_F(UploadsEndToEnd, AFormPartThatCouldNotBeAppendedEndsTheUploadWithItsOwnText) {
    // A directory passed as a file part is an error that the form detects when it is encoded.
    std::filesystem::create_directory(scratch.file("folder.d"));
    const URL folder = URL::fileURL(scratch.file("folder.d"));
    const auto r = uploadMultipart(
        session,
        [&](MultipartFormData& form) {
            form.append(bytes("hello"), "greeting");
            form.append(folder, "attachment");
        },
        std::make_shared<const URLRequestValue>(post()));
    const auto response = echoed(r);
    ASSERT_TRUE(response.result.isFailure());
    const DZError& error = response.result.error();
    // The error is the form's own encoding reason, not one wrapped as a failure to create the
    // uploadable.
    EXPECT_FALSE(error.isCreateUploadableError());
    ASSERT_TRUE(error.multipartEncodingReason()) << error.localizedDescription();
    EXPECT_EQ(error.multipartEncodingReason()->kind(), DZError::MultipartEncodingFailureReason::Case::bodyPartFileIsDirectory);
    EXPECT_EQ(error.localizedDescription(), "The URL provided is a directory: " + folder.absoluteString());
    EXPECT_TRUE(r->tasks().empty());
}

TEST_F(UploadsEndToEnd, OnlyAFileURLNamesABodyFile) {
    // A web address whose path happens to name a local file is no body file:
    // uploading "from" it must not read and send that file.
    writeFile(scratch.file("secret.txt"), "private contents");
    // Joins the httpbin address with the local file's path, so the URL's path names a real file
    // but its scheme is not file.
    const auto web = URL::make(testpeers::url("httpbin", scratch.file("secret.txt")));
    ASSERT_TRUE(web);
    const auto r = upload(session, *web, post());
    const auto response = echoed(r);
    ASSERT_TRUE(response.result.isFailure());
    // No HTTP response means nothing was sent. The underlying error reports that the file does not
    // exist instead of reading the local file.
    EXPECT_FALSE(response.response) << "the body went out";
    const auto underlying = response.result.error().underlyingError();
    ASSERT_TRUE(underlying);
    EXPECT_EQ(underlying->code(), static_cast<long>(platform::URLError::Code::fileDoesNotExist));
}

// Over HTTP/1.1 and over HTTP/2 alike, from memory and from a staged file.
TEST_F(UploadsEndToEnd, MultipartFormsArriveAsFieldsAndFiles) {
    TrustPeersCA trust;
    writeFile(scratch.file("notes.txt"), "file contents");
    // Four rows: each peer once with the standard threshold, which encodes the form in memory, and
    // once with threshold 0, which stages it in a file.
    for (auto [peer, threshold] : {std::pair{"httpbin", MultipartFormData::encodingMemoryThreshold}, std::pair{"httpbin", std::uint64_t(0)},
                                   std::pair{"httpbin_h2", MultipartFormData::encodingMemoryThreshold}, std::pair{"httpbin_h2", std::uint64_t(0)}}) {
        SCOPED_TRACE(std::string(peer) + " " + std::to_string(threshold));
        const auto r = uploadMultipart(
            session,
            [&](MultipartFormData& form) {
                form.append(bytes("hello"), "greeting");
                form.append(URL::fileURL(scratch.file("notes.txt")), "attachment");
            },
            std::make_shared<const URLRequestValue>(post(peer)), threshold);
        const auto response = echoed(r);
        ASSERT_TRUE(response.result.isSuccess()) << response.result.error().localizedDescription();
        const auto& json = response.result.value();
        EXPECT_EQ(json["form"]["greeting"], "hello");
        EXPECT_EQ(json["files"]["attachment"], "file contents");
        // rfind with position 0 checks that the header value starts with the multipart type and
        // the boundary prefix.
        EXPECT_EQ(std::string(json["headers"]["Content-Type"]).rfind("multipart/form-data; boundary=durizovad.boundary.", 0), 0u);
        const auto body = r->uploadable();
        ASSERT_TRUE(body);
        // With threshold 0 the body is a staged file, and it must vanish after the request
        // completes. Otherwise the body is kept as data in memory.
        if (threshold == 0) {
            ASSERT_TRUE(body->file());
            // The staged body is gone once the request is done.
            EXPECT_TRUE(waitUntil([&] { return !platform::fileExists(body->file()->url.path()); }));
        } else {
            EXPECT_TRUE(body->data());
        }
    }
}

} // namespace

namespace {

// Fails the first attempt once, after the server has answered it, and asks
// for one retry: the second attempt's echo shows what was sent again.
TEST_F(UploadsEndToEnd, ARetriedUploadSendsItsWholeBodyAgain) {
    const std::string body = "retried body " + std::string(5000, 'r');
    writeFile(scratch.file("body.txt"), body);
    // Builds a multipart upload of the same body with a given threshold, so the in-memory and
    // staged paths are both retried.
    auto form = [&](std::uint64_t threshold) {
        return uploadMultipart(
            session, [&](MultipartFormData& f) { f.append(bytes(body), "field"); },
            std::make_shared<const URLRequestValue>(post()), threshold, retryOnce());
    };
    const std::vector<Case> cases = {
        {"data", [&] { return upload(session, bytes(body), post(), retryOnce()); }},
        {"file", [&] { return upload(session, URL::fileURL(scratch.file("body.txt")), post(), retryOnce()); }},
        {"multipart in memory", [&] { return form(MultipartFormData::encodingMemoryThreshold); }},
        {"multipart staged", [&] { return form(0); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = c.make();
        // This validator fails every attempt. retryOnce allows a single retry, so the second
        // attempt's failure is final, but the echo it received is still in response.data, and that
        // is what the test reads.
        r->validate([](const auto&, const auto&, const auto&) -> ValidationResult {
            return ValidationResult::failure(platform::posixError(EAGAIN, "first attempt"));
        });
        const auto response = echoed(r);
        EXPECT_EQ(r->retryCount(), 1);
        ASSERT_TRUE(response.data);
        const auto json = nlohmann::json::parse(response.data->begin(), response.data->end());
        // Names starting with "multipart" are the form cases, which httpbin echoes under
        // form/field; the plain data and file cases are echoed under data.
        if (std::string(c.name).rfind("multipart", 0) == 0)
            EXPECT_EQ(json["form"]["field"], body);
        else
            EXPECT_EQ(json["data"], body);
        // Only a staged body marked for removal is expected to disappear. The caller's own
        // body.txt is checked to be intact at the end.
        if (auto u = r->uploadable(); u && u->file() && u->file()->shouldRemove) {
            EXPECT_TRUE(waitUntil([&] { return !platform::fileExists(u->file()->url.path()); }));
        }
    }
    EXPECT_EQ(readFile(scratch.file("body.txt")), body);
}

// A 307 redirect keeps the POST method and body, so the body is sent a second time to /anything.
TEST_F(UploadsEndToEnd, ARedirectSendsTheWholeBodyAgainWithoutCountingBackwards) {
    // The body spans several reads, so each hop reports progress more than once.
    const std::string body = "redirected body " + std::string(200000, 'q');
    writeFile(scratch.file("body.txt"), body);
    auto req = requestFor(testpeers::url("httpbin", "/redirect-to?status_code=307&url=/anything"), "POST");
    req.setValue("text/plain", "Content-Type");
    // Each case assigns a new session here before it calls make. The lambdas capture watched by
    // reference, so they use the session assigned for their own pass.
    std::shared_ptr<Session> watched; // made for each case, with a monitor of its own
    const std::vector<Case> cases = {
        {"data", [&] { return upload(watched, bytes(body), req); }},
        {"file", [&] { return upload(watched, URL::fileURL(scratch.file("body.txt")), req); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each report as the URL layer made it, in order, on the monitor's queue.
        auto monitorQueue = platform::DispatchQueue::serial("test.uploads.monitor");
        auto monitor = std::make_shared<ClosureEventMonitor>(monitorQueue);
        std::vector<std::pair<std::int64_t, std::int64_t>> reports; // total sent, expected
        // Records the running total sent and the expected total from each body-data report, in the
        // order the monitor receives them.
        monitor->callbacks.taskDidSendBodyData = [&](const auto&, const auto&, std::int64_t, std::int64_t total,
                                                     std::int64_t expected) { reports.emplace_back(total, expected); };
        // The session is built with the monitor in its event monitors; the test only relies on the
        // monitor being among them.
        watched = Session::make(dz::ephemeralConfiguration(), nullptr, nullptr, true, nullptr, nullptr, Session::Policies{},
                                     std::vector<std::shared_ptr<EventMonitor>>{monitor});
        const auto r = c.make();
        const auto response = echoed(r);
        ASSERT_TRUE(response.result.isSuccess()) << response.result.error().localizedDescription();
        EXPECT_EQ(response.result.value()["data"], body);
        // Runs an empty block on the monitor's serial queue so that reports queued before it are
        // in the vector before the vector is read.
        onQueue(monitorQueue, [] {});
        ASSERT_FALSE(reports.empty());
        for (std::size_t i = 0; i < reports.size(); ++i) {
            // Within a report, the total sent is never above the expected size. Across reports,
            // including the redirect hop, the total never goes down. The last report equals the
            // full body size.
            EXPECT_LE(reports[i].first, reports[i].second) << i;
            if (i > 0) {
                EXPECT_LE(reports[i - 1].first, reports[i].first) << i;
            }
        }
        EXPECT_EQ(reports.back().first, static_cast<std::int64_t>(body.size()));
        EXPECT_EQ(r->uploadProgress()->completedUnitCount(), static_cast<std::int64_t>(body.size()));
    }
}

} // namespace

namespace {

// Fails the first time it is asked and answers the echoed JSON after that.
class FailsOnceSerializer final : public DataResponseSerializerProtocol<nlohmann::json> {
public:
    // Uses the same fail-once pattern as the download serializer. After the first call it passes
    // on a request error, fails with ENODATA when there is no body, and otherwise parses the body
    // as JSON, which throws on text that is not JSON.
    Serialized<nlohmann::json> serialize(const std::optional<platform::URLRequest>&, const HTTPResponsePtr&,
                                         const std::optional<Data>& data, const ErrorPtr& error) const override {
        if (!asked_.exchange(true)) return tl::unexpected(platform::posixError(EAGAIN, "asked again later"));
        if (error) return tl::unexpected(error);
        if (!data) return tl::unexpected(platform::posixError(ENODATA, "no body"));
        return nlohmann::json::parse(data->begin(), data->end());
    }

private:
    mutable std::atomic<bool> asked_{false};
};

// A handler added once the request is over (and its staged body removed)
// asks for a retry: the form is encoded again and sent whole, from bytes and
// from a file; a part from a caller's stream cannot be read again, so that
// retry fails instead of sending a short body.
TEST_F(UploadsEndToEnd, ARetryAfterTheStagedBodyWasRemovedSendsTheFormAgain) {
    writeFile(scratch.file("notes.txt"), "file contents");
    struct FormCase {
        const char* name;
        bool withStream;
    };
    // Two forms: one whose parts can all be read again, and one with a part from a stream that can
    // be read only once.
    for (const FormCase c : {FormCase{"bytes and a file", false}, FormCase{"a caller's stream", true}}) {
        SCOPED_TRACE(c.name);
        const auto r = uploadMultipart(
            session,
            [&](MultipartFormData& form) {
                form.append(bytes("hello"), "greeting");
                form.append(URL::fileURL(scratch.file("notes.txt")), "attachment");
                if (c.withStream)
                    form.append(std::make_shared<platform::DataInputStream>(bytes("streamed")), 8, "s", "s.bin",
                                "application/octet-stream");
            },
            std::make_shared<const URLRequestValue>(post()), 0, retryOnce());
        ASSERT_TRUE(echoed(r).result.isSuccess());
        const auto first = r->uploadable();
        ASSERT_TRUE(first && first->file());
        // The staged body is gone before the late handler is added, so a retry has to encode the
        // form again.
        ASSERT_TRUE(waitUntil([&] { return !platform::fileExists(first->file()->url.path()); }));

        auto p = std::make_shared<std::promise<DataResponse<nlohmann::json, DZError>>>();
        // The serializer's first call fails, which makes retryOnce ask for the request's single
        // retry.
        r->responseWithDataSerializer<FailsOnceSerializer>(queue, std::make_shared<const FailsOnceSerializer>(),
                                                           [p](const auto& response) { p->set_value(response); });
        const auto response = await(p->get_future());
        EXPECT_EQ(r->retryCount(), 1);
        // The stream was used up by the first send, so encoding again fails with
        // inputStreamReadFailed. No second task is started for a body that could not be made.
        if (c.withStream) {
            ASSERT_TRUE(response.result.isFailure());
            const auto* reason = response.result.error().multipartEncodingReason();
            ASSERT_TRUE(reason) << response.result.error().localizedDescription();
            EXPECT_EQ(reason->kind(), DZError::MultipartEncodingFailureReason::Case::inputStreamReadFailed);
            EXPECT_EQ(r->tasks().size(), 1u) << "no second task for a body that could not be made";
        } else {
            ASSERT_TRUE(response.result.isSuccess()) << response.result.error().localizedDescription();
            EXPECT_EQ(response.result.value()["form"]["greeting"], "hello");
            EXPECT_EQ(response.result.value()["files"]["attachment"], "file contents");
            const auto again = r->uploadable();
            ASSERT_TRUE(again && again->file());
            EXPECT_TRUE(waitUntil([&] { return !platform::fileExists(again->file()->url.path()); }));
        }
    }
    EXPECT_EQ(readFile(scratch.file("notes.txt")), "file contents");
}

} // namespace

namespace {

// A body piped from another request's stream, whose bytes come when that
// request receives them: while none are there, the session's other transfers
// and a cancel of the upload itself go on; once they come, they are sent whole.
TEST_F(UploadsEndToEnd, ABodyPipedFromAStreamStillToComeHoldsUpNothing) {
    // The source request goes to a peer that never answers, so the piped stream gets no bytes.
    const auto source = streamRequest(session, requestFor(testpeers::url("fault.never_answer", "/")));
    // Ended in any case: the pipe's reader then stops waiting.
    const std::shared_ptr<void> endSource(nullptr, [source](void*) { source->cancel(); });
    const auto piped = upload(session, source->makeInputStream(), post());
    auto ended = std::make_shared<std::promise<DataResponse<nlohmann::json, DZError>>>();
    piped->addJSONResponseHandler(queue, nullptr, ResponseSerializerSettings::defaultEmptyResponseCodes(),
                                  ResponseSerializerSettings::defaultEmptyRequestMethods(), {},
                                  [ended](const auto& response) { ended->set_value(response); });
    // Waits until the piped upload has a task, and then gives it time to be blocked waiting for
    // bytes.
    ASSERT_TRUE(waitUntil([&] { return !piped->tasks().empty(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200)); // the upload is on the wire, waiting for bytes

    // A second upload on the same session completes while the piped one is still waiting for
    // bytes.
    const auto other = upload(session, bytes("other"), post());
    const auto response = echoed(other);
    ASSERT_TRUE(response.result.isSuccess()) << response.result.error().localizedDescription();
    EXPECT_EQ(response.result.value()["data"], "other");
    // Cancelling the waiting upload still ends it with an explicit-cancel error.
    piped->cancel();
    EXPECT_TRUE(await(ended->get_future(), "the cancelled upload").result.error().isExplicitlyCancelledError());

    const std::string text = readFile(testpeers::localFile("text"));
    // This source answers with a real file, so the stream's bytes do arrive, and the echo must
    // equal the whole file.
    const auto whole = streamRequest(session, requestFor(testpeers::url("nginx_http", testpeers::file("text"))));
    const auto sent = echoed(upload(session, whole->makeInputStream(), post()));
    ASSERT_TRUE(sent.result.isSuccess()) << sent.result.error().localizedDescription();
    EXPECT_EQ(sent.result.value()["data"], text);
}

} // namespace

namespace {

// A peer that keeps the raw bytes of each request it is sent: its head and
// exactly the body its Content-Length announces; it answers 200 with no body.
class RecordingPeer {
public:
    // What one request looked like on the wire: its head up to and including the last field's line
    // break, and its body.
    struct Recorded {
        std::string head;
        std::string body;
    };

    // Binds to loopback with port 0 from the zeroed address, so the kernel picks the port, and
    // getsockname then reads it back. The serving thread starts only after the port is known.
    RecordingPeer() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(listener_, 8) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
            throw std::runtime_error("no listening socket");
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    // shutdown makes the blocked accept4 fail, so serve returns and the join can finish. The
    // socket is closed only after that.
    ~RecordingPeer() {
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
    }
    // Every request to this peer goes to the /form path on its own port.
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/form"; }
    // Returns a copy made under the lock, because the serving thread appends to the list.
    std::vector<Recorded> recorded() const {
        std::lock_guard lock(mutex_);
        return recorded_;
    }

    // The value of a head's field, and how many times the field is there.
    static std::pair<std::string, int> field(const std::string& head, const std::string& name) {
        std::pair<std::string, int> found{"", 0};
        std::size_t at = head.find("\r\n");
        while (at != std::string::npos && at + 2 < head.size()) {
            const std::size_t end = head.find("\r\n", at + 2);
            const std::string line = head.substr(at + 2, end - at - 2);
            const std::size_t colon = line.find(':');
            if (colon != std::string::npos && strcasecmp(line.substr(0, colon).c_str(), name.c_str()) == 0) {
                found.first = line.substr(line.find_first_not_of(' ', colon + 1));
                ++found.second;
            }
            at = end;
        }
        return found;
    }

private:
    // Serves one request per connection until accept fails. A 10-second receive timeout keeps a
    // stalled client from blocking the loop indefinitely.
    void serve() {
        for (;;) {
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            timeval limit{10, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            std::string bytes;
            char buffer[65536];
            const auto receive = [&] {
                const auto n = ::recv(fd, buffer, sizeof buffer, 0);
                if (n > 0) bytes.append(buffer, static_cast<std::size_t>(n));
                return n > 0;
            };
            // Reads until the blank line that ends the head, or until recv fails or times out.
            while (bytes.find("\r\n\r\n") == std::string::npos && receive()) {
            }
            const std::size_t headEnd = bytes.find("\r\n\r\n");
            if (headEnd != std::string::npos) {
                // The head keeps the final CRLF, so field() sees every line ended by CRLF and its
                // loop stops at the end of the head.
                Recorded r{bytes.substr(0, headEnd + 2), {}};
                // Answers 100 Continue whenever the client sent Expect, so a client waiting for it
                // goes on to send the body.
                if (field(r.head, "Expect").second > 0) {
                    const std::string goOn = "HTTP/1.1 100 Continue\r\n\r\n";
                    (void)::send(fd, goOn.data(), goOn.size(), MSG_NOSIGNAL);
                }
                // The "0" prefix turns a missing Content-Length into 0 and leaves a present one
                // unchanged: "0" + "123" parses as 123.
                const auto length = std::stoull("0" + field(r.head, "Content-Length").first);
                // Keeps reading until the bytes after the blank line reach the announced length,
                // or recv fails or times out.
                while (bytes.size() - headEnd - 4 < length && receive()) {
                }
                r.body = bytes.substr(headEnd + 4);
                {
                    std::lock_guard lock(mutex_);
                    recorded_.push_back(std::move(r));
                }
                // Connection: close means each connection carries one request, which matches the
                // one accept per request in this loop.
                const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
                (void)::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
            }
            ::close(fd);
        }
    }

    // listener_ and port_ are set once in the constructor. recorded_ is shared with the serving
    // thread and read only under mutex_.
    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<Recorded> recorded_;
};

// Every part kind, from memory and from a staged file: the bytes on the wire
// are the form as written out by hand, with one multipart Content-Type and a
// Content-Length of the whole encoded body.
TEST_F(UploadsEndToEnd, AFormGoesOutByteForByte) {
    const std::string boundary = "b0undary";
    // A file whose contents look like a boundary line. It must be sent unchanged, because only the
    // real separators count.
    const std::string noted = "line one\r\n--" + boundary + "\r\nnot a part";
    writeFile(scratch.file("notes.TXT"), noted);
    writeFile(scratch.file("na\xC3\xAFve \"q\".tar.gz"), "zz");
    writeFile(scratch.file("README"), "");
    const auto fill = [&](MultipartFormData& form) {
        form.append(bytes("hi"), "field");
        // An empty data part with an explicit filename and type still gets its full part head.
        form.append(platform::Data(), "empty", std::string("e.bin"), std::string("application/x-empty"));
        form.append(URL::fileURL(scratch.file("notes.TXT")), "notes");
        form.append(URL::fileURL(scratch.file("na\xC3\xAFve \"q\".tar.gz")), "na\xC3\xAFve");
        // The name and type given here replace the ones that would be taken from the file.
        form.append(URL::fileURL(scratch.file("README")), "readme", "README", "text/x-readme");
        form.append(std::make_shared<platform::DataInputStream>(bytes("streamed")), 8, "s", "s.bin",
                    "application/octet-stream");
    };
    const std::string expected =
        "--" + boundary + "\r\n" +
        "Content-Disposition: form-data; name=\"field\"\r\n\r\nhi" +
        "\r\n--" + boundary + "\r\n" +
        "Content-Disposition: form-data; name=\"empty\"; filename=\"e.bin\"\r\nContent-Type: application/x-empty\r\n\r\n" +
        "\r\n--" + boundary + "\r\n" +
        "Content-Disposition: form-data; name=\"notes\"; filename=\"notes.TXT\"\r\nContent-Type: text/plain\r\n\r\n" + noted +
        "\r\n--" + boundary + "\r\n" +
        "Content-Disposition: form-data; name=\"na\xC3\xAFve\"; filename=\"na\xC3\xAFve %22q%22.tar.gz\"\r\n"
        "Content-Type: application/gzip\r\n\r\nzz" +
        "\r\n--" + boundary + "\r\n" +
        "Content-Disposition: form-data; name=\"readme\"; filename=\"README\"\r\nContent-Type: text/x-readme\r\n\r\n" +
        "\r\n--" + boundary + "\r\n" +
        "Content-Disposition: form-data; name=\"s\"; filename=\"s.bin\"\r\nContent-Type: application/octet-stream\r\n\r\n"
        "streamed" +
        "\r\n--" + boundary + "--\r\n";
    // The sum of the part contents alone: 2 ("hi") + 32 (noted) + 2 ("zz") + 8 ("streamed") = 44,
    // which is what contentLength() reports. A threshold of 45 keeps the form in memory, and a
    // threshold of 44 stages it in a file.
    const std::uint64_t partBytes = 2 + noted.size() + 2 + 8;
    struct Row {
        const char* name;
        std::uint64_t threshold;
        bool staged;
    };
    for (const Row row : {Row{"standard threshold", MultipartFormData::encodingMemoryThreshold, false},
                          Row{"one past the parts", partBytes + 1, false}, Row{"exactly the parts", partBytes, true},
                          Row{"threshold 0", 0, true}}) {
        SCOPED_TRACE(row.name);
        RecordingPeer peer;
        auto form = std::make_shared<MultipartFormData>(boundary);
        fill(*form);
        ASSERT_EQ(form->contentLength(), partBytes);
        auto request = requestFor(peer.url(), "POST");
        // The lowercase text/plain header is replaced: the recorded head has exactly one
        // Content-Type, and it is the multipart one.
        request.setValue("text/plain", "content-type");
        const auto r = uploadMultipart(session, form, std::make_shared<const URLRequestValue>(request), row.threshold);
        const auto response = echoed(r);
        ASSERT_TRUE(response.response) << response.result.error().localizedDescription();
        EXPECT_EQ(response.response->statusCode(), 200);
        const auto recorded = peer.recorded();
        ASSERT_EQ(recorded.size(), 1u);
        EXPECT_EQ(recorded[0].body, expected);
        EXPECT_EQ(RecordingPeer::field(recorded[0].head, "Content-Type"),
                  std::make_pair("multipart/form-data; boundary=" + boundary, 1));
        EXPECT_EQ(RecordingPeer::field(recorded[0].head, "Content-Length"),
                  std::make_pair(std::to_string(expected.size()), 1));
        const auto body = r->uploadable();
        ASSERT_TRUE(body);
        // Whether the body was staged in a file must match the row's expectation for its
        // threshold.
        EXPECT_EQ(body->file() != nullptr, row.staged);
    }
    // A form without parts is an empty body, still sized and typed as a form.
    for (const std::uint64_t threshold : {MultipartFormData::encodingMemoryThreshold, std::uint64_t(0)}) {
        SCOPED_TRACE("no parts, threshold " + std::to_string(threshold));
        RecordingPeer peer;
        const auto r = uploadMultipart(session, std::make_shared<MultipartFormData>(boundary),
                                       std::make_shared<const URLRequestValue>(requestFor(peer.url(), "POST")), threshold);
        const auto response = echoed(r);
        ASSERT_TRUE(response.response) << response.result.error().localizedDescription();
        const auto recorded = peer.recorded();
        ASSERT_EQ(recorded.size(), 1u);
        EXPECT_EQ(recorded[0].body, "");
        EXPECT_EQ(RecordingPeer::field(recorded[0].head, "Content-Type"),
                  std::make_pair("multipart/form-data; boundary=" + boundary, 1));
        EXPECT_EQ(RecordingPeer::field(recorded[0].head, "Content-Length"), std::make_pair(std::string("0"), 1));
    }
}

// Staging happens in the temporary folder the environment names, here one
// of the test's own, so that what is left there is this test's doing.
class StagingFolder {
public:
    // Saves any TMPDIR value and points TMPDIR at the given folder. It also works out the per-user
    // staging folder below that folder, so that staged bodies are looked for where the staging
    // code puts them.
    explicit StagingFolder(const std::string& temporary) {
        if (const char* before = std::getenv("TMPDIR")) before_ = before;
        setenv("TMPDIR", temporary.c_str(), 1);
        folder_ = temporary + "/durizovad-" + std::to_string(::geteuid()) + "/" + MultipartUpload::stagingFolder;
    }
    // Restores the earlier TMPDIR, or unsets it if there was none.
    ~StagingFolder() {
        if (before_)
            setenv("TMPDIR", before_->c_str(), 1);
        else
            unsetenv("TMPDIR");
    }
    StagingFolder(const StagingFolder&) = delete;
    StagingFolder& operator=(const StagingFolder&) = delete;

    // Uses the error_code overload, so a staging folder that does not exist yet gives an empty
    // list instead of throwing.
    std::vector<std::string> files() const {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(folder_, ec))
            names.push_back(entry.path().filename().string());
        return names;
    }

private:
    std::optional<std::string> before_;
    std::string folder_;
};

// However a staged upload ends, its staged body is removed: sent and
// answered, failed while it was written, cancelled before, while and after
// it was made, cancelled on the wire, and ended with its session.
TEST_F(UploadsEndToEnd, AStagedBodyIsRemovedHoweverTheUploadEnds) {
    ScratchFolder temporary;
    StagingFolder staging(temporary.path());
    // 4 << 20 is 4,194,304 bytes, large enough that writing the staged body takes a noticeable
    // time.
    const std::string big(4 << 20, 'b');
    writeFile(scratch.file("big.bin"), big);
    // Threshold 0 stages every form. With shortStream, a part announces 50 bytes but its stream
    // holds only the 5 bytes of "short", so writing the staged body fails partway.
    const auto form = [&](const std::string& url, bool shortStream = false) {
        return uploadMultipart(
            session,
            [&](MultipartFormData& f) {
                f.append(URL::fileURL(scratch.file("big.bin")), "big");
                if (shortStream)
                    f.append(std::make_shared<platform::DataInputStream>(bytes("short")), 50, "s", "s.bin",
                             "application/octet-stream");
            },
            std::make_shared<const URLRequestValue>(requestFor(url, "POST")), 0);
    };
    struct Row {
        const char* name;
        std::function<DataResponse<nlohmann::json, DZError>()> run;
        bool (*expected)(const DataResponse<nlohmann::json, DZError>&);
    };
    // The unary plus turns the captureless lambda into a function pointer, the type Row.expected
    // holds.
    const auto cancelled = +[](const DataResponse<nlohmann::json, DZError>& r) {
        return r.result.isFailure() && r.result.error().isExplicitlyCancelledError();
    };
    // Waits until the upload has a task, then another 100 ms so that the request is on the wire
    // before the next step.
    const auto onTheWire = [](const std::shared_ptr<UploadRequest>& r) {
        EXPECT_TRUE(waitUntil([&] { return !r->tasks().empty(); }));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    };
    // An upload to a peer that never answers, cancelled once `wait` returns.
    const auto cancelledAfter = [&](std::function<void(const std::shared_ptr<UploadRequest>&)> wait) {
        return [&form, wait, this] {
            const auto r = form(testpeers::url("fault.never_answer", "/"), false);
            wait(r);
            r->cancel();
            return echoed(r);
        };
    };
    const std::vector<Row> rows = {
        {"answered",
         [&] { return echoed(form(testpeers::url("httpbin", "/post"))); },
         +[](const DataResponse<nlohmann::json, DZError>& r) {
             // The whole 4 MiB file came back under files/big.
             return r.result.isSuccess() && r.result.value()["files"]["big"].get<std::string>().size() == (4u << 20);
         }},
        {"a part's stream runs short while it is written",
         [&] { return echoed(form(testpeers::url("httpbin", "/post"), true)); },
         +[](const DataResponse<nlohmann::json, DZError>& r) {
             // A stream that ran short ends the upload with a multipart encoding reason and no
             // HTTP response.
             return r.result.isFailure() && r.result.error().multipartEncodingReason() && !r.response;
         }},
        {"cancelled as it is made", cancelledAfter([](const auto&) {}), cancelled},
        {"cancelled while the body is being written",
         cancelledAfter([](const auto&) { std::this_thread::sleep_for(std::chrono::milliseconds(5)); }), cancelled},
        {"cancelled on the wire", cancelledAfter(onTheWire), cancelled},
        {"its session let go on the wire",
         [&] {
             // The fixture's session is released while the upload is in flight. The upload must
             // still end, with a deinitialized-session or invalidated-session error. A new session
             // is then made, because form captures session by reference and later rows use it.
             const auto r = form(testpeers::url("fault.never_answer", "/"));
             onTheWire(r);
             session.reset();
             const auto response = echoed(r);
             session = Session::make(dz::ephemeralConfiguration());
             return response;
         },
         +[](const DataResponse<nlohmann::json, DZError>& r) {
             return r.result.isFailure() && (r.result.error().isSessionDeinitializedError() ||
                                             r.result.error().isSessionInvalidatedError());
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto response = row.run();
        EXPECT_TRUE(row.expected(response)) << (response.result.isFailure() ? response.result.error().localizedDescription() : "");
        // After each row, however it ended, the staging folder must become empty.
        EXPECT_TRUE(waitUntil([&] { return staging.files().empty(); })) << staging.files().size() << " left";
    }
    EXPECT_EQ(readFile(scratch.file("big.bin")), big);
}

} // namespace
