#include "app/AppDelegate.hpp"

#include "app/DropWindowController.hpp"
#include "app/engine/MediaTables.hpp"
#include "app/FileRevealer.hpp"
#include "app/PlenzoWindowController.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/foundation/SystemLog.hpp"

#include <QApplication>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QWidget>

namespace plenzo {

namespace {

AppDelegate* sharedDelegate = nullptr;

void log(const QString& text) { platform::systemLog(text.toStdString()); }

// A list of paths printed the way the log has always shown it:
// ["/a/clip.mp4", "/b/song.wav"], with quotes, backslashes and control
// characters escaped inside each path.
QString printedList(const QStringList& paths) {
    QString out = QStringLiteral("[");
    for (qsizetype i = 0; i < paths.size(); ++i) {
        if (i) out += QStringLiteral(", ");
        out += QLatin1Char('"');
        for (const char32_t c : paths[i].toUcs4()) {
            switch (c) {
            case U'\\': out += QStringLiteral("\\\\"); break;
            case U'"': out += QStringLiteral("\\\""); break;
            case U'\'': out += QStringLiteral("\\'"); break;
            case U'\n': out += QStringLiteral("\\n"); break;
            case U'\r': out += QStringLiteral("\\r"); break;
            case U'\t': out += QStringLiteral("\\t"); break;
            case U'\0': out += QStringLiteral("\\0"); break;
            default:
                if (c < 0x20 || c == 0x7f)
                    out += QStringLiteral("\\u{%1}").arg(static_cast<uint>(c), 0, 16);
                else
                    out += QString::fromUcs4(&c, 1);
            }
        }
        out += QLatin1Char('"');
    }
    out += QLatin1Char(']');
    return out;
}

} // namespace

AppDelegate::AppDelegate(Services services, QObject* parent) : QObject(parent), services_(std::move(services)) {
    sharedDelegate = this;
}

AppDelegate::~AppDelegate() {
    if (sharedDelegate == this) sharedDelegate = nullptr;
}

AppDelegate* AppDelegate::shared() { return sharedDelegate; }

void AppDelegate::applicationDidFinishLaunching() {
    log(QStringLiteral("launched"));
    // A later turn of the main queue, so that files handed over at launch are seen first.
    platform::DispatchQueue::main()->async([self = QPointer<AppDelegate>(this)] {
        if (self) self->completeLaunch();
    });
}

void AppDelegate::completeLaunch() {
    if (launchedByOpenWith_) {
        log(QStringLiteral("remaining in accessory mode (Open With detected)"));
        return;
    }
    log(QStringLiteral("switching to regular application mode (No Open With detected)"));
    dropWindowController_.reset();
    makeDropWindowController();
    if (!dropWindowController_) {
        log(QStringLiteral("dropWindowController not instantiated"));
        return;
    }
    dropWindowController_->center();
    dropWindowController_->showWindow();
}

void AppDelegate::makeDropWindowController() {
    if (dropWindowController_) return;
    auto controller = std::make_unique<DropWindowController>(services_.openPanel);
    // Without its interface file the controller has no window and is of no use;
    // a later request tries the file again.
    if (!controller->window()) return;
    controller->onExecute = [this](const QString& video, const QString& audio) { startMuxJob(video, audio); };
    controller->onClose = [this] { dropWindowClosed(); };
    dropWindowController_ = std::move(controller);
}

void AppDelegate::showDropWindow() {
    // Without a controller there is nothing to show; only the launch step logs that.
    makeDropWindowController();
    if (dropWindowController_) dropWindowController_->showWindow();
    activate();
}

void AppDelegate::dropWindowClosed() {
    // Closing the drop window ends a normally launched Plenzo, as closing the
    // main window does on this desktop. (A running job's window is modal on the
    // drop window, so this comes between jobs.) After "Open With" Plenzo keeps
    // waiting for files, and its jobs end it.
    if (!launchedByOpenWith_) terminate();
}

void AppDelegate::applicationOpenFiles(const QStringList& paths) { handleOpenedFiles(paths); }

void AppDelegate::handleOpenedFiles(const QStringList& paths) {
    log(QStringLiteral("application(_:openFiles:) called with files: ") + printedList(paths));
    if (!launchedByOpenWith_ && job_.openedWith) job_.openedWith();
    launchedByOpenWith_ = true;
    pendingFiles_ += paths;
    pendingFiles_.removeDuplicates();

    QStringList videos;
    QStringList audios;
    for (const QString& path : pendingFiles_)
        if (matchesBySuffix(path.toStdString(), videoExtensions())) videos << path;
    for (const QString& path : pendingFiles_)
        if (matchesBySuffix(path.toStdString(), audioExtensions())) audios << path;

    if (videos.size() == 1 && audios.size() == 1) {
        pendingFiles_.clear();
        startMuxJob(videos.first(), audios.first());
        return;
    }
    if (videos.size() > 1 || audios.size() > 1)
        log(QStringLiteral("more than one video or audio file handed over; no job can start from them"));
    log(QStringLiteral("waiting for additional files..."));
}

void AppDelegate::startMuxJob(const QString& videoPath, const QString& audioPath) {
    if (job_.start) job_.start(videoPath, audioPath);
}

void AppDelegate::cancelMuxJob() {
    if (job_.cancel) job_.cancel();
}

bool AppDelegate::openJobWindow(bool launchedByOpenWith) {
    auto controller = std::make_shared<PlenzoWindowController>(services_.alerts);
    if (!controller->window()) return false; // the job logs it and drops itself
    controller->launchedByOpenWith = launchedByOpenWith;
    controller->onCancel = [] {
        if (AppDelegate* delegate = AppDelegate::shared()) delegate->cancelMuxJob();
    };
    // Only the current job's window ends the program: a failure alert of an earlier
    // job, dismissed after a new job has opened its window, leaves that job running.
    controller->onTerminate = [this, self = std::weak_ptr<PlenzoWindowController>(controller)] {
        const auto current = self.lock();
        if (current && current == plenzoWindowController_) terminate();
    };
    plenzoWindowController_ = std::move(controller);
    return true;
}

void AppDelegate::presentJobWindow() {
    if (!plenzoWindowController_) return;
    QWidget* jobWindow = plenzoWindowController_->window();
    if (!jobWindow) return;
    QWidget* dropWindow = dropWindowController_ ? dropWindowController_->window() : nullptr;
    if (dropWindow && dropWindow->isVisible()) {
        // As a sheet: a child of the drop window that blocks it while the job runs.
        jobWindow->hide();
        jobWindow->setParent(dropWindow, jobWindow->windowFlags() | Qt::Dialog);
        jobWindow->setWindowModality(Qt::WindowModal);
        plenzoWindowController_->center();
    }
    plenzoWindowController_->showWindow();
}

void AppDelegate::setJobProgress(double percent) {
    if (!plenzoWindowController_) return;
    if (QProgressBar* bar = plenzoWindowController_->progressIndicator()) bar->setValue(qRound(percent));
}

void AppDelegate::setJobStatus(const QString& status) {
    if (!plenzoWindowController_) return;
    if (QLabel* label = plenzoWindowController_->statusLabel()) label->setText(status);
}

void AppDelegate::showJobFailure(const QString& log) {
    // Held across the alert's modal loop, in case a new job replaces the controller.
    if (auto controller = plenzoWindowController_) controller->showFailure(log);
}

void AppDelegate::closeJobWindow() {
    if (plenzoWindowController_ && plenzoWindowController_->isWindowLoaded()) plenzoWindowController_->close();
}

void AppDelegate::revealOutput(const QString& path) {
    if (services_.revealer) services_.revealer->reveal(path);
}

void AppDelegate::activate() {
    if (!dropWindowController_ || !dropWindowController_->isWindowLoaded()) return;
    QWidget* w = dropWindowController_->window();
    if (!w->isVisible()) return;
    w->raise();
    w->activateWindow();
}

void AppDelegate::terminate() {
    if (services_.terminate) services_.terminate();
}

} // namespace plenzo
