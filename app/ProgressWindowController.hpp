#pragma once
#include "app/WindowController.hpp"

#include <QPointer>

#include <QLabel>
#include <QProgressBar>

namespace plenzo {

// A plain progress window (interface file "ProgressWindow"): progress bar and
// status line, floating and centred when loaded, without a cancel button. The
// program's jobs use the job window instead.
class ProgressWindowController : public WindowController {
    Q_OBJECT
public:
    static constexpr const char* kInterfaceName = "ProgressWindow";
    ProgressWindowController();

    QProgressBar* progressIndicator() const { return progressIndicator_; }
    QLabel* statusLabel() const { return statusLabel_; }

protected:
    void windowDidLoad() override;

private:
    QPointer<QProgressBar> progressIndicator_;
    QPointer<QLabel> statusLabel_;
};

} // namespace plenzo
