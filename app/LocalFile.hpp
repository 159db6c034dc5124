#pragma once
#include <QString>
#include <QUrl>

namespace plenzo {

// The path of the local file a URL names: a file URL without a host, with the
// host "localhost" or with this machine's own name. Empty for anything else (web
// addresses, and file URLs naming another machine, whose path here would be some
// other file or none).
QString localFilePath(const QUrl& url);

// Whether `path` can name a file at all: not empty and free of NUL characters.
bool isUsablePath(const QString& path);

// File names on this system are bytes and need not be UTF-8. A name from the system
// becomes text with each byte that is not part of valid UTF-8 kept as an unpaired
// surrogate (U+DC80 to U+DCFF), and turns back into the very same bytes; a plain
// conversion would put U+FFFD in their place and name some other file.
QString pathFromNative(const QByteArray& bytes);
QByteArray nativePath(const QString& path);

// The absolute form of a path a launch names, as the system would walk it: a
// relative one is taken against the working folder by that folder's own bytes;
// "." components and doubled slashes are dropped, but ".." is kept (after a link
// it leads out of the link's target, not back to the folder named before it).
QString absolutePath(const QString& path);

} // namespace plenzo
