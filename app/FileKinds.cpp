/*
 * Holds two fixed lists of lower-case extensions and two ways to match a path against them.
 */
#include "app/FileKinds.hpp"

#include <QFileInfo>

namespace plenzo {

const QStringList& videoExtensionList() {
    static const QStringList list{"mp4", "mov", "m4v", "ts", "mpg", "mpeg", "3gp", "3g2"};
    return list;
}

const QStringList& audioExtensionList() {
    static const QStringList list{"wav", "mp3", "m4a", "aac", "flac", "aiff", "ac3", "caf"};
    return list;
}

// Example: "/a/Clip.MP4" is lowered and ends with "mp4", so it matches.
bool pathHasSuffix(const QString& path, const QStringList& extensions) {
    const QString lowered = path.toLower();
    for (const QString& extension : extensions)
        if (lowered.endsWith(extension)) return true;
    return false;
}

// Case is kept: "Clip.MP4" gives "MP4", which is not in the list. A name without a dot gives an
// empty extension.
bool pathHasExactExtension(const QString& path, const QStringList& extensions) {
    const QString name = QFileInfo(path).fileName();
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    const QString extension = dot < 0 ? QString() : name.mid(dot + 1);
    return extensions.contains(extension, Qt::CaseSensitive);
}

} // namespace plenzo
