/*
 * Runs the desktop side together with a real MuxJob on small media files, from a drop or an Open
 * With hand-over through to the written, revealed or refused movie. The media is made once per
 * suite, and each test copies it into its own temporary folder so that it can rename or delete
 * files freely. An AppDelegate is built on fake open-panel, alert and revealer services, with a
 * termination hook that only counts calls, and DesktopJobUi::attach joins it to a job with
 * shortened timing. Each test starts a job, spins the event loop until the revealer, the alerts or
 * the termination count changes, and then checks the window, the output file and the log.
 */
#include "AppTestSupport.hpp"

#include "app/AppDelegate.hpp"
#include "app/DesktopJobUi.hpp"
#include "app/DropWindowController.hpp"
#include "app/LocalFile.hpp"
#include "app/PlenzoWindowController.hpp"
#include "app/WindowController.hpp"

#include <QFile>
#include <QMimeData>
#include <QTest>
#include <QUrl>
#include <gtest/gtest.h>

#include <cstdio>
#include <unistd.h>

using namespace plenzo;
using namespace plenzo::test;

namespace {

// The desktop side and the real mux job together, on tiny media made per run.
class JobFlowTest : public ::testing::Test {
protected:
    // Made once for the whole suite, since making the media is the slow part; the tests only ever
    // copy from it.
    static void SetUpTestSuite() {
        media = new QTemporaryDir;
        makeMedia(media->filePath("trip.mp4"), media->filePath("voice.m4a"));
    }
    static void TearDownTestSuite() {
        delete media;
        media = nullptr;
    }

    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        // Each test gets its own copies, so the tests that rename or remove files leave the shared
        // media untouched.
        for (const char* name : {"trip.mp4", "voice.m4a"})
            ASSERT_TRUE(QFile::copy(media->filePath(name), dir.filePath(name)));
        video = dir.filePath("trip.mp4");
        audio = dir.filePath("voice.m4a");
        // The movie is named after the video, with " Plenzoed" added before the extension; the
        // tests below expect it at exactly this path.
        output = dir.filePath("trip Plenzoed.mp4");
        // The termination service counts its calls instead of ending the test process, so a test
        // can tell whether and when the program would have ended.
        delegate = std::make_unique<AppDelegate>(
            AppDelegate::Services{panel, alerts, revealer, [this] { ++terminated; }});
        // Shortened delays keep each run within the spin timeouts; the 100 ms close delay is what
        // lets a test still see the window right after the reveal.
        MuxJob::Timing quick;
        quick.startDelay = std::chrono::milliseconds(100);
        quick.progressInterval = std::chrono::milliseconds(50);
        quick.closeDelay = std::chrono::milliseconds(100);
        job = DesktopJobUi::attach(*delegate, quick);
    }
    void TearDown() override {
        // Runs while the delegate and the folder still exist, because members are destroyed only
        // after TearDown returns.
        if (job) job->prepareForTermination();
        // The interface folder is a static setting, so it is restored here after
        // MissingJobWindowFileDropsTheJob points it at an empty folder.
        WindowController::setInterfaceDirectory(interfaceDirectory());
    }

    // The drop window on screen with both files dropped on it.
    DropWindowController* dropBoth() {
        // Launch must be complete before the drop window exists to receive the drop.
        delegate->completeLaunch();
        DropWindowController* drop = delegate->dropWindowController();
        QMimeData data;
        data.setUrls({QUrl::fromLocalFile(video), QUrl::fromLocalFile(audio)});
        drop->performDrop(&data);
        return drop;
    }
    QWidget* jobWindow() const {
        auto* c = delegate->plenzoWindowController();
        return c ? c->window() : nullptr;
    }
    // A missing window counts as not closed, so a spin keeps waiting until a window has been
    // created and then hidden.
    bool jobWindowClosed() const { return jobWindow() && !jobWindow()->isVisible(); }

    // A raw pointer owned by the suite: it is created in SetUpTestSuite and deleted in
    // TearDownTestSuite.
    static QTemporaryDir* media;
    LogCapture log;
    QTemporaryDir dir;
    QString video, audio, output;
    std::shared_ptr<FakeOpenPanel> panel = std::make_shared<FakeOpenPanel>();
    std::shared_ptr<FakeAlerts> alerts = std::make_shared<FakeAlerts>();
    std::shared_ptr<FakeRevealer> revealer = std::make_shared<FakeRevealer>();
    std::unique_ptr<AppDelegate> delegate;
    std::shared_ptr<MuxJob> job;
    int terminated = 0;
};

QTemporaryDir* JobFlowTest::media = nullptr;

TEST_F(JobFlowTest, JobFromTheDropWindowCompletesRevealsAndCloses) {
    dropBoth()->executePlenzo();
    ASSERT_NE(jobWindow(), nullptr);
    // The parent checks that the job window is shown as a sheet on the drop window.
    EXPECT_EQ(jobWindow()->parentWidget(), delegate->dropWindowController()->window()) << "a sheet on the drop window";
    EXPECT_EQ(delegate->plenzoWindowController()->statusLabel()->text(), "Plenzoing video and audio...");

    ASSERT_TRUE(spinUntil([&] { return !revealer->revealed.isEmpty(); }, 20000)) << "never completed";
    EXPECT_EQ(revealer->revealed, QStringList{output});
    EXPECT_EQ(delegate->plenzoWindowController()->statusLabel()->text(), "Plenzo complete");
    // The close delay keeps the window up for about 100 ms after completion, so it is checked
    // before it closes.
    EXPECT_TRUE(jobWindow()->isVisible()) << "the window stays a moment";
    ASSERT_TRUE(spinUntil([&] { return jobWindowClosed(); }));
    EXPECT_TRUE(QFile::exists(output));
    EXPECT_TRUE(alerts->shown.empty());
    EXPECT_EQ(terminated, 0);
    EXPECT_TRUE(delegate->dropWindowController()->window()->isVisible());
}

// Names need not be UTF-8 (old archives, disks written elsewhere): the files named
// are the ones joined, and the movie is named after the video's own bytes.
TEST_F(JobFlowTest, FilesWhoseNamesAreNotUtf8AreJoined) {
    // The paths are built as raw bytes, because a QString cannot carry names that are not UTF-8
    // unchanged.
    const QByteArray folder = QFile::encodeName(dir.path());
    const QByteArray rawVideo = folder + "/trip\xE9.mp4", rawAudio = folder + "/voice\xE9 \xFF.m4a";
    // POSIX rename works on the byte path, so the file gets exactly these bytes as its name.
    ASSERT_EQ(::rename(QFile::encodeName(video).constData(), rawVideo.constData()), 0);
    ASSERT_EQ(::rename(QFile::encodeName(audio).constData(), rawAudio.constData()), 0);
    delegate->completeLaunch();
    DropWindowController* drop = delegate->dropWindowController();
    QMimeData data;
    // Percent-encoding every byte except '/' makes the URL carry the exact bytes of the name,
    // which fromLocalFile on a QString could not.
    data.setUrls({QUrl::fromEncoded("file://" + rawVideo.toPercentEncoding("/")),
                  QUrl::fromEncoded("file://" + rawAudio.toPercentEncoding("/"))});
    drop->performDrop(&data);
    drop->executePlenzo();
    // The loop waits for either outcome, so that a failure shows its alert text instead of running
    // into the timeout.
    ASSERT_TRUE(spinUntil([&] { return !revealer->revealed.isEmpty() || !alerts->shown.empty(); }, 20000));
    // gtest evaluates the streamed message only when the check fails, so front() is read only when
    // there is an alert.
    EXPECT_TRUE(alerts->shown.empty()) << alerts->shown.front().text.toStdString();
    EXPECT_EQ(::access(QByteArray(folder + "/trip\xE9 Plenzoed.mp4").constData(), F_OK), 0);
    ASSERT_EQ(revealer->revealed.size(), 1);
    // Compared as bytes: the movie's name must be built from the video's own bytes.
    EXPECT_EQ(nativePath(revealer->revealed.front()), folder + "/trip\xE9 Plenzoed.mp4");
    // The temporary folder cannot remove such names by itself.
    for (const QByteArray& name : {rawVideo, rawAudio, QByteArray(folder + "/trip\xE9 Plenzoed.mp4")})
        ::unlink(name.constData());
}

TEST_F(JobFlowTest, CancelClosesWithoutAlertAndTheNextJobRunsNormally) {
    DropWindowController* drop = dropBoth();
    drop->executePlenzo();
    // The cancel goes through the button, the same path a user click takes.
    QTest::mouseClick(delegate->plenzoWindowController()->cancelButton(), Qt::LeftButton);
    // The loop waits until the job has stopped as well, so that the next start cannot run into the
    // cancelled job.
    ASSERT_TRUE(spinUntil([&] { return jobWindowClosed() && !job->isRunning(); }, 20000));
    EXPECT_TRUE(log.contains("cancelling operation..."));
    EXPECT_TRUE(alerts->shown.empty());
    EXPECT_TRUE(revealer->revealed.isEmpty());
    EXPECT_EQ(terminated, 0);

    // The same drop window and the same files are used again for a second job.
    drop->executePlenzo();
    ASSERT_TRUE(spinUntil([&] { return !revealer->revealed.isEmpty(); }, 20000))
        << "a cancelled job must not leave the next one cancelled";
    EXPECT_TRUE(QFile::exists(revealer->revealed.first()));
    EXPECT_TRUE(alerts->shown.empty());
}

TEST_F(JobFlowTest, SecondStartWhileAJobRunsLeavesTheRunningJobAlone) {
    DropWindowController* drop = dropBoth();
    drop->executePlenzo();
    QWidget* first = jobWindow();
    // The second start comes while the first job is still running.
    drop->executePlenzo();
    EXPECT_EQ(jobWindow(), first) << "the running job keeps its window";
    ASSERT_TRUE(spinUntil([&] { return !revealer->revealed.isEmpty(); }, 20000));
    // A single reveal shows that the second start began no job.
    EXPECT_EQ(revealer->revealed.size(), 1);
}

TEST_F(JobFlowTest, FileDeletedBeforeTheStartEndsInTheAlert) {
    DropWindowController* drop = dropBoth();
    // The audio is removed after the drop but before the start, so the drop itself still accepted
    // it.
    ASSERT_TRUE(QFile::remove(audio));
    drop->executePlenzo();
    ASSERT_TRUE(spinUntil([&] { return !alerts->shown.empty(); }, 20000));
    EXPECT_EQ(alerts->shown[0].title, "Plenzoing Failed");
    EXPECT_TRUE(alerts->shown[0].text.contains(audio)) << alerts->shown[0].text.toStdString();
    EXPECT_FALSE(jobWindow()->isVisible());
    EXPECT_FALSE(QFile::exists(output));
    EXPECT_EQ(terminated, 0);
}

TEST_F(JobFlowTest, RefusedPairAfterOpenWithShowsTheAlertBeforeEnding) {
    // Copies of the same media under these names, which the job is expected to refuse as a pair.
    const QString mpg = dir.filePath("clip.mpg"), mp3 = dir.filePath("song.mp3");
    QFile::copy(video, mpg);
    QFile::copy(audio, mp3);
    int terminatedDuringAlert = -1;
    // The hook runs while the alert is up and records the termination count at that moment.
    alerts->whileShown = [&] { terminatedDuringAlert = terminated; };
    delegate->applicationOpenFiles({mpg, mp3});
    ASSERT_TRUE(spinUntil([&] { return !alerts->shown.empty(); }, 20000));
    // Only the start of the alert text is compared; the rest is not checked.
    EXPECT_TRUE(alerts->shown[0].text.startsWith("\nError plenzoing: Incompatible audio  and video format detected."))
        << alerts->shown[0].text.toStdString();
    EXPECT_EQ(terminatedDuringAlert, 0) << "the program must not end before the alert was seen";
    EXPECT_GE(terminated, 1);
}

TEST_F(JobFlowTest, OpenWithJobEndsTheProgramWithoutReveal) {
    // The files arrive one per call, as an Open With hand-over, and the job begins once both are
    // known.
    delegate->applicationDidFinishLaunching();
    delegate->applicationOpenFiles({video});
    delegate->applicationOpenFiles({audio});
    ASSERT_TRUE(spinUntil([&] { return terminated > 0; }, 20000));
    EXPECT_TRUE(QFile::exists(output));
    EXPECT_TRUE(revealer->revealed.isEmpty());
    EXPECT_EQ(delegate->dropWindowController(), nullptr) << "no drop window after Open With";
    EXPECT_EQ(jobWindow()->parentWidget(), nullptr);
}

TEST_F(JobFlowTest, MissingJobWindowFileDropsTheJob) {
    DropWindowController* drop = dropBoth();
    QTemporaryDir empty;
    WindowController::setInterfaceDirectory(empty.path());
    drop->executePlenzo();
    // There is no event to wait for here, so the test spins for a fixed time that is longer than
    // the 100 ms start delay.
    spin(400);
    // The message must be logged exactly once for the one start.
    EXPECT_EQ(log.count("plenzoWindowController not instantiated"), 1);
    EXPECT_FALSE(job->isRunning());
    EXPECT_FALSE(QFile::exists(output));
    EXPECT_TRUE(alerts->shown.empty());
}

} // namespace
