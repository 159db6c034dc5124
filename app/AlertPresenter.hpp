#pragma once
#include <QString>

class QWidget;

namespace plenzo {

// Shows a critical alert and waits until the user dismisses it. Behind an
// interface so that tests never block on a modal.
class AlertPresenter {
public:
    virtual ~AlertPresenter() = default;
    virtual void showCritical(QWidget* parent, const QString& title, const QString& informativeText) = 0;
};

// The desktop's message box with its single default button.
class MessageBoxAlertPresenter : public AlertPresenter {
public:
    void showCritical(QWidget* parent, const QString& title, const QString& informativeText) override;
};

} // namespace plenzo
