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

QStringList DesktopFileRevealer::fallbackArguments(const QString& path) {
    return {QFileInfo(path).absolutePath()};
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
    // A name that is not UTF-8 goes as its own bytes, percent-encoded.
    const QByteArray bytes = nativePath(path);
    const QString uri = QString::fromUtf8(bytes) == path ? QUrl::fromLocalFile(path).toString(QUrl::FullyEncoded)
                                                         : QString::fromLatin1("file://" + bytes.toPercentEncoding("/"));
    call << QStringList{uri} << QString();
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
