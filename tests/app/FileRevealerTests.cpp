#include "AppTestSupport.hpp"

#include "app/FileRevealer.hpp"
#include "app/LocalFile.hpp"

#include <QDBusConnection>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QUrl>
#include <gtest/gtest.h>

using namespace plenzo;
using namespace plenzo::test;

// A file manager on the session bus that only remembers what it was asked to show.
class FakeFileManager : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")
public:
    QStringList shown;
public slots:
    void ShowItems(const QStringList& uris, const QString& startupId) {
        (void)startupId;
        shown += uris;
    }
};

namespace {

// A private session bus, and an xdg-open on PATH that writes down its arguments.
class FileRevealerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(tmp.isValid());
        bus.start("dbus-daemon", {"--session", "--nofork", "--print-address=1"});
        ASSERT_TRUE(bus.waitForStarted(5000));
        ASSERT_TRUE(bus.waitForReadyRead(5000));
        address = QString::fromUtf8(bus.readLine()).trimmed();
        ASSERT_FALSE(address.isEmpty());
        // Read by the program's first use of the session bus, which is in this test.
        qputenv("DBUS_SESSION_BUS_ADDRESS", address.toUtf8());

        QDir().mkpath(tmp.filePath("bin"));
        QFile script(tmp.filePath("bin/xdg-open"));
        ASSERT_TRUE(script.open(QIODevice::WriteOnly));
        script.write("#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$PLENZO_TEST_RECORD.tmp\"\n"
                     "mv \"$PLENZO_TEST_RECORD.tmp\" \"$PLENZO_TEST_RECORD\"\n");
        script.close();
        script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        qputenv("PATH", tmp.filePath("bin").toUtf8() + ":" + qgetenv("PATH"));
        qputenv("PLENZO_TEST_RECORD", tmp.filePath("record").toUtf8());

        // A folder name a shell would trip over.
        const QString folder = tmp.filePath("it's \"here\" $(touch pwned) ;x");
        QDir().mkpath(folder);
        output = touch(tmp, QStringLiteral("it's \"here\" $(touch pwned) ;x/trip Plenzoed.mp4"));
    }
    void TearDown() override {
        bus.kill();
        bus.waitForFinished(5000);
    }

    QByteArray recordedBytes() {
        QFile f(tmp.filePath("record"));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    QString recorded() { return QString::fromUtf8(recordedBytes()); }

    QTemporaryDir tmp;
    QProcess bus;
    QString address;
    QString output;
};

TEST_F(FileRevealerTest, AsksTheFileManagerToShowTheFile) {
    QDBusConnection fm = QDBusConnection::connectToBus(address, "fake-file-manager");
    ASSERT_TRUE(fm.isConnected());
    FakeFileManager manager;
    ASSERT_TRUE(fm.registerObject("/org/freedesktop/FileManager1", &manager, QDBusConnection::ExportAllSlots));
    ASSERT_TRUE(fm.registerService("org.freedesktop.FileManager1"));

    DesktopFileRevealer().reveal(output);
    ASSERT_TRUE(spinUntil([&] { return !manager.shown.isEmpty(); }));
    EXPECT_EQ(manager.shown, QStringList{QUrl::fromLocalFile(output).toString(QUrl::FullyEncoded)});
    // A name that is not UTF-8 is sent as its own bytes.
    manager.shown.clear();
    DesktopFileRevealer().reveal(plenzo::pathFromNative("/tmp/caf\xE9 1.mp4"));
    ASSERT_TRUE(spinUntil([&] { return !manager.shown.isEmpty(); }));
    EXPECT_EQ(manager.shown, QStringList{"file:///tmp/caf%E9%201.mp4"});
    spin(200);
    EXPECT_TRUE(recorded().isEmpty()) << "no fallback when the file manager answered";
    QDBusConnection::disconnectFromBus("fake-file-manager");
}

TEST_F(FileRevealerTest, WithoutFileManagerOpensTheFolderWithoutAShell) {
    DesktopFileRevealer().reveal(output);
    ASSERT_TRUE(spinUntil([&] { return !recorded().isEmpty(); }, 10000));
    EXPECT_EQ(recorded(), QFileInfo(output).absolutePath() + "\n") << "one argument, unchanged";
    EXPECT_FALSE(QFile::exists("pwned"));
    EXPECT_FALSE(QFile::exists(tmp.filePath("pwned")));

    // A folder whose name is not UTF-8 goes as a file URL holding its own bytes:
    // as text, those bytes would reach the program as some other folder's name.
    QFile::remove(tmp.filePath("record"));
    DesktopFileRevealer::openFolder(plenzo::pathFromNative("/tmp/caf\xE9 -x/clip.mp4"));
    ASSERT_TRUE(spinUntil([&] { return !recordedBytes().isEmpty(); }, 10000));
    EXPECT_EQ(recordedBytes(), QByteArray("file:///tmp/caf%E9%20-x\n"));
}

} // namespace

#include "FileRevealerTests.moc"
