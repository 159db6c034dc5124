#include "AppTestSupport.hpp"

#include "app/InstanceChannel.hpp"
#include "app/LocalFile.hpp"

#include <QDataStream>
#include <QDir>
#include <QFile>
#include <QLocalSocket>
#include <QSignalSpy>
#include <QSysInfo>
#include <gtest/gtest.h>

#include <future>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using namespace plenzo;
using namespace plenzo::test;

namespace {

// Each test gets a runtime folder of its own, so that it never meets a real
// Plenzo of the user nor another test running at the same time.
class InstanceChannelTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(runtime.isValid());
        savedRuntime = qgetenv("XDG_RUNTIME_DIR");
        savedTmp = qgetenv("TMPDIR");
        qputenv("XDG_RUNTIME_DIR", runtime.path().toUtf8());
    }
    void TearDown() override {
        qputenv("XDG_RUNTIME_DIR", savedRuntime);
        if (savedTmp.isNull()) qunsetenv("TMPDIR"); else qputenv("TMPDIR", savedTmp);
    }

    // A later launch, on a thread of its own while this one runs the event loop.
    InstanceChannel::Role handOver(const QStringList& paths) {
        auto later = std::async(std::launch::async, [paths] { return InstanceChannel().claim(paths); });
        spinUntil([&] { return later.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 20000);
        return later.get();
    }

    LogCapture log;
    QTemporaryDir runtime;
    QByteArray savedRuntime, savedTmp;
};

TEST_F(InstanceChannelTest, LaterLaunchHandsItsFilesToTheRunningOne) {
    InstanceChannel first;
    ASSERT_EQ(first.claim({}), InstanceChannel::Role::running);
    EXPECT_EQ(InstanceChannel::socketPath(), runtime.filePath("plenzo.socket"));
    // Only this user may connect: nobody else can hand it files or read what is sent.
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(runtime.filePath("plenzo.socket")).constData(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0077, 0u) << std::oct << st.st_mode;
    QSignalSpy files(&first, &InstanceChannel::filesReceived);
    QSignalSpy show(&first, &InstanceChannel::showRequested);

    const QStringList paths{"/m/trip with spaces.mp4", "/m/été \"take\".wav"};
    EXPECT_EQ(handOver(paths), InstanceChannel::Role::handedOver);
    ASSERT_TRUE(spinUntil([&] { return files.count() == 1; }));
    EXPECT_EQ(files.at(0).at(0).toStringList(), paths);

    EXPECT_EQ(handOver({}), InstanceChannel::Role::handedOver) << "no files: show the drop window";
    ASSERT_TRUE(spinUntil([&] { return show.count() == 1; }));
    EXPECT_EQ(files.count(), 1);

    // An ending Plenzo stops listening: the next launch runs on its own at once.
    first.stopListening();
    InstanceChannel next;
    EXPECT_EQ(next.claim({"/m/new.mp4"}), InstanceChannel::Role::running);
}

TEST_F(InstanceChannelTest, StaleSocketOfACrashedPlenzoDoesNotBlockStartUp) {
    // A socket file with nobody behind it, as a killed process leaves it.
    const QByteArray path = QFile::encodeName(runtime.filePath("plenzo.socket"));
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.constData(), sizeof(addr.sun_path) - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ::close(fd);
    ASSERT_TRUE(QFile::exists(runtime.filePath("plenzo.socket")));
    // And the lock file of that process, whose owner no longer exists.
    QFile lock(runtime.filePath("plenzo.socket.lock"));
    ASSERT_TRUE(lock.open(QIODevice::WriteOnly));
    lock.write("999999999\nplenzo\n" + QSysInfo::machineHostName().toUtf8() + "\n");
    lock.close();

    InstanceChannel channel;
    EXPECT_EQ(channel.claim({"/m/a.mp4"}), InstanceChannel::Role::running);
    EXPECT_EQ(handOver({"/m/b.wav"}), InstanceChannel::Role::handedOver);
}

TEST_F(InstanceChannelTest, MalformedRequestsAreDroppedAndTheChannelGoesOn) {
    InstanceChannel first;
    ASSERT_EQ(first.claim({}), InstanceChannel::Role::running);
    QSignalSpy files(&first, &InstanceChannel::filesReceived);
    QSignalSpy show(&first, &InstanceChannel::showRequested);

    // A request of the right kind whose list claims two billion paths.
    QByteArray inner, lying;
    {
        QDataStream out(&inner, QIODevice::WriteOnly);
        out << quint32(0x504c5a31) << quint32(0x7fffffff) << QString("/m/a.mp4");
        QDataStream frame(&lying, QIODevice::WriteOnly);
        frame << inner;
    }
    // Requests of the right form whose paths name no file of a later launch: a
    // launch sends absolute paths, and no path holds a NUL character (the system
    // would read it as the shorter path before it).
    const auto request = [](const QStringList& paths) {
        QByteArray body, framed;
        QDataStream out(&body, QIODevice::WriteOnly);
        out << quint32(0x504c5a31) << paths;
        QDataStream frame(&framed, QIODevice::WriteOnly);
        frame << body;
        return framed;
    };
    const QByteArray withNul = request({"/m/a.mp4", QStringLiteral("/bin/sh") + QChar(0) + ".wav"});
    const QByteArray relative = request({"/m/a.mp4", "b.wav"});
    for (const QByteArray& junk :
         {QByteArray("\x00\x00\x00\x08garbage!", 12), QByteArray(64, '\xff'), lying, withNul, relative}) {
        QLocalSocket raw;
        raw.connectToServer(InstanceChannel::socketPath());
        ASSERT_TRUE(raw.waitForConnected(2000));
        raw.write(junk);
        raw.flush();
        spin(100);
    }
    EXPECT_EQ(files.count(), 0);
    EXPECT_EQ(show.count(), 0);
    EXPECT_EQ(handOver({"/m/ok.mp4"}), InstanceChannel::Role::handedOver);
    EXPECT_TRUE(spinUntil([&] { return files.count() == 1; }));
}

// Paths travel as they are: control characters, bytes that are not UTF-8, long
// paths and long lists.
TEST_F(InstanceChannelTest, AnyPathsALaunchCanNameArriveIntact) {
    InstanceChannel first;
    ASSERT_EQ(first.claim({}), InstanceChannel::Role::running);
    QSignalSpy files(&first, &InstanceChannel::filesReceived);

    QStringList many;
    for (int i = 0; i < 3000; ++i) many << QStringLiteral("/media/holiday/2024/clip %1.mp4").arg(i);
    const std::vector<QStringList> cases = {
        {"/m/line\nbreak.mp4", "/m/tab\there.wav", "/m/cr\r.wav"},
        {pathFromNative("/m/caf\xE9.mp4"), pathFromNative("/m/\xFF\xFE.wav")},
        {"/" + QString(4000, QChar(u'd')) + "/clip.mp4"},
        many,
    };
    for (const QStringList& paths : cases) {
        SCOPED_TRACE(paths.first().left(40).toStdString());
        files.clear();
        EXPECT_EQ(handOver(paths), InstanceChannel::Role::handedOver);
        ASSERT_TRUE(spinUntil([&] { return files.count() == 1; }));
        EXPECT_EQ(files.at(0).at(0).toStringList(), paths);
    }
}

// Clients that say nothing, or far too much, cost the running Plenzo neither its
// other launches nor unbounded memory, and a launch whose request is refused says
// so instead of claiming it was handed over.
TEST_F(InstanceChannelTest, SilentAndOversizedClientsLeaveTheChannelWorking) {
    InstanceChannel first;
    ASSERT_EQ(first.claim({}), InstanceChannel::Role::running);
    QSignalSpy files(&first, &InstanceChannel::filesReceived);

    QLocalSocket silent;
    silent.connectToServer(InstanceChannel::socketPath());
    ASSERT_TRUE(silent.waitForConnected(2000));
    // A frame announcing a 1 GiB request, followed by more than any request may be.
    QLocalSocket flood;
    flood.connectToServer(InstanceChannel::socketPath());
    ASSERT_TRUE(flood.waitForConnected(2000));
    QByteArray header;
    QDataStream(&header, QIODevice::WriteOnly) << quint32(1u << 30);
    flood.write(header + QByteArray(6 * 1024 * 1024, 'x'));
    ASSERT_TRUE(spinUntil([&] { return flood.state() == QLocalSocket::UnconnectedState; }, 20000));

    EXPECT_EQ(handOver({"/m/ok.mp4"}), InstanceChannel::Role::handedOver);
    ASSERT_TRUE(spinUntil([&] { return files.count() == 1; }));
    EXPECT_EQ(silent.state(), QLocalSocket::ConnectedState) << "not yet timed out: it did not hold up the launch";

    QStringList tooMany;
    for (int i = 0; i < 50000; ++i) tooMany << QStringLiteral("/media/a rather long folder name/clip number %1.mp4").arg(i);
    EXPECT_EQ(handOver(tooMany), InstanceChannel::Role::failed);
    spin(100);
    EXPECT_EQ(files.count(), 1);
}

TEST_F(InstanceChannelTest, WithoutRuntimeFolderAPrivateTemporaryFolderIsUsed) {
    QTemporaryDir tmp;
    qunsetenv("XDG_RUNTIME_DIR");
    qputenv("TMPDIR", tmp.path().toUtf8());
    const QString path = InstanceChannel::socketPath();
    const QString folder = QDir(tmp.path()).filePath(QStringLiteral("plenzo-%1").arg(::getuid()));
    EXPECT_EQ(path, folder + "/plenzo.socket");
    struct stat st {};
    ASSERT_EQ(::lstat(QFile::encodeName(folder).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    InstanceChannel channel;
    EXPECT_EQ(channel.claim({}), InstanceChannel::Role::running);
}

TEST_F(InstanceChannelTest, ForeignOrOpenTemporaryFolderIsRefused) {
    QTemporaryDir tmp;
    qunsetenv("XDG_RUNTIME_DIR");
    qputenv("TMPDIR", tmp.path().toUtf8());
    const QString folder = QDir(tmp.path()).filePath(QStringLiteral("plenzo-%1").arg(::getuid()));

    // A folder others can enter, and a link someone planted, are not used.
    ASSERT_EQ(::mkdir(QFile::encodeName(folder).constData(), 0777), 0);
    ::chmod(QFile::encodeName(folder).constData(), 0777);
    QString error;
    EXPECT_TRUE(InstanceChannel::socketPath(&error).isEmpty());
    EXPECT_FALSE(error.isEmpty());
    InstanceChannel channel;
    EXPECT_EQ(channel.claim({}), InstanceChannel::Role::standalone);

    ASSERT_EQ(::rmdir(QFile::encodeName(folder).constData()), 0);
    QTemporaryDir elsewhere;
    ASSERT_EQ(::symlink(QFile::encodeName(elsewhere.path()).constData(), QFile::encodeName(folder).constData()), 0);
    EXPECT_TRUE(InstanceChannel::socketPath().isEmpty());
}

// A TMPDIR that is missing (a login script naming a folder not made yet) or
// relative (it would move with each launch's working directory) is as good as
// unset: launches started anywhere still meet under /tmp.
TEST_F(InstanceChannelTest, AMissingOrRelativeTemporaryDirectoryCountsAsUnset) {
    qunsetenv("XDG_RUNTIME_DIR");
    const QString expected = QStringLiteral("/tmp/plenzo-%1/plenzo.socket").arg(::getuid());
    for (const QByteArray& tmpdir : {runtime.filePath("missing").toUtf8(), QByteArray("."), QByteArray("tmp")}) {
        SCOPED_TRACE(tmpdir.toStdString());
        qputenv("TMPDIR", tmpdir);
        QString error;
        EXPECT_EQ(InstanceChannel::socketPath(&error).toStdString(), expected.toStdString()) << error.toStdString();
    }
}

// A runtime folder that others may write to (a misconfigured session pointing it
// at a shared folder) is not used: a socket planted there by someone else would
// be handed this user's files. The private temporary folder is taken instead.
TEST_F(InstanceChannelTest, RuntimeFolderOpenToOthersIsNotUsed) {
    QTemporaryDir tmp;
    qputenv("TMPDIR", tmp.path().toUtf8());
    const QString privateSocket =
        QDir(tmp.path()).filePath(QStringLiteral("plenzo-%1/plenzo.socket").arg(::getuid()));
    for (const mode_t mode : {mode_t(01777), mode_t(0777), mode_t(0770), mode_t(0702)}) {
        SCOPED_TRACE(mode);
        QTemporaryDir shared;
        ASSERT_EQ(::chmod(QFile::encodeName(shared.path()).constData(), mode), 0);
        qputenv("XDG_RUNTIME_DIR", shared.path().toUtf8());
        EXPECT_EQ(InstanceChannel::socketPath().toStdString(), privateSocket.toStdString());
    }
    if (::getuid() == 0) { // another user's folder; only the superuser can make one here
        QTemporaryDir foreign;
        ASSERT_EQ(::chown(QFile::encodeName(foreign.path()).constData(), 65534, 65534), 0);
        qputenv("XDG_RUNTIME_DIR", foreign.path().toUtf8());
        EXPECT_EQ(InstanceChannel::socketPath().toStdString(), privateSocket.toStdString());
    }
    // A private runtime folder, also when reached through a link, is used.
    QTemporaryDir linkFolder;
    const QString link = linkFolder.filePath("run");
    ASSERT_EQ(::symlink(QFile::encodeName(runtime.path()).constData(), QFile::encodeName(link).constData()), 0);
    qputenv("XDG_RUNTIME_DIR", link.toUtf8());
    EXPECT_EQ(InstanceChannel::socketPath().toStdString(), QDir(link).filePath("plenzo.socket").toStdString());
}

} // namespace
