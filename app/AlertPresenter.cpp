#include "app/AlertPresenter.hpp"

#include <QMessageBox>

namespace plenzo {

void MessageBoxAlertPresenter::showCritical(QWidget* parent, const QString& title, const QString& informativeText) {
    QMessageBox box(parent);
    box.setIcon(QMessageBox::Critical);
    box.setWindowTitle(title);
    box.setText(title);
    box.setInformativeText(informativeText);
    box.setStandardButtons(QMessageBox::Ok);
    box.setWindowFlag(Qt::WindowStaysOnTopHint, true);
    box.exec();
}

} // namespace plenzo
