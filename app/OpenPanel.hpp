#pragma once
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>

class QWidget;

namespace plenzo {

// Lets the user choose files. Behind an interface so that tests never block on a modal.
class OpenPanel {
public:
    virtual ~OpenPanel() = default;
    // Runs modally over files with the given extensions (in that order; folders can
    // never be chosen). The chosen paths, or nothing when the user does not confirm.
    virtual std::optional<QStringList> run(const QStringList& extensions, bool allowsMultipleSelection,
                                           QWidget* parent) = 0;
};

// The desktop's file dialog.
class FileDialogOpenPanel : public OpenPanel {
public:
    std::optional<QStringList> run(const QStringList& extensions, bool allowsMultipleSelection,
                                   QWidget* parent) override;
    // The dialog's name filter for the extensions, e.g. "Media Files (*.wav *.WAV ...)".
    static QString nameFilter(const QStringList& extensions);
};

} // namespace plenzo
