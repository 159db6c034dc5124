#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace platform::media {
class ExportSession;
}

namespace plenzo {

// What the job needs from the desktop side. Every call comes on the main queue
// (platform::DispatchQueue::main(), which the desktop app bridges into its own loop).
class JobUi {
public:
    virtual ~JobUi() = default;

    // Makes a new job window (releasing the previous one) and puts it on screen.
    // Returns false when the window could not be made: the job is then dropped.
    virtual bool openJobWindow(bool launchedByOpenWith) = 0;
    // The job goes ahead: attach the window as a sheet on the main window when there
    // is one, otherwise show it on its own.
    virtual void presentJobWindow() = 0;
    // Progress bar value, 0 to 100. Ignored when there is no job window.
    virtual void setProgress(double percent) = 0;
    // Status line text. Ignored when there is no job window.
    virtual void setStatus(const std::string& text) = 0;
    // Closes the job window if there is one (closing it ends the application after
    // an Open With job).
    virtual void closeJobWindow() = 0;
    // Closes the job window, then shows the critical alert "Plenzoing Failed" with
    // the execution log as its text. Ignored when there is no job window.
    virtual void showFailureAlert(const std::string& executionLog) = 0;
    // Shows the folder of `path` in the file manager with the file selected; the job
    // neither waits for it nor looks at its outcome.
    virtual void revealInFileManager(const std::string& path) = 0;
    virtual void terminateApplication() = 0;
};

// The mux job of the application: joins the first video track of one file with the
// first audio track of another into a new movie beside the video, by stream copy.
//
// The object lives for the whole run and is owned by the main thread: every public
// operation must be called on the main queue, and all of its state (execution log,
// cancel flag, export session) is touched there only. The background work posts its
// results back to the main queue, so nothing here needs a lock.
class MuxJob : public std::enable_shared_from_this<MuxJob> {
public:
    // The half-second steps of a job; tests shorten them.
    struct Timing {
        std::chrono::milliseconds startDelay{500};
        std::chrono::milliseconds progressInterval{500};
        std::chrono::milliseconds closeDelay{500};
    };

    static std::shared_ptr<MuxJob> make(std::shared_ptr<JobUi> ui);
    static std::shared_ptr<MuxJob> make(std::shared_ptr<JobUi> ui, Timing timing);
    ~MuxJob();
    MuxJob(const MuxJob&) = delete;
    MuxJob& operator=(const MuxJob&) = delete;

    // Set to true by the first Open With delivery and never cleared. Read when a job
    // starts (copied to the job window), when it completes (no reveal) and when it is
    // cancelled (terminate instead of closing the window).
    bool launchedByOpenWith() const;
    void setLaunchedByOpenWith(bool value);

    // The job start. Clears the execution log and the cancel flag, opens the job
    // window, refuses an incompatible pair through the failure alert, and otherwise
    // presents the window and starts the work after the start delay on a background
    // queue. A start while another job runs is refused with a log line and changes
    // nothing of the running job. A start that comes before the failure alert of the
    // job before has come up waits until it has.
    void startMuxJob(const std::string& videoPath, const std::string& audioPath);

    // The job window's cancel button: sets the cancel flag (kept until the next job
    // start), stops the export, and after the close delay closes the job window or,
    // after Open With, ends the application. A cancel before the export has begun
    // stops the job before any file is written.
    void cancelMuxJob();

    // Appends `message` and one line feed to the execution log, writes the message to
    // the system log, and then, on a later turn of the main queue, shows the failure
    // alert with the whole execution log.
    void reportFailure(const std::string& message);

    // Called once when the application is about to end: cancels the running job and
    // waits until its writer has stopped and removed its unfinished output.
    void prepareForTermination();

    const std::string& executionLog() const;
    bool isCancelled() const;
    // True from a job start that goes ahead until that job's outcome has been handled.
    bool isRunning() const;
    std::shared_ptr<platform::media::ExportSession> exportSession() const;

    struct Job;

private:
    MuxJob(std::shared_ptr<JobUi> ui, Timing timing);

    struct Task;
    void stopCancelledJob(const std::shared_ptr<Job>& job);
    void startExport(const std::shared_ptr<Job>& job, std::shared_ptr<platform::media::ExportSession> session);
    void progressTick(const std::shared_ptr<Job>& job);
    void completeExport(const std::shared_ptr<Job>& job);
    void giveBackUnusedName(const std::shared_ptr<Job>& job);
    void failJob(const std::shared_ptr<Job>& job, const std::string& message);
    void endJob(const std::shared_ptr<Job>& job);
    void closeOrTerminate();
    void closeJobWindow();
    // Runs `close` after the close delay, unless another job has opened its window by then.
    void closeLater(void (MuxJob::*close)());

    std::shared_ptr<JobUi> ui_;
    Timing timing_;
    bool launchedByOpenWith_ = false;
    bool isCancelled_ = false;
    std::string executionLog_;
    std::shared_ptr<platform::media::ExportSession> exportSession_;
    std::shared_ptr<Job> current_;
    // Counts the job windows opened, so that a delayed close knows whose window it was.
    std::uint64_t windowsOpened_ = 0;
    // Failure alerts posted to the main queue that have not come up yet.
    int alertsPending_ = 0;
};

} // namespace plenzo
