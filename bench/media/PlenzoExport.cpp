// Runs one mux job the way the application does, without a window, and exits when
// it has ended: 0 after "Plenzo complete", 1 after a failure.
// Usage: bench_media_export VIDEO AUDIO
#include "app/engine/MuxJob.hpp"
#include "platform/dispatch/DispatchQueue.hpp"

#include <cstdio>
#include <future>
#include <string>

namespace {

class HeadlessUi : public plenzo::JobUi {
public:
    std::promise<int> ended;

    bool openJobWindow(bool) override { return true; }
    void presentJobWindow() override {}
    void setProgress(double) override {}
    void setStatus(const std::string& text) override {
        if (text == "Plenzo complete") finish(0);
    }
    void closeJobWindow() override {}
    void showFailureAlert(const std::string& log) override {
        std::fputs(log.c_str(), stderr);
        finish(1);
    }
    void revealInFileManager(const std::string&) override {}
    void terminateApplication() override {}

private:
    void finish(int code) {
        if (!done_) ended.set_value(code);
        done_ = true;
    }
    bool done_ = false;
};

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s VIDEO AUDIO\n", argv[0]);
        return 2;
    }
    auto ui = std::make_shared<HeadlessUi>();
    auto ended = ui->ended.get_future();
    // No start delay: the benchmark measures the work, not the pause before it.
    plenzo::MuxJob::Timing timing;
    timing.startDelay = std::chrono::milliseconds(0);
    auto job = plenzo::MuxJob::make(ui, timing);
    // Stands in for "Open With" so that nothing is revealed.
    platform::DispatchQueue::main()->sync([&] {
        job->setLaunchedByOpenWith(true);
        job->startMuxJob(argv[1], argv[2]);
    });
    const int code = ended.get();
    platform::DispatchQueue::main()->sync([&] { job->prepareForTermination(); });
    return code;
}
