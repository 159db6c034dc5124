/*
 * Forwards a mux job's interface hooks to the application delegate. Each hook first checks that it
 * runs on the main queue, then calls the delegate if it still exists, converting std::string text
 * and native paths to QString. attach connects the two sides: the job gets this adapter, and the
 * delegate gets start, cancel and Open With callbacks that reach the job.
 */
#include "app/DesktopJobUi.hpp"

#include "app/AppDelegate.hpp"
#include "app/LocalFile.hpp"
#include "platform/dispatch/DispatchQueue.hpp"

namespace plenzo {

namespace {
// Widgets live on the main thread; a hook from anywhere else is a bug of the caller.
void onMainOnly() { platform::dispatchPreconditionOnQueue(*platform::DispatchQueue::main()); }
} // namespace

DesktopJobUi::DesktopJobUi(AppDelegate* delegate) : delegate_(delegate) {}

bool DesktopJobUi::openJobWindow(bool launchedByOpenWith) {
    onMainOnly();
    // Once the delegate is gone this returns false, the same answer as a window that could not be
    // made.
    return delegate_ && delegate_->openJobWindow(launchedByOpenWith);
}

void DesktopJobUi::presentJobWindow() {
    onMainOnly();
    if (delegate_) delegate_->presentJobWindow();
}

void DesktopJobUi::setProgress(double percent) {
    onMainOnly();
    if (delegate_) delegate_->setJobProgress(percent);
}

void DesktopJobUi::setStatus(const std::string& text) {
    onMainOnly();
    if (delegate_) delegate_->setJobStatus(QString::fromStdString(text));
}

void DesktopJobUi::closeJobWindow() {
    onMainOnly();
    if (delegate_) delegate_->closeJobWindow();
}

void DesktopJobUi::showFailureAlert(const std::string& executionLog) {
    onMainOnly();
    if (delegate_) delegate_->showJobFailure(QString::fromStdString(executionLog));
}

void DesktopJobUi::revealInFileManager(const std::string& path) {
    onMainOnly();
    // The job passes a native path; pathFromNative turns its bytes back into the QString the
    // delegate expects.
    if (delegate_) delegate_->revealOutput(pathFromNative(QByteArray::fromStdString(path)));
}

void DesktopJobUi::terminateApplication() {
    onMainOnly();
    if (delegate_) delegate_->terminate();
}

std::shared_ptr<MuxJob> DesktopJobUi::attach(AppDelegate& delegate, MuxJob::Timing timing) {
    auto job = MuxJob::make(std::make_shared<DesktopJobUi>(&delegate), timing);
    // The callbacks hold only a weak reference, so the delegate does not keep the job alive. The
    // caller must keep the returned pointer; once it is released, every callback does nothing.
    std::weak_ptr<MuxJob> weak = job;
    delegate.setJob({
        [weak](const QString& video, const QString& audio) {
            if (auto j = weak.lock()) j->startMuxJob(nativePath(video).toStdString(), nativePath(audio).toStdString());
        },
        [weak] {
            if (auto j = weak.lock()) j->cancelMuxJob();
        },
        [weak] {
            if (auto j = weak.lock()) j->setLaunchedByOpenWith(true);
        },
    });
    return job;
}

} // namespace plenzo
