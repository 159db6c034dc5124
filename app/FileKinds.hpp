#pragma once
#include <QString>
#include <QStringList>

namespace plenzo {

// What a file is, from its name alone.
const QStringList& videoExtensionList();
const QStringList& audioExtensionList();

// The whole path, lower-cased, ends with one of the extensions (no dot needed):
// how dropped files and files handed over at launch are sorted.
bool pathHasSuffix(const QString& path, const QStringList& extensions);
// The text after the last dot of the file name, case kept, is one of the
// extensions: how files chosen together in one panel are sorted.
bool pathHasExactExtension(const QString& path, const QStringList& extensions);

} // namespace plenzo
