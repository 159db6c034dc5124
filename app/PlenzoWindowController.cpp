#include "app/PlenzoWindowController.hpp"

#include "app/AlertPresenter.hpp"

#include <QAbstractButton>
#include <QCloseEvent>
#include <QLabel>
#include <QIcon>
#include <QProgressBar>
#include <QStyle>

namespace plenzo {

PlenzoWindowController::PlenzoWindowController(std::shared_ptr<AlertPresenter> alerts)
    : WindowController(QString::fromLatin1(kInterfaceName)), alerts_(std::move(alerts)) {}

void PlenzoWindowController::windowDidLoad() {
    progressIndicator_ = outlet<QProgressBar>("progressIndicator");
    statusLabel_ = outlet<QLabel>("statusLabel");
    cancelButton_ = outlet<QAbstractButton>("cancelButton");
    iconImageView_ = outlet<QLabel>("iconImageView");
    QWidget* w = window();
    if (iconImageView_ && iconImageView_->pixmap().isNull()) {
        const QIcon icon = QIcon::fromTheme(QStringLiteral("video-x-generic"),
                                            w->style()->standardIcon(QStyle::SP_MediaPlay));
        iconImageView_->setPixmap(icon.pixmap(48, 48));
    }
    // Floating: the job window stays above the drop window and other programs.
    w->setWindowFlag(Qt::WindowStaysOnTopHint, true);
    center();
    w->show();
    w->raise();
    w->installEventFilter(this);
}

bool PlenzoWindowController::performAction(const QString& action) {
    if (action == QLatin1String("cancel:")) {
        cancel();
        return true;
    }
    return false;
}

bool PlenzoWindowController::eventFilter(QObject* watched, QEvent* event) {
    if (watched == window() && event->type() == QEvent::Close) windowWillClose();
    return WindowController::eventFilter(watched, event);
}

void PlenzoWindowController::windowWillClose() {
    if (launchedByOpenWith && !holdTermination_ && onTerminate) onTerminate();
}

void PlenzoWindowController::cancel() {
    if (onCancel) onCancel();
}

void PlenzoWindowController::close() {
    if (QWidget* w = window()) w->close();
}

void PlenzoWindowController::showFailure(const QString& log) {
    // The alert runs a nested event loop in which a new job may replace this
    // controller; stay alive until the alert is done.
    auto self = shared_from_this();
    // Closing the window of an Open With job ends the application: hold that
    // until the user has seen why the job failed.
    holdTermination_ = true;
    close();
    if (alerts_) alerts_->showCritical(nullptr, QStringLiteral("Plenzoing Failed"), log);
    close();
    holdTermination_ = false;
    if (launchedByOpenWith && onTerminate) onTerminate();
}

} // namespace plenzo
