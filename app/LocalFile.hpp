#pragma once
#include <QString>
#include <QUrl>

namespace plenzo {

// The path of the local file a URL names: a file URL without a host or with the
// host "localhost". Empty for anything else (web addresses, and file URLs naming
// another machine, whose path here would be some other file or none).
QString localFilePath(const QUrl& url);

// Whether `path` can name a file at all: not empty and free of NUL characters.
bool isUsablePath(const QString& path);

} // namespace plenzo
