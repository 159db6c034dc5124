#include "AppTestSupport.hpp"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QUrl>
#include <gtest/gtest.h>

#include <cstdio>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace plenzo::test;

namespace {

// The built program, run as a user would start it, without a display.
class ProcessTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(runtime.isValid()); }
    void TearDown() override {
        for (auto& p : processes) {
            if (p->state() != QProcess::NotRunning) {
                p->kill();
                p->waitForFinished(5000);
            }
        }
    }

    QProcess& launch(const QStringList& arguments, const QString& workingDirectory = {},
                     const QString& program = QStringLiteral(PLENZO_EXECUTABLE)) {
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("XDG_RUNTIME_DIR", runtime.path());
        env.remove("DBUS_SESSION_BUS_ADDRESS");
        processes.push_back(std::make_unique<QProcess>());
        QProcess& p = *processes.back();
        p.setProcessEnvironment(env);
        p.setProcessChannelMode(QProcess::MergedChannels);
        if (!workingDirectory.isEmpty()) p.setWorkingDirectory(workingDirectory);
        p.start(program, arguments);
        EXPECT_TRUE(p.waitForStarted(5000));
        return p;
    }

    // Whether `p` printed `text` within `ms`.
    static bool printed(QProcess& p, const char* text, int ms) {
        return spinUntil([&] {
            p.waitForReadyRead(10);
            return p.peek(1 << 20).contains(text);
        }, ms);
    }

    QTemporaryDir runtime;
    std::vector<std::unique_ptr<QProcess>> processes;
};

TEST_F(ProcessTest, TwoLaunchesAtOnceLeaveOneRunningPlenzo) {
    QProcess& a = launch({});
    QProcess& b = launch({});
    // One of them hands over to the other and ends; the other stays.
    ASSERT_TRUE(spinUntil([&] { return a.state() == QProcess::NotRunning || b.state() == QProcess::NotRunning; }, 20000));
    QProcess& ended = a.state() == QProcess::NotRunning ? a : b;
    QProcess& running = &ended == &a ? b : a;
    EXPECT_EQ(ended.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(ended.exitCode(), 0) << ended.readAll().toStdString();
    spin(300);
    EXPECT_EQ(running.state(), QProcess::Running);

    // A third launch with a file is taken by the running one, too.
    QProcess& c = launch({"/nowhere/only.mp4"});
    ASSERT_TRUE(c.waitForFinished(15000));
    EXPECT_EQ(c.exitCode(), 0);
    ASSERT_TRUE(printed(running, "waiting for additional files...", 10000)) << running.peek(1 << 20).toStdString();
}

TEST_F(ProcessTest, OpenWithLaunchWritesTheMovieAndEndsByItself) {
    QTemporaryDir media;
    const QString video = media.filePath("trip.mp4"), audio = media.filePath("voice.m4a");
    makeMedia(video, audio);

    QProcess& p = launch({video, audio});
    ASSERT_TRUE(p.waitForFinished(60000)) << "an Open With job ends the program when its window closes";
    const QString log = QString::fromUtf8(p.readAll());
    EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(p.exitCode(), 0) << log.toStdString();
    EXPECT_TRUE(log.contains("remaining in accessory mode (Open With detected)"));
    EXPECT_FALSE(log.contains("opening Finder")) << "no reveal after Open With";

    const QString output = media.filePath("trip Plenzoed.mp4");
    ASSERT_TRUE(QFile::exists(output)) << log.toStdString();
    EXPECT_EQ(probeStreams(output), "mpeg4,video\naac,audio");
}

TEST_F(ProcessTest, LaterLaunchHandsItsFileToTheWaitingOne) {
    QTemporaryDir media;
    // Relative paths of each launch are taken against its own working folder.
    const QString video = media.filePath("take.mp4"), audio = media.filePath("sub/music.m4a");
    QDir().mkpath(media.filePath("sub"));
    makeMedia(video, audio);

    QProcess& first = launch({video});
    ASSERT_TRUE(printed(first, "waiting for additional files...", 15000));

    QProcess& later = launch({"music.m4a"}, media.filePath("sub"));
    ASSERT_TRUE(later.waitForFinished(15000));
    EXPECT_EQ(later.exitCode(), 0);

    ASSERT_TRUE(first.waitForFinished(60000));
    EXPECT_EQ(first.exitCode(), 0) << first.readAll().toStdString();
    EXPECT_TRUE(QFile::exists(media.filePath("take Plenzoed.mp4")));
}

// Logging out, kill and Ctrl+C end Plenzo as quitting does: the socket for later
// launches is taken down (a running job would be stopped and its unfinished
// movie removed the same way) instead of the process dying where it stands.
TEST_F(ProcessTest, TerminationRequestsEndPlenzoAsQuittingDoes) {
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(signal);
        QTemporaryDir media;
        const QString video = media.filePath("clip.mp4"), audio = media.filePath("voice.m4a");
        makeMedia(video, audio);
        QProcess& p = launch({video});
        ASSERT_TRUE(printed(p, "waiting for additional files...", 15000));
        ASSERT_TRUE(QFile::exists(runtime.filePath("plenzo.socket")));
        ASSERT_EQ(::kill(static_cast<pid_t>(p.processId()), signal), 0);
        ASSERT_TRUE(p.waitForFinished(15000));
        const QString log = QString::fromUtf8(p.readAll());
        EXPECT_EQ(p.exitStatus(), QProcess::NormalExit) << log.toStdString();
        EXPECT_EQ(p.exitCode(), 0) << log.toStdString();
        EXPECT_TRUE(log.contains("termination requested: quitting")) << log.toStdString();
        EXPECT_FALSE(QFile::exists(runtime.filePath("plenzo.socket")));
    }
}

// Some launchers hand files over as file URLs rather than paths: each is taken
// as the local file it names, percent-encoding and all.
TEST_F(ProcessTest, FileUrlArgumentsAreTakenAsTheFilesTheyName) {
    QTemporaryDir media;
    const QString video = media.filePath("my trip été.mp4");
    const QString audio = media.filePath("voice 100%.m4a");
    makeMedia(video, audio);
    const QString videoUrl = QUrl::fromLocalFile(video).toString(QUrl::FullyEncoded);
    const QString audioUrl = "file://localhost" + QUrl::fromLocalFile(audio).path(QUrl::FullyEncoded);
    ASSERT_TRUE(videoUrl.contains("%20")) << videoUrl.toStdString();

    QProcess& p = launch({videoUrl, audioUrl});
    ASSERT_TRUE(p.waitForFinished(30000)) << p.readAll().toStdString();
    const QString log = QString::fromUtf8(p.readAll());
    EXPECT_EQ(p.exitCode(), 0) << log.toStdString();
    EXPECT_TRUE(log.contains("[\"" + video + "\", \"" + audio + "\"]")) << log.toStdString();
    EXPECT_TRUE(QFile::exists(media.filePath("my trip été Plenzoed.mp4"))) << log.toStdString();
}

// File names are bytes: names that are not UTF-8 reach the job as they are.
TEST_F(ProcessTest, ArgumentsThatAreNotUtf8NameTheirFiles) {
    QTemporaryDir media;
    makeMedia(media.filePath("a.mp4"), media.filePath("b.m4a"));
    const QByteArray folder = QFile::encodeName(media.path());
    ASSERT_EQ(::rename(QFile::encodeName(media.filePath("a.mp4")).constData(), QByteArray(folder + "/caf\xE9.mp4").constData()), 0);
    ASSERT_EQ(::rename(QFile::encodeName(media.filePath("b.m4a")).constData(), QByteArray(folder + "/voix\xE9.m4a").constData()), 0);
    // QProcess passes its arguments as UTF-8; the shell makes the raw bytes.
    QProcess& p = launch({"-c", "exec \"$0\" \"$(printf '%s/caf\\351.mp4' \"$1\")\" \"$(printf '%s/voix\\351.m4a' \"$1\")\"",
                          QStringLiteral(PLENZO_EXECUTABLE), media.path()},
                         {}, QStringLiteral("/bin/sh"));
    ASSERT_TRUE(p.waitForFinished(60000)) << p.readAll().toStdString();
    const QByteArray log = p.readAll();
    EXPECT_EQ(p.exitCode(), 0) << log.toStdString();
    EXPECT_FALSE(log.contains("could not be loaded")) << log.toStdString();
    EXPECT_EQ(::access(QByteArray(folder + "/caf\xE9 Plenzoed.mp4").constData(), F_OK), 0) << log.toStdString();
    // The temporary folder cannot remove such names by itself.
    for (const char* name : {"/caf\xE9.mp4", "/voix\xE9.m4a", "/caf\xE9 Plenzoed.mp4"}) ::unlink(QByteArray(folder + name).constData());
}

// Arguments that name no local file are not files handed over: the launch goes on
// as a normal one and shows the drop window.
TEST_F(ProcessTest, ArgumentsNamingNoLocalFileLeaveANormalLaunch) {
    const std::vector<QStringList> cases = {{""}, {"file://fileserver/m/a.mp4"}, {"", "file:"},
                                              {"file:///bin/sh%00.mp4", "file:///bin/sh%00.wav"}};
    for (const auto& arguments : cases) {
        SCOPED_TRACE(arguments.join(" | ").toStdString());
        QProcess& p = launch(arguments);
        EXPECT_TRUE(printed(p, "switching to regular application mode (No Open With detected)", 15000))
            << p.peek(1 << 20).toStdString();
        EXPECT_FALSE(p.peek(1 << 20).contains("openFiles")) << p.peek(1 << 20).toStdString();
        p.kill();
        p.waitForFinished(5000);
    }
}

// Every argument is a file, also one that looks like an option of the toolkit: a
// file manager or shell may hand over a file named "-reverse", and an option with
// a value would take the next file as that value (an unknown platform ends the
// program before it starts).
TEST_F(ProcessTest, ArgumentsThatLookLikeOptionsAreFiles) {
    QTemporaryDir folder;
    const QString at = folder.path() + "/";
    const std::vector<std::pair<QStringList, QString>> cases = {
        {{"-reverse"}, "[\"" + at + "-reverse\"]"},
        {{"-platform", "clip.mp4"}, "[\"" + at + "-platform\", \"" + at + "clip.mp4\"]"},
        {{"-style", "clip.mp4", "--session", "notes.txt"},
         "[\"" + at + "-style\", \"" + at + "clip.mp4\", \"" + at + "--session\", \"" + at + "notes.txt\"]"},
    };
    for (const auto& [arguments, handed] : cases) {
        SCOPED_TRACE(arguments.join(" ").toStdString());
        QProcess& p = launch(arguments, folder.path());
        EXPECT_TRUE(printed(p, "waiting for additional files...", 15000)) << p.peek(1 << 20).toStdString();
        EXPECT_TRUE(p.peek(1 << 20).contains(("called with files: " + handed).toUtf8())) << p.peek(1 << 20).toStdString();
        p.kill();
        p.waitForFinished(5000);
    }
}

// A relative argument names the file the launching shell would open: taken
// against the working folder's own bytes (which need not be UTF-8), and with ".."
// after a link leading out of the link's target, as the system walks it.
TEST_F(ProcessTest, RelativeArgumentsNameTheFilesTheShellWouldOpen) {
    QTemporaryDir media;
    const QByteArray root = QFile::encodeName(media.path());
    ASSERT_TRUE(QDir().mkpath(media.filePath("real/inner")));
    ASSERT_TRUE(QDir().mkpath(media.filePath("elsewhere")));
    ASSERT_EQ(::symlink(QByteArray(root + "/real/inner").constData(), QByteArray(root + "/elsewhere/in").constData()), 0);
    ASSERT_EQ(::mkdir(QByteArray(root + "/caf\xE9").constData(), 0700), 0);
    makeMedia(media.filePath("real/take.mp4"), media.filePath("real/voice.m4a"));
    makeMedia(media.filePath("clip.mp4"), media.filePath("tone.m4a"));
    ASSERT_EQ(::rename(QByteArray(root + "/clip.mp4").constData(), QByteArray(root + "/caf\xE9/clip.mp4").constData()), 0);
    ASSERT_EQ(::rename(QByteArray(root + "/tone.m4a").constData(), QByteArray(root + "/caf\xE9/tone.m4a").constData()), 0);

    struct Case {
        const char* folder; // printf format of the working folder under `media`
        QStringList arguments;
        QByteArray output;
    };
    const std::vector<Case> cases = {
        {"elsewhere", {"in/../take.mp4", "./in/../voice.m4a"}, root + "/real/take Plenzoed.mp4"},
        {"caf\\351", {"clip.mp4", "./tone.m4a"}, root + "/caf\xE9/clip Plenzoed.mp4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        // QProcess sets its working folder from text; the shell goes there by bytes.
        QProcess& p = launch(QStringList{"-c", "cd \"$1/$(printf \"$2\")\" && shift 2 && exec \"$0\" \"$@\"",
                                         QStringLiteral(PLENZO_EXECUTABLE), media.path(), c.folder} +
                                 c.arguments,
                             {}, QStringLiteral("/bin/sh"));
        ASSERT_TRUE(p.waitForFinished(60000)) << p.readAll().toStdString();
        const QByteArray log = p.readAll();
        EXPECT_EQ(p.exitCode(), 0) << log.toStdString();
        EXPECT_EQ(::access(c.output.constData(), F_OK), 0) << log.toStdString();
        ::unlink(c.output.constData());
    }
    // The temporary folder cannot remove names that are not UTF-8 by itself.
    for (const char* name : {"/caf\xE9/clip.mp4", "/caf\xE9/tone.m4a"}) ::unlink(QByteArray(root + name).constData());
    ::rmdir(QByteArray(root + "/caf\xE9").constData());
}

} // namespace
