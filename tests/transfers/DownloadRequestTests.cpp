// The download request on its own queue: where the finished file goes, what
// cancelling leaves behind, and what validators and handlers see.
#include "TransferHarness.hpp"
#include "platform/foundation/URLError.hpp"

#include <gtest/gtest.h>

using namespace dz;
using namespace transfers;
using platform::URL;
using Options = DownloadRequest::Options;

namespace {

class DownloadRequestTest : public ::testing::Test {
protected:
    // Each call replaces `request` with a new request whose resume data is "old", so a test calls
    // it once, before finishWith or raw, which both dereference `request`. A null destination
    // leaves the choice to the request itself; DefaultDestinationNeverOverwrites shows that choice
    // is the Durizovad_ name beside the temporary file.
    std::shared_ptr<DownloadRequest> make(DownloadRequest::Destination destination = nullptr) {
        request = std::make_shared<DownloadRequest>(
            platform::UUID(), DownloadRequest::Downloadable::resumeData(bytes("old")), queue, serialization, nullptr,
            nullptr, std::weak_ptr<RequestDelegate>(), std::move(destination));
        // The task is handed over on `queue`, as finishWith does with the task's later events, and
        // only then is the request resumed.
        onQueue(queue, [&] { request->didCreateTask(task); });
        request->resume();
        return request;
    }

    // The platform wrote `content` to a temporary file and ended the task.
    std::string finishWith(std::string_view content, std::optional<DZError> error = std::nullopt) {
        // The temporary file sits in the scratch folder, so a default destination beside it also
        // lands there, as NonHTTPResponseIgnoresTheCallersDestination expects.
        const std::string temporary = scratch.file("CFNetworkDownload_1.tmp");
        writeFile(temporary, content);
        // The order matters: the file is reported while the task is still running, then the task
        // is marked completed, then completion is delivered with `error`. The returned path lets a
        // test check that the temporary file was moved away.
        onQueue(queue, [&] { request->handleFinishedDownload(task, URL::fileURL(temporary)); });
        task->markCompleted();
        onQueue(queue, [&] { request->didCompleteTask(task, error); });
        return temporary;
    }

    // The promise is held by a shared_ptr so the copied handler can set it whenever the response
    // arrives. raw may be called again after the request has finished, and the later handler still
    // gets the response.
    DownloadResponse<std::optional<URL>, DZError> raw() {
        auto p = std::make_shared<std::promise<DownloadResponse<std::optional<URL>, DZError>>>();
        request->appendRawResponseHandler(queue, [p](const auto& r) { p->set_value(r); });
        return await(p->get_future());
    }

    ScratchFolder scratch;
    platform::DispatchQueuePtr queue = platform::DispatchQueue::serial("test.download");
    platform::DispatchQueuePtr serialization = platform::DispatchQueue::serial("test.download.serialization", queue);
    std::shared_ptr<FakeDownloadTask> task = makeDownloadTask();
    std::shared_ptr<DownloadRequest> request;
};

// The default keeps the folder and prefixes the last component, so "/D/dl1.tmp" becomes
// "/D/Durizovad_dl1.tmp".
TEST_F(DownloadRequestTest, DefaultDestinationIsBesideTheTemporaryFile) {
    EXPECT_EQ(DownloadRequest::defaultDestinationURL(URL::fileURL("/D/dl1.tmp")).path(), "/D/Durizovad_dl1.tmp");
}

// What the destination's options do to a file that is already there.
struct MoveCase {
    // Used as the test's name suffix, so each value must be a valid gtest name.
    const char* name;
    Options options;
    // When true, "precious" is written at the destination before the download finishes.
    bool existingFile;
    // When false, the destination is placed under scratch "a/b", a folder that does not exist.
    bool parentExists;
    // The expected outcome: true means the file is moved and succeeds, false means a move error.
    bool moved;
};

class DownloadMove : public DownloadRequestTest, public ::testing::WithParamInterface<MoveCase> {};

TEST_P(DownloadMove, AppliesOptionsAndNeverReplacesUnasked) {
    const auto& c = GetParam();
    // For example, with parentExists false the destination is scratch "a/b/result.bin", so only
    // createIntermediateDirectories lets the move succeed.
    const std::string folder = c.parentExists ? scratch.path() : scratch.file("a/b");
    const std::string destination = folder + "/result.bin";
    if (c.existingFile) writeFile(destination, "precious");
    make([&](const URL&, const platform::HTTPURLResponse&) {
        return DownloadRequest::DestinationChoice{URL::fileURL(destination), c.options};
    });
    task->setHTTPResponse(200);
    // The returned path is the file the platform wrote, checked below to be gone after a
    // successful move.
    const std::string temporary = finishWith("new body");

    const auto response = raw();
    if (c.moved) {
        ASSERT_TRUE(response.result.isSuccess()) << response.result.error().localizedDescription();
        EXPECT_EQ(response.fileURL->path(), destination);
        EXPECT_EQ(readFile(destination), "new body");
        EXPECT_FALSE(platform::fileExists(temporary));
    } else {
        // A failed move leaves no file URL on the response or the request, and a file already at
        // the destination keeps its "precious" content.
        ASSERT_TRUE(response.result.isFailure());
        EXPECT_TRUE(response.result.error().isDownloadedFileMoveError());
        EXPECT_FALSE(response.fileURL);
        EXPECT_FALSE(request->fileURL());
        if (c.existingFile) {
            EXPECT_EQ(readFile(destination), "precious");
        }
    }
}

// Only removePreviousFile allows replacing an existing file. createIntermediateDirectories creates
// missing folders but still fails on an existing file, and without either option both an existing
// file and a missing folder fail.
INSTANTIATE_TEST_SUITE_P(
    Cases, DownloadMove,
    ::testing::Values(
        MoveCase{"NoOptionsNewFile", Options(), false, true, true},
        MoveCase{"NoOptionsExistingFileFails", Options(), true, true, false},
        MoveCase{"NoOptionsMissingFolderFails", Options(), false, false, false},
        MoveCase{"CreateFoldersOnly", Options::createIntermediateDirectories(), false, false, true},
        MoveCase{"CreateFoldersKeepsExistingFile", Options::createIntermediateDirectories(), true, true, false},
        MoveCase{"RemovePreviousReplaces", Options::removePreviousFile(), true, true, true},
        MoveCase{"BothOptionsReplace", Options::removePreviousFile() | Options::createIntermediateDirectories(), true,
                 true, true}),
    [](const ::testing::TestParamInfo<MoveCase>& p) { return std::string(p.param.name); });

// make() without a destination uses the default, which here collides with a file already named as
// the default would be. The move fails instead of overwriting it.
TEST_F(DownloadRequestTest, DefaultDestinationNeverOverwrites) {
    make();
    task->setHTTPResponse(200);
    // This is the name defaultDestinationURL gives to the temporary file that finishWith writes.
    const std::string existing = scratch.file("Durizovad_CFNetworkDownload_1.tmp");
    writeFile(existing, "precious");
    finishWith("body");
    const auto response = raw();
    ASSERT_TRUE(response.result.isFailure());
    EXPECT_TRUE(response.result.error().isDownloadedFileMoveError());
    EXPECT_EQ(readFile(existing), "precious");
}

// The destination is an existing folder with a file inside. Even with removePreviousFile the move
// fails and the folder's contents stay.
TEST_F(DownloadRequestTest, RemovePreviousFileNeverRemovesAFolder) {
    const std::string folder = scratch.file("keep");
    std::filesystem::create_directory(folder);
    writeFile(folder + "/inside", "precious");
    make([&](const URL&, const platform::HTTPURLResponse&) {
        return DownloadRequest::DestinationChoice{URL::fileURL(folder), Options::removePreviousFile()};
    });
    task->setHTTPResponse(200);
    finishWith("body");
    EXPECT_TRUE(raw().result.error().isDownloadedFileMoveError());
    EXPECT_EQ(readFile(folder + "/inside"), "precious");
}

// The destination closure takes an HTTP response, so a plain response never calls it. The request
// falls back to its default destination beside the temporary file.
TEST_F(DownloadRequestTest, NonHTTPResponseIgnoresTheCallersDestination) {
    bool asked = false;
    make([&](const URL&, const platform::HTTPURLResponse&) {
        asked = true;
        return DownloadRequest::DestinationChoice{URL::fileURL(scratch.file("elsewhere")), Options()};
    });
    task->setPlainResponse();
    finishWith("body");
    const auto response = raw();
    EXPECT_FALSE(asked);
    ASSERT_TRUE(response.result.isSuccess());
    EXPECT_EQ(response.fileURL->path(), scratch.file("Durizovad_CFNetworkDownload_1.tmp"));
}

// An http URL names no file, so the move fails with a move error rather than anything being
// written.
TEST_F(DownloadRequestTest, ADestinationThatIsNotAFileFailsTheMove) {
    make([](const URL&, const platform::HTTPURLResponse&) {
        return DownloadRequest::DestinationChoice{*URL::make("http://127.0.0.1/x"), Options()};
    });
    task->setHTTPResponse(200);
    const std::string temporary = finishWith("body");
    const auto response = raw();
    ASSERT_TRUE(response.result.isFailure());
    EXPECT_TRUE(response.result.error().isDownloadedFileMoveError());
}

// A path holding a NUL byte names no file the system can reach: cut at that
// byte it would name another one, which must be neither removed nor written.
TEST_F(DownloadRequestTest, ADestinationWithANulByteFailsWithoutTouchingTheShorterName) {
    const std::string shorter = scratch.file("evil");
    writeFile(shorter, "precious");
    // The std::string constructor with a length of 5 keeps the NUL, which a C string would drop.
    // The assertion below makes sure URL::fileURL kept it too, so the test checks what it claims.
    const URL destination = URL::fileURL(shorter + std::string("\0.txt", 5));
    ASSERT_NE(destination.path().find('\0'), std::string::npos);
    make([&](const URL&, const platform::HTTPURLResponse&) {
        return DownloadRequest::DestinationChoice{destination, Options::removePreviousFile()};
    });
    task->setHTTPResponse(200);
    finishWith("body");
    const auto response = raw();
    ASSERT_TRUE(response.result.isFailure());
    EXPECT_TRUE(response.result.error().isDownloadedFileMoveError());
    EXPECT_FALSE(request->fileURL());
    // removePreviousFile was asked for, yet the file at the name cut at the NUL is neither removed
    // nor replaced.
    EXPECT_EQ(readFile(shorter), "precious");
}

// The documents directory in the system domain yields no folder here, so the choice falls back to
// the temporary URL given and passes the options through unchanged.
TEST_F(DownloadRequestTest, SuggestedDestinationOfADomainWithoutFoldersIsTheTemporaryFile) {
    auto destination = DownloadRequest::suggestedDownloadDestination(
        DownloadRequest::SearchPathDirectory::documentDirectory, DownloadRequest::SearchPathDomainMask::systemDomainMask,
        Options::removePreviousFile());
    const auto response = platform::HTTPURLResponse::make(*URL::make("http://h/a.txt"), 200);
    const auto choice = destination(URL::fileURL("/t/x.tmp"), *response);
    EXPECT_EQ(choice.destinationURL.path(), "/t/x.tmp");
    EXPECT_EQ(choice.options, Options::removePreviousFile());
}

// Sets an environment variable for one scope.
class ScopedEnv {
public:
    // The previous value is saved only if the variable was set, so the destructor can tell
    // restoring apart from unsetting.
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    // The variable is restored if it had a value, otherwise it is removed again.
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    // Only the pointer is kept, not a copy, so `name` must outlive the object; string literals are
    // used here.
    const char* name_;
    std::optional<std::string> old_;
};

TEST_F(DownloadRequestTest, SuggestedDestinationNeverPutsAServersNameStraightIntoHome) {
    // xdg-user-dirs marks a folder the user switched off by setting it to the
    // home folder itself; a server's ".bashrc" must not land there.
    ScopedEnv home("HOME", scratch.path());
    // With both HOME and XDG_CONFIG_HOME pointing at scratch, the user-dirs.dirs written below is
    // the file that is read, and $HOME in it expands to scratch.
    ScopedEnv config("XDG_CONFIG_HOME", scratch.path());
    struct Case {
        const char* line;
        std::string expected;
    };
    // "$HOME/" and "$HOME" both name the home folder itself, so the documents folder falls back to
    // home/Documents. "$HOME/Papers" is a real folder and is used as written.
    const std::vector<Case> cases = {
        {"XDG_DOCUMENTS_DIR=\"$HOME/\"", scratch.path() + "/Documents"},
        {"XDG_DOCUMENTS_DIR=\"$HOME\"", scratch.path() + "/Documents"},
        {"XDG_DOCUMENTS_DIR=\"$HOME/Papers\"", scratch.path() + "/Papers"},
    };
    // The server's suggested name ".bashrc" comes from Content-Disposition and is appended to the
    // chosen folder.
    const auto response = platform::HTTPURLResponse::make(*URL::make("http://h/x"), 200,
                                                          "HTTP/1.1",
                                                          {{"Content-Disposition", "attachment; filename=\".bashrc\""}});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // The file is rewritten for each case before the destination closure is built and called,
        // so each case reads only its own line.
        writeFile(scratch.file("user-dirs.dirs"), std::string(c.line) + "\n");
        // Called with no arguments, it resolves XDG_DOCUMENTS_DIR, as the expected folders show.
        const auto choice = DownloadRequest::suggestedDownloadDestination()(URL::fileURL("/t/x.tmp"), *response);
        EXPECT_EQ(choice.destinationURL.path(), c.expected + "/.bashrc");
    }
}

TEST_F(DownloadRequestTest, ProgressAddsWrittenBytesAndCountsTheResumeOffset) {
    make();
    std::promise<std::int64_t> seen;
    // The once_flag is in a shared_ptr so every copy of the handler shares it, and the promise is
    // set only the first time completed reaches 130.
    request->setDownloadProgressHandler(queue, [&, once = std::make_shared<std::once_flag>()](const auto& p) {
        if (p.completedUnitCount() == 130) std::call_once(*once, [&] { seen.set_value(p.totalUnitCount()); });
    });
    onQueue(queue, [&] {
        // 100 from the resumed offset plus 30 newly written gives a completed count of 130, with
        // the total staying at 200.
        request->handleDownloadProgress(100, 200); // resumed at offset 100
        request->handleDownloadProgress(30, 200);
    });
    EXPECT_EQ(await(seen.get_future()), 200);
}

// MARK: cancelling

TEST_F(DownloadRequestTest, CancelWithResumeDataHandsOverAndKeepsTheData) {
    // The task gives "resume-me" when asked. The handler receives it, the request keeps it, and
    // the task is asked only for cancelByProducingResumeData.
    make();
    task->resumeDataToGive = bytes("resume-me");
    std::promise<std::optional<platform::Data>> handed;
    request->cancelWithResumeDataHandler([&](std::optional<platform::Data> d) { handed.set_value(std::move(d)); });
    EXPECT_EQ(await(handed.get_future()), bytes("resume-me"));
    EXPECT_EQ(request->resumeData(), bytes("resume-me"));
    EXPECT_EQ(task->calls(), std::vector<std::string>{"cancelByProducingResumeData"});
    // Only once the task reports completion does the request finish. The response is explicitly
    // cancelled and still carries the resume data.
    task->markCompleted();
    onQueue(queue, [&] { request->didCompleteTask(task, std::nullopt); });
    const auto response = raw();
    ASSERT_TRUE(response.result.isFailure());
    EXPECT_TRUE(response.result.error().isExplicitlyCancelledError());
    EXPECT_EQ(response.resumeData, bytes("resume-me"));
}

TEST_F(DownloadRequestTest, CancelWithoutResumeDataNeverAsksForIt) {
    // Passing false calls only the task's plain cancel, and no resume data is stored.
    make();
    request->cancelProducingResumeData(false);
    EXPECT_EQ(task->calls(), std::vector<std::string>{"cancel"});
    EXPECT_TRUE(request->isCancelled());
    EXPECT_FALSE(request->resumeData());
}

TEST_F(DownloadRequestTest, CancelOfAFinishedTaskFinishesWithoutCallingBack) {
    // Because the task has already ended, cancelling asks nothing of it and finishes the request
    // as cancelled, and the resume data handler is never called.
    make();
    task->markCompleted();
    bool called = false;
    request->cancelWithResumeDataHandler([&](auto) { called = true; });
    const auto response = raw();
    EXPECT_TRUE(response.result.error().isExplicitlyCancelledError());
    EXPECT_TRUE(task->calls().empty());
    // A second cancel changes nothing.
    request->cancelWithResumeDataHandler([&](auto) { called = true; });
    // An empty block is run on the queue so that any callback already queued would run before
    // `called` is checked.
    onQueue(queue, [] {});
    EXPECT_FALSE(called);
}

// The cancel found the task ended and finished the request before the
// platform's word of the written file reached it: that file is not the
// cancelled request's any more. It is left where the platform put it (which
// removes it), and a handler added later sees what the first one saw.
TEST_F(DownloadRequestTest, AFileArrivingAfterTheCancelsFinishIsNotTaken) {
    const std::string destination = scratch.file("result.bin");
    make([&](const URL&, const platform::HTTPURLResponse&) {
        return DownloadRequest::DestinationChoice{URL::fileURL(destination), Options()};
    });
    task->setHTTPResponse(200);
    // Because the task is marked completed first, cancel finishes the request at once, before any
    // file is reported.
    task->markCompleted();
    request->cancel();
    const auto first = raw();
    ASSERT_FALSE(first.fileURL);

    const std::string temporary = scratch.file("CFNetworkDownload_2.tmp");
    writeFile(temporary, "late body");
    // The late file and completion arrive after the cancel's finish. They must not be moved to the
    // destination or change the response.
    onQueue(queue, [&] { request->handleFinishedDownload(task, URL::fileURL(temporary)); });
    onQueue(queue, [&] { request->didCompleteTask(task, std::nullopt); });

    const auto later = raw();
    EXPECT_FALSE(later.fileURL);
    EXPECT_FALSE(request->fileURL());
    EXPECT_FALSE(platform::fileExists(destination));
    ASSERT_TRUE(later.result.isFailure());
    EXPECT_TRUE(later.result.error().isExplicitlyCancelledError());
}

TEST_F(DownloadRequestTest, ResumeDataFallsBackToWhatTheErrorCarries) {
    make();
    // The third argument puts resume data on the URL error. With none from a cancel, the request
    // takes "from-error" from the failure it was given.
    const auto urlError =
        platform::URLError::make(platform::URLError::Code::networkConnectionLost, std::nullopt, bytes("from-error"));
    task->setHTTPResponse(200);
    task->markCompleted();
    onQueue(queue, [&] { request->didCompleteTask(task, DZError::sessionTaskFailed(urlError)); });
    EXPECT_EQ(request->resumeData(), bytes("from-error"));
    // reset drops the resume data taken from the error.
    onQueue(queue, [&] { request->reset(); });
    EXPECT_FALSE(request->resumeData());
}

// MARK: validation and handlers

TEST_F(DownloadRequestTest, ContentTypeValidationLooksAtTheFile) {
    using Reason = DZError::ResponseValidationFailureReason::Case;
    // The response claims application/json, so the outcome rests on the file URL and whether the
    // file has content.
    const auto json = platform::HTTPURLResponse::make(*URL::make("http://h/"), 200, "HTTP/1.1",
                                                      {{"Content-Type", "application/json"}});
    const std::string empty = scratch.file("empty"), full = scratch.file("full");
    writeFile(empty, "");
    writeFile(full, "{}");
    // The reason lambda casts the failure to DZError and returns its validation reason kind.
    const auto reason = [](const ValidationResult& r) {
        auto e = DZError::castFromError(r.error());
        return e->responseValidationReason()->kind();
    };
    EXPECT_EQ(reason(validation::contentType({"text/plain"}, *json, std::optional<URL>())), Reason::dataFileNil);
    EXPECT_EQ(reason(validation::contentType({"text/plain"}, *json, URL::fileURL(scratch.file("gone")))),
              Reason::dataFileReadFailed);
    EXPECT_TRUE(validation::contentType({"text/plain"}, *json, URL::fileURL(empty)).isSuccess());
    EXPECT_EQ(reason(validation::contentType({"text/plain"}, *json, URL::fileURL(full))),
              Reason::unacceptableContentType);
    EXPECT_TRUE(validation::contentType({"application/*"}, *json, URL::fileURL(full)).isSuccess());
}

TEST_F(DownloadRequestTest, FirstFailingValidatorWinsAndSeesTheMovedFile) {
    // Validators run in the order they were added, after the move, so the first one sees the
    // destination and not the temporary file.
    make([&](const URL&, const platform::HTTPURLResponse&) {
        return DownloadRequest::DestinationChoice{URL::fileURL(scratch.file("out")), Options()};
    });
    std::optional<URL> seen;
    request->validate([&](const auto&, const auto&, const std::optional<URL>& file) {
        seen = file;
        return ValidationResult::success();
    });
    // This validator accepts only 200, so the 404 below fails here and the third validator never
    // runs.
    request->validate(std::vector<int>{200});
    request->validate([](const auto&, const auto&, const auto&) -> ValidationResult {
        ADD_FAILURE() << "runs after a failure";
        return ValidationResult::success();
    });
    task->setHTTPResponse(404);
    finishWith("body");
    // `seen` is read right after finishWith, so validation has already run during the queued
    // completion.
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->path(), scratch.file("out"));
    const auto response = raw();
    EXPECT_TRUE(response.result.error().isResponseValidationError());
    // The raw response goes through no serializer, so its serialization duration is zero.
    EXPECT_EQ(response.serializationDuration, 0);
}

// A caller's validation that throws fails the request with what it threw, as
// a returned failure would, instead of stopping the process.
TEST_F(DownloadRequestTest, AValidationThatThrowsFailsTheRequest) {
    make([&](const URL&, const platform::HTTPURLResponse&) {
        return DownloadRequest::DestinationChoice{URL::fileURL(scratch.file("out")), Options()};
    });
    // The thrown exception becomes a customValidationFailed error whose underlying description is
    // the exception's "no", and later validators are skipped as after any failure.
    request->validate([](const auto&, const auto&, const auto&) -> ValidationResult {
        throw std::runtime_error("no");
    });
    request->validate([](const auto&, const auto&, const auto&) -> ValidationResult {
        ADD_FAILURE() << "runs after a failure";
        return ValidationResult::success();
    });
    task->setHTTPResponse(200);
    finishWith("body");
    const auto response = raw();
    ASSERT_TRUE(response.result.isFailure());
    const auto& error = response.result.error();
    ASSERT_TRUE(error.responseValidationReason());
    EXPECT_EQ(error.responseValidationReason()->kind(), DZError::ResponseValidationFailureReason::Case::customValidationFailed);
    EXPECT_EQ(error.underlyingError()->localizedDescription(), "no");
}

// A validation given as an empty callable checks nothing: the request ends
// as its other validators decide, instead of stopping the process.
TEST_F(DownloadRequestTest, EmptyValidationsCheckNothing) {
    make([&](const URL&, const platform::HTTPURLResponse&) {
        return DownloadRequest::DestinationChoice{URL::fileURL(scratch.file("out")), Options()};
    });
    // An empty callable of each accepted form is skipped, so only the status check for 200 decides
    // the outcome.
    request->validate(DownloadRequest::Validation());
    request->validate(std::function<std::vector<std::string>()>());
    request->validate(std::vector<int>{200});
    task->setHTTPResponse(200);
    finishWith("body");
    const auto response = raw();
    ASSERT_TRUE(response.result.isSuccess()) << response.result.error().localizedDescription();
    EXPECT_EQ(response.result.value()->path(), scratch.file("out"));
}

// Response handlers given as empty callables are nobody to tell; the
// handlers after them still run.
TEST_F(DownloadRequestTest, EmptyResponseHandlersAreToldNothing) {
    make([&](const URL&, const platform::HTTPURLResponse&) {
        return DownloadRequest::DestinationChoice{URL::fileURL(scratch.file("out")), Options()};
    });
    // Three null handlers are added before raw's handler, and raw still gets its response.
    request->appendRawResponseHandler(queue, nullptr);
    request->responseURL(queue, nullptr);
    request->addStringResponseHandler(queue, nullptr, std::nullopt, {}, {}, nullptr);
    task->setHTTPResponse(200);
    finishWith("body");
    const auto response = raw();
    ASSERT_TRUE(response.result.isSuccess()) << response.result.error().localizedDescription();
}

// Handlers given no queue (a null one) run on the main queue, the default of
// every call that takes one; a serializer left out fails its response with a
// serialization error that says so. Nothing stops the process.
TEST_F(DownloadRequestTest, HandlersGivenNoQueueRunOnTheMainQueueAndAMissingSerializerFails) {
    make([&](const URL&, const platform::HTTPURLResponse&) {
        return DownloadRequest::DestinationChoice{URL::fileURL(scratch.file("out")), Options()};
    });
    std::atomic<int> offMain{0};
    // The latch waits for the three handlers below, with a five-second limit so a handler that
    // never runs fails the test instead of hanging it.
    harness::Latch ran(3);
    const auto onMain = [&](const auto&) {
        // A handler that runs anywhere but the main queue is counted, and the count must stay
        // zero.
        if (!platform::DispatchQueue::main()->isCurrent()) ++offMain;
        ran.countDown();
    };
    request->appendRawResponseHandler(nullptr, onMain);
    request->responseURL(nullptr, onMain);
    request->addStringResponseHandler(nullptr, nullptr, std::nullopt, {}, {}, onMain);
    auto missing = std::make_shared<std::promise<std::optional<DZError>>>();
    // With a null serializer this response fails with a serialization error whose underlying
    // description says no serializer was given.
    request->responseWithDownloadSerializer<URLResponseSerializer>(
        queue, nullptr, [missing](const auto& r) { missing->set_value(r.error()); });
    task->setHTTPResponse(200);
    finishWith("body");
    ASSERT_TRUE(ran.wait(std::chrono::seconds(5)));
    EXPECT_EQ(offMain.load(), 0);
    const auto error = await(missing->get_future());
    ASSERT_TRUE(error && error->underlyingError());
    EXPECT_EQ(error->underlyingError()->localizedDescription(), "No serializer was given.");
}

// The move succeeds first, so `fileURL` is set before reset.
TEST_F(DownloadRequestTest, ARetryForgetsTheMovedFile) {
    make([&](const URL&, const platform::HTTPURLResponse&) {
        return DownloadRequest::DestinationChoice{URL::fileURL(scratch.file("out")), Options()};
    });
    task->setHTTPResponse(200);
    finishWith("body");
    ASSERT_TRUE(request->fileURL());
    // reset clears the moved file's URL and sets download progress back to zero, so a retry starts
    // with neither.
    onQueue(queue, [&] { request->reset(); });
    EXPECT_FALSE(request->fileURL());
    EXPECT_EQ(request->downloadProgress()->completedUnitCount(), 0);
}

TEST_F(DownloadRequestTest, StringHandlerReadsTheMovedFile) {
    make([&](const URL&, const platform::HTTPURLResponse&) {
        return DownloadRequest::DestinationChoice{URL::fileURL(scratch.file("out.txt")), Options()};
    });
    task->setHTTPResponse(200);
    // The string handler reads the file at the destination "out.txt", not the temporary one, and
    // gets its content "hello file".
    finishWith("hello file");
    std::promise<DownloadResponse<std::string, DZError>> p;
    request->addStringResponseHandler(queue, nullptr, std::nullopt, ResponseSerializerSettings::defaultEmptyResponseCodes(),
                                      ResponseSerializerSettings::defaultEmptyRequestMethods(),
                                      [&](const auto& r) { p.set_value(r); });
    const auto response = await(p.get_future());
    ASSERT_TRUE(response.result.isSuccess());
    EXPECT_EQ(response.result.value(), "hello file");
}

// A decoder of the caller's that throws fails the response with what it
// threw, as decodingFailed, instead of ending the process.
TEST_F(DownloadRequestTest, AThrowingDecoderFailsTheResponse) {
    // The decoder throws for any input, so even the valid "{}" cannot be decoded.
    struct Throwing final : DataDecoder {
        Serialized<nlohmann::json> document(const Data&) const override { throw std::runtime_error("unreadable"); }
    };
    make([&](const URL&, const platform::HTTPURLResponse&) {
        return DownloadRequest::DestinationChoice{URL::fileURL(scratch.file("out.json")), Options()};
    });
    task->setHTTPResponse(200);
    finishWith("{}");
    std::promise<DownloadResponse<nlohmann::json, DZError>> p;
    // The exception becomes decodingFailed with its text "unreadable" as the underlying error, and
    // the handler is still called with that failure.
    request->addDecodableResponseHandler<nlohmann::json>(
        queue, nullptr, std::make_shared<Throwing>(), ResponseSerializerSettings::defaultEmptyResponseCodes(),
        ResponseSerializerSettings::defaultEmptyRequestMethods(), [&](const auto& r) { p.set_value(r); });
    const auto response = await(p.get_future());
    ASSERT_TRUE(response.result.isFailure());
    const auto* reason = response.result.error().responseSerializationReason();
    ASSERT_TRUE(reason);
    EXPECT_EQ(reason->kind(), DZError::ResponseSerializationFailureReason::Case::decodingFailed);
    ASSERT_TRUE(response.result.error().underlyingError());
    EXPECT_EQ(response.result.error().underlyingError()->localizedDescription(), "unreadable");
}

} // namespace
