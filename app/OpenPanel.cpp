#include "app/OpenPanel.hpp"

#include <QFileDialog>

namespace plenzo {

QString FileDialogOpenPanel::nameFilter(const QStringList& extensions) {
    // Extensions are matched without regard to case, as the desktop's own content
    // types are: a camera's CLIP.MOV must be choosable too.
    QStringList patterns;
    for (const QString& extension : extensions) {
        patterns << QStringLiteral("*.") + extension.toLower();
        if (extension.toUpper() != extension.toLower()) patterns << QStringLiteral("*.") + extension.toUpper();
    }
    return QStringLiteral("Media Files (%1)").arg(patterns.join(QLatin1Char(' ')));
}

std::optional<QStringList> FileDialogOpenPanel::run(const QStringList& extensions, bool allowsMultipleSelection,
                                                    QWidget* parent) {
    QFileDialog dialog(parent);
    dialog.setFileMode(allowsMultipleSelection ? QFileDialog::ExistingFiles : QFileDialog::ExistingFile);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setNameFilter(nameFilter(extensions));
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    const QStringList chosen = dialog.selectedFiles();
    if (chosen.isEmpty()) return std::nullopt;
    return chosen;
}

} // namespace plenzo
