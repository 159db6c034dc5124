#include "RequestHarness.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <thread>

using namespace dz;
using namespace harness;
using platform::HTTPURLResponse;
using platform::URL;

namespace {

struct Point {
    int x = 0;
};
void from_json(const nlohmann::json& j, Point& p) {
    j.at("x").get_to(p.x);
}

void finish(const std::shared_ptr<DataStreamRequest>& request, std::optional<DZError> error = std::nullopt) {
    onQueue(request->underlyingQueue(), [&] { request->finish(error); });
}

} // namespace

// Every handler sees every chunk in order and then one completion, which
// waits for the slowest handler's chunk runs.
TEST(DataStreamRequest, TwoHandlersSeeEveryChunkAndOneCompletionAfterAllRuns) {
    Queues q;
    auto request = makeStream(q);
    Log<std::string> events;
    Latch completions(2);
    auto fast = platform::DispatchQueue::make("test.fast");
    auto slow = platform::DispatchQueue::make("test.slow");
    request->addStreamHandler(fast, [&](const DataStreamRequest::Stream<Data, Never>& s) {
        if (auto v = s.value()) events.add("fast:" + std::string(v->begin(), v->end()));
        if (s.completion()) {
            events.add("fast:done");
            completions.countDown();
        }
    });
    request->addStreamHandler(slow, [&](const DataStreamRequest::Stream<Data, Never>& s) {
        if (auto v = s.value()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            events.add("slow:" + std::string(v->begin(), v->end()));
        }
        if (s.completion()) {
            events.add("slow:done");
            completions.countDown();
        }
    });
    for (const char* chunk : {"a", "b", "c"}) request->appendReceivedData(bytes(chunk));
    finish(request);
    ASSERT_TRUE(completions.wait());

    std::vector<std::string> fastSeen, slowSeen;
    std::size_t lastChunkRun = 0, firstCompletion = SIZE_MAX;
    const auto all = events.items();
    for (std::size_t i = 0; i < all.size(); ++i) {
        (all[i].rfind("fast:", 0) == 0 ? fastSeen : slowSeen).push_back(all[i].substr(5));
        if (all[i].ends_with(":done"))
            firstCompletion = std::min(firstCompletion, i);
        else
            lastChunkRun = i;
    }
    EXPECT_EQ(fastSeen, (std::vector<std::string>{"a", "b", "c", "done"}));
    EXPECT_EQ(slowSeen, (std::vector<std::string>{"a", "b", "c", "done"}));
    EXPECT_LT(lastChunkRun, firstCompletion) << "a completion overtook a chunk run";
}

// A character cut by a chunk boundary arrives whole; one the body ends inside
// of arrives as U+FFFD just before the completion.
TEST(DataStreamRequest, TextHandlerJoinsCharactersSplitAcrossChunks) {
    Queues q;
    auto request = makeStream(q);
    Log<std::string> texts;
    Latch done(1);
    request->addStringStreamHandler(platform::DispatchQueue::make("test.text"),
                                    [&](const DataStreamRequest::Stream<std::string, Never>& s) {
                                        if (auto v = s.value()) texts.add(*v);
                                        if (s.completion()) done.countDown();
                                    });
    for (const char* chunk : {"caf\xC3", "\xA9 \xE2\x82", "\xAC!", "\xF0\x9F"}) request->appendReceivedData(bytes(chunk));
    finish(request);
    ASSERT_TRUE(done.wait());
    std::string joined;
    for (const auto& t : texts.items()) joined += t;
    EXPECT_EQ(joined, "caf\xC3\xA9 \xE2\x82\xAC!\xEF\xBF\xBD");
    EXPECT_EQ(texts.items().back(), "\xEF\xBF\xBD");
}

// A caller may give the session a concurrent serialization queue. Each
// handler's chunks are still serialized one at a time and reach it in the
// order they arrived, so a slow chunk does not fall behind later ones and a
// character cut by a chunk boundary is still joined.
TEST(DataStreamRequest, AConcurrentSerializationQueueKeepsEachHandlersChunksInOrder) {
    // The first chunk takes longest to serialize.
    struct SlowFirst final : DataStreamSerializer<std::string> {
        Serialized<std::string> serialize(const Data& chunk) const override {
            if (!started.exchange(true)) std::this_thread::sleep_for(std::chrono::milliseconds(50));
            return std::string(chunk.begin(), chunk.end());
        }
        mutable std::atomic<bool> started{false};
    };
    Queues q;
    q.serialization = platform::DispatchQueue::make("test.parallel", platform::DispatchQueue::Kind::concurrent);
    auto request = makeStream(q);
    Log<std::string> serialized, texts;
    Latch done(2);
    request->addSerializedStreamHandler(std::make_shared<const SlowFirst>(), platform::DispatchQueue::make("test.serialized"),
                                        [&](const DataStreamRequest::Stream<std::string, DZError>& s) {
                                            if (auto v = s.value()) serialized.add(*v);
                                            if (s.completion()) done.countDown();
                                        });
    request->addStringStreamHandler(platform::DispatchQueue::make("test.text"),
                                    [&](const DataStreamRequest::Stream<std::string, Never>& s) {
                                        if (auto v = s.value()) texts.add(*v);
                                        if (s.completion()) done.countDown();
                                    });
    // "\u20AC" forty times, one byte per chunk.
    std::string body;
    for (int i = 0; i < 40; ++i) body += "\xE2\x82\xAC";
    for (const char c : body) request->appendReceivedData(Data{static_cast<std::uint8_t>(c)});
    finish(request);
    ASSERT_TRUE(done.wait());

    std::string joinedSerialized, joinedText;
    for (const auto& v : serialized.items()) joinedSerialized += v;
    for (const auto& v : texts.items()) joinedText += v;
    EXPECT_EQ(joinedSerialized, body);
    EXPECT_EQ(joinedText, body);
}

// A handler given a concurrent queue is still called one chunk at a time, in
// arrival order, and gets its completion after the last chunk.
TEST(DataStreamRequest, AHandlerOnAConcurrentQueueGetsItsChunksOneAtATimeInOrder) {
    Queues q;
    auto request = makeStream(q);
    const auto parallel = platform::DispatchQueue::make("test.parallel", platform::DispatchQueue::Kind::concurrent);
    Log<std::string> raw, texts;
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    Latch done(2);
    // Each call lingers a little, so calls that may overlap do.
    auto enter = [&] {
        if (inside.fetch_add(1) != 0) overlapped = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    };
    request->addStreamHandler(parallel, [&](const DataStreamRequest::Stream<Data, Never>& s) {
        enter();
        if (auto v = s.value()) raw.add(std::string(v->begin(), v->end()));
        if (s.completion()) raw.add("done");
        inside -= 1;
        if (s.completion()) done.countDown();
    });
    request->addStringStreamHandler(parallel, [&](const DataStreamRequest::Stream<std::string, Never>& s) {
        if (auto v = s.value()) texts.add(*v);
        if (s.completion()) {
            texts.add("done");
            done.countDown();
        }
    });
    std::vector<std::string> expected;
    for (int i = 0; i < 30; ++i) {
        expected.push_back(std::to_string(i));
        request->appendReceivedData(bytes(expected.back().c_str()));
    }
    finish(request);
    ASSERT_TRUE(done.wait());
    expected.push_back("done");
    EXPECT_EQ(raw.items(), expected);
    EXPECT_EQ(texts.items(), expected);
    EXPECT_FALSE(overlapped) << "two calls of one handler ran at once";
}

// The replacement for a character the body ended inside of is a value like
// any other: a handler that throws on it still gets its one completion,
// carrying that error.
TEST(DataStreamRequest, ATextHandlerThrowingOnTheCutTailStillGetsItsCompletion) {
    Queues q;
    auto request = makeStream(q);
    Log<std::optional<DZError>> completionErrors;
    Latch done(1);
    request->addStringStreamHandler(platform::DispatchQueue::make("test.text"),
                                    [&](const DataStreamRequest::Stream<std::string, Never>& s) {
                                        if (const auto* completion = s.completion()) {
                                            completionErrors.add(completion->error);
                                            done.countDown();
                                        }
                                        if (auto v = s.value(); v && v->find("\xEF\xBF\xBD") != std::string::npos)
                                            throw std::runtime_error("cut text");
                                    });
    request->appendReceivedData(bytes("ok \xE2\x82"));
    finish(request);
    ASSERT_TRUE(done.wait(std::chrono::seconds(3)));
    drain(q.root);
    ASSERT_EQ(completionErrors.items().size(), 1u);
    ASSERT_TRUE(completionErrors.items()[0]);
    ASSERT_TRUE(completionErrors.items()[0]->responseSerializationReason());
    EXPECT_EQ(completionErrors.items()[0]->underlyingError()->localizedDescription(), "cut text");
}

TEST(DataStreamRequest, AThrowingHandlerCancelsAndTheCompletionCarriesTheError) {
    struct Case {
        const char* name;
        std::function<void()> raise;
        std::function<void(const DZError&)> check;
    };
    const std::vector<Case> cases = {
        {"foreign error", [] { throw std::runtime_error("bad chunk"); },
         [](const DZError& e) {
             ASSERT_TRUE(e.responseSerializationReason());
             EXPECT_EQ(e.responseSerializationReason()->kind(),
                       DZError::ResponseSerializationFailureReason::Case::customSerializationFailed);
             EXPECT_EQ(e.underlyingError()->localizedDescription(), "bad chunk");
         }},
        {"DZError passes as itself", [] { throw DZError::responseValidationFailed(
                                              DZError::ResponseValidationFailureReason::dataFileNil()); },
         [](const DZError& e) { EXPECT_TRUE(e.isResponseValidationError()); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Queues q;
        auto request = makeStream(q);
        Log<std::optional<DZError>> completionErrors;
        std::atomic<int> chunks{0};
        Latch ran(2), done(1);
        request->addStreamHandler(platform::DispatchQueue::make("test.h"),
                                  [&](const DataStreamRequest::Stream<Data, Never>& s) {
                                      if (s.value()) {
                                          ++chunks;
                                          ran.countDown();
                                          c.raise();
                                      }
                                      if (const auto* completion = s.completion()) {
                                          completionErrors.add(completion->error);
                                          done.countDown();
                                      }
                                  });
        // Both handed in before the throw's cancel can end the body, as the
        // session delegate hands in what it has on the request's queue.
        onQueue(q.root, [&] {
            request->appendReceivedData(bytes("one"));
            request->appendReceivedData(bytes("two")); // already dispatched: still runs
        });
        ASSERT_TRUE(ran.wait());
        finish(request);
        ASSERT_TRUE(done.wait());
        EXPECT_TRUE(request->isCancelled());
        EXPECT_EQ(chunks, 2);
        ASSERT_EQ(completionErrors.items().size(), 1u);
        ASSERT_TRUE(completionErrors.items()[0]);
        c.check(*completionErrors.items()[0]);
    }
}

TEST(DataStreamRequest, SerializerFailuresCancelOnlyWhenAskedTo) {
    for (const bool autoCancel : {false, true}) {
        SCOPED_TRACE(autoCancel ? "cancels" : "keeps streaming");
        Queues q;
        auto request = makeStream(q, autoCancel);
        Log<std::string> seen;
        Latch ran(2), done(1);
        request->addDecodableStreamHandler<Point>(
            platform::DispatchQueue::make("test.points"), std::make_shared<JSONDecoder>(), nullptr,
            [&](const DataStreamRequest::Stream<Point, DZError>& s) {
                if (auto v = s.value()) seen.add(std::to_string(v->x));
                if (auto e = s.error())
                    seen.add(e->responseSerializationReason() &&
                                     e->responseSerializationReason()->kind() ==
                                         DZError::ResponseSerializationFailureReason::Case::decodingFailed
                                 ? "decodingFailed"
                                 : "other");
                if (s.result()) ran.countDown();
                if (s.completion()) done.countDown();
            });
        onQueue(q.root, [&] {
            request->appendReceivedData(bytes("{\"x\":"));
            request->appendReceivedData(bytes("{\"x\":2}")); // before the cancel can end the body
        });
        ASSERT_TRUE(ran.wait());
        finish(request);
        ASSERT_TRUE(done.wait());
        EXPECT_EQ(seen.items(), (std::vector<std::string>{"decodingFailed", "2"}));
        EXPECT_EQ(request->isCancelled(), autoCancel);
        // A serializer failure is the handler's to see, never the request's error.
        if (!autoCancel) {
            EXPECT_FALSE(request->error());
        }
    }
}

// A preprocessor of the caller's that throws fails that chunk's value, as
// customSerializationFailed; the chunks after it still come through.
TEST(DataStreamRequest, AThrowingPreprocessorFailsOnlyItsChunk) {
    struct ThrowsOnBoom final : DataPreprocessor {
        Serialized<Data> preprocess(Data data) const override {
            if (data == bytes("boom")) throw std::runtime_error("boom");
            return data;
        }
    };
    Queues q;
    auto request = makeStream(q);
    Log<std::string> seen;
    Latch ran(2), done(1);
    request->addDecodableStreamHandler<Point>(
        platform::DispatchQueue::make("test.points"), nullptr, std::make_shared<ThrowsOnBoom>(),
        [&](const DataStreamRequest::Stream<Point, DZError>& s) {
            if (auto v = s.value()) seen.add(std::to_string(v->x));
            if (auto e = s.error()) {
                const auto* reason = e->responseSerializationReason();
                seen.add(reason && reason->kind() == DZError::ResponseSerializationFailureReason::Case::customSerializationFailed &&
                                 e->underlyingError() && e->underlyingError()->localizedDescription() == "boom"
                             ? "custom: boom"
                             : "other");
            }
            if (s.result()) ran.countDown();
            if (s.completion()) done.countDown();
        });
    request->appendReceivedData(bytes("boom"));
    request->appendReceivedData(bytes("{\"x\":3}"));
    ASSERT_TRUE(ran.wait());
    finish(request);
    ASSERT_TRUE(done.wait());
    EXPECT_EQ(seen.items(), (std::vector<std::string>{"custom: boom", "3"}));
}

TEST(DataStreamRequest, ResponseHandlerAnsweringCancelCancelsWithoutOverwritingAnError) {
    for (const bool earlierError : {false, true}) {
        Queues q;
        auto request = makeStream(q);
        if (earlierError) request->setError(DZError::sessionTaskFailed(platform::makeError("test", 1, "earlier")));
        request->setHTTPResponseHandler(platform::DispatchQueue::make("test.head"),
                                        [](const auto&, std::function<void(Request::ResponseDisposition)> answer) {
                                            answer(Request::ResponseDisposition::cancel);
                                        });
        std::promise<Request::ResponseDisposition> told;
        request->handleHTTPResponse(HTTPURLResponse::make(*URL::make("http://127.0.0.1/"), 200),
                                    [&](Request::ResponseDisposition d) {
                                        EXPECT_TRUE(request->underlyingQueue()->isCurrent());
                                        told.set_value(d);
                                    });
        EXPECT_EQ(told.get_future().get(), Request::ResponseDisposition::cancel);
        EXPECT_TRUE(request->isCancelled());
        ASSERT_TRUE(request->error());
        EXPECT_EQ(request->error()->isSessionTaskError(), earlierError);
        EXPECT_EQ(request->error()->isExplicitlyCancelledError(), !earlierError);
    }
}

// The exported stream: nothing is cut however large the chunk, every byte
// comes in order, and the end says whether the body was whole.
TEST(DataStreamRequest, InputStreamReadsEveryByteAndSeesHowTheBodyEnded) {
    for (const bool fails : {false, true}) {
        SCOPED_TRACE(fails ? "fails mid-body" : "completes");
        Queues q;
        auto request = makeStream(q);
        auto input = request->makeInputStream(64);
        EXPECT_TRUE(request->isResumed());
        input->open();
        Data expected;
        Data received;
        long last = 1;
        std::thread reader([&] {
            std::uint8_t buffer[100];
            for (long n; (n = input->read(buffer, sizeof buffer)) > 0;) received.insert(received.end(), buffer, buffer + n);
            last = input->read(buffer, sizeof buffer);
        });
        for (int i = 0; i < 20; ++i) {
            Data chunk(static_cast<std::size_t>(i % 2 ? 5000 : 3), static_cast<std::uint8_t>(i));
            expected.insert(expected.end(), chunk.begin(), chunk.end());
            request->appendReceivedData(chunk);
        }
        drain(q.root);
        if (fails)
            finish(request, DZError::sessionTaskFailed(platform::makeError("test.net", 54, "connection reset")));
        else
            finish(request);
        reader.join();
        EXPECT_EQ(received, expected);
        if (fails) {
            EXPECT_EQ(last, -1);
            EXPECT_EQ(input->streamStatus(), platform::StreamStatus::error);
            const auto error = DZError::castFromError(input->streamError());
            ASSERT_TRUE(error);
            EXPECT_TRUE(error->isSessionTaskError());
        } else {
            EXPECT_EQ(last, 0);
            EXPECT_EQ(input->streamStatus(), platform::StreamStatus::atEnd);
        }
    }
}

// A request can end before its caller asks for the stream (it failed to
// build its URL request, or was cancelled at once): the stream exported then
// is already at its end, with the request's error if it had one, instead of
// leaving the reader waiting for bytes that never come.
TEST(DataStreamRequest, AStreamExportedAfterTheRequestEndedIsAlreadyEnded) {
    for (const bool fails : {false, true}) {
        SCOPED_TRACE(fails ? "failed" : "completed");
        Queues q;
        auto request = makeStream(q);
        if (fails)
            finish(request, DZError::sessionTaskFailed(platform::makeError("test.net", 54, "connection reset")));
        else
            finish(request);
        auto input = request->makeInputStream(64);
        input->open();
        ASSERT_TRUE(input->hasBytesAvailable()) << "a read would wait for ever";
        std::uint8_t buffer[16];
        if (fails) {
            EXPECT_EQ(input->read(buffer, sizeof buffer), -1);
            const auto error = DZError::castFromError(input->streamError());
            ASSERT_TRUE(error);
            EXPECT_TRUE(error->isSessionTaskError());
        } else {
            EXPECT_EQ(input->read(buffer, sizeof buffer), 0);
            EXPECT_EQ(input->streamStatus(), platform::StreamStatus::atEnd);
        }
    }
}

// Exporting again moves the body to the new stream; the earlier stream's
// reader gets what it was sent and then an error, instead of waiting for ever.
TEST(DataStreamRequest, ExportingAgainEndsTheEarlierStream) {
    Queues q;
    auto request = makeStream(q);
    auto first = request->makeInputStream(64);
    first->open();
    request->appendReceivedData(bytes("abc"));
    auto second = request->makeInputStream(64);
    second->open();
    request->appendReceivedData(bytes("def"));
    finish(request);

    std::uint8_t buffer[16];
    ASSERT_EQ(first->read(buffer, sizeof buffer), 3);
    EXPECT_EQ(std::string(buffer, buffer + 3), "abc");
    ASSERT_TRUE(first->hasBytesAvailable()) << "a read would wait for ever";
    EXPECT_EQ(first->read(buffer, sizeof buffer), -1);
    EXPECT_TRUE(first->streamError());
    ASSERT_EQ(second->read(buffer, sizeof buffer), 3);
    EXPECT_EQ(std::string(buffer, buffer + 3), "def");
    EXPECT_EQ(second->read(buffer, sizeof buffer), 0);
}

TEST(DataStreamRequest, ATokenOutlivingItsRequestDoesNothing) {
    Queues q;
    std::optional<DataStreamRequest::CancellationToken> token;
    {
        auto request = makeStream(q);
        token.emplace(request);
    }
    token->cancel(); // no crash, nothing to cancel
    SUCCEED();
}

// A cancel that finds the task ended finishes the request at once, while the
// last pieces of the body may still be on their way from the session. Such a
// piece comes after the end: no handler, of any kind, hears of it after its
// completion, and the exported stream stays as it ended.
TEST(DataStreamRequest, APieceArrivingAfterACancelThatFoundTheTaskEndedReachesNobody) {
    using Register = std::function<void(DataStreamRequest&, const platform::DispatchQueuePtr&,
                                        std::function<void(bool isCompletion)> seen)>;
    const std::vector<std::pair<const char*, Register>> kinds = {
        {"raw", [](DataStreamRequest& r, const auto& queue, auto seen) {
             r.addStreamHandler(queue, [seen](const auto& s) { seen(s.completion() != nullptr); });
         }},
        {"text", [](DataStreamRequest& r, const auto& queue, auto seen) {
             r.addStringStreamHandler(queue, [seen](const auto& s) { seen(s.completion() != nullptr); });
         }},
        {"serialized", [](DataStreamRequest& r, const auto& queue, auto seen) {
             r.addSerializedStreamHandler(std::make_shared<const PassthroughStreamSerializer>(), queue,
                                          [seen](const auto& s) { seen(s.completion() != nullptr); });
         }},
    };
    for (const auto& [name, add] : kinds) {
        SCOPED_TRACE(name);
        Queues q;
        auto request = makeStream(q);
        const auto handlerQueue = platform::DispatchQueue::serial("test.handler");
        Log<std::string> seen;
        Latch completed(1);
        add(*request, handlerQueue, [&](bool isCompletion) {
            seen.add(isCompletion ? "completion" : "piece");
            if (isCompletion) completed.countDown();
        });
        auto input = request->makeInputStream(64);
        input->open();
        const auto task = std::make_shared<EndedTask>();
        onQueue(q.root, [&] {
            request->didCreateTask(task);
            request->appendReceivedData(bytes("first"));
        });

        request->cancel();
        ASSERT_TRUE(completed.wait());
        onQueue(q.root, [&] {
            request->appendReceivedData(bytes("late"));
            request->didCompleteTask(task, std::nullopt);
        });
        drain(q.root);
        drain(q.serialization);
        drain(q.root);
        drain(handlerQueue);

        EXPECT_EQ(seen.items(), (std::vector<std::string>{"piece", "completion"}));
        std::uint8_t buffer[16];
        ASSERT_EQ(input->read(buffer, sizeof buffer), 5);
        EXPECT_EQ(input->read(buffer, sizeof buffer), -1);
        const auto error = DZError::castFromError(input->streamError());
        ASSERT_TRUE(error);
        EXPECT_TRUE(error->isExplicitlyCancelledError());
    }
}

// A retried attempt starts the body again: a reader that already has part of
// the first one gets that attempt's error instead of a spliced body, while a
// reader that has nothing yet simply reads the new attempt, also when the
// body was exported to it after an earlier reader had bytes.
TEST(DataStreamRequest, RetryEndsAnExportedStreamThatAlreadyHasBytes) {
    enum class Before { partialBody, nothingYet, exportedAgainAfterBytes };
    for (const auto before : {Before::partialBody, Before::nothingYet, Before::exportedAgainAfterBytes}) {
        SCOPED_TRACE(static_cast<int>(before));
        Queues q;
        auto request = makeStream(q);
        auto input = request->makeInputStream(1024);
        if (before != Before::nothingYet) request->appendReceivedData(bytes("first-attempt"));
        if (before == Before::exportedAgainAfterBytes) input = request->makeInputStream(1024);
        input->open();
        onQueue(q.root, [&] {
            request->setError(DZError::sessionTaskFailed(platform::makeError("test.net", 54, "reset")));
            request->reset();
        });
        request->appendReceivedData(bytes("second"));
        finish(request);

        std::string read;
        std::uint8_t buffer[64];
        long n;
        while ((n = input->read(buffer, sizeof buffer)) > 0) read.append(buffer, buffer + n);
        if (before == Before::partialBody) {
            EXPECT_EQ(read, "first-attempt");
            EXPECT_EQ(n, -1);
            const auto error = DZError::castFromError(input->streamError());
            ASSERT_TRUE(error);
            EXPECT_TRUE(error->isSessionTaskError());
        } else {
            EXPECT_EQ(read, "second");
            EXPECT_EQ(n, 0);
        }
    }
}

// A caller who names no queue (a null one) gets the main queue, the default
// of every call that takes one: each chunk and the completion run there.
TEST(DataStreamRequest, HandlersGivenNoQueueRunOnTheMainQueue) {
    using Register = std::function<void(const std::shared_ptr<DataStreamRequest>&, std::function<void()> completed)>;
    const auto onMain = [](const auto& stream, const std::function<void()>& completed) {
        EXPECT_TRUE(platform::DispatchQueue::main()->isCurrent());
        if (stream.completion()) completed();
    };
    const std::vector<std::pair<const char*, Register>> cases = {
        {"raw chunks", [&](auto r, auto done) { r->addStreamHandler(nullptr, [=](const auto& s) { onMain(s, done); }); }},
        {"text chunks",
         [&](auto r, auto done) { r->addStringStreamHandler(nullptr, [=](const auto& s) { onMain(s, done); }); }},
        {"serialized chunks",
         [&](auto r, auto done) {
             r->addSerializedStreamHandler(std::make_shared<const StringStreamSerializer>(), nullptr,
                                           [=](const auto& s) { onMain(s, done); });
         }},
    };
    for (const auto& [name, registerHandler] : cases) {
        SCOPED_TRACE(name);
        Queues q;
        auto request = makeStream(q);
        Latch completed(1);
        registerHandler(request, [&] { completed.countDown(); });
        request->appendReceivedData(bytes("abc"));
        finish(request);
        EXPECT_TRUE(completed.wait(std::chrono::seconds(5)));
        drain(platform::DispatchQueue::main());
    }
}

// The monitor hears of every value a text or serializing handler is given;
// raw chunks are not parsed, so they are not reported.
TEST(DataStreamRequest, MonitorHearsOfEachParsedValue) {
    Queues q;
    Log<std::string> reports;
    auto request = makeStream(q, false, {}, std::make_shared<ParseReports>(reports));
    Latch completed(3);
    const auto onCompletion = [&](const auto& s) {
        if (s.completion()) completed.countDown();
    };
    request->addStreamHandler(q.root, onCompletion);
    request->addStringStreamHandler(q.root, onCompletion);
    request->addSerializedStreamHandler(std::make_shared<const PassthroughStreamSerializer>(), q.root, onCompletion);
    request->appendReceivedData(bytes("ab"));
    request->appendReceivedData(bytes("c"));
    finish(request);
    ASSERT_TRUE(completed.wait());
    // The two handlers are serialized apart, so only each one's own order is fixed.
    auto seen = reports.items();
    std::stable_partition(seen.begin(), seen.end(), [](const auto& r) { return r.rfind("stream text", 0) == 0; });
    EXPECT_EQ(seen, (std::vector<std::string>{"stream text ab", "stream text c", "stream bytes", "stream bytes"}));
}

// A serializer left out (null) fails each chunk with a serialization error
// that says so; the completion still comes.
TEST(DataStreamRequest, AMissingSerializerFailsEachChunk) {
    Queues q;
    auto request = makeStream(q);
    Log<std::string> failures;
    Latch completed(1);
    request->addSerializedStreamHandler(std::shared_ptr<const StringStreamSerializer>(), q.root,
                                        [&](const DataStreamRequest::Stream<std::string, DZError>& s) {
                                            if (const auto* result = s.result(); result && result->isFailure()) {
                                                const auto& error = result->error();
                                                failures.add(error.underlyingError()
                                                                 ? error.underlyingError()->localizedDescription()
                                                                 : error.localizedDescription());
                                            }
                                            if (s.completion()) completed.countDown();
                                        });
    request->appendReceivedData(bytes("abc"));
    finish(request);
    ASSERT_TRUE(completed.wait(std::chrono::seconds(5)));
    EXPECT_EQ(failures.items(), std::vector<std::string>{"No serializer was given."});
}

// Stream handlers given as empty callables are nobody to tell: the chunks are
// not mistaken for a handler's failure, the request is neither cancelled nor
// failed, and the handler registered beside them still hears its completion.
TEST(DataStreamRequest, EmptyStreamHandlersAreToldNothing) {
    using Register = std::function<void(const std::shared_ptr<DataStreamRequest>&, platform::DispatchQueuePtr)>;
    const std::vector<std::pair<const char*, Register>> cases = {
        {"raw chunks", [](auto r, auto queue) { r->addStreamHandler(queue, nullptr); }},
        {"text chunks", [](auto r, auto queue) { r->addStringStreamHandler(queue, nullptr); }},
        {"serialized chunks",
         [](auto r, auto queue) {
             r->addSerializedStreamHandler(std::make_shared<const StringStreamSerializer>(), queue, nullptr);
         }},
    };
    for (const auto& [name, registerEmpty] : cases) {
        SCOPED_TRACE(name);
        Queues q;
        auto request = makeStream(q);
        registerEmpty(request, q.root);
        Latch completed(1);
        request->addStreamHandler(q.root, [&](const DataStreamRequest::Stream<Data, Never>& s) {
            if (s.completion()) completed.countDown();
        });
        request->appendReceivedData(bytes("ab\xC3"));
        finish(request);
        ASSERT_TRUE(completed.wait(std::chrono::seconds(5)));
        drain(q.root);
        EXPECT_FALSE(request->isCancelled());
        EXPECT_FALSE(request->error()) << request->error()->localizedDescription();
    }
}

// A response-head handler given as an empty callable answers as no handler
// does: the response is allowed and the request goes on.
TEST(DataStreamRequest, AnEmptyResponseHeadHandlerAllows) {
    Queues q;
    auto request = makeStream(q);
    request->setHTTPResponseHandler(q.root, PlainHTTPResponseHandler());
    std::promise<Request::ResponseDisposition> told;
    request->handleHTTPResponse(HTTPURLResponse::make(*URL::make("http://127.0.0.1/"), 200),
                                [&](Request::ResponseDisposition d) { told.set_value(d); });
    EXPECT_EQ(told.get_future().get(), Request::ResponseDisposition::allow);
    EXPECT_FALSE(request->isCancelled());
}
