/*
 * Shared test helpers and the test program's main. LogCapture sends system log lines into one list
 * guarded by a mutex. spin and spinUntil pump the Qt loop, and further helpers create files and
 * run ffmpeg tools. main chooses the offscreen platform before QApplication exists. It routes the
 * platform main queue into Qt's loop and sets the interface folder before any test runs.
 */
#include "AppTestSupport.hpp"

#include "app/WindowController.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/foundation/SystemLog.hpp"

#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QThread>
#include <gtest/gtest.h>

#include <algorithm>

namespace plenzo::test {

namespace {
std::mutex gLogMutex;
std::vector<std::string> gLines;
// The hook may be called on any thread that logs, so every access to gLines takes gLogMutex.
void hook(std::string_view line) {
    std::lock_guard<std::mutex> g(gLogMutex);
    gLines.emplace_back(line);
}
} // namespace

// Clears the shared lines before installing the hook. A second capture made while one lives
// therefore also clears the first one's lines.
LogCapture::LogCapture() {
    std::lock_guard<std::mutex> g(gLogMutex);
    gLines.clear();
    platform::setSystemLogHook(&hook);
}

// Clears the hook even if another capture is still alive.
LogCapture::~LogCapture() { platform::setSystemLogHook(nullptr); }

std::vector<std::string> LogCapture::lines() const {
    std::lock_guard<std::mutex> g(gLogMutex);
    return gLines;
}

bool LogCapture::contains(const std::string& line) const { return count(line) > 0; }

// Counts whole lines equal to `line`, not lines that merely contain it.
int LogCapture::count(const std::string& line) const {
    const auto all = lines();
    return static_cast<int>(std::count(all.begin(), all.end(), line));
}

QString interfaceDirectory() { return QStringLiteral(PLENZO_UI_DIR); }

void spin(int ms) {
    QDeadlineTimer deadline(ms);
    while (!deadline.hasExpired()) {
        QApplication::processEvents(QEventLoop::AllEvents, 10);
        // Also delivers deferred deletions, so objects passed to deleteLater are destroyed during
        // the wait.
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QThread::msleep(1);
    }
}

bool spinUntil(const std::function<bool()>& done, int ms) {
    QDeadlineTimer deadline(ms);
    // done is checked before the deadline, so a condition that already holds returns true without
    // running the loop.
    while (!done()) {
        if (deadline.hasExpired()) return false;
        QApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(1);
    }
    return true;
}

QString touch(const QTemporaryDir& dir, const QString& name) {
    const QString path = dir.filePath(name);
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    // A file that cannot be created fails the test, but its path is still returned.
    if (!file.open(QIODevice::WriteOnly)) ADD_FAILURE() << "cannot create " << path.toStdString();
    return QFileInfo(path).absoluteFilePath();
}

QByteArray runTool(const QString& program, const QStringList& arguments) {
    QProcess p;
    // Merging the channels puts the tool's error text into the failure message below.
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, arguments);
    EXPECT_TRUE(p.waitForFinished(60000)) << program.toStdString();
    const QByteArray out = p.readAll();
    EXPECT_EQ(p.exitCode(), 0) << program.toStdString() << ": " << out.toStdString();
    return out;
}

void makeMedia(const QString& videoPath, const QString& audioPath) {
    runTool("ffmpeg", {"-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=10", "-f",
                       "lavfi", "-i", "sine=frequency=220", "-t", "1", "-c:v", "mpeg4", "-c:a", "aac", videoPath});
    runTool("ffmpeg", {"-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=880", "-t", "1", "-c:a",
                       "aac", audioPath});
}

QString probeStreams(const QString& path) {
    return QString::fromUtf8(runTool("ffprobe", {"-v", "error", "-show_entries", "stream=codec_type,codec_name",
                                                 "-of", "csv=p=0", path}))
        .trimmed();
}

} // namespace plenzo::test

// The app is driven in-process without a display; the main queue of the
// platform layer runs inside Qt's loop, as in the program.
int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    ::testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    // Each closure for the main queue is posted to qApp as a queued call, so it runs only while
    // the Qt loop turns. That is why tests call spin or spinUntil.
    platform::DispatchQueue::setMainHost([](std::function<void()> f) {
        QMetaObject::invokeMethod(qApp, std::move(f), Qt::QueuedConnection);
    });
    plenzo::WindowController::setInterfaceDirectory(plenzo::test::interfaceDirectory());
    return RUN_ALL_TESTS();
}
