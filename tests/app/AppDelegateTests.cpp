/*
 * Tests of AppDelegate, built with a fake open panel, fake alerts and a fake revealer, and with
 * recording closures in place of the job and of termination. Each test calls the delegate's entry
 * points (applicationOpenFiles, applicationDidFinishLaunching, completeLaunch, showDropWindow) and
 * then checks the captured log lines, the recorded job starts and whether the drop window shows.
 * Steps the delegate defers only happen once spinUntil runs the Qt loop, which also runs the
 * platform main queue. TearDown puts the interface folder back, because one test points it at an
 * empty folder.
 */
#include "AppTestSupport.hpp"

#include "app/AppDelegate.hpp"
#include "app/DropWindowController.hpp"
#include "app/WindowController.hpp"

#include <QApplication>
#include <QCloseEvent>
#include <QMimeData>
#include <QUrl>
#include <gtest/gtest.h>

using namespace plenzo;
using namespace plenzo::test;

namespace {

class AppDelegateTest : public ::testing::Test {
protected:
    // The termination service counts into `terminated`. The job's three closures record each
    // started pair, count cancels and count the notices of a first delivery.
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        delegate = std::make_unique<AppDelegate>(
            AppDelegate::Services{panel, alerts, revealer, [this] { ++terminated; }});
        delegate->setJob({[this](const QString& v, const QString& a) { started.push_back({v, a}); },
                          [this] { ++cancelled; }, [this] { ++openedWith; }});
    }
    // setInterfaceDirectory is called through the class, so the folder setting outlives the test.
    // Restoring it here keeps MissingDropWindowFileIsLoggedNotFatal's empty folder from reaching
    // later tests.
    void TearDown() override { WindowController::setInterfaceDirectory(interfaceDirectory()); }

    // Returns the part after the last '/', so "/m/trip.mp4" gives "trip.mp4". The cases compare
    // started pairs by these names.
    QString name(const QString& path) const { return path.section('/', -1); }
    // The controller is made later, or not at all, so it may be null. The window's visibility is
    // read only after the controller reports the window loaded.
    bool dropWindowVisible() const {
        auto* c = delegate->dropWindowController();
        return c && c->isWindowLoaded() && c->window()->isVisible();
    }

    // Declared first, so it is destroyed last: its hook is still set while the delegate is being
    // destroyed.
    LogCapture log;
    QTemporaryDir dir;
    std::shared_ptr<FakeOpenPanel> panel = std::make_shared<FakeOpenPanel>();
    std::shared_ptr<FakeAlerts> alerts = std::make_shared<FakeAlerts>();
    std::shared_ptr<FakeRevealer> revealer = std::make_shared<FakeRevealer>();
    std::unique_ptr<AppDelegate> delegate;
    std::vector<std::pair<QString, QString>> started;
    int cancelled = 0;
    int openedWith = 0;
    int terminated = 0;
};

// Deliveries of paths (as from a file manager's "Open With") and what they lead to.
TEST_F(AppDelegateTest, OpenWithIntakeStartsAJobOnceExactlyOnePairIsPending) {
    struct Case {
        const char* what;
        std::vector<QStringList> deliveries;
        // An empty video name means the case expects no job to start.
        QString video, audio; // the started pair's names; empty: no job
        int waiting;          // "waiting for additional files..." lines
    };
    const std::vector<Case> cases = {
        {"pair in one delivery", {{"/m/trip.mp4", "/m/voice.wav"}}, "trip.mp4", "voice.wav", 0},
        {"split deliveries", {{"/m/trip.mov"}, {"/m/voice.m4a"}}, "trip.mov", "voice.m4a", 1},
        {"same path twice counts once", {{"/m/a.mp4", "/m/a.mp4"}, {"/m/a.mp4", "/m/b.mp3"}}, "a.mp4", "b.mp3", 1},
        {"upper case and no dot", {{"/m/CLIP.MOV", "/m/shorts"}}, "", "", 1},
        {"upper-case video", {{"/m/CLIP.MOV", "/m/s.AAC"}}, "CLIP.MOV", "s.AAC", 0},
        {"a text file does not get in the way", {{"/m/readme.txt", "/m/v.m4v", "/m/a.flac"}}, "v.m4v", "a.flac", 0},
        {"two videos block the run", {{"/m/a.mp4", "/m/b.mp4", "/m/c.wav"}, {"/m/d.mp3"}, {"/m/e.ts"}}, "", "", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Every LogCapture shares one line store. This one clears it, so the counts below cover
        // this case alone. Its destructor clears the hook, so the fixture's `log` records nothing
        // after the loop.
        LogCapture caseLog;
        started.clear();
        // A new delegate for each case, so pending files from one case never reach the next. It is
        // declared after caseLog, so it is destroyed while the hook is still set.
        AppDelegate fresh(AppDelegate::Services{panel, alerts, revealer, [] {}});
        int told = 0;
        fresh.setJob({[this](const QString& v, const QString& a) { started.push_back({v, a}); }, [] {},
                      [&told] { ++told; }});
        // Worked example, "two videos block the run": each of the three deliveries leaves two
        // videos pending. "waiting for additional files..." is logged three times and nothing
        // starts.
        for (const auto& delivery : c.deliveries) fresh.applicationOpenFiles(delivery);
        EXPECT_TRUE(fresh.launchedByOpenWith());
        // There are several deliveries, but the third job closure must run only on the first one.
        EXPECT_EQ(told, 1) << "the job learns of the first delivery, once";
        EXPECT_EQ(caseLog.count("waiting for additional files..."), c.waiting);
        if (c.video.isEmpty()) {
            EXPECT_TRUE(started.empty());
        } else {
            ASSERT_EQ(started.size(), 1u);
            EXPECT_EQ(name(started[0].first), c.video);
            EXPECT_EQ(name(started[0].second), c.audio);
            // Once a pair has started, nothing may stay pending.
            EXPECT_TRUE(fresh.pendingFiles().isEmpty());
        }
    }
}

TEST_F(AppDelegateTest, IntakeLogsEveryDeliveryAsAQuotedList) {
    // The paths hold a double quote, an apostrophe, a percent sign, a backslash and a newline. The
    // expected log line escapes the quote, apostrophe, backslash and newline with a backslash and
    // leaves % as it is.
    delegate->applicationOpenFiles({"/home/u/My \"best\" take.mp4", "/tmp/100% it's.wav", "/a\\b\nc.txt"});
    EXPECT_TRUE(log.contains("application(_:openFiles:) called with files: "
                             "[\"/home/u/My \\\"best\\\" take.mp4\", \"/tmp/100% it\\'s.wav\", \"/a\\\\b\\nc.txt\"]"))
        << (log.lines().empty() ? "" : log.lines().front());
}

TEST_F(AppDelegateTest, NormalLaunchShowsTheCentredDropWindowOnALaterTurn) {
    delegate->applicationDidFinishLaunching();
    EXPECT_TRUE(log.contains("launched"));
    // Right after applicationDidFinishLaunching no controller exists yet. It appears only once
    // spinUntil has run the queued step.
    EXPECT_EQ(delegate->dropWindowController(), nullptr) << "the launch step is deferred";
    spinUntil([&] { return dropWindowVisible(); });
    EXPECT_TRUE(dropWindowVisible());
    EXPECT_TRUE(log.contains("switching to regular application mode (No Open With detected)"));
    EXPECT_FALSE(delegate->launchedByOpenWith());
}

TEST_F(AppDelegateTest, FilesHandedOverAtLaunchKeepTheDropWindowAway) {
    delegate->applicationDidFinishLaunching();
    // The files arrive after launch but before the deferred step runs, so that step sees an Open
    // With launch and makes no window.
    delegate->applicationOpenFiles({"/m/only-video.mp4"});
    spinUntil([&] { return log.contains("remaining in accessory mode (Open With detected)"); });
    EXPECT_TRUE(log.contains("remaining in accessory mode (Open With detected)"));
    EXPECT_EQ(delegate->dropWindowController(), nullptr);

    // A later launch without files asks for the drop window; it can still come.
    delegate->showDropWindow();
    EXPECT_TRUE(dropWindowVisible());
    auto* first = delegate->dropWindowController();
    // A second request reuses the controller it already has.
    delegate->showDropWindow();
    EXPECT_EQ(delegate->dropWindowController(), first) << "made once";
}

TEST_F(AppDelegateTest, MissingDropWindowFileIsLoggedNotFatal) {
    QTemporaryDir empty;
    WindowController::setInterfaceDirectory(empty.path());
    // completeLaunch is the launch step itself, not deferred, so the missing window file is logged
    // at once.
    delegate->completeLaunch();
    EXPECT_TRUE(log.contains("dropWindowController not instantiated"));
    // Asked again later, there is still no window to show; that request only
    // activates Plenzo and logs nothing.
    delegate->showDropWindow();
    EXPECT_EQ(log.count("dropWindowController not instantiated"), 1);
    EXPECT_EQ(delegate->dropWindowController(), nullptr);
}

TEST_F(AppDelegateTest, DropWindowStartsJobsThroughTheDelegate) {
    delegate->completeLaunch();
    auto* drop = delegate->dropWindowController();
    ASSERT_NE(drop, nullptr);
    const QString video = touch(dir, "v.mp4"), audio = touch(dir, "a.wav");
    QMimeData data;
    data.setUrls({QUrl::fromLocalFile(video), QUrl::fromLocalFile(audio)});
    // touch returns absolute paths, so the pair passed to the job can be compared exactly with
    // those dropped here.
    drop->performDrop(&data);
    drop->executePlenzo();
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0], std::make_pair(video, audio));
    // A drop does not go through applicationOpenFiles, so the launch still counts as a normal one.
    EXPECT_FALSE(delegate->launchedByOpenWith());
}

TEST_F(AppDelegateTest, ClosingTheDropWindowEndsANormalLaunch) {
    delegate->completeLaunch();
    ASSERT_TRUE(dropWindowVisible());
    // In a normal launch, closing the drop window calls the termination service exactly once.
    delegate->dropWindowController()->window()->close();
    EXPECT_EQ(terminated, 1);
}

TEST_F(AppDelegateTest, AfterOpenWithClosingTheDropWindowKeepsWaitingForFiles) {
    delegate->applicationOpenFiles({"/m/x.mp4"});
    delegate->showDropWindow();
    ASSERT_TRUE(dropWindowVisible());
    // After an Open With launch, closing the window must not end the program. The later y.wav then
    // pairs with the x.mp4 still pending and starts one job.
    delegate->dropWindowController()->window()->close();
    EXPECT_EQ(terminated, 0);
    delegate->applicationOpenFiles({"/m/y.wav"});
    EXPECT_EQ(started.size(), 1u);
}

} // namespace
