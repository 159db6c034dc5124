#include "platform/foundation/InputStream.hpp"
#include "platform/foundation/MimeTypes.hpp"
#include "platform/foundation/NotificationCenter.hpp"
#include "platform/foundation/OutputStream.hpp"
#include "platform/foundation/Progress.hpp"
#include "platform/foundation/Result.hpp"
#include "platform/foundation/URLError.hpp"
#include "platform/foundation/UUID.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

using namespace platform;
using namespace std::chrono_literals;

TEST(Result, TransformsOnlyTheSideItHolds) {
    using R = Result<int, std::string>;
    int calls = 0;
    auto doubled = R::success(21).map([&](int v) { ++calls; return v * 2; });
    EXPECT_EQ(doubled.success(), 42);
    EXPECT_EQ(doubled.failure(), std::nullopt);

    auto failed = R::failure("boom").map([&](int v) { ++calls; return v; });
    EXPECT_TRUE(failed.isFailure());
    EXPECT_EQ(failed.error(), "boom");
    EXPECT_EQ(failed.success(), std::nullopt);
    EXPECT_EQ(calls, 1) << "map must not run on a failure";

    auto recoded = R::success(1).mapError([&](const std::string& e) { ++calls; return e.size(); });
    EXPECT_EQ(recoded.value(), 1);
    EXPECT_EQ(calls, 1) << "mapError must not run on a success";
    EXPECT_EQ(R::failure("four").mapError([](const std::string& e) { return e.size(); }).error(), 4u);

    auto halve = [](int v) { return v % 2 ? R::failure("odd") : R::success(v / 2); };
    EXPECT_EQ(R::success(8).flatMap(halve).value(), 4);
    EXPECT_EQ(R::success(7).flatMap(halve).error(), "odd");
    EXPECT_EQ(R::failure("first").flatMap(halve).error(), "first");

    EXPECT_EQ(*R::success(3).valuePointer(), 3);
    EXPECT_EQ(R::failure("x").valuePointer(), nullptr);
    EXPECT_EQ(R::success(3), R::success(3));
    EXPECT_NE(R::success(3), R::failure("3"));
}

TEST(Result, VoidSuccessAndSharedErrors) {
    using V = Result<void, ErrorPtr>;
    ErrorPtr error = URLError::make(URLError::timedOut);
    EXPECT_TRUE(V::success().isSuccess());
    EXPECT_EQ(V::failure(error).failure(), error);
    EXPECT_EQ(V::success().map([] { return 5; }).value(), 5);
    EXPECT_EQ(V::failure(error).map([] { return 5; }).error(), error);
    auto code = V::failure(error).mapError([](const ErrorPtr& e) { return e->code(); });
    EXPECT_EQ(code.error(), -1001);
    EXPECT_TRUE(V::success().flatMap([] { return Result<int, ErrorPtr>::success(1); }).isSuccess());
}

TEST(ResultDeathTest, ReadingTheWrongSideStops) {
    EXPECT_DEATH((void)(Result<int, int>::failure(1).value()), "Result.value read from a failure");
    EXPECT_DEATH((void)(Result<int, int>::success(1).error()), "Result.error read from a success");
}

TEST(Progress, FractionStaysWithinZeroAndOne) {
    struct Case {
        std::int64_t total, completed;
        double fraction;
        bool finished;
    };
    const Case cases[] = {{-1, 5, 0.0, false}, {0, 0, 0.0, true}, {100, 0, 0.0, false},
                          {100, 50, 0.5, false}, {100, 100, 1.0, true}, {100, 150, 1.0, true},
                          {100, -3, 0.0, false}};
    for (const auto& c : cases) {
        Progress progress(c.total);
        progress.setCompletedUnitCount(c.completed);
        EXPECT_DOUBLE_EQ(progress.fractionCompleted(), c.fraction) << c.total << "/" << c.completed;
        EXPECT_EQ(progress.isFinished(), c.finished) << c.total << "/" << c.completed;
    }
}

TEST(Progress, CountsFromManyThreadsWithoutLosingUnits) {
    Progress progress(8 * 10000);
    std::vector<std::thread> threads;
    std::atomic<bool> sawOutOfRange{false};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; ++i) {
                progress.addCompletedUnitCount(1);
                double f = progress.fractionCompleted();
                if (f < 0.0 || f > 1.0) sawOutOfRange = true;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(progress.completedUnitCount(), 80000);
    EXPECT_DOUBLE_EQ(progress.fractionCompleted(), 1.0);
    EXPECT_FALSE(sawOutOfRange);
}

TEST(UUID, RandomVersion4InUpperCaseText) {
    const std::regex shape("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        UUID id;
        auto text = id.uuidString();
        ASSERT_TRUE(std::regex_match(text, shape)) << text;
        seen.insert(text);
        EXPECT_EQ(UUID::fromString(text), id);
    }
    EXPECT_EQ(seen.size(), 1000u);

    auto lower = UUID::fromString("e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
    ASSERT_TRUE(lower);
    EXPECT_EQ(lower->uuidString(), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    for (const char* bad : {"", "E621E1F8C36C495A93FC0C247A3E6E5F", "E621E1F8-C36C-495A-93FC-0C247A3E6E5",
                            "E621E1F8-C36C-495A-93FC-0C247A3E6E5G", "E621E1F-8C36C-495A-93FC-0C247A3E6E5F",
                            "E621E1F8-C36C-495A-93FC-0C247A3E6E5F0"}) {
        EXPECT_FALSE(UUID::fromString(bad)) << bad;
    }
}

// Identifiers come from random bytes a thread keeps a few hundred of: a forked
// child must not hand out the ones its parent is about to.
TEST(UUID, AForkedChildNeverRepeatsItsParentsIdentifiers) {
    UUID first; // the thread now holds random bytes for later identifiers
    int channel[2];
    ASSERT_EQ(::pipe(channel), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::string out;
        for (int i = 0; i < 8; ++i) out += UUID().uuidString();
        const bool whole = ::write(channel[1], out.data(), out.size()) == static_cast<ssize_t>(out.size());
        ::_exit(whole ? 0 : 1);
    }
    ::close(channel[1]);
    std::string fromChild;
    char buffer[512];
    for (ssize_t n; (n = ::read(channel[0], buffer, sizeof buffer)) > 0;) fromChild.append(buffer, n);
    ::close(channel[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_EQ(fromChild.size(), 8u * 36);
    for (int i = 0; i < 8; ++i) {
        const std::string ours = UUID().uuidString();
        EXPECT_EQ(fromChild.find(ours), std::string::npos) << ours;
    }
}

TEST(InputStream, DataStreamReadsInChunksThenReportsTheEnd) {
    DataInputStream stream(dataFromString("hello world"));
    std::uint8_t buffer[4];
    EXPECT_EQ(stream.read(buffer, sizeof buffer), -1) << "reading before open";
    stream.open();
    EXPECT_TRUE(stream.hasBytesAvailable());
    std::string collected;
    long n;
    while ((n = stream.read(buffer, sizeof buffer)) > 0) collected.append(reinterpret_cast<char*>(buffer), n);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(collected, "hello world");
    EXPECT_EQ(stream.streamStatus(), StreamStatus::atEnd);
    EXPECT_FALSE(stream.hasBytesAvailable());
    stream.close();
    EXPECT_EQ(stream.read(buffer, sizeof buffer), -1);

    DataInputStream empty(Data{});
    empty.open();
    EXPECT_FALSE(empty.hasBytesAvailable());
    EXPECT_EQ(empty.read(buffer, sizeof buffer), 0);
}

TEST(InputStream, FileStreamReadsAFileAndReportsAMissingOne) {
    std::string path = ::testing::TempDir() + "stream-input.bin";
    std::string content(100000, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
    {
        FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_TRUE(f);
        std::fwrite(content.data(), 1, content.size(), f);
        std::fclose(f);
    }
    FileInputStream stream(path);
    stream.open();
    ASSERT_EQ(stream.streamStatus(), StreamStatus::open);
    std::string collected;
    std::uint8_t buffer[4096];
    long n;
    while ((n = stream.read(buffer, sizeof buffer)) > 0) collected.append(reinterpret_cast<char*>(buffer), n);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(collected, content);
    EXPECT_FALSE(stream.hasBytesAvailable());
    stream.close();
    // The system reads a path only up to a NUL byte: this one names no file,
    // least of all the one before that byte.
    FileInputStream cut(path + std::string(1, '\0') + ".bak");
    cut.open();
    EXPECT_EQ(cut.streamStatus(), StreamStatus::error);
    ASSERT_TRUE(cut.streamError());
    EXPECT_EQ(cut.streamError()->code(), EINVAL);
    EXPECT_EQ(cut.read(buffer, sizeof buffer), -1);
    std::remove(path.c_str());

    FileInputStream missing(path + ".missing");
    missing.open();
    EXPECT_EQ(missing.streamStatus(), StreamStatus::error);
    ASSERT_TRUE(missing.streamError());
    EXPECT_EQ(missing.streamError()->domain(), "NSPOSIXErrorDomain");
    EXPECT_EQ(missing.streamError()->code(), ENOENT);
    EXPECT_EQ(missing.read(buffer, sizeof buffer), -1);
}

TEST(OutputStream, MemoryStreamCollectsWritesOnlyWhileOpen) {
    MemoryOutputStream stream;
    const std::uint8_t bytes[] = {1, 2, 3};
    EXPECT_EQ(stream.write(bytes, 3), -1);
    stream.open();
    EXPECT_TRUE(stream.hasSpaceAvailable());
    EXPECT_EQ(stream.write(bytes, 3), 3);
    EXPECT_EQ(stream.write(bytes, 2), 2);
    stream.close();
    EXPECT_EQ(stream.write(bytes, 1), -1);
    EXPECT_EQ(stream.data(), (Data{1, 2, 3, 1, 2}));
}

TEST(MimeTypes, BuiltInTableThenSystemListThenOctetStream) {
    const std::pair<const char*, const char*> cases[] = {
        {"json", "application/json"}, {"PNG", "image/png"}, {".mp4", "video/mp4"}, {"mov", "video/quicktime"},
        {"m4a", "audio/mp4"}, {"txt", "text/plain"}, {"zzzz-none", "application/octet-stream"},
        {"", "application/octet-stream"}};
    for (const auto& [extension, type] : cases) EXPECT_EQ(mimeTypeForPathExtension(extension), type) << extension;
    if (std::FILE* f = std::fopen("/etc/mime.types", "r")) {
        std::fclose(f);
        EXPECT_EQ(mimeTypeForPathExtension("odt"), "application/vnd.oasis.opendocument.text");
    }
}

TEST(NotificationCenter, DeliversInOrderToMatchingObserversUntilRemoved) {
    NotificationCenter center;
    EXPECT_FALSE(center.hasObservers("changed"));
    std::vector<std::string> log;
    auto first = center.addObserver("changed", [&](const Notification& n) {
        log.push_back("first:" + std::any_cast<std::string>(n.userInfo.at("what")));
    });
    auto second = center.addObserver("changed", [&](const Notification&) { log.push_back("second"); });
    auto other = center.addObserver("other", [&](const Notification&) { log.push_back("other"); });
    EXPECT_TRUE(center.hasObservers("changed"));
    EXPECT_FALSE(center.hasObservers("unobserved"));
    auto sender = std::make_shared<int>(1);
    auto onlySender = center.addObserver("changed", [&](const Notification&) { log.push_back("sender"); }, sender);

    center.post({"changed", nullptr, {{"what", std::string("a")}}});
    EXPECT_EQ(log, (std::vector<std::string>{"first:a", "second"}));

    log.clear();
    { auto dropped = std::move(second); }
    center.post({"changed", sender, {{"what", std::string("b")}}});
    EXPECT_EQ(log, (std::vector<std::string>{"first:b", "sender"}));

    log.clear();
    first.remove();
    EXPECT_FALSE(first.isActive());
    first.remove();
    onlySender = NotificationObservation();
    center.post({"changed", sender, {}});
    EXPECT_TRUE(log.empty());
    EXPECT_FALSE(center.hasObservers("changed"));
    EXPECT_TRUE(center.hasObservers("other"));
    other.remove();
    EXPECT_FALSE(center.hasObservers("other"));
}

TEST(NotificationCenter, ObserversMayRemoveThemselvesAndPostFromInside) {
    NotificationCenter center;
    int calls = 0;
    NotificationObservation self;
    self = center.addObserver("once", [&](const Notification&) {
        ++calls;
        self.remove(); // must neither deadlock nor wait for itself
        center.post({"nested", nullptr, {}});
    });
    int nested = 0;
    auto nestedObserver = center.addObserver("nested", [&](const Notification&) { ++nested; });
    center.post({"once", nullptr, {}});
    center.post({"once", nullptr, {}});
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(nested, 1);
}

TEST(NotificationCenter, RemovalWaitsForADeliveryRunningOnAnotherThread) {
    NotificationCenter center;
    std::promise<void> entered;
    std::atomic<bool> finished{false};
    auto observation = center.addObserver("slow", [&](const Notification&) {
        entered.set_value();
        std::this_thread::sleep_for(200ms);
        finished = true;
    });
    std::thread poster([&] { center.post({"slow", nullptr, {}}); });
    entered.get_future().wait();
    observation.remove();
    // What the observer captures may be destroyed as soon as remove() returns.
    EXPECT_TRUE(finished.load());
    poster.join();
}

TEST(NotificationCenter, PostingAddingAndRemovingFromManyThreads) {
    NotificationCenter center;
    std::atomic<int> received{0};
    auto steady = center.addObserver("tick", [&](const Notification&) { received.fetch_add(1); });
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) center.post({"tick", nullptr, {}});
        });
    }
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&] {
            while (!stop) {
                auto churn = center.addObserver("tick", [](const Notification&) {});
            }
        });
    }
    for (int t = 0; t < 4; ++t) threads[t].join();
    stop = true;
    for (std::size_t t = 4; t < threads.size(); ++t) threads[t].join();
    EXPECT_EQ(received.load(), 8000);
}

TEST(NotificationCenter, ObservationsMayOutliveTheirCenter) {
    NotificationObservation observation;
    {
        NotificationCenter center;
        observation = center.addObserver("x", [](const Notification&) {});
    }
    observation.remove();
    EXPECT_FALSE(observation.isActive());
    auto fromDefault = NotificationCenter::defaultCenter().addObserver("default", [](const Notification&) {});
    EXPECT_EQ(&NotificationCenter::defaultCenter(), &NotificationCenter::defaultCenter());
}

TEST(NotificationCenter, AOnceObserverInsideTwoConcurrentDeliveriesRemovesItselfWithoutHanging) {
    // Two threads are inside the same observer, which removes its own
    // observation once (std::call_once): the thread that removes must not
    // wait for the other, which waits in call_once for it to finish.
    struct Shared {
        NotificationCenter center;
        std::atomic<int> inside{0};
        std::once_flag once;
        NotificationObservation observation;
        std::atomic<int> posted{0};
    };
    // Shared with the posting threads, so that a hang fails this test
    // instead of the whole run, and leaves nothing they use destroyed.
    auto shared = std::make_shared<Shared>();
    Shared* s = shared.get();
    s->observation = s->center.addObserver("both", [s](const Notification&) {
        s->inside.fetch_add(1);
        while (s->inside.load() < 2) std::this_thread::yield();
        std::call_once(s->once, [s] { s->observation.remove(); });
    });
    for (int t = 0; t < 2; ++t) {
        std::thread([shared] {
            shared->center.post({"both", nullptr, {}});
            shared->posted.fetch_add(1);
        }).detach();
    }
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (s->posted.load() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(s->posted.load(), 2) << "the deliveries hang";
    EXPECT_FALSE(s->observation.isActive());
}
