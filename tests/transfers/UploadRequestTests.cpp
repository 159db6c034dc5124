// The upload request on its own queue: making the body, its failure, the
// streamed body, and which body files are removed afterwards.
#include "TransferHarness.hpp"
#include "net/requests/UploadRequest.hpp"
#include "platform/urlsession/URLSession.hpp"

#include <gtest/gtest.h>

using namespace dz;
using namespace transfers;
using platform::URL;

namespace {

// A body source that answers a fixed body or throws a fixed error.
struct FixedBody final : UploadableConvertible {
    std::optional<Uploadable> body;
    platform::ErrorPtr error;
    Uploadable createUploadable() const override {
        if (error) throwError(error);
        return *body;
    }
};

class UploadRequestTest : public ::testing::Test {
protected:
    std::shared_ptr<UploadRequest> make(std::shared_ptr<FixedBody> body) {
        platform::URLRequest r(*URL::make("http://127.0.0.1:9/up"));
        r.setHTTPMethod("POST");
        return std::make_shared<UploadRequest>(
            platform::UUID(), std::make_shared<const Upload>(std::make_shared<const URLRequestValue>(r), std::move(body)),
            queue, serialization, nullptr, nullptr, std::weak_ptr<RequestDelegate>());
    }
    // Plays the session's setup step and waits for its report.
    bool setUp(const std::shared_ptr<UploadRequest>& request) {
        bool answer = false;
        onQueue(setupQueue, [&] { answer = request->shouldCreateTask(); });
        onQueue(queue, [] {});
        return answer;
    }
    DataResponse<std::optional<platform::Data>, DZError> finished(const std::shared_ptr<UploadRequest>& request) {
        auto p = std::make_shared<std::promise<DataResponse<std::optional<platform::Data>, DZError>>>();
        request->addResponseHandler(queue, [p](const auto& r) { p->set_value(r); });
        return await(p->get_future());
    }

    ScratchFolder scratch;
    platform::DispatchQueuePtr queue = platform::DispatchQueue::serial("test.upload");
    platform::DispatchQueuePtr serialization = platform::DispatchQueue::serial("test.upload.serialization", queue);
    platform::DispatchQueuePtr setupQueue = platform::DispatchQueue::serial("test.upload.setup");
};

TEST_F(UploadRequestTest, FailureToMakeTheBodyStopsTheSetup) {
    struct Case {
        const char* name;
        platform::ErrorPtr thrown;
        bool keptAsIs;
    };
    const std::vector<Case> cases = {
        {"foreign error is wrapped", platform::posixError(EACCES, "body"), false},
        {"library error passes unchanged", DZError::explicitlyCancelled().asErrorPtr(), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto body = std::make_shared<FixedBody>();
        body->error = c.thrown;
        auto request = make(body);
        EXPECT_FALSE(setUp(request));
        EXPECT_FALSE(request->uploadable());
        const auto response = finished(request);
        ASSERT_TRUE(response.result.isFailure());
        if (c.keptAsIs)
            EXPECT_TRUE(response.result.error().isExplicitlyCancelledError());
        else
            EXPECT_TRUE(response.result.error().isCreateUploadableError());
    }
}

TEST_F(UploadRequestTest, StreamedBodyIsTheSameObjectEveryTime) {
    auto stream = std::make_shared<platform::DataInputStream>(bytes("abc"));
    auto body = std::make_shared<FixedBody>();
    body->body = Uploadable::stream(stream);
    auto request = make(body);
    ASSERT_TRUE(setUp(request));
    EXPECT_EQ(request->bodyStreamForTask(), stream);
    EXPECT_EQ(request->bodyStreamForTask(), stream);
    // A retry makes the body again, from the same source.
    onQueue(queue, [&] { request->reset(); });
    EXPECT_FALSE(request->uploadable());
    ASSERT_TRUE(setUp(request));
    EXPECT_EQ(request->inputStream(), stream);
}

TEST_F(UploadRequestTest, OnlyATemporaryBodyFileIsRemovedAtCleanup) {
    for (bool temporary : {false, true}) {
        SCOPED_TRACE(temporary);
        const std::string path = scratch.file(temporary ? "staged" : "callers");
        writeFile(path, "body");
        auto body = std::make_shared<FixedBody>();
        body->body = Uploadable::file(URL::fileURL(path), temporary);
        auto request = make(body);
        ASSERT_TRUE(setUp(request));
        request->cancel();
        finished(request);
        // Clean-up runs on the request's queue right after the handlers are released.
        onQueue(queue, [] {});
        EXPECT_EQ(platform::fileExists(path), !temporary);
    }
}

// A temporary body file is removed by its own path only: one holding a NUL
// byte would be read by the system as the shorter path before it, here a
// folder of the caller's that would go with all it holds.
TEST_F(UploadRequestTest, ATemporaryBodyFileNamedWithANULRemovesNoOtherFile) {
    const std::string folder = scratch.file("docs");
    ASSERT_TRUE(std::filesystem::create_directory(folder));
    writeFile(folder + "/keep", "kept");
    auto body = std::make_shared<FixedBody>();
    body->body = Uploadable::file(URL::fileURL(folder + std::string(1, '\0') + ".tmp"), true);
    auto request = make(body);
    ASSERT_TRUE(setUp(request));
    request->cancel();
    finished(request);
    onQueue(queue, [] {});
    EXPECT_EQ(readFile(folder + "/keep"), "kept");
}

TEST_F(UploadRequestTest, AStagedBodyNeverOutlivesTheRequest) {
    struct Case {
        const char* name;
        // Brings the request to its end around one making of the body.
        std::function<void(const std::shared_ptr<UploadRequest>&)> run;
    };
    const std::vector<Case> cases = {
        {"a retry ends before the body is made again",
         [this](const std::shared_ptr<UploadRequest>& request) {
             ASSERT_TRUE(setUp(request));
             // Prepared for a retry, then cancelled (or its adapter failed)
             // before the setup reached the body again.
             onQueue(queue, [&] { request->reset(); });
             request->cancel();
             finished(request);
         }},
        {"cancelled and cleaned up while the body was being made",
         [this](const std::shared_ptr<UploadRequest>& request) {
             request->cancel();
             finished(request);
             onQueue(queue, [] {});
             setUp(request);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = scratch.file("staged");
        writeFile(path, "body");
        auto body = std::make_shared<FixedBody>();
        body->body = Uploadable::file(URL::fileURL(path), true);
        auto request = make(body);
        c.run(request);
        onQueue(queue, [] {});
        EXPECT_FALSE(platform::fileExists(path));
    }
}

TEST_F(UploadRequestTest, ARetryThatStagesANewBodyFileRemovesTheEarlierOne) {
    // A body source that writes a fresh temporary file each time it is asked.
    auto body = std::make_shared<FixedBody>();
    auto request = make(body);
    std::vector<std::string> staged;
    for (const char* name : {"first", "second"}) {
        staged.push_back(scratch.file(name));
        writeFile(staged.back(), "body");
        body->body = Uploadable::file(URL::fileURL(staged.back()), true);
        if (staged.size() > 1) onQueue(queue, [&] { request->reset(); });
        ASSERT_TRUE(setUp(request));
    }
    request->cancel();
    finished(request);
    onQueue(queue, [] {});
    for (const auto& path : staged) EXPECT_FALSE(platform::fileExists(path)) << path;
}

using UploadRequestDeathTest = UploadRequestTest;

// The body's stream and the upload task exist only for a body of the right
// kind that was made first; anything else is an inconsistency that stops.
TEST_F(UploadRequestDeathTest, AskingForAStreamOrATaskWithoutTheRightBodyStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* name;
        bool madeBody;
        std::function<void(UploadRequest&)> ask;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"stream of a byte body", true, [](UploadRequest& r) { r.inputStream(); },
         "Attempted to access the stream of an UploadRequest that wasn't created with one."},
        {"stream before the body", false, [](UploadRequest& r) { r.inputStream(); },
         "Attempting to access the input stream but the uploadable doesn't exist."},
        {"task before the body", false,
         [](UploadRequest& r) {
             const auto session = platform::URLSession::make(platform::URLSessionConfiguration::ephemeral(), nullptr,
                                                             nullptr);
             r.makeTaskForRequest(platform::URLRequest(*URL::make("http://127.0.0.1:9/up")), *session);
         },
         "Attempting to create a URLSessionUploadTask when Uploadable value doesn't exist."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto body = std::make_shared<FixedBody>();
        body->body = Uploadable::data(bytes("abc"));
        auto request = make(body);
        if (c.madeBody) {
            ASSERT_TRUE(setUp(request));
        }
        EXPECT_DEATH(c.ask(*request), c.message);
    }
}

} // namespace
