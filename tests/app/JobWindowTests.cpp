/*
 * Drives AppDelegate's job-window hooks directly, with a stub job so that no movie is ever
 * written. setJob installs three callbacks: the first and third do nothing, and the second counts
 * cancellations, while the termination hook counts ends of the program. The tests open, present,
 * update, fail and close the job window in the order a job would. They check where the window sits
 * (a sheet on the drop window, or standalone after Open With), that each job gets a fresh window,
 * what happens when the window file is missing, and the order of hiding, alert and termination. A
 * death test checks that a hook called off the main thread stops the process.
 */
#include "AppTestSupport.hpp"

#include "app/AppDelegate.hpp"
#include "app/DesktopJobUi.hpp"
#include "app/DropWindowController.hpp"
#include "app/PlenzoWindowController.hpp"
#include "app/ProgressWindowController.hpp"
#include "app/WindowController.hpp"

#include <QApplication>
#include <QPointer>
#include <QTest>
#include <gtest/gtest.h>

#include <thread>

using namespace plenzo;
using namespace plenzo::test;

namespace {

class JobWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        delegate = std::make_unique<AppDelegate>(
            AppDelegate::Services{panel, alerts, revealer, [this] { ++terminated; }});
        // Only the second callback is watched: a click on Cancel must reach it.
        delegate->setJob({[](const QString&, const QString&) {}, [this] { ++cancelled; }, [] {}});
    }
    // Restores the static interface folder after the tests that point it at an empty folder.
    void TearDown() override { WindowController::setInterfaceDirectory(interfaceDirectory()); }

    PlenzoWindowController* job() const { return delegate->plenzoWindowController(); }
    // Returns null when no controller exists, for example when loading the window failed.
    QWidget* jobWindow() const { return job() ? job()->window() : nullptr; }

    LogCapture log;
    std::shared_ptr<FakeOpenPanel> panel = std::make_shared<FakeOpenPanel>();
    std::shared_ptr<FakeAlerts> alerts = std::make_shared<FakeAlerts>();
    std::shared_ptr<FakeRevealer> revealer = std::make_shared<FakeRevealer>();
    std::unique_ptr<AppDelegate> delegate;
    int cancelled = 0;
    int terminated = 0;
};

TEST_F(JobWindowTest, RunningJobShowsProgressStatusAndCancel) {
    // The argument tells the window whether the launch came through Open With; the call returns
    // false when the window file could not be loaded.
    ASSERT_TRUE(delegate->openJobWindow(delegate->launchedByOpenWith()));
    ASSERT_NE(jobWindow(), nullptr);
    EXPECT_TRUE(jobWindow()->isVisible()) << "on screen as soon as it is loaded";
    EXPECT_TRUE(jobWindow()->windowFlags() & Qt::WindowStaysOnTopHint);
    ASSERT_NE(job()->progressIndicator(), nullptr);
    ASSERT_NE(job()->statusLabel(), nullptr);
    ASSERT_NE(job()->cancelButton(), nullptr);

    // Presenting resets the window to a progress of 0 and the running status text.
    delegate->presentJobWindow();
    EXPECT_EQ(job()->progressIndicator()->value(), 0);
    EXPECT_EQ(job()->statusLabel()->text(), "Plenzoing video and audio...");

    // Progress is passed in percent, so a fraction of 0.25 becomes 25 on the indicator.
    delegate->setJobProgress(0.25 * 100.0);
    EXPECT_EQ(job()->progressIndicator()->value(), 25);
    QTest::mouseClick(job()->cancelButton(), Qt::LeftButton);
    EXPECT_EQ(cancelled, 1);

    delegate->setJobStatus("Plenzo complete");
    EXPECT_EQ(job()->statusLabel()->text(), "Plenzo complete");
    delegate->closeJobWindow();
    EXPECT_FALSE(jobWindow()->isVisible());
    EXPECT_EQ(terminated, 0) << "a job from the drop window leaves the program running";
}

TEST_F(JobWindowTest, JobWindowIsAModalSheetOnAVisibleDropWindow) {
    // Completing the launch shows the drop window, which makes the job window its sheet.
    delegate->completeLaunch();
    QWidget* drop = delegate->dropWindowController()->window();
    ASSERT_TRUE(drop->isVisible());
    ASSERT_TRUE(delegate->openJobWindow(delegate->launchedByOpenWith()));
    delegate->presentJobWindow();
    EXPECT_EQ(jobWindow()->parentWidget(), drop);
    // Window-modal: the sheet blocks only its drop window, not the whole application.
    EXPECT_EQ(jobWindow()->windowModality(), Qt::WindowModal);
    EXPECT_TRUE(jobWindow()->isWindow());
    EXPECT_TRUE(jobWindow()->isVisible());
}

TEST_F(JobWindowTest, WithoutDropWindowTheJobWindowStandsAlone) {
    // A file handed over before launch marks the launch as Open With, and no drop window is made.
    delegate->applicationOpenFiles({"/m/x.mp4"});
    ASSERT_TRUE(delegate->openJobWindow(delegate->launchedByOpenWith()));
    delegate->presentJobWindow();
    EXPECT_EQ(jobWindow()->parentWidget(), nullptr);
    EXPECT_TRUE(jobWindow()->isVisible());
    EXPECT_TRUE(job()->launchedByOpenWith);
}

TEST_F(JobWindowTest, EveryJobGetsAFreshWindow) {
    ASSERT_TRUE(delegate->openJobWindow(delegate->launchedByOpenWith()));
    // A QPointer becomes null when its widget is deleted, which shows that the old window is gone.
    QPointer<QWidget> first = jobWindow();
    // A value other than 0 on the first window shows that the 0 checked later comes from a fresh
    // window.
    delegate->setJobProgress(80);
    ASSERT_TRUE(delegate->openJobWindow(delegate->launchedByOpenWith()));
    EXPECT_TRUE(first.isNull()) << "the previous job's window goes with its controller";
    delegate->presentJobWindow();
    EXPECT_EQ(job()->progressIndicator()->value(), 0);
}

TEST_F(JobWindowTest, MissingJobWindowFileLeavesNoWindow) {
    QTemporaryDir empty;
    // An empty folder has no job window file, so loading the window fails.
    WindowController::setInterfaceDirectory(empty.path());
    EXPECT_FALSE(delegate->openJobWindow(false));
    // The hooks of a job without window do nothing rather than crash.
    delegate->presentJobWindow();
    delegate->setJobProgress(50);
    // A failure without a window shows no alert either.
    delegate->showJobFailure("x\n");
    delegate->closeJobWindow();
    EXPECT_TRUE(alerts->shown.empty());
}

TEST_F(JobWindowTest, FailureClosesTheWindowThenShowsTheLogInACriticalAlert) {
    ASSERT_TRUE(delegate->openJobWindow(delegate->launchedByOpenWith()));
    delegate->presentJobWindow();
    bool windowVisibleDuringAlert = true;
    // The hook records whether the window was still visible while the alert was up.
    alerts->whileShown = [&] { windowVisibleDuringAlert = jobWindow()->isVisible(); };
    delegate->showJobFailure("\nFailed to create export session\n\nVideo: /v.mp4\nAudio: /a.wav\n\n");
    ASSERT_EQ(alerts->shown.size(), 1u);
    EXPECT_EQ(alerts->shown[0].title, "Plenzoing Failed");
    EXPECT_EQ(alerts->shown[0].text, "\nFailed to create export session\n\nVideo: /v.mp4\nAudio: /a.wav\n\n");
    // The window must be hidden before the alert appears.
    EXPECT_FALSE(windowVisibleDuringAlert);
    EXPECT_FALSE(jobWindow()->isVisible());
    EXPECT_EQ(terminated, 0);
}

// After "Open With" closing the job window ends the program; a failure must
// still be seen first.
TEST_F(JobWindowTest, OpenWithFailureEndsTheProgramOnlyAfterTheAlert) {
    delegate->applicationOpenFiles({"/m/x.mp4"});
    ASSERT_TRUE(delegate->openJobWindow(delegate->launchedByOpenWith()));
    delegate->presentJobWindow();
    int terminatedDuringAlert = -1;
    alerts->whileShown = [&] { terminatedDuringAlert = terminated; };
    delegate->showJobFailure("boom\n");
    // No termination happened while the alert was up; the program ends only after the alert is
    // dismissed.
    EXPECT_EQ(terminatedDuringAlert, 0);
    ASSERT_EQ(alerts->shown.size(), 1u);
    EXPECT_GE(terminated, 1);
}

TEST_F(JobWindowTest, OpenWithJobEndsTheProgramWhenItsWindowCloses) {
    delegate->applicationOpenFiles({"/m/x.mp4"});
    ASSERT_TRUE(delegate->openJobWindow(delegate->launchedByOpenWith()));
    delegate->presentJobWindow();
    delegate->setJobStatus("Plenzo complete");
    delegate->closeJobWindow();
    // Closing the window of an Open With job ends the program exactly once.
    EXPECT_EQ(terminated, 1);
}

TEST_F(JobWindowTest, NewJobDuringAnAlertDoesNotPullTheWindowAway) {
    ASSERT_TRUE(delegate->openJobWindow(delegate->launchedByOpenWith()));
    // A new job opens its window while the first job's failure alert is still up.
    alerts->whileShown = [&] { ASSERT_TRUE(delegate->openJobWindow(delegate->launchedByOpenWith())); };
    delegate->showJobFailure("first job failed\n");
    ASSERT_EQ(alerts->shown.size(), 1u);
    ASSERT_NE(jobWindow(), nullptr);
    delegate->presentJobWindow();
    EXPECT_TRUE(jobWindow()->isVisible()) << "the second job's window is untouched by the first one's alert";
}

// A second "Open With" pair handed over while the first job's failure alert is up
// starts a job of its own; dismissing the old alert must not end the program
// (and so cancel the new job) under it. The new job's window still ends it.
TEST_F(JobWindowTest, OpenWithFailureAlertDoesNotEndTheProgramUnderANewerJob) {
    delegate->applicationOpenFiles({"/m/x.mp4"});
    ASSERT_TRUE(delegate->openJobWindow(delegate->launchedByOpenWith()));
    alerts->whileShown = [&] { ASSERT_TRUE(delegate->openJobWindow(delegate->launchedByOpenWith())); };
    delegate->showJobFailure("first job failed\n");
    ASSERT_EQ(alerts->shown.size(), 1u);
    // Dismissing the first job's alert ended nothing, because a newer job now owns the window.
    EXPECT_EQ(terminated, 0) << "the second job is still running";
    delegate->presentJobWindow();
    EXPECT_TRUE(jobWindow()->isVisible());
    delegate->closeJobWindow();
    EXPECT_EQ(terminated, 1);
}

TEST_F(JobWindowTest, RevealGoesThroughTheRevealer) {
    delegate->revealOutput("/m/trip Plenzoed.mp4");
    EXPECT_EQ(revealer->revealed, QStringList{"/m/trip Plenzoed.mp4"});
}

TEST_F(JobWindowTest, CancelWithoutDelegateDoesNothing) {
    // A controller built with the alerts only has no cancel handler installed.
    PlenzoWindowController orphan(alerts);
    ASSERT_NE(orphan.window(), nullptr);
    QTest::mouseClick(orphan.cancelButton(), Qt::LeftButton); // no handler: nothing happens
    EXPECT_EQ(cancelled, 0);
}

TEST_F(JobWindowTest, ProgressWindowLoadsItsOutletsAndFloats) {
    // Construction alone loads the window and shows it.
    ProgressWindowController progress;
    ASSERT_NE(progress.window(), nullptr);
    EXPECT_NE(progress.progressIndicator(), nullptr);
    EXPECT_NE(progress.statusLabel(), nullptr);
    EXPECT_TRUE(progress.window()->isVisible());
    EXPECT_TRUE(progress.window()->windowFlags() & Qt::WindowStaysOnTopHint);
}

} // namespace

namespace {

TEST(DesktopJobUiDeathTest, HooksFromAnotherThreadStopTheProcess) {
    // The threadsafe style runs the statement in a freshly started copy of the test binary, which
    // is the safer choice when the statement starts a thread.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Empty services are enough, because the process must stop at the first hook call from another
    // thread, with a message containing "ran elsewhere".
    EXPECT_DEATH(
        {
            AppDelegate delegate(AppDelegate::Services{});
            DesktopJobUi ui(&delegate);
            std::thread([&] { ui.setProgress(10); }).join();
        },
        "ran elsewhere");
}

} // namespace
