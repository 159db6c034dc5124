#include "app/LocalFile.hpp"

#include "app/engine/FilePath.hpp"

#include <QDir>
#include <QSysInfo>

#include <cerrno>
#include <string_view>
#include <unistd.h>

namespace plenzo {

namespace {

// Whether a file URL's host is this machine: no host, "localhost", or this
// machine's own name, which some drag sources write into every file URL.
bool namesThisMachine(const QString& host) {
    if (host.isEmpty() || host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0) return true;
    const QString own = QSysInfo::machineHostName();
    return !own.isEmpty() && host.compare(own, Qt::CaseInsensitive) == 0;
}

} // namespace

QString localFilePath(const QUrl& url) {
    if (!url.isValid() || !url.isLocalFile()) return {};
    if (!namesThisMachine(url.host())) return {};
    QUrl here = url;
    here.setHost(QString());
    // The path's own bytes: a name that is not UTF-8 still names its file.
    const QString path = pathFromNative(QByteArray::fromPercentEncoding(here.path(QUrl::FullyEncoded).toLatin1()));
    // An escaped NUL ("%00") decodes into a name no file can have; the system would
    // take the path only up to it, that is, as some other file.
    if (!isUsablePath(path)) return {};
    return path;
}

bool isUsablePath(const QString& path) { return !path.isEmpty() && !path.contains(QChar(0)); }

QString pathFromNative(const QByteArray& bytes) {
    QString path;
    qsizetype runStart = 0;
    qsizetype at = 0;
    while (at < bytes.size()) {
        const auto length = qsizetype(utf8SequenceLength(std::string_view(bytes.constData(), bytes.size()), std::size_t(at)));
        if (length > 0) {
            at += length;
            continue;
        }
        path += QString::fromUtf8(bytes.constData() + runStart, at - runStart);
        path += QChar(char16_t(0xDC00 | static_cast<unsigned char>(bytes[at])));
        runStart = ++at;
    }
    path += QString::fromUtf8(bytes.constData() + runStart, at - runStart);
    return path;
}

QByteArray nativePath(const QString& path) {
    QByteArray bytes;
    qsizetype runStart = 0;
    for (qsizetype i = 0; i < path.size(); ++i) {
        const char16_t c = path[i].unicode();
        if (QChar::isHighSurrogate(c) && i + 1 < path.size() && path[i + 1].isLowSurrogate()) {
            ++i;
            continue;
        }
        if (c < 0xDC80 || c > 0xDCFF) continue;
        bytes += QStringView(path).mid(runStart, i - runStart).toUtf8();
        bytes += char(c & 0xFF);
        runStart = i + 1;
    }
    bytes += QStringView(path).mid(runStart).toUtf8();
    return bytes;
}

namespace {

// The working folder's own bytes; empty when it has none (it was removed).
QByteArray workingFolder() {
    for (qsizetype size = 256;; size *= 2) {
        QByteArray folder(size, Qt::Uninitialized);
        if (::getcwd(folder.data(), size_t(size))) return QByteArray(folder.constData());
        if (errno != ERANGE) return {};
    }
}

} // namespace

QString absolutePath(const QString& path) {
    QString full = path;
    if (!path.startsWith(QLatin1Char('/'))) {
        const QByteArray folder = workingFolder();
        full = (folder.isEmpty() ? QDir::currentPath() : pathFromNative(folder)) + QLatin1Char('/') + path;
    }
    QStringList kept;
    for (const QString& part : full.split(QLatin1Char('/'), Qt::SkipEmptyParts))
        if (part != QLatin1String(".")) kept << part;
    return QLatin1Char('/') + kept.join(QLatin1Char('/'));
}

} // namespace plenzo
