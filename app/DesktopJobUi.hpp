#pragma once
#include "app/engine/MuxJob.hpp"

#include <QPointer>
#include <memory>

namespace plenzo {

class AppDelegate;

// The job's view of the desktop: its hooks land on the application delegate's
// job window. Every hook comes on the main queue.
class DesktopJobUi : public JobUi {
public:
    explicit DesktopJobUi(AppDelegate* delegate);

    bool openJobWindow(bool launchedByOpenWith) override;
    void presentJobWindow() override;
    void setProgress(double percent) override;
    void setStatus(const std::string& text) override;
    void closeJobWindow() override;
    void showFailureAlert(const std::string& executionLog) override;
    void revealInFileManager(const std::string& path) override;
    void terminateApplication() override;

    // Makes the job of the application and lets the delegate start and cancel it.
    static std::shared_ptr<MuxJob> attach(AppDelegate& delegate, MuxJob::Timing timing = {});

private:
    QPointer<AppDelegate> delegate_;
};

} // namespace plenzo
