#include "app/LocalFile.hpp"

namespace plenzo {

QString localFilePath(const QUrl& url) {
    if (!url.isValid() || !url.isLocalFile()) return {};
    const QString host = url.host();
    if (!host.isEmpty() && host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) != 0) return {};
    QUrl here = url;
    here.setHost(QString());
    const QString path = here.toLocalFile();
    // An escaped NUL ("%00") decodes into a name no file can have; the system would
    // take the path only up to it, that is, as some other file.
    if (!isUsablePath(path)) return {};
    return path;
}

bool isUsablePath(const QString& path) { return !path.isEmpty() && !path.contains(QChar(0)); }

} // namespace plenzo
