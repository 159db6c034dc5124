/*
 * Fetches the progress bar and status label outlets once the interface file has loaded, then
 * floats the window above others, centres it and brings it forward.
 */
#include "app/ProgressWindowController.hpp"

#include <QLabel>
#include <QProgressBar>

namespace plenzo {

ProgressWindowController::ProgressWindowController() : WindowController(QString::fromLatin1(kInterfaceName)) {}

void ProgressWindowController::windowDidLoad() {
    progressIndicator_ = outlet<QProgressBar>("progressIndicator");
    statusLabel_ = outlet<QLabel>("statusLabel");
    QWidget* w = window();
    w->setWindowFlag(Qt::WindowStaysOnTopHint, true);
    center();
    w->show();
    w->raise();
}

} // namespace plenzo
