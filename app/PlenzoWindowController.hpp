#pragma once
#include "app/WindowController.hpp"

#include <QPointer>
#include <functional>
#include <memory>

#include <QAbstractButton>
#include <QLabel>
#include <QProgressBar>

namespace plenzo {

class AlertPresenter;

// The job window: progress bar, status line, cancel button and icon. A new
// controller is made for every job.
class PlenzoWindowController : public WindowController, public std::enable_shared_from_this<PlenzoWindowController> {
    Q_OBJECT
public:
    static constexpr const char* kInterfaceName = "PlenzoWindowController";
    explicit PlenzoWindowController(std::shared_ptr<AlertPresenter> alerts);

    // Outlets (null until the window is loaded, or when the file lacks them).
    QProgressBar* progressIndicator() const { return progressIndicator_; }
    QLabel* statusLabel() const { return statusLabel_; }
    QAbstractButton* cancelButton() const { return cancelButton_; }
    QLabel* iconImageView() const { return iconImageView_; }

    bool launchedByOpenWith = false;

    // Called when the cancel button is pressed.
    std::function<void()> onCancel;
    // Ends the application; called when the window of an Open With job closes.
    std::function<void()> onTerminate;

    void cancel();
    // Closes the window and shows the critical alert with the job's log. After an
    // Open With job the application ends once the alert has been dismissed.
    void showFailure(const QString& log);
    void close();

protected:
    void windowDidLoad() override;
    bool performAction(const QString& action) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void windowWillClose();

    std::shared_ptr<AlertPresenter> alerts_;
    QPointer<QProgressBar> progressIndicator_;
    QPointer<QLabel> statusLabel_;
    QPointer<QAbstractButton> cancelButton_;
    QPointer<QLabel> iconImageView_;
    bool holdTermination_ = false;
};

} // namespace plenzo
