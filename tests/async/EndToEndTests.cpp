// The asynchronous front-ends over a real session, against the local httpbin
// and nginx.
#include "tests/async/AsyncTestSupport.hpp"

#include "net/core/SessionConfigurationPresets.hpp"
#include "net/frontends/DataStreamTask.hpp"
#include "net/frontends/RequestStreams.hpp"
#include "net/frontends/Serializing.hpp"
#include "net/requests/SessionRequests.hpp"
#include "net/requests/SessionTransferRequests.hpp"
#include "tests/servers/Peers.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <string>
#include <unistd.h>

using namespace dz;
using platform::Task;
using platform::URL;
using platform::URLRequest;
using asynctest::await;
using asynctest::Gate;

namespace {

// The one query argument httpbin's /get echoes back.
struct Word {
    std::string word;
};
void from_json(const nlohmann::json& j, Word& w) {
    // Throws when "args" or "word" is missing, so a response without the echoed argument fails to
    // decode instead of giving an empty word.
    j.at("args").at("word").get_to(w.word);
}

URLRequest get(const std::string& url) {
    URLRequest r(URL::make(url));
    r.setHTTPMethod("GET");
    return r;
}

class AsyncEndToEnd : public ::testing::Test {
protected:
    void SetUp() override { TESTPEERS_REQUIRE(); }

    // This session starts each request as soon as it is made. onResume starts nothing until resume
    // is called, so handlers can be registered before any data flows.
    std::shared_ptr<Session> session = Session::make(dz::ephemeralConfiguration());
    // For tests that register sequences before anything is sent.
    std::shared_ptr<Session> onResume = Session::make(dz::ephemeralConfiguration(), nullptr, nullptr,
                                                      /*startRequestsImmediately=*/false);
};

TEST_F(AsyncEndToEnd, AwaitingDecodedAndTextValues) {
    auto echo = serializingDecodable<Word>(request(session, get(testpeers::url("httpbin", "/get?word=async"))));
    auto value = [](DataTask<Word> t) -> Task<Word> { co_return co_await t.value(); }(echo);
    EXPECT_EQ(await(value).word, "async");

    // validate() turns the 404 into a failure. The coroutine catches DZError and reports whether
    // it is a response-validation error.
    auto missing = serializingString(request(session, get(testpeers::url("httpbin", "/status/404")))->validate());
    auto thrown = [](DataTask<std::string> t) -> Task<std::string> {
        try {
            co_await t.value();
            co_return "no error";
        } catch (const DZError& e) {
            co_return e.isResponseValidationError() ? "validation" : "other";
        }
    }(missing);
    EXPECT_EQ(await(thrown), "validation");
}

TEST_F(AsyncEndToEnd, ADownloadsFileURLAndBytes) {
    // Named with the process id so that concurrent runs do not share a folder. The file sits in a
    // subfolder that createIntermediateDirectories must create, and removePreviousFile lets a file
    // left over from an earlier run be replaced.
    const auto folder = std::filesystem::temp_directory_path() / ("dz-async-" + std::to_string(::getpid()));
    const auto target = folder / "1k.bin";
    auto destination = [target](const URL&, const platform::HTTPURLResponse&) {
        return DownloadRequest::DestinationChoice{URL::fileURL(target.string()),
                                                  DownloadRequest::Options::createIntermediateDirectories() |
                                                      DownloadRequest::Options::removePreviousFile()};
    };
    auto r = download(session, get(testpeers::url("nginx_http", testpeers::file("1k"))), destination);
    auto fileURL = serializingFileURL(r);
    // Both serializers wrap the same download request r, so one transfer feeds both the file URL
    // and the bytes.
    auto bytes = serializingData(r);
    const auto url = await(fileURL.task()).result;
    ASSERT_TRUE(url.isSuccess()) << url.error().localizedDescription();
    EXPECT_EQ(url.value().path(), target.string());
    EXPECT_EQ(std::filesystem::file_size(target), 1024u);
    EXPECT_EQ(await(bytes.task()).result.value().size(), 1024u);
    // Removes the whole folder, so the next run starts without the file.
    std::filesystem::remove_all(folder);
}

// A file that could not be moved into place: the file URL's result is the
// move failure, and awaiting the value throws that same error.
TEST_F(AsyncEndToEnd, ADownloadNotMovedIntoPlaceGivesItsMoveFailure) {
    const auto missing = std::filesystem::temp_directory_path() / ("dz-async-missing-" + std::to_string(::getpid()));
    // Removed first, so the destination's parent folder does not exist. With empty Options nothing
    // creates it, and moving the file into place has to fail.
    std::filesystem::remove_all(missing);
    auto destination = [target = missing / "1k.bin"](const URL&, const platform::HTTPURLResponse&) {
        return DownloadRequest::DestinationChoice{URL::fileURL(target.string()), DownloadRequest::Options()};
    };
    auto fileURL = serializingFileURL(
        download(session, get(testpeers::url("nginx_http", testpeers::file("1k"))), destination));
    const auto result = await(fileURL.task()).result;
    ASSERT_TRUE(result.isFailure());
    EXPECT_TRUE(result.error().isDownloadedFileMoveError()) << result.error().localizedDescription();
    auto thrown = [](DownloadTask<URL> t) -> Task<bool> {
        try {
            co_await t.value();
            co_return false;
        } catch (const DZError& error) {
            co_return error.isDownloadedFileMoveError();
        }
    }(fileURL);
    EXPECT_TRUE(await(thrown));
    // The failed move must not have created the folder on its own.
    EXPECT_FALSE(std::filesystem::exists(missing));
}

TEST_F(AsyncEndToEnd, CancellingTheAwaitingTaskCancelsASlowRequest) {
    // automaticallyCancelling is what links cancelling the awaiting task to cancelling the request
    // itself.
    auto slow = serializingData(request(session, get(testpeers::url("httpbin", "/delay/10"))),
                                /*automaticallyCancelling=*/true);
    Gate awaiting;
    auto waiter = [](DataTask<Data> t, Gate* g) -> Task<DataResponse<Data, DZError>> {
        // Opened before the co_await, so the cancel may land just before or during the wait.
        // Either way the request must end cancelled.
        g->open();
        co_return co_await t.response();
    }(slow, &awaiting);
    ASSERT_TRUE(awaiting.wait());
    const auto started = std::chrono::steady_clock::now();
    waiter.cancel();
    const auto response = await(waiter);
    // /delay/10 answers only after 10 s. Finishing within 5 s shows the cancel ended the transfer
    // rather than waiting for it.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    ASSERT_TRUE(response.result.isFailure());
    EXPECT_TRUE(response.result.error().isExplicitlyCancelledError());
    EXPECT_TRUE(slow.request()->isCancelled());
}

// Every chunk in order, then the completion; the chunks together are the
// body httpbin streamed: one JSON line per item.
TEST_F(AsyncEndToEnd, StreamedChunksArriveWholeAndInOrder) {
    // Made on onResume, so the reader registers before task.resume() and no chunk is missed.
    auto task = makeStreamTask(streamRequest(onResume, get(testpeers::url("httpbin", "/stream/20"))));
    Gate registered;
    auto reader = [](DataStreamTask::Sequence<std::string, Never> s, Gate* g) -> Task<std::pair<std::string, bool>> {
        std::string body;
        bool completed = false;
        auto it = s.makeAsyncIterator();
        g->open();
        while (auto element = co_await it.next()) {
            if (auto text = element->value()) body += *text;
            // completed is true only when the completion carries no error.
            if (auto completion = element->completion()) completed = !completion->error;
        }
        co_return std::make_pair(body, completed);
    }(task.streamingStrings(), &registered);
    ASSERT_TRUE(registered.wait());
    task.resume();
    const auto [body, completed] = await(reader);
    EXPECT_TRUE(completed);
    std::vector<int> ids;
    std::istringstream lines(body);
    // Each line of the body parses as one JSON object. Their "id" fields must run 0 to 19 in
    // order, which shows no chunk was lost, split badly or reordered.
    for (std::string line; std::getline(lines, line);) ids.push_back(nlohmann::json::parse(line).at("id").get<int>());
    std::vector<int> expected(20);
    for (int i = 0; i < 20; ++i) expected[i] = i;
    EXPECT_EQ(ids, expected);
    EXPECT_TRUE(task.request()->isFinished());
}

TEST_F(AsyncEndToEnd, LeavingAStreamEarlyCancelsTheTransfer) {
    // The slow_prefix route serves the 4m file at a throttled rate, so the transfer is still
    // running when the first chunk arrives.
    const auto url = testpeers::url("nginx_http", testpeers::at("slow_prefix").get<std::string>() +
                                                      testpeers::file("4m"));
    auto r = streamRequest(session, get(url));
    auto task = makeStreamTask(r);
    auto firstChunk = [](DataStreamTask::Sequence<Data, Never> s) -> Task<std::size_t> {
        auto it = s.makeAsyncIterator();
        auto element = co_await it.next();
        // Only the first element is read. The iterator is dropped at co_return, and with
        // automaticallyCancelling that cancels the request.
        co_return element && element->value() ? element->value()->size() : 0;
    }(task.streamingData(/*automaticallyCancelling=*/true));
    EXPECT_GT(await(firstChunk), 0u);
    // The 4 MiB take some 15 s at the slow rate: the request was cancelled
    // when the loop let go of its iterator, and a handler added now hears it.
    EXPECT_TRUE(r->isCancelled());
    const auto completion = [](DataStreamTask t) -> Task<std::optional<DZError>> {
        // A second sequence on the same task, made without auto-cancel after the cancel. Its
        // completion carries the error the cancelled request ended with.
        auto it = t.streamingData(/*automaticallyCancelling=*/false).makeAsyncIterator();
        std::optional<DZError> error;
        while (auto element = co_await it.next()) {
            if (auto c = element->completion()) error = c->error;
        }
        co_return error;
    }(task);
    const auto error = await(completion);
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->isExplicitlyCancelledError());
}

// Each event sequence of one request yields what the request did and ends
// when it finishes.
TEST_F(AsyncEndToEnd, EventSequencesYieldTheRequestsStepsAndEnd) {
    // Made on onResume, so the request does not start until r->resume() below.
    auto r = request(onResume, get(testpeers::url("nginx_http", testpeers::file("4m"))));
    // Registered once the URL request and the task exist: each is then handed
    // over exactly once. (One made while a registration comes in may be
    // handed over both as the existing one and as a new one.)
    for (int i = 0; i < 5000 && !r->task(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(r->task());
    Gate g1, g2, g3, g4, g5;
    // A templated lambda, so the same counter serves the request, task and response streams
    // whatever their element type.
    auto countOf = []<class E>(StreamOf<E> s, Gate* g) -> Task<int> {
        int n = 0;
        auto it = s.makeAsyncIterator();
        g->open();
        while (co_await it.next()) ++n;
        co_return n;
    };
    auto progress = [](StreamOf<std::shared_ptr<platform::Progress>> s, Gate* g) -> Task<std::int64_t> {
        // -1 marks "no progress seen". The loop keeps only the last reported completedUnitCount.
        std::int64_t last = -1;
        auto it = s.makeAsyncIterator();
        g->open();
        while (auto p = co_await it.next()) last = (*p)->completedUnitCount();
        co_return last;
    }(downloadProgressStream(r), &g1);
    auto requests = countOf(urlRequestStream(r), &g2);
    auto tasks = countOf(urlSessionTaskStream(r), &g3);
    auto heads = countOf(httpResponseStream(r), &g4);
    auto curl = [](StreamOf<std::string> s, Gate* g) -> Task<std::string> {
        std::string text;
        auto it = s.makeAsyncIterator();
        g->open();
        while (auto t = co_await it.next()) text += *t;
        co_return text;
    }(cURLDescriptionStream(r), &g5);
    // All five handlers must be registered before resume, or early events would go unseen.
    for (Gate* g : {&g1, &g2, &g3, &g4, &g5}) ASSERT_TRUE(g->wait());
    r->resume();
    // The last progress the request reported comes before the end.
    EXPECT_EQ(await(progress), 4 * 1024 * 1024);
    EXPECT_EQ(await(requests), 1);
    EXPECT_EQ(await(tasks), 1);
    EXPECT_EQ(await(heads), 1);
    const auto text = await(curl);
    // rfind with position 0 only matches at the start, so this checks that the text begins with "$
    // curl -v".
    EXPECT_EQ(text.rfind("$ curl -v", 0), 0u) << text;
    EXPECT_NE(text.find(testpeers::file("4m")), std::string::npos) << text;
}

} // namespace
