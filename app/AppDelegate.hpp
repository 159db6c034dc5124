#pragma once
#include <QObject>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>

namespace plenzo {

class AlertPresenter;
class DropWindowController;
class FileRevealer;
class OpenPanel;
class PlenzoWindowController;

// The application object: start-up, the intake of files handed over by "Open
// With" (the command line and later launches), the drop window and the job
// window of the one running job. Lives on the main thread.
class AppDelegate : public QObject {
    Q_OBJECT
public:
    struct Services {
        std::shared_ptr<OpenPanel> openPanel;
        std::shared_ptr<AlertPresenter> alerts;
        std::shared_ptr<FileRevealer> revealer;
        std::function<void()> terminate; // ends the application
    };
    // The job itself runs elsewhere; the delegate starts and cancels it.
    struct Job {
        std::function<void(const QString& videoPath, const QString& audioPath)> start;
        std::function<void()> cancel;
        std::function<void()> openedWith; // the first "Open With" delivery came
    };

    explicit AppDelegate(Services services, QObject* parent = nullptr);
    ~AppDelegate() override;

    // The application's delegate, when there is one.
    static AppDelegate* shared();

    void setJob(Job job) { job_ = std::move(job); }

    // Messages of the application.
    void applicationDidFinishLaunching();
    void applicationOpenFiles(const QStringList& paths);
    void showDropWindow();

    void completeLaunch();
    void handleOpenedFiles(const QStringList& paths);
    void startMuxJob(const QString& videoPath, const QString& audioPath);
    void cancelMuxJob();

    // The job window, as the running job sees it (main thread only).
    // Makes a new job window and puts it on screen; false when its interface file
    // is missing.
    bool openJobWindow(bool launchedByOpenWith);
    // Shows the job window modally on the drop window when that is on screen,
    // on its own otherwise.
    void presentJobWindow();
    void setJobProgress(double percent);
    void setJobStatus(const QString& status);
    void showJobFailure(const QString& log);
    void closeJobWindow();
    void revealOutput(const QString& path);
    void activate();
    void terminate();

    const QStringList& pendingFiles() const { return pendingFiles_; }
    bool launchedByOpenWith() const { return launchedByOpenWith_; }
    DropWindowController* dropWindowController() const { return dropWindowController_.get(); }
    PlenzoWindowController* plenzoWindowController() const { return plenzoWindowController_.get(); }

private:
    void makeDropWindowController();
    void dropWindowClosed();

    Services services_;
    Job job_;
    std::shared_ptr<PlenzoWindowController> plenzoWindowController_;
    std::unique_ptr<DropWindowController> dropWindowController_;
    QStringList pendingFiles_;
    bool launchedByOpenWith_ = false;
};

} // namespace plenzo
