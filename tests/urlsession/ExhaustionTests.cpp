// Sessions and web-socket tasks when the process runs out of descriptors or
// threads: each failure is an error where the thing is made, nothing is held
// for good, and work goes on once the resources are back. Every case runs in a
// child process, whose limits cannot disturb the other tests.
#include "Support.hpp"

#include "tests/ResourceLimits.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <optional>
#include <system_error>
#include <vector>

using namespace testsupport;
using namespace std::chrono_literals;

namespace {

using Exhaustion = PeerTest;

// What a case runs short of.
enum class Shortage { thread, descriptor };

// The shortages this build can run. The undefined-behaviour checker probes
// memory through a pipe: with no descriptor left it takes sound objects for
// bad ones, so its build leaves that case to the thread checker's run.
std::vector<Shortage> shortages() {
#if defined(__SANITIZE_ADDRESS__)
    return {Shortage::thread};
#else
    return {Shortage::thread, Shortage::descriptor};
#endif
}

const char* nameOf(Shortage shortage) { return shortage == Shortage::thread ? "no thread" : "no descriptor"; }

// Takes the resource away from this (child) process until `giveBack`; the
// child exits with 1 when it cannot be taken.
class ShortOf {
public:
    explicit ShortOf(Shortage shortage) : threads_(shortage == Shortage::thread) {
        if (!threads_)
            descriptors_.emplace();
        else if (!testlimits::refuseNewThreads(old_))
            std::_Exit(1);
    }
    void giveBack() {
        if (threads_) ::setrlimit(RLIMIT_NPROC, &old_);
        descriptors_.reset();
    }

private:
    bool threads_;
    rlimit old_{};
    std::optional<testlimits::DescriptorsTaken> descriptors_;
};

// A session that cannot get its transfer thread, or the socket that wakes that
// thread for a new command (without which every command would wait for the
// loop's next timeout), is not made, and is not kept alive by itself either:
// its delegate is let go at once.
TEST_F(Exhaustion, ASessionWithoutItsThreadOrWakeUpIsNotKept) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Exit codes of the child: 0 as expected; 1 the resource could not be
    // taken; 2 the session was made; 3 the session that failed is kept.
    for (const Shortage shortage : shortages()) {
        SCOPED_TRACE(nameOf(shortage));
        EXPECT_EXIT(
            {
                ShortOf taken(shortage);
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
}

// An upload whose body file is there, but with no descriptor left to open it,
// fails as a file that cannot be opened: not as one that does not exist.
TEST_F(Exhaustion, AnUploadWithoutADescriptorForItsFileCannotOpenIt) {
    const auto available = shortages();
    if (std::find(available.begin(), available.end(), Shortage::descriptor) == available.end())
        GTEST_SKIP() << "this build cannot run out of descriptors";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    char path[] = "/tmp/dz-upload-body-XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "abc", 3), 3);
    ::close(fd);
    // Exit codes of the child: 0 as expected; 1 the resource could not be
    // taken; 2 the task never ended; 3 it ended with another code.
    EXPECT_EXIT(
        {
            SessionFixture f;
            auto request = requestFor(peer("httpbin") + "/post");
            request.setHTTPMethod("POST");
            ShortOf taken(Shortage::descriptor);
            f.session->uploadTask(request, URL::fileURL(path))->resume();
            if (!f.recorder->waitForCompletion(10s)) std::_Exit(2);
            taken.giveBack();
            std::_Exit(codeOf(f.recorder->error) == URLError::cannotOpenFile ? 0 : 3);
        },
        testing::ExitedWithCode(0), "");
    ::unlink(path);
}

// A web-socket task that cannot get its I/O thread or a descriptor for its
// socket fails where it is made; once the resources are back the next one runs
// and ends, and the session still becomes invalid.
TEST_F(Exhaustion, AWebSocketTaskThatCannotBeMadeHoldsNothing) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Exit codes of the child: 0 as expected; 1 the resource could not be
    // taken; 2 a task made without it never ended; 3 a later task never ended;
    // 4 the session never became invalid.
    for (const Shortage shortage : shortages()) {
        SCOPED_TRACE(nameOf(shortage));
        EXPECT_EXIT(
            {
                const std::string url = peer("ws");
                auto recorder = std::make_shared<Recorder>();
                auto session = URLSession::make(URLSessionConfiguration::ephemeral(), recorder, delegateQueue());
                ShortOf taken(shortage);
                try {
                    // Made after all: it must end, with an error.
                    session->webSocketTask(requestFor(url))->resume();
                    if (!recorder->waitForCompletion(10s) || !recorder->error) std::_Exit(2);
                } catch (const std::exception&) { // the thread's or the socket's error
                }
                taken.giveBack();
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
