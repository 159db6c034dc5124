// Web-socket requests as sequences and awaitable sends, against the local
// echo peer (a text "close:<code>[:<reason>]" makes it close).
#include "tests/async/AsyncTestSupport.hpp"

#include "net/core/SessionConfigurationPresets.hpp"
#include "net/frontends/WebSocketTask.hpp"
#include "net/requests/SessionWebSocketRequests.hpp"
#include "tests/servers/Peers.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace dz;
using platform::Task;
using asynctest::await;
using Message = WebSocketTask::Message;
using CloseCode = WebSocketTask::CloseCode;

namespace {

// Only the decodable streams use Point. A message such as "plain" is not JSON, so decoding it
// fails and it is counted as a serializer failure.
struct Point {
    int x = 0;
};
void from_json(const nlohmann::json& j, Point& p) {
    j.at("x").get_to(p.x);
}

// The kinds are checked in this order: connected, message, disconnection, completion. Anything
// else gives "?". For example, a server close with code 1000 gives "disconnected:1000", and a
// completion that carries an error gives "completed:error".
std::string describe(const WebSocketTask::Event<Message, Never>& event) {
    const auto& kind = event.kind();
    if (kind.connectedProtocol()) return "connected";
    if (const auto* message = kind.message()) return "text:" + message->string();
    if (const auto* closed = kind.disconnection()) return "disconnected:" + std::to_string(static_cast<long>(closed->closeCode));
    if (const auto* completion = kind.completion()) return completion->error ? "completed:error" : "completed";
    return "?";
}

// Sends each text in turn, each send awaited.
Task<void> sendAll(WebSocketTask task, std::vector<std::string> texts) {
    for (const auto& text : texts) {
        auto send = task.send(Message(text));
        co_await send;
    }
}

// SetUp runs TESTPEERS_REQUIRE before any test in this fixture. open() builds a GET request to the
// peer's "ws" URL on a session that starts requests only when they are resumed.
class WebSocketTaskEndToEnd : public ::testing::Test {
protected:
    void SetUp() override { TESTPEERS_REQUIRE(); }

    WebSocketTask open() {
        platform::URLRequest request(platform::URL::make(testpeers::url("ws")));
        request.setHTTPMethod("GET");
        return makeWebSocketTask(websocketRequest(session, request));
    }

    // Requests wait for resume(), so a sequence registered first misses nothing.
    std::shared_ptr<Session> session = Session::make(dz::ephemeralConfiguration(), nullptr, nullptr,
                                                     /*startRequestsImmediately=*/false);
};

// The iterator is made before resume, so the "connected" event cannot be missed. The peer echoes
// "one" and "two", closes on "close:1000", and completion comes last. The sends are awaited after
// the loop so that a send failure still surfaces.
TEST_F(WebSocketTaskEndToEnd, EventsOfAConversationTheServerCloses) {
    auto events = [](WebSocketTask task) -> Task<std::vector<std::string>> {
        std::vector<std::string> seen;
        auto it = task.streamingMessageEvents().makeAsyncIterator();
        task.resume();
        auto sending = sendAll(task, {"one", "two", "close:1000"});
        while (auto event = co_await it.next()) seen.push_back(describe(*event));
        co_await sending.value();
        co_return seen;
    }(open());
    EXPECT_EQ(await(events), (std::vector<std::string>{"connected", "text:one", "text:two", "disconnected:1000",
                                                        "completed"}));
}

// Three consumers share one socket. The gates make sure each has registered before resume. The
// text stream gets every echo, the decodable message stream keeps only 3 and 4, and the decodable
// event stream counts "plain" as its one failure.
TEST_F(WebSocketTaskEndToEnd, MessagesAndDecodedValuesOnly) {
    auto task = open();
    // Each loop registers from its own task and opens its gate once it has.
    auto texts = [](WebSocketTask t, asynctest::Gate* g) -> Task<std::vector<std::string>> {
        std::vector<std::string> seen;
        auto it = t.streamingMessages().makeAsyncIterator();
        g->open();
        while (auto message = co_await it.next()) seen.push_back(message->string());
        co_return seen;
    };
    auto points = [](WebSocketTask t, asynctest::Gate* g) -> Task<std::vector<int>> {
        std::vector<int> seen;
        auto it = t.streamingDecodableMessages<Point>().makeAsyncIterator();
        g->open();
        while (auto p = co_await it.next()) seen.push_back(p->x);
        co_return seen;
    };
    auto decodedEvents = [](WebSocketTask t, asynctest::Gate* g) -> Task<int> {
        int failures = 0;
        auto it = t.streamingDecodableEvents<Point>().makeAsyncIterator();
        g->open();
        while (auto e = co_await it.next()) failures += e->kind().serializerFailure() ? 1 : 0;
        co_return failures;
    };
    asynctest::Gate g1, g2, g3;
    auto allTexts = texts(task, &g1);
    auto allPoints = points(task, &g2);
    auto failures = decodedEvents(task, &g3);
    for (auto* g : {&g1, &g2, &g3}) ASSERT_TRUE(g->wait());
    task.resume();
    // All sends, the close included, finish before any result is read.
    await(sendAll(task, {R"({"x":3})", "plain", R"({"x":4})", "close:1000"}));
    // The close request itself is not echoed.
    EXPECT_EQ(await(allTexts), (std::vector<std::string>{R"({"x":3})", "plain", R"({"x":4})"}));
    EXPECT_EQ(await(allPoints), (std::vector<int>{3, 4}));
    EXPECT_EQ(await(failures), 1);
}

// Each consumer reads one echo and then leaves, and its iterator goes with the frame. Only a
// sequence made with cancelling set may cancel the socket. Otherwise a later consumer still gets
// echoes until it closes the socket itself.
TEST_F(WebSocketTaskEndToEnd, LeavingEarlyCancelsAnOpenSocketOnlyWhenAsked) {
    for (const bool autoCancel : {true, false}) {
        SCOPED_TRACE(autoCancel ? "automatically cancelling" : "not cancelling");
        auto task = open();
        auto first = [](WebSocketTask t, bool cancelling) -> Task<std::string> {
            auto it = t.streamingMessages(cancelling).makeAsyncIterator();
            t.resume();
            auto sending = sendAll(t, {"hello"});
            auto message = co_await it.next();
            co_await sending.value();
            co_return message ? message->string() : "none";
        }(task, autoCancel);
        EXPECT_EQ(await(first), "hello");
        EXPECT_EQ(task.request()->isCancelled(), autoCancel);
        if (!autoCancel) {
            // Still open: it echoes, until asked to close.
            auto echoed = [](WebSocketTask t) -> Task<std::string> {
                auto it = t.streamingMessages(false).makeAsyncIterator();
                auto sending = sendAll(t, {"still here"});
                auto message = co_await it.next();
                co_await sending.value();
                t.close(CloseCode::normalClosure);
                // The sequence is read to its end, so the close has completed before the task
                // returns and the request's state is checked.
                while (co_await it.next()) {
                }
                co_return message ? message->string() : "none";
            }(task);
            EXPECT_EQ(await(echoed), "still here");
            EXPECT_TRUE(task.request()->isCancelled()) << "our close ends the request as cancelled";
            EXPECT_FALSE(task.request()->error());
        }
    }
}

// A sequence made after the socket ended, and left before its completion
// came, does not cancel the ended socket: the request keeps the end it had,
// and a later sequence still reads that end.
TEST_F(WebSocketTaskEndToEnd, LeavingASequenceOfAnEndedSocketKeepsItsEnd) {
    // The first conversation reads through to completion, so the request has ended before the
    // later sequences are made.
    auto task = open();
    auto conversation = [](WebSocketTask t) -> Task<std::vector<std::string>> {
        std::vector<std::string> seen;
        auto it = t.streamingMessageEvents().makeAsyncIterator();
        t.resume();
        auto sending = sendAll(t, {"close:1000"});
        while (auto event = co_await it.next()) seen.push_back(describe(*event));
        co_await sending.value();
        co_return seen;
    }(task);
    ASSERT_EQ(await(conversation).back(), "completed");
    ASSERT_TRUE(task.request()->isFinished());

    {
        // The iterator is made and dropped without any read. Dropping it must not cancel a request
        // that has already ended.
        auto left = task.streamingMessages().makeAsyncIterator();
    }
    EXPECT_FALSE(task.request()->isCancelled());
    // A sequence made after the end still gets the one completion event and nothing else.
    auto later = [](WebSocketTask t) -> Task<std::vector<std::string>> {
        std::vector<std::string> seen;
        auto it = t.streamingMessageEvents().makeAsyncIterator();
        while (auto event = co_await it.next()) seen.push_back(describe(*event));
        co_return seen;
    }(task);
    EXPECT_EQ(await(later), std::vector<std::string>{"completed"});
    EXPECT_TRUE(task.request()->isFinished());
    EXPECT_FALSE(task.request()->error());
}

// The socket is cancelled before it was ever resumed. The send must fail with the explicit
// cancellation error rather than wait forever.
TEST_F(WebSocketTaskEndToEnd, ASendOnAnEndedSocketThrowsInsteadOfHanging) {
    auto task = open();
    task.cancel();
    auto outcome = [](WebSocketTask t) -> Task<std::string> {
        try {
            auto sending = sendAll(t, {"never"});
            co_await sending.value();
            co_return "sent";
        } catch (const platform::ErrorPtr& error) {
            // Send errors arrive as platform::ErrorPtr. They are cast to DZError to check for
            // cancellation, and any other error shows its description in the result.
            const auto dz = DZError::castFromError(error);
            co_return dz && dz->isExplicitlyCancelledError() ? "cancelled" : error->localizedDescription();
        }
    }(task);
    EXPECT_EQ(await(outcome), "cancelled");
}

} // namespace
