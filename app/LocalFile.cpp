#include "app/LocalFile.hpp"

namespace plenzo {

QString localFilePath(const QUrl& url) {
    if (!url.isValid() || !url.isLocalFile()) return {};
    const QString host = url.host();
    if (host.isEmpty()) return url.toLocalFile();
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) != 0) return {};
    QUrl here = url;
    here.setHost(QString());
    return here.toLocalFile();
}

} // namespace plenzo
