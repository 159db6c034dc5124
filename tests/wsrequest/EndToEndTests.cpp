// Web-socket requests through a real session against the local echo peer.
#include "net/core/SessionConfigurationPresets.hpp"
#include "net/policies/RequestInterceptor.hpp"
#include "net/requests/SessionWebSocketRequests.hpp"
#include "tests/requests/Fakes.hpp"
#include "tests/servers/Peers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <shared_mutex>

using namespace dz;
using dz::testing::eventually;
using dz::testing::Log;
using Message = WebSocketRequest::Message;
using CloseCode = WebSocketRequest::CloseCode;
using RawEvent = WebSocketRequest::Event<Message, Never>;

namespace {

struct Point {
    int x = 0;
};
void from_json(const nlohmann::json& j, Point& p) { j.at("x").get_to(p.x); }

std::string describe(const RawEvent& event) {
    const auto& kind = event.kind();
    if (const auto* protocol = kind.connectedProtocol()) return "connected:" + protocol->value_or("-");
    if (const auto* message = kind.message())
        return message->isString() ? "text:" + message->string()
                                   : "data:" + std::string(message->data().begin(), message->data().end());
    if (const auto* closed = kind.disconnection())
        return "disconnected:" + std::to_string(static_cast<long>(closed->closeCode)) + ":" +
               (closed->reason ? std::string(closed->reason->begin(), closed->reason->end()) : "-");
    if (const auto* completion = kind.completion())
        return completion->error ? "completed:" + completion->error->localizedDescription() : "completed:no error";
    return "?";
}

class WebSocketEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        TESTPEERS_REQUIRE();
        session = Session::make(dz::ephemeralConfiguration());
    }

    static platform::URLRequest echo() {
        platform::URLRequest request(platform::URL::make(testpeers::url("ws")));
        request.setHTTPMethod("GET");
        return request;
    }

    // Records every event, and closes as the recorded text says once connected.
    std::shared_ptr<WebSocketRequest> open(WebSocketRequest::Configuration configuration,
                                           std::function<void(const RawEvent&)> onEvent = nullptr) {
        auto request = websocketRequest(session, echo(), std::move(configuration));
        request->addMessageEventHandler(queue, [log = log, onEvent](const RawEvent& event) {
            log->add(describe(event));
            if (onEvent) onEvent(event);
        });
        return request;
    }
    bool completed() {
        return eventually(
            [&] {
                for (const auto& entry : log->entries())
                    if (entry.rfind("completed:", 0) == 0) return true;
                return false;
            },
            20);
    }

    std::shared_ptr<Session> session;
    platform::DispatchQueuePtr queue = platform::DispatchQueue::serial("test.socket.handlers");
    std::shared_ptr<Log> log = std::make_shared<Log>();
};

} // namespace

// Sends asked for before the connection exists are echoed in order, the
// negotiated protocol arrives with the open, and a close by the server ends
// the request without an error.
TEST_F(WebSocketEndToEnd, EchoesWaitingSendsInOrderAndEndsOnTheServersClose) {
    auto request = open(WebSocketRequest::Configuration::withProtocol("chat"));
    auto answers = std::make_shared<Log>();
    const auto answer = [answers](std::string name) {
        return [answers, name](const platform::Result<void, platform::ErrorPtr>& result) {
            answers->add(name + (result.isSuccess() ? ":sent" : ":failed"));
        };
    };
    request->sendMessage(Message(std::string("hello")), queue, answer("hello"));
    request->sendMessage(Message(platform::Data{'b', 'y', 't', 'e', 's'}), queue, answer("bytes"));
    request->sendMessage(Message(std::string("close:4001:bye now")), queue, answer("close"));
    ASSERT_TRUE(completed()) << ::testing::PrintToString(log->entries());
    dz::testing::drain(queue);

    EXPECT_EQ(log->entries(), (std::vector<std::string>{"connected:chat", "text:hello", "data:bytes",
                                                         "disconnected:4001:bye now", "completed:no error"}));
    EXPECT_EQ(answers->entries(), (std::vector<std::string>{"hello:sent", "bytes:sent", "close:sent"}));
    EXPECT_FALSE(request->error());
}

// Our own close with a code ends the request cancelled but without an error;
// a ping before it comes back as a pong with a measured latency.
TEST_F(WebSocketEndToEnd, PingThenCloseWithCodeEndsWithoutError) {
    std::mutex lock;
    std::optional<WebSocketRequest::PingResponse> pong;
    auto request = open(WebSocketRequest::Configuration::defaults(), [&](const RawEvent& event) {
        if (!event.kind().connectedProtocol()) return;
        event.pingWithLatency(queue, [&, event](const WebSocketRequest::PingResponse& response) {
            {
                std::lock_guard guard(lock);
                pong = response;
            }
            event.closeWithCode(CloseCode::normalClosure, platform::Data{'o', 'k'});
        });
    });
    ASSERT_TRUE(completed()) << ::testing::PrintToString(log->entries());
    dz::testing::drain(queue);

    {
        std::lock_guard guard(lock);
        ASSERT_TRUE(pong);
        ASSERT_EQ(pong->kind(), WebSocketRequest::PingResponse::Case::pong);
        EXPECT_GT(pong->pongValue()->latency, 0.0);
    }
    EXPECT_EQ(log->entries().front(), "connected:-");
    EXPECT_EQ(log->entries().back(), "completed:no error");
    // The close it sent is the one its handlers hear of.
    const auto entries = log->entries();
    EXPECT_EQ(std::count(entries.begin(), entries.end(), "disconnected:1000:ok"), 1)
        << ::testing::PrintToString(entries);
    EXPECT_TRUE(request->isCancelled());
    EXPECT_FALSE(request->error());
}

// Decoded values arrive as the server echoes them; what does not decode is dropped.
TEST_F(WebSocketEndToEnd, DecodableValuesFromEchoedMessages) {
    auto values = std::make_shared<Log>();
    auto request = open(WebSocketRequest::Configuration::defaults());
    request->addDecodableValueHandler<Point>(queue, [values](const Point& p) { values->add(std::to_string(p.x)); });
    for (const char* text : {R"({"x":3})", "plain", R"({"x":4})", "close:1000"})
        request->sendMessage(Message(std::string(text)), queue, [](const auto&) {});
    ASSERT_TRUE(completed()) << ::testing::PrintToString(log->entries());
    dz::testing::drain(queue);
    EXPECT_EQ(values->entries(), (std::vector<std::string>{"3", "4"}));
}

// The session's last reference going while a receive waits ends the request
// once, and lets go of the request, its session and its connection.
TEST_F(WebSocketEndToEnd, DroppingTheSessionWhileAReceiveWaitsEndsTheRequestOnce) {
    std::weak_ptr<WebSocketRequest> weakRequest;
    std::weak_ptr<Session> weakSession = session;
    {
        auto request = open(WebSocketRequest::Configuration::defaults());
        weakRequest = request;
        ASSERT_TRUE(eventually([&] { return !log->entries().empty(); }, 20));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        session.reset();
    }
    ASSERT_TRUE(completed()) << ::testing::PrintToString(log->entries());
    ASSERT_TRUE(eventually([&] { return weakSession.expired() && weakRequest.expired(); }, 20));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    dz::testing::drain(queue);
    const auto entries = log->entries();
    EXPECT_EQ(entries.front(), "connected:-");
    EXPECT_EQ(std::count_if(entries.begin(), entries.end(),
                            [](const std::string& e) { return e.rfind("completed:", 0) == 0; }),
              1)
        << ::testing::PrintToString(entries);
}

// Several threads at once send, ping and add handlers while others close and
// cancel: every send (made before the end: later ones are dropped unanswered)
// and every ping is answered once, and every handler hears of the end once,
// with nothing after it.
TEST_F(WebSocketEndToEnd, SendsHandlersAndClosesFromManyThreadsAreEachAnsweredOnce) {
    for (bool closeFirst : {true, false}) {
        auto request = websocketRequest(session, echo(), WebSocketRequest::Configuration::defaults());
        struct Tally {
            std::atomic<int> answers{0};
            std::atomic<int> completions{0};
            std::atomic<int> afterCompletion{0};
        };
        std::mutex tallyMutex;
        std::vector<std::shared_ptr<Tally>> sends, handlers;
        auto tally = [&](std::vector<std::shared_ptr<Tally>>& list) {
            auto t = std::make_shared<Tally>();
            std::lock_guard lock(tallyMutex);
            list.push_back(t);
            return t;
        };
        std::atomic<bool> stop{false};
        std::atomic<bool> stopSending{false};
        std::shared_mutex sendGate;
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; !stop.load(); ++i) {
                    switch ((i + t) % 4) {
                    case 0: {
                        // Held while sending, so that every send counted here is
                        // made before the end begins, however late this thread runs.
                        std::shared_lock gate(sendGate);
                        if (stopSending.load()) break;
                        auto s = tally(sends);
                        request->sendMessage(Message(std::string("m") + std::to_string(i)), queue,
                                             [s](const auto&) { s->answers += 1; });
                        break;
                    }
                    case 1: {
                        auto s = tally(sends);
                        request->pingWithLatency(queue, [s](const auto&) { s->answers += 1; });
                        break;
                    }
                    case 2: {
                        auto h = tally(handlers);
                        request->addMessageEventHandler(queue, [h](const RawEvent& event) {
                            if (event.kind().completion())
                                h->completions += 1;
                            else if (h->completions.load() > 0)
                                h->afterCompletion += 1;
                        });
                        break;
                    }
                    case 3:
                        (void)request->cURLDescription();
                        (void)request->state();
                        break;
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            });
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        {
            std::unique_lock gate(sendGate);
            stopSending = true;
        }
        std::thread closer([&] { request->closeWithCode(CloseCode::normalClosure, std::nullopt); });
        std::thread canceller([&] { request->cancel(); });
        if (closeFirst) {
            closer.join();
            canceller.join();
        } else {
            canceller.join();
            closer.join();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        stop = true;
        for (auto& th : threads) th.join();
        const auto allDone = [&] {
            std::lock_guard lock(tallyMutex);
            return std::all_of(sends.begin(), sends.end(), [](const auto& s) { return s->answers.load() >= 1; }) &&
                   std::all_of(handlers.begin(), handlers.end(), [](const auto& h) { return h->completions.load() >= 1; });
        };
        EXPECT_TRUE(eventually(allDone, 20)) << closeFirst;
        dz::testing::drain(queue);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        std::lock_guard lock(tallyMutex);
        for (const auto& s : sends) EXPECT_EQ(s->answers.load(), 1) << closeFirst;
        for (const auto& h : handlers) {
            EXPECT_EQ(h->completions.load(), 1) << closeFirst;
            EXPECT_EQ(h->afterCompletion.load(), 0) << closeFirst;
        }
        EXPECT_TRUE(request->isCancelled());
    }
}

// The adapter answers, then invalidates the URL session: the request's task is
// made on a session already ending, after its cancel of every task went by, and
// the request finishes with the invalidation without its task ever running.
// Handlers added then, and the sends still waiting, still hear the end.
TEST_F(WebSocketEndToEnd, ARequestWhoseTaskCameAsItsSessionEndedStillEnds) {
    auto adapter = makeAdapter([](const platform::URLRequest& r, const std::shared_ptr<Session>& session,
                                  AdaptCompletion done) {
        done(AdaptResult::success(r));
        session->session()->invalidateAndCancel();
    });
    auto request = websocketRequest(session, echo(), WebSocketRequest::Configuration::defaults(), adapter);
    ASSERT_TRUE(eventually([&] { return request->isFinished(); }, 20));
    ASSERT_EQ(request->tasks().size(), 1u);
    request->addMessageEventHandler(queue, [log = log](const RawEvent& event) { log->add(describe(event)); });
    ASSERT_TRUE(completed()) << "the request's handler never heard its end";
    dz::testing::drain(queue);
    ASSERT_EQ(log->entries().size(), 1u);
    EXPECT_EQ(log->entries()[0].rfind("completed:", 0), 0u) << log->entries()[0];
    ASSERT_TRUE(request->error());
    EXPECT_TRUE(request->error()->isSessionInvalidatedError());
}
