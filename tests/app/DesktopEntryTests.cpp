#include "app/engine/MediaTables.hpp"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QMap>
#include <QMimeDatabase>
#include <QSet>
#include <gtest/gtest.h>

#include "AppTestSupport.hpp"

using namespace plenzo;

namespace {

QMap<QString, QString> readDesktopEntry() {
    QFile file(QStringLiteral(PLENZO_SOURCE_DIR "/app/plenzo.desktop"));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly | QIODevice::Text)) << file.fileName().toStdString();
    QMap<QString, QString> entry;
    for (const QString& line : QString::fromUtf8(file.readAll()).split('\n')) {
        const qsizetype eq = line.indexOf('=');
        if (eq > 0) entry.insert(line.left(eq).trimmed(), line.mid(eq + 1).trimmed());
    }
    return entry;
}

TEST(DesktopEntryTest, OpensEveryKnownFileKindWithPlenzo) {
    const auto entry = readDesktopEntry();
    EXPECT_EQ(entry.value("Type"), "Application");
    EXPECT_EQ(entry.value("Exec"), "plenzo %F") << "several files at once, as paths";
    const QStringList listed = entry.value("MimeType").split(';', Qt::SkipEmptyParts);
    const QSet<QString> offered(listed.begin(), listed.end());

    // Some type of each extension, as the desktop's MIME database names it, must be
    // offered (".ts" is also a translation source; one match is enough).
    QMimeDatabase db;
    auto extensions = videoExtensions();
    extensions.insert(extensions.end(), audioExtensions().begin(), audioExtensions().end());
    for (const std::string& extension : extensions) {
        SCOPED_TRACE(extension);
        QStringList names;
        for (const QMimeType& type : db.mimeTypesForFileName(QString::fromStdString("x." + extension))) names << type.name() << type.aliases();
        if (names.isEmpty()) continue; // unknown to this machine's database
        bool found = false;
        for (const QString& name : names) found = found || offered.contains(name);
        EXPECT_TRUE(found) << names.join(", ").toStdString() << ": none is in MimeType";
    }
}

// The start script registers the entry with the built program's path quoted into
// Exec. From a folder whose name holds blanks, quotes, a dollar sign, a backslash
// and a backquote, a desktop launcher still starts that program, and the files
// handed to it arrive as they are named; running the script again writes the
// same entry.
TEST(DesktopEntryTest, RegisteredEntryStartsTheProgramWithEveryFileIntact) {
    const QString gio = QStandardPaths::findExecutable("gio");
    if (gio.isEmpty()) GTEST_SKIP() << "no desktop launcher (gio) on this machine";
    QTemporaryDir work;
    const QString root = work.filePath("a b\"c$d\\e`f'g\nh");
    for (const char* folder : {"/scripts", "/app", "/build/release/app", "/home"}) ASSERT_TRUE(QDir().mkpath(root + folder));
    ASSERT_TRUE(QFile::copy(PLENZO_SOURCE_DIR "/scripts/plenzo.sh", root + "/scripts/plenzo.sh"));
    ASSERT_TRUE(QFile::copy(PLENZO_SOURCE_DIR "/app/plenzo.desktop", root + "/app/plenzo.desktop"));
    const QString received = work.filePath("received");
    const auto writeProgram = [](const QString& path, const QByteArray& text) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text);
        file.close();
        ASSERT_TRUE(file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    };
    // Installing and building are not what is tested here.
    writeProgram(root + "/scripts/install-deps.sh", "#!/bin/sh\nexit 0\n");
    writeProgram(root + "/scripts/build.sh", "#!/bin/sh\nexit 0\n");
    // The "program" writes each argument, NUL-terminated, then puts the list in place.
    writeProgram(root + "/build/release/app/plenzo",
                 "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\0' \"$a\"; done > '" + QFile::encodeName(received) +
                     ".part'\nmv '" + QFile::encodeName(received) + ".part' '" + QFile::encodeName(received) + "'\n");

    auto env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", root + "/home");
    env.remove("XDG_DATA_HOME");
    env.remove("DBUS_SESSION_BUS_ADDRESS");
    const auto run = [&](const QString& program, const QStringList& arguments) {
        QProcess p;
        p.setProcessEnvironment(env);
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start(program, arguments);
        EXPECT_TRUE(p.waitForFinished(30000));
        EXPECT_EQ(p.exitCode(), 0) << p.readAll().toStdString();
    };
    const QString entryPath = root + "/home/.local/share/applications/plenzo.desktop";
    const auto entryText = [&] {
        QFile entry(entryPath);
        EXPECT_TRUE(entry.open(QIODevice::ReadOnly));
        return entry.readAll();
    };
    run("/bin/bash", {root + "/scripts/plenzo.sh"});
    const QByteArray first = entryText();
    ASSERT_TRUE(plenzo::test::spinUntil([&] { return QFile::exists(received); }, 10000));
    QFile::remove(received);
    run("/bin/bash", {root + "/scripts/plenzo.sh"});
    EXPECT_EQ(entryText(), first) << "the entry is rewritten, not added to";
    ASSERT_TRUE(plenzo::test::spinUntil([&] { return QFile::exists(received); }, 10000));
    QFile::remove(received);

    const QStringList files{"/m/trip with spaces.mp4", "/m/say \"cheese\" $HOME `id` \\ 'x'.wav"};
    run(gio, QStringList{"launch", entryPath} + files);
    ASSERT_TRUE(plenzo::test::spinUntil([&] { return QFile::exists(received); }, 15000)) << first.toStdString();
    QFile list(received);
    ASSERT_TRUE(list.open(QIODevice::ReadOnly));
    QStringList arguments = QString::fromUtf8(list.readAll()).split(QChar(0));
    arguments.removeLast(); // after the last NUL
    EXPECT_EQ(arguments, files) << first.toStdString();
}

} // namespace
