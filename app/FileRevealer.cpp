#include "app/FileRevealer.hpp"

#include "app/LocalFile.hpp"

#include "platform/foundation/SystemLog.hpp"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QFileInfo>
#include <QProcess>
#include <QUrl>

namespace plenzo {

namespace {

// A path as the desktop's tools take it: a path whose name is UTF-8 as it is,
// else (a name in another encoding, whose bytes no text argument or bus string
// can carry) a file URL holding its own bytes, percent-encoded.
bool isUtf8(const QString& path) { return QString::fromUtf8(nativePath(path)) == path; }

QString fileURI(const QString& path) {
    if (isUtf8(path)) return QUrl::fromLocalFile(path).toString(QUrl::FullyEncoded);
    return QString::fromLatin1("file://" + nativePath(path).toPercentEncoding("/"));
}

} // namespace

QStringList DesktopFileRevealer::fallbackArguments(const QString& path) {
    const QString folder = QFileInfo(path).absolutePath();
    return {isUtf8(folder) ? folder : fileURI(folder)};
}

void DesktopFileRevealer::openFolder(const QString& path) {
    if (!QProcess::startDetached(fallbackProgram(), fallbackArguments(path)))
        platform::systemLog(("cannot start " + fallbackProgram() + " to show " + path).toStdString());
}

void DesktopFileRevealer::reveal(const QString& path) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        openFolder(path);
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
    call << QStringList{fileURI(path)} << QString();
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, 5000));
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, [path](QDBusPendingCallWatcher* w) {
        QDBusPendingReply<> reply = *w;
        if (reply.isError()) {
            platform::systemLog(("file manager did not answer (" + reply.error().message() +
                                 "); opening the folder instead")
                                    .toStdString());
            openFolder(path);
        }
        w->deleteLater();
    });
}

} // namespace plenzo
