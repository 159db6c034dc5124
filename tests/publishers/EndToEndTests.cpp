// The publishers over a real session against the local httpbin and nginx.
#include "PublisherHarness.hpp"
#include "net/core/SessionConfigurationPresets.hpp"
#include "net/frontends/DataStreamPublisher.hpp"
#include "net/frontends/ResponsePublishers.hpp"
#include "net/requests/SessionRequests.hpp"
#include "net/requests/SessionTransferRequests.hpp"
#include "platform/foundation/FileSystem.hpp"
#include "tests/servers/Peers.hpp"
#include "tests/transfers/TransferHarness.hpp"

#include <gtest/gtest.h>

#include <map>

using namespace dz;
using namespace pubtest;
using platform::DispatchQueue;
using platform::URL;
using platform::URLRequest;

namespace {

// Only the two fields of the echoed JSON these tests read.
struct Echo {
    std::map<std::string, std::string> args;
    std::string data;
};
// Keys that are missing leave their fields empty, so the same type decodes responses that lack
// "args" or "data".
void from_json(const nlohmann::json& j, Echo& e) {
    if (j.contains("args")) j.at("args").get_to(e.args);
    if (j.contains("data")) j.at("data").get_to(e.data);
}

// What a value publisher gave a sink, and whether each call ran on `queue`.
template <class T>
struct Sunk {
    std::vector<T> values;
    std::optional<DZError> failure;
    bool finished = false;
    bool offQueue = false;
    // Counted down once on the completion; tests wait on it instead of a recorder.
    harness::Latch ended{1};
};

// Captures `sunk` by reference, so the Sunk must outlive every call the subscription can make; the
// tests declare it before the cancellable for this reason.
template <class T>
platform::AnyCancellable sinkInto(const platform::AnyPublisher<T, DZError>& publisher, Sunk<T>& sunk,
                                  const platform::DispatchQueuePtr& queue) {
    return platform::sink(
        publisher,
        [&sunk, queue](const Completion<DZError>& completion) {
            if (!queue->isCurrent()) sunk.offQueue = true;
            if (completion.error()) sunk.failure = *completion.error();
            // `failure` and `finished` are written before the latch counts down, so a waiter reads
            // them once the subscription has ended.
            sunk.finished = completion.isFinished();
            sunk.ended.countDown();
        },
        [&sunk, queue](const T& value) {
            if (!queue->isCurrent()) sunk.offQueue = true;
            sunk.values.push_back(value);
        });
}

class PublishersEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        TESTPEERS_REQUIRE();
        // A fresh session for each test, built from the ephemeral configuration.
        session = Session::make(dz::ephemeralConfiguration());
    }

    // The result of URL::make is dereferenced without a check, so peer and path must form a valid
    // URL.
    static URLRequest to(const std::string& peer, const std::string& path, const std::string& method = "GET") {
        URLRequest r(*URL::make(testpeers::url(peer, path)));
        r.setHTTPMethod(method);
        return r;
    }

    std::shared_ptr<Session> session;
    platform::DispatchQueuePtr queue = DispatchQueue::serial("test.publishers");
};

} // namespace

// The query string comes back in "args"; the value publisher must give one Echo, then finish, all
// on `queue`.
TEST_F(PublishersEndToEnd, DecodedValueArrivesOnTheQueueThenFinished) {
    Sunk<Echo> sunk;
    auto cancellable =
        sinkInto(publishDecodable<Echo>(request(session, to("httpbin", "/get?greeting=hello")), queue).valuePublisher(),
                 sunk, queue);
    ASSERT_TRUE(sunk.ended.wait(std::chrono::seconds(20)));
    // gtest builds this message only when the expectation fails, that is only when `failure` holds
    // a value.
    EXPECT_FALSE(sunk.failure) << sunk.failure->localizedDescription();
    ASSERT_EQ(sunk.values.size(), 1u);
    EXPECT_EQ(sunk.values[0].args["greeting"], "hello");
    EXPECT_TRUE(sunk.finished);
    EXPECT_FALSE(sunk.offQueue);
}

// Two subscribers share one publisher. The result side must get one failed result and then
// complete, while the value side fails with the same validation error and no values.
TEST_F(PublishersEndToEnd, ValidationFailureFailsTheValuePublisherAndReachesTheResult) {
    auto r = request(session, to("httpbin", "/status/404"));
    r->validate();
    const auto publisher = publishString(r, queue);
    auto results = recorder<platform::Result<std::string, DZError>, platform::Never>(Demand::unlimited(), queue);
    publisher.resultPublisher().receive(results);
    Sunk<std::string> sunk;
    auto cancellable = sinkInto(publisher.valuePublisher(), sunk, queue);

    ASSERT_TRUE(results->waitForCompletion());
    ASSERT_TRUE(sunk.ended.wait(std::chrono::seconds(20)));
    const auto seen = results->values();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(seen[0].isFailure() && seen[0].error().isResponseValidationError());
    EXPECT_TRUE(sunk.values.empty());
    ASSERT_TRUE(sunk.failure);
    EXPECT_TRUE(sunk.failure->isResponseValidationError());
    EXPECT_FALSE(results->offQueue());
    EXPECT_FALSE(sunk.offQueue);
}

// The upload body comes back in the echo's "data" field, which shows that the publishers treat an
// upload as a data request.
TEST_F(PublishersEndToEnd, UploadUsesTheDataRequestPublishers) {
    const std::string body = "payload for the publisher";
    auto r = upload(session, platform::Data(body.begin(), body.end()), to("httpbin", "/post", "POST"));
    Sunk<Echo> sunk;
    auto cancellable = sinkInto(publishDecodable<Echo>(r, queue).valuePublisher(), sunk, queue);
    ASSERT_TRUE(sunk.ended.wait(std::chrono::seconds(20)));
    ASSERT_EQ(sunk.values.size(), 1u) << (sunk.failure ? sunk.failure->localizedDescription() : "");
    EXPECT_EQ(sunk.values[0].data, body);
}

// The destination closure returns the scratch path, so the published URL must equal `target` and
// the file must match the local copy.
TEST_F(PublishersEndToEnd, DownloadPublishesTheMovedFile) {
    transfers::ScratchFolder scratch;
    const std::string target = scratch.file("published.bin");
    auto r = download(session, to("nginx_http", testpeers::file("1k")),
                      [target](const URL&, const platform::HTTPURLResponse&) {
                          return DownloadRequest::DestinationChoice{URL::fileURL(target), DownloadRequest::Options()};
                      });
    Sunk<URL> sunk;
    auto cancellable = sinkInto(publishFileURL(r, queue).valuePublisher(), sunk, queue);
    ASSERT_TRUE(sunk.ended.wait(std::chrono::seconds(20)));
    ASSERT_EQ(sunk.values.size(), 1u) << (sunk.failure ? sunk.failure->localizedDescription() : "");
    EXPECT_EQ(sunk.values[0].path(), target);
    EXPECT_EQ(transfers::readFile(target), transfers::readFile(testpeers::localFile("1k")));
    EXPECT_FALSE(sunk.offQueue);
}

// Demand is one and the recorder never asks for more, yet every chunk and the completion are
// expected.
TEST_F(PublishersEndToEnd, StreamDeliversEveryByteThenTheCompletionThenFinished) {
    const auto publisher = publishData(streamRequest(session, to("nginx_http", testpeers::file("4m"))), queue);
    auto r = recorderFor<decltype(publisher)>(Demand::max(1), queue);
    publisher.receive(r);
    ASSERT_TRUE(r->waitForCompletion());
    const auto values = r->values();
    ASSERT_GE(values.size(), 2u);
    std::string received;
    // Every entry but the last is a chunk; they are concatenated and compared with the whole local
    // file.
    for (std::size_t i = 0; i + 1 < values.size(); ++i) {
        const auto chunk = values[i].value();
        ASSERT_TRUE(chunk) << "value " << i;
        received.append(chunk->begin(), chunk->end());
    }
    ASSERT_TRUE(values.back().completion());
    EXPECT_FALSE(values.back().completion()->error);
    EXPECT_TRUE(received == transfers::readFile(testpeers::localFile("4m")));
    EXPECT_TRUE(r->completions()[0].isFinished());
    EXPECT_FALSE(r->offQueue());
}

TEST_F(PublishersEndToEnd, StreamCancelledMidwayEndsWithTheCancellation) {
    auto stream = streamRequest(session, to("nginx_http", testpeers::at("slow_prefix").get<std::string>() +
                                                               testpeers::file("4m")));
    const auto publisher = publishData(stream, queue);
    auto r = recorderFor<decltype(publisher)>(Demand::unlimited(), queue);
    publisher.receive(r);
    // Waits for the first chunk, so the cancel lands mid-body rather than before the request
    // starts.
    ASSERT_TRUE(transfers::waitUntil([&] { return !r->values().empty(); }));
    r->cancel();
    ASSERT_TRUE(r->waitForCompletion());
    const auto values = r->values();
    std::size_t bytes = 0;
    for (const auto& v : values)
        if (auto chunk = v.value()) bytes += chunk->size();
    // Fewer than 4 × 1024 × 1024 = 4,194,304 bytes shows the cancel stopped the body early.
    EXPECT_LT(bytes, 4u * 1024 * 1024);
    ASSERT_TRUE(values.back().completion());
    ASSERT_TRUE(values.back().completion()->error);
    EXPECT_TRUE(values.back().completion()->error->isExplicitlyCancelledError());
    // Either state is accepted, since the request may have ended by the time the cancel reaches
    // it.
    EXPECT_TRUE(stream->isCancelled() || stream->isFinished());
}

// A connection lost mid-body: every byte that came arrives first, then one
// completion carrying the failure, then finished; the value publisher passes
// the same bytes on and fails with that error.
TEST_F(PublishersEndToEnd, StreamCutMidBodyDeliversWhatCameThenTheFailure) {
    // Each call makes a new request, so the stream publisher and the value publisher below each
    // get their own cut connection.
    const auto cut = [&] { return streamRequest(session, to("fault.close_mid_body", "/3000/100000")); };
    const auto publisher = publishData(cut(), queue);
    auto r = recorderFor<decltype(publisher)>(Demand::unlimited(), queue);
    publisher.receive(r);
    ASSERT_TRUE(r->waitForCompletion());
    const auto values = r->values();
    ASSERT_FALSE(values.empty());
    std::size_t bytes = 0;
    for (std::size_t i = 0; i + 1 < values.size(); ++i) {
        const auto chunk = values[i].value();
        ASSERT_TRUE(chunk) << "value " << i;
        bytes += chunk->size();
    }
    // The test expects exactly 3000 bytes before the failure, and the same count again from the
    // value publisher below.
    EXPECT_EQ(bytes, 3000u);
    ASSERT_TRUE(values.back().completion());
    ASSERT_TRUE(values.back().completion()->error);
    EXPECT_TRUE(values.back().completion()->error->isSessionTaskError());
    ASSERT_EQ(r->completions().size(), 1u);
    EXPECT_TRUE(r->completions()[0].isFinished());
    EXPECT_FALSE(r->offQueue());

    Sunk<Data> sunk;
    auto cancellable = sinkInto(publishData(cut(), queue).valuePublisher(), sunk, queue);
    // Waits with no timeout argument, unlike the other sink waits here.
    ASSERT_TRUE(sunk.ended.wait());
    std::size_t sunkBytes = 0;
    for (const auto& chunk : sunk.values) sunkBytes += chunk.size();
    EXPECT_EQ(sunkBytes, 3000u);
    ASSERT_TRUE(sunk.failure);
    EXPECT_TRUE(sunk.failure->isSessionTaskError());
    EXPECT_FALSE(sunk.offQueue);
}
