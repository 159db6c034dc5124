// A request's callbacks as sequences that end with the request, driven
// without a session.
#include "tests/async/AsyncTestSupport.hpp"
#include "tests/datarequests/RequestHarness.hpp"

#include "net/frontends/AsyncHTTPResponseHandler.hpp"
#include "net/frontends/RequestStreams.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace dz;
using harness::bytes;
using harness::onQueue;
using harness::Queues;
using platform::Task;
using asynctest::await;
using asynctest::Gate;
using Disposition = Request::ResponseDisposition;

namespace {

// Runs the request's finish on its own underlying queue instead of on the test thread, as the
// request's other state changes are made there.
void finish(const std::shared_ptr<Request>& request) {
    onQueue(request->underlyingQueue(), [&] { request->finish(); });
}

// Counts what a sequence yields until it ends; the gate opens once the
// iterator (and so the registration) exists.
template <class Element>
Task<int> count(StreamOf<Element> sequence, Gate* registered) {
    // Each element next() yields counts once, whatever its kind; the loop stops when next() gives
    // nothing, so a sequence that never ends keeps this task waiting.
    int n = 0;
    auto iterator = sequence.makeAsyncIterator();
    registered->open();
    while (co_await iterator.next()) ++n;
    co_return n;
}

// The counting task, once its registration is in place.
template <class Element>
Task<int> counting(StreamOf<Element> sequence) {
    // The gate lives in this frame while count holds a pointer to it; count touches the gate only
    // before its loop, so once the wait returns the task may outlive it.
    Gate registered;
    auto task = count(std::move(sequence), &registered);
    EXPECT_TRUE(registered.wait());
    return task;
}

// Only the URL matters here: no session runs these requests, so nothing connects to it.
platform::URLRequest urlRequest() {
    return platform::URLRequest(platform::URL::make("http://127.0.0.1:9/path"));
}

// The counts of a sequence begun after its request ended: nothing, and an
// end at once, also where the request would hand an existing value over
// asynchronously.
TEST(RequestStreams, ASequenceBegunAfterTheRequestEndedEndsAtOnceWithoutValues) {
    using Maker = std::function<Task<int>(const std::shared_ptr<DataRequest>&, Gate*)>;
    struct Case {
        const char* name;
        Maker make;
    };
    // One case for each stream kind; every one must yield nothing when begun after the end.
    const std::vector<Case> cases = {
        {"upload progress", [](const auto& r, Gate* g) { return count(uploadProgressStream(r), g); }},
        {"download progress", [](const auto& r, Gate* g) { return count(downloadProgressStream(r), g); }},
        {"URL requests", [](const auto& r, Gate* g) { return count(urlRequestStream(r), g); }},
        {"tasks", [](const auto& r, Gate* g) { return count(urlSessionTaskStream(r), g); }},
        {"cURL descriptions", [](const auto& r, Gate* g) { return count(cURLDescriptionStream(r), g); }},
        {"HTTP responses", [](const auto& r, Gate* g) { return count(httpResponseStream(r), g); }},
    };
    // Each stream kind is tried against a request that finished and against one that was
    // cancelled, as the two leave different states behind.
    for (const bool cancelled : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (cancelled ? ", cancelled request" : ", finished request"));
            Queues q;
            auto request = harness::makeData(q);
            // The request is given a URL request before it ends, so the URL request, task and cURL
            // streams would have an existing value to hand over, yet the expected count is still
            // zero.
            onQueue(q.root, [&] { request->didCreateURLRequest(urlRequest()); });
            if (cancelled) {
                // A cancelled request keeps the state cancelled after it has
                // ended: the sequence must still see that it is over.
                request->cancel();
                harness::drain(q.root);
                // Makes sure the cancel's finish has fully run, so the sequence really begins
                // after the end and not during it.
                ASSERT_FALSE(request->hasFinishInProgress());
            } else {
                finish(request);
            }
            Gate registered;
            EXPECT_EQ(await(c.make(request, &registered)), 0);
            // Lets work still queued by the request run before this case's queues go.
            harness::drain(q.root);
        }
    }
}

// The second download progress registration replaces the first: two appends of 2 bytes each give
// the second two values and the first none, and the progress reads 2 + 2 = 4 bytes, yet both
// sequences end with the finish.
TEST(RequestStreams, OnlyTheLastProgressRegistrationHearsProgressButAllEnd) {
    Queues q;
    auto request = harness::makeData(q);
    auto first = counting(downloadProgressStream(request));
    auto second = counting(downloadProgressStream(request));
    onQueue(q.root, [&] {
        request->appendReceivedData(bytes("ab"));
        request->appendReceivedData(bytes("cd"));
    });
    finish(request);
    EXPECT_EQ(await(first), 0);
    EXPECT_EQ(await(second), 2);
    EXPECT_EQ(request->downloadProgress()->completedUnitCount(), 4);
}

// A handler set directly after the stream's registration takes its place: both updates, 10 of 20
// and then 20 of 20, reach the direct handler, and the stream yields nothing but still ends on the
// finish.
TEST(RequestStreams, ADirectProgressHandlerSilencesAStreamThatBeganBefore) {
    Queues q;
    auto request = harness::makeData(q);
    auto stream = counting(uploadProgressStream(request));
    std::atomic<int> direct{0};
    request->setUploadProgressHandler(q.root, [&direct](const platform::Progress&) { direct.fetch_add(1); });
    request->updateUploadProgress(10, 20);
    request->updateUploadProgress(20, 20);
    finish(request);
    EXPECT_EQ(await(stream), 0);
    EXPECT_EQ(direct.load(), 2);
}

TEST(RequestStreams, CancellingTheConsumerLeavesTheRequestRunning) {
    Queues q;
    auto request = harness::makeData(q);
    auto consumer = counting(urlRequestStream(request));
    // The consumer is cancelled before any element arrives, so it ends with zero while the request
    // stays initialized.
    consumer.cancel();
    EXPECT_EQ(await(consumer), 0);
    EXPECT_TRUE(request->isInitialized());
    // A URL request made afterwards goes nowhere, and the request ends as usual.
    onQueue(q.root, [&] { request->didCreateURLRequest(urlRequest()); });
    finish(request);
    EXPECT_TRUE(request->isFinished());
}

// A request let go of before it ended (nobody ever ran it) ends the
// sequences begun over it instead of leaving their consumers waiting.
TEST(RequestStreams, ARequestLetGoOfBeforeItEndedEndsItsSequences) {
    using Maker = std::function<Task<int>(const std::shared_ptr<DataRequest>&)>;
    // Each case starts a consumer and then lets the request go before it ever ran.
    const std::vector<std::pair<const char*, Maker>> cases = {
        {"download progress", [](const auto& r) { return counting(downloadProgressStream(r)); }},
        {"URL requests", [](const auto& r) { return counting(urlRequestStream(r)); }},
        {"HTTP responses", [](const auto& r) { return counting(httpResponseStream(r)); }},
    };
    for (const auto& [name, make] : cases) {
        SCOPED_TRACE(name);
        Queues q;
        auto request = harness::makeData(q);
        auto consumer = make(request);
        std::weak_ptr<DataRequest> gone = request;
        // Drops the only reference the test holds; the drain lets queued work holding the request
        // release it, and the assert confirms nothing else still keeps it.
        request.reset();
        harness::drain(q.root);
        ASSERT_TRUE(gone.expired());
        // A two second bound turns a consumer that never ends into a failure instead of a hang.
        const bool ended = consumer.waitFor(std::chrono::seconds(2));
        EXPECT_TRUE(ended) << "the consumer still waits for a request that is gone";
        // Lets a consumer left waiting go, so that the test goes on.
        if (!ended) consumer.cancel();
        EXPECT_EQ(await(consumer), 0);
    }
}

TEST(RequestStreams, ResponseHeadsAreYieldedAndLetThrough) {
    using Start = std::function<std::pair<std::shared_ptr<Request>, Task<int>>(const Queues&)>;
    // A data request and a data-stream request are each tried, so that both kinds yield the
    // response head.
    const std::vector<std::pair<const char*, Start>> kinds = {
        {"data request",
         [](const Queues& q) {
             auto r = harness::makeData(q);
             return std::make_pair(std::shared_ptr<Request>(r), counting(httpResponseStream(r)));
         }},
        {"data-stream request",
         [](const Queues& q) {
             auto r = harness::makeStream(q);
             return std::make_pair(std::shared_ptr<Request>(r), counting(httpResponseStream(r)));
         }},
    };
    for (const auto& [name, start] : kinds) {
        SCOPED_TRACE(name);
        Queues q;
        auto [request, heads] = start(q);
        std::promise<Disposition> answered;
        // With no response handler installed, the head is let through: the completion is expected
        // to answer allow, and the head stream yields exactly one value before the finish ends it.
        request->handleHTTPResponse(platform::HTTPURLResponse::make(*urlRequest().url, 200, "HTTP/1.1", {}),
                                    [&answered](Disposition d) { answered.set_value(d); });
        auto answer = answered.get_future();
        // Waiting with a bound makes a completion that is never called fail the test instead of
        // hanging it.
        ASSERT_EQ(answer.wait_for(asynctest::kPatience), std::future_status::ready);
        EXPECT_EQ(answer.get(), Disposition::allow);
        finish(request);
        EXPECT_EQ(await(heads), 1);
    }
}

// The request waits with the body until the handler's task answers; a
// handler that fails has not allowed anything.
TEST(AsyncHTTPResponseHandler, TheTasksAnswerDecides) {
    struct Case {
        const char* name;
        std::function<void(const std::shared_ptr<DataRequest>&)> install;
        Disposition expected;
    };
    // Each case installs one kind of handler; the expected answer is what the request must pass on
    // for a 200 response head.
    const std::vector<Case> cases = {
        {"answers cancel",
         [](const auto& r) {
             setAsyncHTTPResponseHandler(r, AsyncHTTPResponseDispositionHandler([](HTTPResponsePtr) -> Task<Disposition> {
                                             co_return Disposition::cancel;
                                         }));
         },
         Disposition::cancel},
        {"answers allow",
         [](const auto& r) {
             setAsyncHTTPResponseHandler(r, AsyncHTTPResponseDispositionHandler([](HTTPResponsePtr) -> Task<Disposition> {
                                             co_return Disposition::allow;
                                         }));
         },
         Disposition::allow},
        {"only looks",
         [](const auto& r) {
             setAsyncHTTPResponseHandler(r, AsyncHTTPResponseHandler([](HTTPResponsePtr) -> Task<void> { co_return; }));
         },
         Disposition::allow},
        {"fails",
         [](const auto& r) {
             setAsyncHTTPResponseHandler(r, AsyncHTTPResponseHandler([](HTTPResponsePtr) -> Task<void> {
                                             // The throw comes before the co_return, so the
                                             // handler's task fails without finishing normally,
                                             // and the request must answer cancel rather than
                                             // allow.
                                             throw std::runtime_error("handler failed");
                                             co_return;
                                         }));
         },
         Disposition::cancel},
        // An empty callable is nobody to ask: the response is allowed as with no handler.
        {"empty, answering",
         [](const auto& r) { setAsyncHTTPResponseHandler(r, AsyncHTTPResponseDispositionHandler()); },
         Disposition::allow},
        {"empty, only looking", [](const auto& r) { setAsyncHTTPResponseHandler(r, AsyncHTTPResponseHandler()); },
         Disposition::allow},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Queues q;
        auto request = harness::makeData(q);
        c.install(request);
        // The promise is set from the completion, which may run on another queue; the future wait
        // below gives the answer back to the test thread.
        std::promise<Disposition> answered;
        request->handleHTTPResponse(platform::HTTPURLResponse::make(*urlRequest().url, 200, "HTTP/1.1", {}),
                                    [&answered](Disposition d) { answered.set_value(d); });
        auto answer = answered.get_future();
        ASSERT_EQ(answer.wait_for(asynctest::kPatience), std::future_status::ready);
        EXPECT_EQ(answer.get(), c.expected);
        // Lets any work the handler's task left on the root queue run before the case's queues go.
        harness::drain(q.root);
    }
}

} // namespace
