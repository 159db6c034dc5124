#include "app/AlertPresenter.hpp"

#include <QLabel>
#include <QMessageBox>

namespace plenzo {

void MessageBoxAlertPresenter::showCritical(QWidget* parent, const QString& title, const QString& informativeText) {
    QMessageBox box(parent);
    box.setIcon(QMessageBox::Critical);
    box.setWindowTitle(title);
    box.setText(title);
    box.setInformativeText(informativeText);
    // The text holds file names, which may look like markup; it is shown as it is.
    if (auto* label = box.findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel")))
        label->setTextFormat(Qt::PlainText);
    box.setStandardButtons(QMessageBox::Ok);
    box.setWindowFlag(Qt::WindowStaysOnTopHint, true);
    box.exec();
}

} // namespace plenzo
