// Sessions and web-socket tasks when the process runs out of descriptors or
// threads: each failure is an error where the thing is made, nothing is held
// for good, and work goes on once the resources are back. Every case runs in a
// child process, whose limits cannot disturb the other tests.
#include "Support.hpp"

#include "tests/ResourceLimits.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <optional>
#include <system_error>

using namespace testsupport;
using namespace std::chrono_literals;

namespace {

using Exhaustion = PeerTest;

// A session that cannot get its transfer thread is not made, and is not kept
// alive by itself either: its delegate is let go at once.
TEST_F(Exhaustion, ASessionWithoutItsThreadIsNotKept) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Exit codes of the child: 0 as expected; 1 threads could not be refused;
    // 2 the session was made; 3 the session that failed is kept.
    EXPECT_EXIT(
        {
            rlimit old{};
            if (!testlimits::refuseNewThreads(old)) std::_Exit(1);
            auto recorder = std::make_shared<Recorder>();
            try {
                URLSession::make(URLSessionConfiguration::ephemeral(), recorder, delegateQueue());
                std::_Exit(2);
            } catch (const std::system_error&) {
            }
            std::_Exit(recorder.use_count() == 1 ? 0 : 3);
        },
        testing::ExitedWithCode(0), "");
}

// A web-socket task that cannot get its I/O thread or a descriptor for its
// socket fails where it is made; once the resources are back the next one runs
// and ends, and the session still becomes invalid.
TEST_F(Exhaustion, AWebSocketTaskThatCannotBeMadeHoldsNothing) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Exit codes of the child: 0 as expected; 1 the resource could not be
    // taken; 2 a task made without it never ended; 3 a later task never ended;
    // 4 the session never became invalid.
    for (const bool threads : {false, true}) {
        SCOPED_TRACE(threads ? "no thread" : "no descriptor");
#if defined(__SANITIZE_ADDRESS__)
        // The undefined-behaviour checker probes memory through a pipe: with no
        // descriptor left it takes sound objects for bad ones. The thread
        // checker's run covers this case.
        if (!threads) continue;
#endif
        EXPECT_EXIT(
            {
                const std::string url = peer("ws");
                auto recorder = std::make_shared<Recorder>();
                auto session = URLSession::make(URLSessionConfiguration::ephemeral(), recorder, delegateQueue());
                std::optional<testlimits::DescriptorsTaken> descriptors;
                rlimit old{};
                if (threads) {
                    if (!testlimits::refuseNewThreads(old)) std::_Exit(1);
                } else {
                    descriptors.emplace();
                }
                try {
                    // Made after all: it must end, with an error.
                    session->webSocketTask(requestFor(url))->resume();
                    if (!recorder->waitForCompletion(10s) || !recorder->error) std::_Exit(2);
                } catch (const std::exception&) { // the thread's or the socket's error
                }
                if (threads) ::setrlimit(RLIMIT_NPROC, &old);
                descriptors.reset();
                auto socket = session->webSocketTask(requestFor(url));
                socket->resume();
                socket->cancel();
                if (!recorder->waitFor("complete " + std::to_string(URLError::cancelled), 10s)) std::_Exit(3);
                session->invalidateAndCancel();
                std::_Exit(recorder->waitFor("invalid", 10s) ? 0 : 4);
            },
            testing::ExitedWithCode(0), "");
    }
}

} // namespace
