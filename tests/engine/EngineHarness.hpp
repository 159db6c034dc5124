/*
 * Test support for driving a MuxJob from the test thread while its callbacks arrive on the main
 * dispatch queue. FakeUi records each window call and checks that it came on the main thread.
 * LogCapture gathers system-log lines through a static hook, and Harness builds a job around a
 * fresh FakeUi with short delays. Tests call into the job only through onMain, which runs work
 * synchronously on the main queue and returns its result, and they watch for outcomes by polling
 * with waitFor. Harness declares its LogCapture first, so the hook is set before the job exists
 * and removed only after the job and fake are gone.
 */
#pragma once
#include "app/engine/MuxJob.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/foundation/SystemLog.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace enginetest {

// Stands in for the desktop side: records every call, which all come on the main queue.
class FakeUi : public plenzo::JobUi {
public:
    // Returned by openJobWindow; setting it false makes the job find no window.
    bool windowAvailable = true;
    // Runs on the main queue inside setProgress, with the number of calls so far.
    std::function<void(int calls, double percent)> onProgress;

    bool openJobWindow(bool launchedByOpenWith) override {
        record(std::string("open ") + (launchedByOpenWith ? "openwith" : "normal"));
        return windowAvailable;
    }
    void presentJobWindow() override { record("present"); }
    void setProgress(double percent) override {
        int calls = 0;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            progress_.push_back(percent);
            // Counts every setProgress so far, so the first call sees 1.
            calls = int(progress_.size());
        }
        // The callback runs after the lock is released, so it may call back into this fake (saw,
        // events) or into the job without deadlocking on the non-recursive mutex.
        if (onProgress) onProgress(calls, percent);
    }
    void setStatus(const std::string& text) override { record("status " + text); }
    void closeJobWindow() override { record("close"); }
    void showFailureAlert(const std::string& log) override {
        // record takes mutex_ itself, so the lock here is taken only after it returns.
        record("alert");
        std::lock_guard<std::mutex> guard(mutex_);
        alerts_.push_back(log);
    }
    void revealInFileManager(const std::string& path) override { record("reveal " + path); }
    void terminateApplication() override { record("terminate"); }

    std::vector<std::string> events() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return events_;
    }
    std::vector<std::string> alerts() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return alerts_;
    }
    std::vector<double> progress() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return progress_;
    }
    // Searches a copy, so the mutex is not held during the search.
    bool saw(const std::string& event) const {
        auto all = events();
        return std::find(all.begin(), all.end(), event) != all.end();
    }

private:
    void record(std::string event) {
        // A call off the main thread fails the test but is still recorded.
        EXPECT_TRUE(platform::DispatchQueue::isMainThread()) << event;
        std::lock_guard<std::mutex> guard(mutex_);
        events_.push_back(std::move(event));
    }
    mutable std::mutex mutex_;
    std::vector<std::string> events_;
    std::vector<std::string> alerts_;
    std::vector<double> progress_;
};

// Lines written to the system log while a test runs.
class LogCapture {
public:
    LogCapture() {
        std::lock_guard<std::mutex> guard(mutex());
        // The storage is static, so lines left by an earlier test are dropped here.
        lines().clear();
        // The hook is a plain static function with no object to reach, which is why the lines and
        // their mutex live in function-local statics.
        platform::setSystemLogHook(&LogCapture::hook);
    }
    ~LogCapture() { platform::setSystemLogHook(nullptr); }
    static std::vector<std::string> all() {
        std::lock_guard<std::mutex> guard(mutex());
        return lines();
    }
    static bool contains(const std::string& line) {
        auto copy = all();
        return std::find(copy.begin(), copy.end(), line) != copy.end();
    }

private:
    static void hook(std::string_view line) {
        std::lock_guard<std::mutex> guard(mutex());
        lines().emplace_back(line);
    }
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static std::vector<std::string>& lines() {
        static std::vector<std::string> l;
        return l;
    }
};

// Polls every 5 ms until the deadline; the check after the loop still counts a condition that
// turned true during the last sleep.
inline bool waitFor(const std::function<bool()>& condition, std::chrono::seconds timeout = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return condition();
}

// Blocks the test thread until the work has run on the main queue and hands back its result; the
// fake's main-thread check expects job calls to come this way.
template <class F>
auto onMain(F&& work) {
    return platform::DispatchQueue::main()->sync(std::forward<F>(work));
}

// A job with short delays and a fake window, driven from the test thread.
struct Harness {
    explicit Harness(plenzo::MuxJob::Timing timing = fastTiming()) {
        ui = std::make_shared<FakeUi>();
        job = plenzo::MuxJob::make(ui, timing);
    }
    ~Harness() {
        // Let the last delayed blocks run before the fake goes away.
        waitUntilIdle();
        // Drops the harness's reference to the job on the main queue, the queue its callbacks run
        // on.
        onMain([this] { job.reset(); });
    }
    static plenzo::MuxJob::Timing fastTiming() {
        using std::chrono::milliseconds;
        // Tests that need it lengthen the first delay to hold a job before it begins and the third
        // to put off its window's close.
        return {milliseconds(20), milliseconds(20), milliseconds(20)};
    }

    void start(const std::string& video, const std::string& audio) {
        // Capturing by reference is fine because sync waits for the work to finish.
        onMain([&] { job->startMuxJob(video, audio); });
    }
    // Starts a job and waits until its outcome is handled: its window closed, or the
    // failure alert shown (which closes the window itself).
    void runToEnd(const std::string& video, const std::string& audio) {
        start(video, audio);
        // A failed ASSERT here returns from runToEnd only, not from the calling test.
        ASSERT_TRUE(waitUntilIdle());
        // The job stops running before its close or alert is delivered, so those events are waited
        // for separately; terminate covers a job launched through Open With.
        ASSERT_TRUE(waitFor([this] { return ui->saw("close") || ui->saw("terminate") || ui->saw("alert"); }));
    }
    // Waits until no job runs.
    bool waitUntilIdle() {
        // isRunning is read on the main queue at each poll, while the polling stays on the test
        // thread.
        return waitFor([this] { return !onMain([this] { return job->isRunning(); }); });
    }
    std::string executionLog() {
        return onMain([this] { return job->executionLog(); });
    }

    LogCapture log;
    std::shared_ptr<FakeUi> ui;
    std::shared_ptr<plenzo::MuxJob> job;
};

} // namespace enginetest
