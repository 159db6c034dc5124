#include "app/engine/MediaTables.hpp"

#include <QFile>
#include <QMap>
#include <QMimeDatabase>
#include <QSet>
#include <gtest/gtest.h>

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

} // namespace
