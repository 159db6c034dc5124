#include "SocketHarness.hpp"

#include "net/core/URLRequestExtensions.hpp"
#include "platform/foundation/ASCII.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace dz;
using namespace dz::testing;

namespace {

using Configuration = WebSocketRequest::Configuration;
using PingResponse = WebSocketRequest::PingResponse;
using SendResult = platform::Result<void, platform::ErrorPtr>;

struct Point {
    int x = 0;
};
void from_json(const nlohmann::json& j, Point& p) { j.at("x").get_to(p.x); }

void pause(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }

} // namespace

// The handshake request carries the configured protocol, replacing a header of
// the same name in any case, and the task gets the configured size limit.
TEST(WebSocketRequest, HandshakeCarriesProtocolAndTaskGetsMaximumMessageSize) {
    struct Case {
        const char* name;
        Configuration configuration;
        std::optional<std::string> existingProtocolHeader; // sent as "sec-websocket-PROTOCOL"
        std::optional<std::string> expectedProtocol;
        std::int64_t expectedSize;
    };
    const std::vector<Case> cases{
        {"defaults", Configuration::defaults(), std::nullopt, std::nullopt, 1048576},
        {"defaults keep the caller's header", Configuration::defaults(), "own", "own", 1048576},
        {"appended", Configuration::withProtocol("chat"), std::nullopt, "chat", 1048576},
        {"replaced in any case", Configuration::withProtocol("chat"), "old", "chat", 1048576},
        {"size", Configuration::withMaximumMessageSize(64), std::nullopt, std::nullopt, 64},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SocketFixture f;
        auto request = socketRequest();
        request.setValue("1", "X-Other");
        if (c.existingProtocolHeader) request.setValue(*c.existingProtocolHeader, "sec-websocket-PROTOCOL");
        f.open(c.configuration, request);
        auto task = f.task();
        ASSERT_TRUE(task);
        const auto sent = headers(*task->originalRequest());
        std::vector<std::string> protocolHeaders;
        for (const auto& header : sent)
            if (platform::asciiEqualsIgnoringCase(header.name, "Sec-WebSocket-Protocol"))
                protocolHeaders.push_back(header.value);
        if (c.expectedProtocol) {
            EXPECT_EQ(protocolHeaders, std::vector<std::string>{*c.expectedProtocol});
        } else {
            EXPECT_TRUE(protocolHeaders.empty());
        }
        EXPECT_EQ(sent.valueForName("X-Other"), "1");
        EXPECT_EQ(task->maximumMessageSize(), c.expectedSize);
    }
}

// Sends asked for before the task exists go out in call order once it does,
// and each completion runs on its own queue with the platform's answer.
TEST(WebSocketRequest, SendsBeforeTheTaskGoOutInOrderAndAnswerOnTheirOwnQueues) {
    SocketFixture f;
    auto request = f.make();
    auto first = platform::DispatchQueue::serial("test.first");
    auto second = platform::DispatchQueue::serial("test.second");
    auto answers = std::make_shared<Log>();
    request->sendMessage(Message(std::string("one")), first, [first, answers](const SendResult& result) {
        answers->add(std::string("one:") + (first->isCurrent() ? "own queue" : "other queue") +
                     (result.isSuccess() ? ":ok" : ":failed"));
    });
    request->sendMessage(Message(bytesOf("two")), second, [second, answers](const SendResult& result) {
        answers->add(std::string("two:") + (second->isCurrent() ? "own queue" : "other queue") +
                     (result.isSuccess() ? ":ok" : ":" + result.error()->localizedDescription()));
    });
    f.session->perform(request);
    auto task = f.task();
    ASSERT_TRUE(task);
    ASSERT_TRUE(task->answerSends({nullptr, platform::makeError("test", 1, "peer gone")}));
    ASSERT_TRUE(eventually([&] { return answers->entries().size() == 2; }));

    EXPECT_EQ(task->sent(), (std::vector<Message>{Message(std::string("one")), Message(bytesOf("two"))}));
    auto seen = answers->entries();
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{"one:own queue:ok", "two:own queue:peer gone"}));
}

// A send racing the task's creation is neither lost in the waiting list nor
// sent ahead of the sends that were already waiting.
TEST(WebSocketRequest, SendsRacingTheTaskKeepTheirOrder) {
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        SocketFixture f;
        auto request = f.make();
        auto queue = platform::DispatchQueue::serial("test.sends");
        request->sendMessage(Message(std::string("0")), queue, [](const SendResult&) {});
        std::atomic<bool> go{false};
        std::thread sender([&] {
            while (!go.load()) std::this_thread::yield();
            for (int i = 1; i < 30; ++i) request->sendMessage(Message(std::to_string(i)), queue, [](const SendResult&) {});
        });
        f.session->perform(request);
        go = true;
        sender.join();
        auto task = f.task();
        ASSERT_TRUE(task);
        ASSERT_TRUE(eventually([&] { return task->sent().size() == 30; }));
        const auto sent = task->sent();
        for (int i = 0; i < 30; ++i) EXPECT_EQ(sent[static_cast<std::size_t>(i)].string(), std::to_string(i));
    }
}

// A send on a cancelled request is dropped without an answer; sends that were
// already waiting for a task that will never come are answered as failed
// instead of being kept forever.
TEST(WebSocketRequest, SendsAfterCancelAreDroppedAndWaitingOnesFail) {
    SocketFixture f;
    auto queue = platform::DispatchQueue::serial("test.answers");
    auto answers = std::make_shared<Log>();
    const auto record = [answers](std::string name) {
        return [answers, name](const SendResult& result) {
            const auto error = result.failure();
            const auto dz = error ? platform::errorAs<DZError>(*error) : nullptr;
            answers->add(name + ":" + (dz && dz->isExplicitlyCancelledError() ? "explicitlyCancelled" : "other"));
        };
    };

    // With a task: cancelled, then a send.
    auto running = f.open();
    auto task = f.task();
    ASSERT_TRUE(task);
    running->cancel();
    running->sendMessage(Message(std::string("late")), queue, record("late"));

    // Without a task: a waiting send, then the cancel.
    auto waiting = f.make();
    waiting->sendMessage(Message(std::string("early")), queue, record("early"));
    waiting->cancel();
    f.session->perform(waiting);

    f.completed(task, platform::URLError::make(platform::URLError::Code::cancelled));
    ASSERT_TRUE(eventually([&] { return answers->count("early:explicitlyCancelled") == 1; }));
    f.settle();
    drain(queue);
    EXPECT_TRUE(task->sent().empty());
    EXPECT_EQ(answers->entries(), std::vector<std::string>{"early:explicitlyCancelled"});
    EXPECT_EQ(f.urlSession->tasks().size(), 1u);
}

// A ping answers unsent unless the request runs with a task, the pong with
// its latency, or the error the task reports.
TEST(WebSocketRequest, PingAnswers) {
    enum class Setup { suspended, noTaskYet, running };
    struct Case {
        const char* name;
        Setup setup;
        platform::ErrorPtr pongError;
        PingResponse::Case expected;
    };
    const std::vector<Case> cases{
        {"suspended", Setup::suspended, nullptr, PingResponse::Case::unsent},
        {"no task yet", Setup::noTaskYet, nullptr, PingResponse::Case::unsent},
        {"pong", Setup::running, nullptr, PingResponse::Case::pong},
        {"error", Setup::running, platform::makeError("test", 7, "connection lost"), PingResponse::Case::error},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SocketFixture f;
        std::shared_ptr<WebSocketRequest> request;
        std::shared_ptr<FakeSocketTask> task;
        if (c.setup == Setup::noTaskYet) {
            request = f.make();
            request->resume();
        } else {
            request = f.open();
            request->resume();
            task = f.task();
            ASSERT_TRUE(task);
            if (c.setup == Setup::suspended) request->suspend();
        }
        auto queue = platform::DispatchQueue::serial("test.ping");
        std::mutex lock;
        std::optional<PingResponse> answer;
        bool onQueue = false;
        const auto before = Date::now();
        request->pingWithLatency(queue, [&](const PingResponse& response) {
            std::lock_guard guard(lock);
            answer = response;
            onQueue = queue->isCurrent();
        });
        if (c.setup == Setup::running) {
            pause(0.01);
            ASSERT_TRUE(task->answerPing(c.pongError));
        }
        ASSERT_TRUE(eventually([&] {
            std::lock_guard guard(lock);
            return answer.has_value();
        }));
        std::lock_guard guard(lock);
        EXPECT_TRUE(onQueue);
        EXPECT_EQ(answer->kind(), c.expected);
        if (task && c.setup != Setup::running) {
            EXPECT_EQ(task->pingsSent(), 0);
        }
        if (const auto* pong = answer->pongValue()) {
            EXPECT_GE(pong->latency, 0.01);
            EXPECT_LE(pong->latency, pong->end.timeIntervalSince1970 - pong->start.timeIntervalSince1970 + 0.001);
            EXPECT_GE(pong->start.timeIntervalSince1970, before.timeIntervalSince1970);
        }
        if (c.pongError) {
            EXPECT_EQ(answer->errorValue(), c.pongError);
        }
    }
}

// Automatic pings start at the open, re-arm after each pong and stop at the
// first error.
TEST(WebSocketRequest, AutomaticPingsRearmAfterPongAndStopOnError) {
    SocketFixture f;
    auto request = f.open(Configuration::withPingInterval(0.01));
    request->resume();
    auto task = f.task();
    ASSERT_TRUE(task);
    pause(0.05);
    EXPECT_EQ(task->pingsSent(), 0) << "no pings before the open";
    f.opened(task);
    for (int n = 1; n <= 3; ++n) {
        ASSERT_TRUE(eventually([&] { return task->pingsSent() == n; }));
        pause(0.03);
        EXPECT_EQ(task->pingsSent(), n) << "the next ping waits for the pong";
        ASSERT_TRUE(task->answerPing());
    }
    ASSERT_TRUE(eventually([&] { return task->pingsSent() == 4; }));
    ASSERT_TRUE(task->answerPing(platform::makeError("test", 1, "no pong")));
    pause(0.08);
    EXPECT_EQ(task->pingsSent(), 4);
}

// A close, a cancel or the peer's close stops the pending automatic ping.
TEST(WebSocketRequest, AutomaticPingsStopOnCloseCancelAndDisconnect) {
    enum class Stop { nothing, closeWithCode, cancel, peerClosed };
    for (const auto stop : {Stop::nothing, Stop::closeWithCode, Stop::cancel, Stop::peerClosed}) {
        SCOPED_TRACE(static_cast<int>(stop));
        SocketFixture f;
        auto request = f.open(Configuration::withPingInterval(0.05));
        request->resume();
        auto task = f.task();
        ASSERT_TRUE(task);
        f.opened(task);
        switch (stop) {
        case Stop::nothing:
            break;
        case Stop::closeWithCode:
            request->closeWithCode(CloseCode::normalClosure);
            break;
        case Stop::cancel:
            request->cancel();
            break;
        case Stop::peerClosed:
            f.closed(task, CloseCode::goingAway);
            break;
        }
        // Left alone, the first ping goes out (late on a busy machine) and no
        // other follows without its pong; a stop queued first sends none.
        if (stop == Stop::nothing) {
            EXPECT_TRUE(eventually([&] { return task->pingsSent() >= 1; }));
        }
        pause(0.15);
        EXPECT_EQ(task->pingsSent(), stop == Stop::nothing ? 1 : 0);
    }
}

// Each handler sees the events after its registration, in order, then one
// completion; one registered after the end sees only that completion.
TEST(WebSocketRequest, LateHandlersSeeOnlyLaterEventsAndOneCompletion) {
    SocketFixture f;
    auto early = std::make_shared<Log>();
    auto late = std::make_shared<Log>();
    auto afterEnd = std::make_shared<Log>();
    auto messagesOnly = std::make_shared<Log>();
    auto queue = platform::DispatchQueue::serial("test.handlers");
    auto request = f.open();
    request->addMessageEventHandler(queue, recordRawEvents(early));
    request->addMessageHandler(queue, [messagesOnly](const Message& m) { messagesOnly->add(textOf(m)); });
    auto task = f.task();
    ASSERT_TRUE(task);
    f.opened(task, "chat");
    ASSERT_TRUE(task->deliver(Message(std::string("first"))));
    ASSERT_TRUE(eventually([&] { return early->count("message:first") == 1; }));

    request->addMessageEventHandler(queue, recordRawEvents(late));
    ASSERT_TRUE(task->deliver(Message(bytesOf("second"))));
    f.closed(task, CloseCode::normalClosure, bytesOf("bye"));
    // The failed receive that follows the close ends the loop.
    ASSERT_TRUE(task->failReceive(platform::makeError("test", 2, "closed")));
    f.completed(task);
    ASSERT_TRUE(eventually([&] { return late->count("completed:no error") == 1; }));

    request->addMessageEventHandler(queue, recordRawEvents(afterEnd));
    ASSERT_TRUE(eventually([&] { return afterEnd->entries().size() == 1; }));
    f.settle();
    drain(queue);

    EXPECT_EQ(early->entries(), (std::vector<std::string>{"connected:chat", "message:first", "message:second",
                                                           "disconnected:1000", "completed:no error"}));
    EXPECT_EQ(late->entries(),
              (std::vector<std::string>{"message:second", "disconnected:1000", "completed:no error"}));
    EXPECT_EQ(afterEnd->entries(), std::vector<std::string>{"completed:no error"});
    EXPECT_EQ(messagesOnly->entries(), (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(task->receivesAsked(), 3);
}

// Messages the task still holds when the peer's close is reported reach the
// handlers before disconnected and completed, which wait for the task to end
// its receives.
TEST(WebSocketRequest, MessagesHeldAtTheCloseComeBeforeDisconnectedAndCompleted) {
    SocketFixture f;
    const auto& log = f.events;
    f.openRecorded();
    auto task = f.task();
    ASSERT_TRUE(task);
    f.opened(task);
    ASSERT_TRUE(task->deliver(Message(std::string("first"))));
    f.closed(task, CloseCode::normalClosure);
    f.completed(task, nullptr, /*endReceives=*/false);
    f.settle();
    drain(f.handlers);
    EXPECT_EQ(log->entries(), (std::vector<std::string>{"connected:-", "message:first"}));

    ASSERT_TRUE(task->deliver(Message(std::string("held"))));
    ASSERT_TRUE(eventually([&] { return task->receivesAsked() == 3; }));
    task->endReceives();
    ASSERT_TRUE(eventually([&] { return log->entries().size() == 5; }));
    EXPECT_EQ(log->entries(), (std::vector<std::string>{"connected:-", "message:first", "message:held",
                                                         "disconnected:1000", "completed:no error"}));
}

// Closing with a code (here from inside a handler, through the event's weak
// socket) ends without an error although the task ends as cancelled; a
// cancel ends with explicitlyCancelled. Both report the cancel to monitors.
TEST(WebSocketRequest, CloseWithCodeEndsWithoutErrorCancelWithExplicitlyCancelled) {
    for (const bool close : {true, false}) {
        SCOPED_TRACE(close ? "close" : "cancel");
        SocketFixture f;
        auto log = std::make_shared<Log>();
        auto queue = platform::DispatchQueue::serial("test.handlers");
        auto request = f.open();
        auto record = recordRawEvents(log);
        request->addMessageEventHandler(queue, [record, close](const WebSocketRequest::Event<Message, Never>& event) {
            record(event);
            if (event.kind().connectedProtocol()) {
                if (close)
                    event.closeWithCode(CloseCode::goingAway, bytesOf("done"));
                else
                    event.cancel();
            }
        });
        auto task = f.task();
        ASSERT_TRUE(task);
        f.opened(task);
        ASSERT_TRUE(eventually([&] { return task->state() == platform::URLSessionTask::State::canceling; }));
        f.completed(task, platform::URLError::make(platform::URLError::Code::cancelled));
        ASSERT_TRUE(eventually([&] { return log->entries().size() == 2; }));
        f.settle();

        EXPECT_EQ(log->entries()[1], close ? "completed:no error" : "completed:explicitlyCancelled");
        EXPECT_TRUE(request->isCancelled());
        if (close) {
            ASSERT_TRUE(task->closedWith());
            EXPECT_EQ(task->closedWith()->first, CloseCode::goingAway);
            EXPECT_EQ(task->closedWith()->second, bytesOf("done"));
        } else {
            EXPECT_FALSE(task->closedWith());
        }
        EXPECT_EQ(f.monitor->log->count("didCancel"), 1u);
        EXPECT_EQ(f.monitor->log->count("didCancelTask"), 1u);
    }
}

// A failed handshake (the task fails without a close) keeps its error.
TEST(WebSocketRequest, FailedConnectionEndsWithTheTaskError) {
    SocketFixture f;
    const auto& log = f.events;
    auto request = f.openRecorded();
    auto task = f.task();
    ASSERT_TRUE(task);
    f.completed(task, platform::URLError::make(platform::URLError::Code::cannotConnectToHost));
    ASSERT_TRUE(eventually([&] { return log->entries().size() == 1; }));
    EXPECT_EQ(log->entries()[0], "completed:other error");
    ASSERT_TRUE(request->error());
    EXPECT_TRUE(request->error()->isSessionTaskError());
}

// A connection that fails is tried again on a new task. The first task's
// close reaches the handlers once, before the new connection's events, also
// when its receives end only after the new task was made.
TEST(WebSocketRequest, ARetriedConnectionReportsEachCloseOnceAndInOrder) {
    SocketFixture f;
    std::atomic<int> retries{0};
    auto retrier = makeRetrier([&](const std::shared_ptr<Request>&, const std::shared_ptr<Session>&,
                                   const platform::ErrorPtr&, RetryCompletion completion) {
        completion(retries.fetch_add(1) == 0 ? RetryResult::retry() : RetryResult::doNotRetry());
    });
    auto request = websocketRequest(f.session, socketRequest(), {}, retrier);
    request->addMessageEventHandler(f.handlers, recordRawEvents(f.events));
    auto first = f.task(0);
    ASSERT_TRUE(first);
    f.opened(first, "one");
    ASSERT_TRUE(first->deliver(Message(std::string("first"))));
    f.closed(first, CloseCode::messageTooBig);
    f.completed(first, platform::URLError::make(platform::URLError::Code::networkConnectionLost),
                /*endReceives=*/false);
    auto second = f.task(1);
    ASSERT_TRUE(second);
    // The first task's last receive ends only now.
    ASSERT_TRUE(first->failReceive(platform::makeError("test", 2, "closed")));
    f.opened(second, "two");
    ASSERT_TRUE(second->deliver(Message(std::string("again"))));
    f.closed(second, CloseCode::normalClosure);
    f.completed(second);
    ASSERT_TRUE(eventually([&] { return f.events->count("completed:no error") == 1; }));
    f.settle();
    drain(f.handlers);
    EXPECT_EQ(f.events->entries(),
              (std::vector<std::string>{"connected:one", "message:first", "disconnected:1009", "connected:two",
                                        "message:again", "disconnected:1000", "completed:no error"}));
    EXPECT_EQ(retries.load(), 1);
}

// A message the serializer cannot decode reaches typed handlers as
// serializerFailed and the next message still arrives; the value handler
// only ever sees decoded values.
TEST(WebSocketRequest, DecodingFailuresBecomeSerializerFailedAndValueHandlersDropThem) {
    SocketFixture f;
    auto events = std::make_shared<Log>();
    auto values = std::make_shared<Log>();
    auto queue = platform::DispatchQueue::serial("test.handlers");
    auto request = f.open();
    request->addDecodableEventHandler<Point>(
        queue, std::make_shared<JSONDecoder>(),
        recordEvents<Point, DecodableWebSocketMessageDecoderErrorPtr>(
            events, [](const Point& p) { return std::to_string(p.x); },
            [](const DecodableWebSocketMessageDecoderErrorPtr& e) {
                return e->kind() == DecodableWebSocketMessageDecoderError::Case::decoding ? "decoding" : "unknown";
            }));
    request->addDecodableValueHandler<Point>(queue, [values](const Point& p) { values->add(std::to_string(p.x)); });
    auto task = f.task();
    ASSERT_TRUE(task);
    for (const auto& message : {Message(std::string(R"({"x":1})")), Message(std::string("not json")),
                                Message(bytesOf(R"({"y":0})")), Message(bytesOf(R"({"x":2})"))})
        ASSERT_TRUE(task->deliver(message));
    f.completed(task);
    ASSERT_TRUE(eventually([&] { return events->entries().size() == 5; }));
    f.settle();
    drain(queue);
    EXPECT_EQ(events->entries(), (std::vector<std::string>{"message:1", "failed:decoding", "failed:decoding",
                                                            "message:2", "completed:no error"}));
    EXPECT_EQ(values->entries(), (std::vector<std::string>{"1", "2"}));
}

// A caller's serializer that throws instead of returning its failure (as a
// JSON parser does by default) fails that message alone: the handler hears
// serializerFailed with what was thrown, and the messages after it still come.
TEST(WebSocketRequest, ASerializerThatThrowsFailsThatMessageOnly) {
    struct Throwing final : WebSocketMessageSerializer<int, platform::ErrorPtr> {
        platform::Result<int, platform::ErrorPtr> decode(const Message& message) const override {
            return platform::Result<int, platform::ErrorPtr>::success(std::stoi(textOf(message)));
        }
    };
    SocketFixture f;
    auto events = std::make_shared<Log>();
    auto queue = platform::DispatchQueue::serial("test.handlers");
    auto request = f.open();
    request->addSerializedEventHandler<Throwing>(
        std::make_shared<const Throwing>(), queue,
        recordEvents<int, platform::ErrorPtr>(
            events, [](const int& n) { return std::to_string(n); },
            [](const platform::ErrorPtr& e) { return e ? e->localizedDescription() : std::string("none"); }));
    auto task = f.task();
    ASSERT_TRUE(task);
    for (const char* text : {"1", "not a number", "2"}) ASSERT_TRUE(task->deliver(Message(std::string(text))));
    f.completed(task);
    ASSERT_TRUE(eventually([&] { return events->entries().size() == 4; }));
    f.settle();
    drain(queue);
    EXPECT_EQ(events->entries(),
              (std::vector<std::string>{"message:1", "failed:stoi", "message:2", "completed:no error"}));
}

// A caller who names no queue (a null one) gets the main queue: event
// handlers, send answers and ping answers run there. A serializer left out
// fails each message with an error that says so, as a throwing one would.
TEST(WebSocketRequest, CallsGivenNoQueueAnswerOnTheMainQueueAndAMissingSerializerFailsEachMessage) {
    SocketFixture f;
    auto events = std::make_shared<Log>();
    auto answers = std::make_shared<Log>();
    const auto where = [] { return platform::DispatchQueue::main()->isCurrent() ? "main" : "elsewhere"; };
    auto request = f.make();
    request->pingWithLatency(nullptr, [answers, where](const PingResponse&) { answers->add(std::string("ping:") + where()); });
    request->sendMessage(Message(std::string("one")), nullptr,
                         [answers, where](const SendResult&) { answers->add(std::string("send:") + where()); });
    request->addMessageHandler(nullptr, [events, where](const Message& m) { events->add(textOf(m) + ":" + where()); });
    request->addSerializedEventHandler<WebSocketMessageSerializer<int, platform::ErrorPtr>>(
        nullptr, nullptr,
        recordEvents<int, platform::ErrorPtr>(
            events, [](const int& n) { return std::to_string(n); },
            [](const platform::ErrorPtr& e) { return e ? e->localizedDescription() : std::string("none"); }));
    f.session->perform(request);
    auto task = f.task();
    ASSERT_TRUE(task);
    ASSERT_TRUE(task->answerSends({nullptr}));
    ASSERT_TRUE(task->deliver(Message(std::string("two"))));
    f.completed(task);
    ASSERT_TRUE(eventually([&] { return events->entries().size() == 3 && answers->entries().size() == 2; }));
    f.settle();
    drain(platform::DispatchQueue::main());
    auto seen = answers->entries();
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{"ping:main", "send:main"}));
    seen = events->entries();
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{"completed:no error", "failed:No serializer was given.",
                                              "two:main"}));
}

// A session may be given a concurrent serialization queue and a handler a
// concurrent queue of its own: each handler still gets its events one at a
// time and in the order they arrived, a slow message holding back those after
// it, and its completion last.
TEST(WebSocketRequest, ConcurrentQueuesKeepEachHandlersEventsInOrder) {
    // The first message takes longest to decode.
    struct SlowFirst final : WebSocketMessageSerializer<std::string, platform::ErrorPtr> {
        platform::Result<std::string, platform::ErrorPtr> decode(const Message& message) const override {
            if (!started.exchange(true)) pause(0.05);
            return platform::Result<std::string, platform::ErrorPtr>::success(textOf(message));
        }
        mutable std::atomic<bool> started{false};
    };
    const auto parallel = platform::DispatchQueue::make("test.parallel", platform::DispatchQueue::Kind::concurrent);
    SocketFixture f(true, platform::DispatchQueue::make("test.serialization", platform::DispatchQueue::Kind::concurrent));
    auto serialized = std::make_shared<Log>();
    auto raw = std::make_shared<Log>();
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    auto request = f.open();
    request->addSerializedEventHandler<SlowFirst>(
        std::make_shared<const SlowFirst>(), parallel,
        recordEvents<std::string, platform::ErrorPtr>(serialized, [](const std::string& s) { return s; }));
    const auto recordRaw = recordRawEvents(raw);
    request->addMessageEventHandler(parallel, [&, recordRaw](const WebSocketRequest::Event<Message, Never>& event) {
        if (inside.fetch_add(1) != 0) overlapped = true;
        pause(0.002);
        recordRaw(event);
        inside -= 1;
    });
    auto task = f.task();
    ASSERT_TRUE(task);
    f.opened(task);
    std::vector<std::string> expected{"connected:-"};
    for (int i = 0; i < 20; ++i) {
        expected.push_back("message:" + std::to_string(i));
        ASSERT_TRUE(task->deliver(Message(std::to_string(i))));
    }
    f.closed(task, CloseCode::normalClosure);
    f.completed(task);
    expected.push_back("disconnected:1000");
    expected.push_back("completed:no error");
    ASSERT_TRUE(eventually([&] {
        return serialized->count("completed:no error") == 1 && raw->count("completed:no error") == 1;
    }));
    f.settle();
    pause(0.05);
    EXPECT_EQ(serialized->entries(), expected);
    EXPECT_EQ(raw->entries(), expected);
    EXPECT_FALSE(overlapped) << "two calls of one handler ran at once";
}

// Open and close from the platform reach the request but not the monitors.
TEST(WebSocketRequest, OpenAndCloseProduceNoMonitorEvents) {
    SocketFixture f;
    f.open();
    auto task = f.task();
    ASSERT_TRUE(task);
    f.settle();
    const auto before = f.monitor->events();
    f.opened(task, "chat");
    f.closed(task, CloseCode::normalClosure);
    f.settle();
    EXPECT_EQ(f.monitor->events(), before);
}

TEST(WebSocketRequestDeathTest, TaskOfAnotherKindStopsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            SocketFixture f;
            auto request = f.make();
            auto task = f.urlSession->dataTask(socketRequest());
            f.rootQueue->sync([&] { request->didCreateTask(task); });
        },
        "Invalid task of type URLSessionDataTask <[0-9]+> created for WebSocketRequest\\.");
}

// Empty callables given as handlers, send completions or ping completions are
// told nothing: the sends and pings still go out, and the handlers registered
// beside them still hear every event and their completion.
TEST(WebSocketRequest, EmptyCallablesAreToldNothingAndTheRestStillRuns) {
    SocketFixture f;
    auto queue = platform::DispatchQueue::serial("test.empty");
    auto request = f.make();
    request->sendMessage(Message(std::string("waiting")), queue, {});
    request->addMessageHandler(queue, {});
    request->addMessageEventHandler(queue, {});
    request->addDecodableEventHandler<Point>(queue, std::make_shared<JSONDecoder>(), {});
    request->addDecodableValueHandler<Point>(queue, {});
    request->addMessageEventHandler(f.handlers, recordRawEvents(f.events));
    request->pingWithLatency(queue, {}); // not resumed: unsent
    f.session->perform(request);
    request->resume();
    auto task = f.task();
    ASSERT_TRUE(task);
    f.opened(task);
    request->sendMessage(Message(std::string("direct")), queue, {});
    request->pingWithLatency(queue, {});
    ASSERT_TRUE(task->answerSends({nullptr, platform::makeError("test", 1, "peer gone")}));
    ASSERT_TRUE(task->answerPing());
    ASSERT_TRUE(task->deliver(Message(std::string(R"({"x":1})"))));
    f.closed(task, CloseCode::normalClosure);
    f.completed(task);
    ASSERT_TRUE(eventually([&] { return f.events->count("completed:no error") == 1; }));
    f.settle();
    drain(queue);
    drain(f.handlers);
    EXPECT_EQ(task->sent(), (std::vector<Message>{Message(std::string("waiting")), Message(std::string("direct"))}));
    EXPECT_EQ(f.events->entries(), (std::vector<std::string>{"connected:-", R"(message:{"x":1})", "disconnected:1000",
                                                              "completed:no error"}));

    // A send still waiting when the request ends without a task is dropped quietly.
    auto ended = f.make();
    ended->sendMessage(Message(std::string("never")), queue, {});
    ended->cancel();
    f.session->perform(ended);
    f.settle();
    drain(queue);
    EXPECT_TRUE(ended->isCancelled());
}
