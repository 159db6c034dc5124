#pragma once
#include <QString>
#include <QStringList>

namespace plenzo {

// Shows a file, selected, in the desktop's file manager. Fire and forget: the
// caller never waits for it and ignores its outcome.
class FileRevealer {
public:
    virtual ~FileRevealer() = default;
    virtual void reveal(const QString& path) = 0;
};

// Asks the file manager over the session bus (org.freedesktop.FileManager1.ShowItems);
// without a bus or when that call fails, opens the file's folder with xdg-open.
class DesktopFileRevealer : public FileRevealer {
public:
    void reveal(const QString& path) override;
    // The fallback alone: the program and its arguments, never through a shell.
    static QString fallbackProgram() { return QStringLiteral("xdg-open"); }
    static QStringList fallbackArguments(const QString& path);
    static void openFolder(const QString& path);
};

} // namespace plenzo
