#include "app/engine/MuxJob.hpp"

#include "app/engine/FilePath.hpp"
#include "app/engine/JobMessages.hpp"
#include "app/engine/MediaTables.hpp"
#include "app/engine/OutputNaming.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/foundation/Fatal.hpp"
#include "platform/foundation/SystemLog.hpp"
#include "platform/media/Asset.hpp"
#include "platform/media/Composition.hpp"
#include "platform/media/ExportSession.hpp"

#include <atomic>
#include <filesystem>
#include <future>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <variant>

namespace plenzo {

using platform::systemLog;
using platform::media::Asset;
using platform::media::Composition;
using platform::media::ExportSession;
using platform::media::ExportStatus;
using platform::media::MediaTime;
using platform::media::MediaType;
using platform::media::TimeRange;

struct MuxJob::Job {
    Job(std::string video, std::string audio) : videoPath(std::move(video)), audioPath(std::move(audio)) {}

    const std::string videoPath;
    const std::string audioPath;
    // Set on the main queue by a cancel; read by the background task as well.
    std::atomic<bool> cancelled{false};
    // Written by the background task before it ends; read on the main queue only after
    // the task has posted or ended.
    std::string outputPath;
    std::optional<ReservedFile> reservedOutput;
    std::promise<void> taskDone;
    std::shared_future<void> taskFinished = taskDone.get_future().share();
    // Main queue only.
    std::shared_ptr<ExportSession> session;
    bool exportStarted = false;
    bool timerStopped = false;
};

namespace {

void postToMain(const std::weak_ptr<MuxJob>& owner, std::function<void(MuxJob&)> work,
                std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
    auto block = [owner, work = std::move(work)] {
        if (auto self = owner.lock()) work(*self);
    };
    if (delay.count() == 0)
        platform::DispatchQueue::main()->async(std::move(block));
    else
        platform::DispatchQueue::main()->asyncAfter(delay, std::move(block));
}

void requireMainQueue() { platform::dispatchPreconditionOnQueue(*platform::DispatchQueue::main()); }

bool somethingExistsAt(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

// Builds the composition of the job: the first video track of the video file and the
// first audio track of the audio file, both from zero for the video's length. Gives
// the failure text instead when a step fails.
std::variant<std::string, std::shared_ptr<Composition>> composeTracks(const std::string& V, const std::string& A) {
    namespace messages = plenzo::messages;
    auto videoAsset = Asset::make(V);
    auto composition = Composition::make();

    auto videoTracks = videoAsset->loadTracks(MediaType::video);
    if (!videoTracks) return messages::videoNotLoadable(V);
    if (videoTracks->empty()) return messages::noVideoTrack(V);
    // A composition that refuses the track would give a movie without picture;
    // that is a failure, not a success.
    auto* videoTrack = composition->addMutableTrack(MediaType::video);
    if (!videoTrack) return messages::videoInsertion("The movie cannot take a video track.", V, A);
    auto videoDuration = videoAsset->loadDuration();
    if (!videoDuration) return messages::videoInsertion(videoDuration.error().localizedDescription(), V, A);
    if (auto inserted = videoTrack->insertTimeRange(TimeRange{MediaTime::zero(), *videoDuration}, videoTracks->front(),
                                                    MediaTime::zero());
        !inserted)
        return messages::videoInsertion(inserted.error().localizedDescription(), V, A);

    if (!somethingExistsAt(A)) return messages::audioMissing(A);
    auto audioAsset = Asset::make(A);
    auto audioTracks = audioAsset->loadTracks(MediaType::audio);
    if (!audioTracks) return messages::audioNotLoadable(V, A);
    if (audioTracks->empty()) return messages::noAudioTrack(A);
    auto* audioTrack = composition->addMutableTrack(MediaType::audio);
    if (!audioTrack) return messages::audioInsertion("The movie cannot take an audio track.", V, A);
    auto audioLength = videoAsset->loadDuration();
    if (!audioLength) return messages::audioInsertion(audioLength.error().localizedDescription(), V, A);
    if (auto inserted = audioTrack->insertTimeRange(TimeRange{MediaTime::zero(), *audioLength}, audioTracks->front(),
                                                    MediaTime::zero());
        !inserted)
        return messages::audioInsertion(inserted.error().localizedDescription(), V, A);
    return composition;
}

std::string absolutePath(const std::string& path) {
    if (path.empty() || path.front() == '/') return path;
    std::error_code error;
    auto absolute = std::filesystem::absolute(path, error);
    return error ? path : absolute.string();
}

} // namespace

// The background half of a job: composition, choice of the output and creation of the
// export session. It touches none of the job controller's state; every outcome is
// posted to the main queue.
struct MuxJob::Task {
    std::weak_ptr<MuxJob> owner;
    std::shared_ptr<Job> job;

    static void beginMuxTask(const std::weak_ptr<MuxJob>& owner, const std::shared_ptr<Job>& job) {
        struct SignalEnd {
            Job& job;
            ~SignalEnd() { job.taskDone.set_value(); }
        } signalEnd{*job};
        systemLog(messages::startingJob(job->videoPath, job->audioPath));
        Task task{owner, job};
        if (job->cancelled) return task.stopCancelled();
        auto composed = composeTracks(job->videoPath, job->audioPath);
        if (auto* message = std::get_if<std::string>(&composed)) return task.fail(std::move(*message));
        if (job->cancelled) return task.stopCancelled();
        task.exportVideo(std::get<std::shared_ptr<Composition>>(std::move(composed)));
    }

    // Chooses the container and the output name (reserving it), creates the export
    // session, and hands it to the main queue, which starts it.
    void exportVideo(const std::shared_ptr<Composition>& composition) const {
        const std::string& V = job->videoPath;
        const std::string& A = job->audioPath;
        const OutputContainer container = outputContainerFor(V);
        if (container.unsupportedExtension) systemLog(messages::unsupportedVideoFormat(*container.unsupportedExtension));
        auto session = ExportSession::make(composition);
        if (!session) return fail(messages::noExportSession(V, A));

        const std::string folder = deletingLastPathComponent(V);
        const std::string baseName = deletingPathExtension(lastPathComponent(V)) + std::string(messages::outputSuffix);
        // A video named to the file system's limit still gets its movie: the part taken
        // from its name gives way, the suffix stays.
        ReservedFile reserved;
        auto output = reserveUniqueOutputURL(folder, baseName, container.fileExtension, messages::outputSuffix.size(),
                                             &reserved);
        if (!output) return fail(messages::exportFailed(output.error(), V, A));
        job->outputPath = *output;
        job->reservedOutput = reserved;
        session->setOutputURL(*output);
        session->setOutputFileType(container.fileType);
        postToMain(owner, [job = job, session](MuxJob& self) { self.startExport(job, session); });
    }

    void fail(std::string message) const {
        postToMain(owner, [job = job, message = std::move(message)](MuxJob& self) { self.failJob(job, message); });
    }
    void stopCancelled() const {
        postToMain(owner, [job = job](MuxJob& self) { self.stopCancelledJob(job); });
    }
};

std::shared_ptr<MuxJob> MuxJob::make(std::shared_ptr<JobUi> ui) { return make(std::move(ui), Timing{}); }

std::shared_ptr<MuxJob> MuxJob::make(std::shared_ptr<JobUi> ui, Timing timing) {
    return std::shared_ptr<MuxJob>(new MuxJob(std::move(ui), timing));
}

MuxJob::MuxJob(std::shared_ptr<JobUi> ui, Timing timing) : ui_(std::move(ui)), timing_(timing) {
    platform::precondition(ui_ != nullptr, "MuxJob needs a JobUi.");
}
MuxJob::~MuxJob() = default;

bool MuxJob::launchedByOpenWith() const { return launchedByOpenWith_; }
void MuxJob::setLaunchedByOpenWith(bool value) {
    requireMainQueue();
    launchedByOpenWith_ = value;
}
const std::string& MuxJob::executionLog() const { return executionLog_; }
bool MuxJob::isCancelled() const { return isCancelled_; }
bool MuxJob::isRunning() const { return current_ != nullptr; }
std::shared_ptr<ExportSession> MuxJob::exportSession() const { return exportSession_; }

void MuxJob::startMuxJob(const std::string& videoPath, const std::string& audioPath) {
    requireMainQueue();
    // The failure alert of the job before, still waiting on the main queue, closes
    // the current job window and shows the execution log as it is then: it must
    // still find that job's window and log, so this start comes after it.
    if (alertsPending_ > 0) {
        postToMain(weak_from_this(),
                   [videoPath, audioPath](MuxJob& self) { self.startMuxJob(videoPath, audioPath); });
        return;
    }
    const std::string V = absolutePath(videoPath);
    const std::string A = absolutePath(audioPath);
    // Two jobs would share the log, the cancel flag and the window; the running one
    // keeps them.
    if (current_) {
        systemLog(messages::jobAlreadyRunning(V, A));
        return;
    }
    executionLog_.clear();
    isCancelled_ = false;
    if (!ui_->openJobWindow(launchedByOpenWith_)) {
        systemLog(messages::windowNotInstantiated);
        return;
    }
    ++windowsOpened_;
    if (isIncompatiblePair(V, A)) {
        reportFailure(messages::incompatibleFormats(V, A));
        return;
    }
    ui_->presentJobWindow();
    ui_->setProgress(0.0);
    ui_->setStatus(messages::statusRunning);

    auto job = std::make_shared<Job>(V, A);
    current_ = job;
    platform::DispatchQueue::global()->asyncAfter(timing_.startDelay,
                                                  [owner = weak_from_this(), job] { Task::beginMuxTask(owner, job); });
}

void MuxJob::reportFailure(const std::string& message) {
    requireMainQueue();
    executionLog_ += message;
    executionLog_ += '\n';
    systemLog(message);
    ++alertsPending_;
    postToMain(weak_from_this(), [](MuxJob& self) {
        --self.alertsPending_;
        self.ui_->showFailureAlert(self.executionLog_);
    });
}

void MuxJob::failJob(const std::shared_ptr<Job>& job, const std::string& message) {
    reportFailure(message);
    endJob(job);
}

void MuxJob::endJob(const std::shared_ptr<Job>& job) {
    if (current_ == job) current_.reset();
}

void MuxJob::stopCancelledJob(const std::shared_ptr<Job>& job) {
    // The cancel came before the export began: the name reserved for the output is
    // given back and nothing is written.
    giveBackReservedName(job->outputPath, job->reservedOutput);
    systemLog(messages::exportCancelled);
    endJob(job);
}

void MuxJob::startExport(const std::shared_ptr<Job>& job, std::shared_ptr<ExportSession> session) {
    if (job->cancelled) return stopCancelledJob(job);
    job->session = session;
    exportSession_ = session;
    job->exportStarted = true;
    progressTick(job);
    session->exportAsynchronously([owner = weak_from_this(), job] {
        postToMain(owner, [job](MuxJob& self) { self.completeExport(job); });
    });
}

void MuxJob::progressTick(const std::shared_ptr<Job>& job) {
    if (job->timerStopped) return;
    const float fraction = job->session->progress();
    postToMain(weak_from_this(), [job, fraction](MuxJob& self) {
        if (job->timerStopped) return;
        if (self.isCancelled_) {
            systemLog(messages::stoppingExport);
            job->timerStopped = true;
            return;
        }
        self.ui_->setProgress(double(fraction) * 100.0);
    });
    postToMain(weak_from_this(), [job](MuxJob& self) { self.progressTick(job); }, timing_.progressInterval);
}

void MuxJob::completeExport(const std::shared_ptr<Job>& job) {
    job->timerStopped = true;
    const std::string& V = job->videoPath;
    const std::string& A = job->audioPath;
    giveBackUnusedName(job);
    if (isCancelled_) {
        systemLog(messages::exportCancelled);
    } else if (job->session->status() == ExportStatus::completed) {
        systemLog(messages::completed);
        systemLog(messages::outputVideoPrefix + job->outputPath);
        ui_->setStatus(messages::statusComplete);
        if (!launchedByOpenWith_) {
            systemLog(messages::revealPrefix + job->outputPath);
            ui_->revealInFileManager(job->outputPath);
        }
    } else {
        const auto error = job->session->error();
        reportFailure(messages::exportFailed(error ? error->localizedDescription() : messages::unknownError, V, A));
    }
    closeLater(&MuxJob::closeJobWindow);
    endJob(job);
}

void MuxJob::cancelMuxJob() {
    requireMainQueue();
    systemLog(messages::cancelling);
    isCancelled_ = true;
    if (current_) current_->cancelled = true;
    if (exportSession_) exportSession_->cancelExport();
    closeLater(&MuxJob::closeOrTerminate);
}

void MuxJob::closeLater(void (MuxJob::*close)()) {
    // A job started meanwhile has a window of its own, which this close must not take
    // away (nor end the program under it).
    postToMain(weak_from_this(), [close, opened = windowsOpened_](MuxJob& self) {
        if (self.windowsOpened_ == opened) (self.*close)();
    }, timing_.closeDelay);
}

void MuxJob::closeOrTerminate() {
    if (launchedByOpenWith_)
        ui_->terminateApplication();
    else
        closeJobWindow();
}

void MuxJob::closeJobWindow() { ui_->closeJobWindow(); }

void MuxJob::prepareForTermination() {
    requireMainQueue();
    auto job = current_;
    if (!job) return;
    isCancelled_ = true;
    job->cancelled = true;
    if (job->session) job->session->cancelExport();
    // The background half never waits for the main queue, so waiting here is safe.
    job->taskFinished.wait();
    if (job->exportStarted) {
        job->session->waitUntilFinished();
        giveBackUnusedName(job);
    } else {
        giveBackReservedName(job->outputPath, job->reservedOutput);
    }
}

void MuxJob::giveBackUnusedName(const std::shared_ptr<Job>& job) {
    // An export that ended before it took over the reserved file (no descriptor or
    // thread to write with) leaves that file as it was reserved: empty, under the
    // movie's name. One that took it over removes it itself when it does not finish.
    if (job->session->status() != ExportStatus::completed) giveBackReservedName(job->outputPath, job->reservedOutput);
}

} // namespace plenzo
