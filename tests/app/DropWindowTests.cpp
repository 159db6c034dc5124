/*
 * Exercises DropWindowController through its window, drops, open panels and execute action. The
 * fixture gives each test a fresh temporary folder, a FakeOpenPanel whose answer and recorded
 * calls the tests control, and a controller whose execute callback only records the chosen pair.
 * Drops go in as QMimeData built from paths or raw URLs and are checked against the chosen paths,
 * button titles, dashed state and canPlenzo. The last two tests point WindowController's shared
 * interface directory elsewhere and then restore it so later tests can load the window again.
 */
#include "AppTestSupport.hpp"

#include "app/DashedBorderButton.hpp"
#include "app/DropWindowController.hpp"
#include "app/WindowController.hpp"

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QDropEvent>
#include <QMimeData>
#include <QPushButton>
#include <QSignalSpy>
#include <QSysInfo>
#include <QTest>
#include <QUrl>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

using namespace plenzo;
using namespace plenzo::test;

namespace {

class DropWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        // Shared, so the extra controllers some tests build use the same panel and add to the same
        // call list.
        panel = std::make_shared<FakeOpenPanel>();
        controller = std::make_unique<DropWindowController>(panel);
        ASSERT_NE(controller->window(), nullptr);
        // Replacing the callback means no job runs; each start is recorded as a (video, audio)
        // pair for the execute test.
        controller->onExecute = [this](const QString& v, const QString& a) { started.push_back({v, a}); };
    }

    QString file(const QString& name) { return touch(dir, name); }

    // URLs keep the order of paths, and the drop tests rely on that order when a later file of a
    // kind wins.
    std::unique_ptr<QMimeData> urls(const QStringList& paths) {
        auto data = std::make_unique<QMimeData>();
        QList<QUrl> list;
        for (const auto& p : paths) list << QUrl::fromLocalFile(p);
        data->setUrls(list);
        return data;
    }

    QString videoTitle() const { return controller->dropVideoButton()->text(); }
    QString audioTitle() const { return controller->dropAudioButton()->text(); }
    // Returns null when the target is a plain button, which the first test checks before calling
    // isDashed.
    DashedBorderButton* dashed(QAbstractButton* b) const { return qobject_cast<DashedBorderButton*>(b); }
    // Looked up by object name in the loaded window, so a renamed button in the interface file
    // makes this return null.
    QPushButton* button(const char* name) const { return controller->window()->findChild<QPushButton*>(name); }

    QTemporaryDir dir;
    std::shared_ptr<FakeOpenPanel> panel;
    std::unique_ptr<DropWindowController> controller;
    std::vector<std::pair<QString, QString>> started;
};

TEST_F(DropWindowTest, LoadsEmptyWithDashedTargetsAndDisabledStart) {
    EXPECT_EQ(videoTitle(), "Add Video...");
    EXPECT_EQ(audioTitle(), "Add Audio...");
    EXPECT_FALSE(controller->canPlenzo());
    ASSERT_NE(dashed(controller->dropVideoButton()), nullptr) << "the interface file makes the targets dashed buttons";
    EXPECT_TRUE(dashed(controller->dropVideoButton())->isDashed());
    EXPECT_TRUE(dashed(controller->dropAudioButton())->isDashed());
    EXPECT_TRUE(controller->window()->acceptDrops());
    EXPECT_FALSE(button("executePlenzoButton")->isEnabled());
}

TEST_F(DropWindowTest, DroppingVideoAndAudioTogetherFillsBothTargets) {
    // Expected once with true, even though one drop sets both files.
    QSignalSpy changed(controller.get(), &DropWindowController::canPlenzoChanged);
    const QString video = file("trip.mp4"), audio = file("voice over.wav");
    EXPECT_TRUE(controller->performDrop(urls({video, audio}).get()));
    EXPECT_EQ(controller->videoFilePath(), video);
    EXPECT_EQ(controller->audioFilePath(), audio);
    EXPECT_EQ(videoTitle(), "trip.mp4");
    EXPECT_EQ(audioTitle(), "voice over.wav");
    EXPECT_TRUE(controller->canPlenzo());
    ASSERT_EQ(changed.count(), 1);
    EXPECT_TRUE(changed.at(0).at(0).toBool());
    EXPECT_FALSE(dashed(controller->dropVideoButton())->isDashed());
    EXPECT_FALSE(dashed(controller->dropAudioButton())->isDashed());
    EXPECT_TRUE(button("executePlenzoButton")->isEnabled()) << "the start button follows canPlenzo";
}

// What a drop takes, by the end of the lower-cased path.
TEST_F(DropWindowTest, DropSortsByLowerCasedSuffix) {
    struct Case {
        QStringList names;
        QString video; // expected file name, empty: no video chosen
        QString audio;
    };
    // In the last case x.m4a and y.aiff are both audio, and y.aiff wins because it comes later,
    // while notes.txt is skipped.
    const std::vector<Case> cases = {
        {{"a.mp4", "b.mp4"}, "b.mp4", ""},               // a later file of the same kind wins
        {{"CLIP.MOV"}, "CLIP.MOV", ""},                   // case does not matter
        {{"shorts"}, "shorts", ""},                       // no dot needed: ends in "ts"
        {{"film.mpeg", "song.FLAC"}, "film.mpeg", "song.FLAC"},
        {{"notes.txt"}, "", ""},                          // unknown files are ignored
        {{"notes.txt", "x.m4a", "y.aiff"}, "", "y.aiff"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.names.join(", ").toStdString());
        // A new controller per case, so choices from an earlier case do not carry over into the
        // next.
        DropWindowController fresh(panel);
        ASSERT_NE(fresh.window(), nullptr);
        QStringList paths;
        for (const auto& n : c.names) paths << file(n);
        EXPECT_TRUE(fresh.performDrop(urls(paths).get()));
        // section('/', -1) keeps only the file name, and value_or turns "nothing chosen" into the
        // empty expected name.
        EXPECT_EQ(fresh.videoFilePath().value_or(QString()).section('/', -1), c.video);
        EXPECT_EQ(fresh.audioFilePath().value_or(QString()).section('/', -1), c.audio);
        EXPECT_EQ(fresh.dropVideoButton()->text(), c.video.isEmpty() ? "Add Video..." : c.video);
    }
}

TEST_F(DropWindowTest, DropWithoutUsableFilesChangesNothing) {
    const QString video = file("keep.mp4");
    controller->performDrop(urls({video}).get());

    QMimeData text;
    text.setText("just text");
    // Data without URLs is refused, while the empty URL list below is accepted as a drop of
    // nothing.
    EXPECT_FALSE(controller->performDrop(&text)) << "content that is not a list of URLs is refused";

    QMimeData empty;
    empty.setUrls({});
    EXPECT_TRUE(controller->performDrop(&empty)) << "an empty list is a drop of nothing";

    // A folder named like a video and a web address are taken as a drop but never chosen.
    QDir().mkpath(dir.filePath("folder.mov"));
    QMimeData odd;
    // A file URL naming another machine is not a local file either, even when a
    // file of the same path exists here (it would be the wrong file).
    const QUrl remote("file://fileserver" + QUrl::fromLocalFile(file("remote.mp4")).path(QUrl::FullyEncoded));
    odd.setUrls({QUrl::fromLocalFile(dir.filePath("folder.mov")), QUrl("https://example.invalid/x.mp4"), remote});
    EXPECT_TRUE(controller->performDrop(&odd));

    // None of the odd URLs replaced the earlier video, and none became audio.
    EXPECT_EQ(controller->videoFilePath(), video);
    EXPECT_FALSE(controller->audioFilePath().has_value());

    // "localhost" names this machine.
    const QString local = file("local.wav");
    QMimeData localhost;
    // The same path form, but with the host localhost, is expected to be chosen.
    localhost.setUrls({QUrl("file://localhost" + QUrl::fromLocalFile(local).path(QUrl::FullyEncoded))});
    EXPECT_TRUE(controller->performDrop(&localhost));
    EXPECT_EQ(controller->audioFilePath(), local);
    controller->performDrop(urls({video}).get());
    EXPECT_EQ(videoTitle(), "keep.mp4");
}

// Some drag sources name the machine a file lies on, and give this machine's own
// name for its files: those are local files, however the name is written.
TEST_F(DropWindowTest, FileUrlsNamingThisMachineByNameAreLocalFiles) {
    const QString host = QSysInfo::machineHostName();
    if (host.isEmpty()) GTEST_SKIP() << "this machine has no host name";
    const QString video = file("here.mp4"), audio = file("here.wav");
    const auto on = [](const QString& name, const QString& path) {
        return QUrl("file://" + name + QUrl::fromLocalFile(path).path(QUrl::FullyEncoded));
    };
    QMimeData data;
    // Upper-casing the host checks that the comparison ignores case.
    data.setUrls({on(host, video), on(host.toUpper(), audio)});
    EXPECT_TRUE(controller->performDrop(&data));
    EXPECT_EQ(controller->videoFilePath(), video);
    EXPECT_EQ(controller->audioFilePath(), audio);

    // A name that only starts like this machine's is another machine.
    DropWindowController fresh(panel);
    ASSERT_NE(fresh.window(), nullptr);
    QMimeData other;
    // The host with a suffix or a prefix added must not match.
    other.setUrls({on(host + "x", video), on("x" + host, audio)});
    EXPECT_TRUE(fresh.performDrop(&other));
    EXPECT_FALSE(fresh.videoFilePath().has_value());
    EXPECT_FALSE(fresh.audioFilePath().has_value());
}

// A folder is never taken for a file, also when its name is not UTF-8 (the test
// must look at the folder's own bytes, not at a name made from its text).
TEST_F(DropWindowTest, FolderWhoseNameIsNotUtf8IsNotTaken) {
    // mkdir gets the raw bytes, so the folder is named by them exactly and not by a re-encoded
    // text form.
    const QByteArray raw = QFile::encodeName(dir.path()) + "/caf\xE9.mov";
    ASSERT_EQ(::mkdir(raw.constData(), 0700), 0);
    QMimeData data;
    // Percent-encoding everything but '/' carries those bytes into the URL unchanged.
    data.setUrls({QUrl::fromEncoded("file://" + raw.toPercentEncoding("/"))});
    EXPECT_TRUE(controller->performDrop(&data));
    EXPECT_FALSE(controller->videoFilePath().has_value());
    ::rmdir(raw.constData()); // the temporary folder cannot remove such names by itself
}

// A percent-escaped NUL byte decodes into a path that no file can have: the system
// would read it only up to that byte, that is as another file (here a real video
// whose output name the job could then never find free).
TEST_F(DropWindowTest, FileUrlWithAnEscapedNulByteNamesNoFile) {
    const QString video = file("clip.mp4");
    const QString encoded = QUrl::fromLocalFile(video).toString(QUrl::FullyEncoded);
    // The first two variants end in a video and an audio suffix, so they would be chosen if the
    // NUL were not refused; the third adds the localhost host form.
    for (const QString& url : {encoded + "%00.mp4", encoded + "%00x.wav", "file://localhost" +
                                   QUrl::fromLocalFile(video).path(QUrl::FullyEncoded) + "%00.mp4"}) {
        SCOPED_TRACE(url.toStdString());
        QMimeData data;
        data.setUrls({QUrl(url)});
        EXPECT_TRUE(controller->performDrop(&data));
        EXPECT_FALSE(controller->videoFilePath().has_value());
        EXPECT_FALSE(controller->audioFilePath().has_value());
    }
}

// 40 videos and 40 audio files alternate, so the last of each kind is clip39.mp4 and take39.wav.
TEST_F(DropWindowTest, DozensOfDroppedFilesKeepTheLastOfEachKind) {
    QStringList paths;
    for (int i = 0; i < 40; ++i) paths << file(QStringLiteral("clip%1.mp4").arg(i)) << file(QStringLiteral("take%1.wav").arg(i));
    EXPECT_TRUE(controller->performDrop(urls(paths).get()));
    EXPECT_EQ(videoTitle(), "clip39.mp4");
    EXPECT_EQ(audioTitle(), "take39.wav");
}

// Sends real enter and drop events to the window instead of calling performDrop, checking that the
// window's own handlers reach the controller.
TEST_F(DropWindowTest, RealDragAndDropReachesTheController) {
    QWidget* w = controller->window();
    w->show();
    const QString video = file("drag.m4v");
    auto data = urls({video});
    const QPointF at(w->width() / 2.0, w->height() / 2.0);
    QDragEnterEvent enter(at.toPoint(), Qt::CopyAction | Qt::MoveAction, data.get(), Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(w, &enter);
    EXPECT_TRUE(enter.isAccepted());
    // Copy and move are both offered, and copy is the action expected to be picked.
    EXPECT_EQ(enter.dropAction(), Qt::CopyAction);
    QDropEvent drop(at, Qt::CopyAction | Qt::MoveAction, data.get(), Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(w, &drop);
    EXPECT_TRUE(drop.isAccepted());
    EXPECT_EQ(controller->videoFilePath(), video);
}

// A button takes "&" in its title as the mark of a keyboard shortcut and hides it;
// a file name is shown as it is.
TEST_F(DropWindowTest, TargetsShowFileNamesWithAmpersandsAsTheyAre) {
    // The accessible name is compared because the test expects it to match the file name as
    // written, ampersands included.
    const QString video = file("Tom && Jerry.mp4"), audio = file("Rock&Roll.mp3");
    controller->performDrop(urls({video, audio}).get());
    const auto shown = [](QAbstractButton* b) {
        QAccessibleInterface* a = QAccessible::queryAccessibleInterface(b);
        return a ? a->text(QAccessible::Name) : QString();
    };
    EXPECT_EQ(shown(controller->dropVideoButton()), "Tom && Jerry.mp4");
    EXPECT_EQ(shown(controller->dropAudioButton()), "Rock&Roll.mp3");
}

// Unlike drops, the combined panel matches extensions exactly, so CLIP.MOV is skipped, and the
// first audio file in the panel's order wins, not the last.
TEST_F(DropWindowTest, CombinedPanelOffersAudioThenVideoAndSortsByExactExtension) {
    const QString clipUpper = file("CLIP.MOV"), video = file("b.mp4");
    const QString first = file("one.m4a"), second = file("two.wav");
    panel->answer = QStringList{clipUpper, first, video, second};
    controller->openFile();

    // One call whose list is the audio table followed by the video table, 8 + 8 = 16 extensions.
    ASSERT_EQ(panel->calls.size(), 1u);
    EXPECT_EQ(panel->calls[0].extensions.join(' '),
              "wav mp3 m4a aac flac aiff ac3 caf mp4 mov m4v ts mpg mpeg 3gp 3g2");
    EXPECT_TRUE(panel->calls[0].allowsMultipleSelection);
    EXPECT_EQ(controller->videoFilePath(), video) << "CLIP.MOV has no exact extension of the table";
    EXPECT_EQ(controller->audioFilePath(), first) << "the first audio file in the panel's order wins";
    EXPECT_TRUE(controller->canPlenzo());
}

TEST_F(DropWindowTest, CombinedPanelWithOnlyAudioKeepsTheVideo) {
    const QString video = file("keep.mp4");
    controller->performDrop(urls({video}).get());
    // An answer holding only audio must leave the earlier video in place.
    panel->answer = QStringList{file("only.mp3")};
    controller->openFile();
    EXPECT_EQ(controller->videoFilePath(), video);
    EXPECT_EQ(audioTitle(), "only.mp3");
}

// A single-kind panel takes the chosen file even when its upper-case extension is not in the
// table.
TEST_F(DropWindowTest, SingleKindPanelsTakeWhatTheUserChose) {
    const QString clip = file("CLIP.MOV"), song = file("song.caf");
    panel->answer = QStringList{clip};
    controller->openVideoFile();
    panel->answer = QStringList{song};
    controller->openAudioFile();

    ASSERT_EQ(panel->calls.size(), 2u);
    EXPECT_EQ(panel->calls[0].extensions.join(' '), "mp4 mov m4v ts mpg mpeg 3gp 3g2");
    // The video panel is opened without multiple selection.
    EXPECT_FALSE(panel->calls[0].allowsMultipleSelection);
    EXPECT_EQ(panel->calls[1].extensions.join(' '), "wav mp3 m4a aac flac aiff ac3 caf");
    EXPECT_EQ(controller->videoFilePath(), clip);
    EXPECT_EQ(controller->audioFilePath(), song);
}

// With no answer the panels change nothing, so only their call order matters: video target, audio
// target, then the combined button with all 16 extensions.
TEST_F(DropWindowTest, ClickingTheTargetsOpensTheirPanels) {
    panel->answer = std::nullopt;
    QTest::mouseClick(controller->dropVideoButton(), Qt::LeftButton);
    QTest::mouseClick(controller->dropAudioButton(), Qt::LeftButton);
    QTest::mouseClick(button("openFileButton"), Qt::LeftButton);
    ASSERT_EQ(panel->calls.size(), 3u);
    EXPECT_EQ(panel->calls[0].extensions.first(), "mp4");
    EXPECT_EQ(panel->calls[1].extensions.first(), "wav");
    EXPECT_EQ(panel->calls[2].extensions.size(), 16);
}

// Each of the three cancelled panels is still called once, and canPlenzoChanged is never emitted.
TEST_F(DropWindowTest, CancelledPanelsChangeNothing) {
    const QString video = file("keep.mp4");
    controller->performDrop(urls({video}).get());
    QSignalSpy changed(controller.get(), &DropWindowController::canPlenzoChanged);
    panel->answer = std::nullopt;
    controller->openFile();
    controller->openVideoFile();
    controller->openAudioFile();
    EXPECT_EQ(panel->calls.size(), 3u);
    EXPECT_EQ(controller->videoFilePath(), video);
    EXPECT_FALSE(controller->audioFilePath().has_value());
    EXPECT_EQ(videoTitle(), "keep.mp4");
    EXPECT_EQ(audioTitle(), "Add Audio...");
    EXPECT_EQ(changed.count(), 0);
}

// Starting with no files, or with only a video, records nothing.
TEST_F(DropWindowTest, ExecuteStartsOnlyAFullPairAndKeepsIt) {
    const QString video = file("a.mp4"), audio = file("b.wav");
    controller->executePlenzo();
    controller->performDrop(urls({video}).get());
    controller->executePlenzo();
    EXPECT_TRUE(started.empty()) << "a job needs both files";

    controller->performDrop(urls({audio}).get());
    // The button click and the direct call each start the same pair, and canPlenzo stays true
    // afterwards.
    QTest::mouseClick(button("executePlenzoButton"), Qt::LeftButton);
    controller->executePlenzo();
    ASSERT_EQ(started.size(), 2u) << "the same pair can be started again";
    EXPECT_EQ(started[0], std::make_pair(video, audio));
    EXPECT_EQ(started[1], std::make_pair(video, audio));
    EXPECT_TRUE(controller->canPlenzo());
}

// With no interface file there is no window, and showWindow and refreshDropTargets must still be
// callable; the log is expected to hold at least one line.
TEST(WindowControllerTest, MissingInterfaceFileLeavesNoWindow) {
    LogCapture log;
    QTemporaryDir empty;
    WindowController::setInterfaceDirectory(empty.path());
    DropWindowController controller(nullptr);
    EXPECT_EQ(controller.window(), nullptr);
    controller.showWindow(); // shows nothing, and does not crash
    controller.refreshDropTargets();
    // The interface directory is shared state, so it is restored here before the log check,
    // letting later tests load the window again.
    WindowController::setInterfaceDirectory(interfaceDirectory());
    EXPECT_FALSE(log.lines().empty());
}

TEST(WindowControllerTest, BrokenInterfaceFileLeavesNoWindow) {
    LogCapture log;
    QTemporaryDir broken;
    QFile f(broken.filePath("DropWindowController.ui"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // Truncated markup that cannot be parsed as an interface file.
    f.write("<ui version=\"4.0\"><widget class=");
    f.close();
    WindowController::setInterfaceDirectory(broken.path());
    DropWindowController controller(nullptr);
    EXPECT_EQ(controller.window(), nullptr);
    // Restored for the same reason as in the test above.
    WindowController::setInterfaceDirectory(interfaceDirectory());
}

} // namespace
