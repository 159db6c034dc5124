#pragma once
#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>

namespace plenzo {

// A controller of one window described by an interface file (<name>.ui) that is
// loaded at run time on the first request for the window. A missing or broken
// file leaves the controller without a window; callers check for that.
class WindowController : public QObject {
    Q_OBJECT
public:
    explicit WindowController(QString interfaceName, QObject* parent = nullptr);
    ~WindowController() override;

    const QString& interfaceName() const { return interfaceName_; }
    // Loads the interface file on first use and runs windowDidLoad(); null when
    // the file could not be loaded.
    QWidget* window();
    bool isWindowLoaded() const { return !window_.isNull(); }
    // Puts the window on screen and in front.
    void showWindow();
    // Centres the window on its screen.
    void center();

    // Where the interface files lie; by default the "ui" folder beside the program.
    static void setInterfaceDirectory(const QString& directory);
    static QString interfaceDirectory();

protected:
    virtual void windowDidLoad() {}
    // The named object of the loaded window, when it has the expected type.
    template <class T>
    T* outlet(const char* name) const {
        return window_ ? window_->findChild<T*>(QString::fromLatin1(name)) : nullptr;
    }
    // Connects every button and action of the window whose "action" property names
    // an action of this controller (for example "openFile:").
    void connectActions();
    // Runs the named action; false when the controller has no such action.
    virtual bool performAction(const QString& action) {
        (void)action;
        return false;
    }
private:
    QString interfaceName_;
    QPointer<QWidget> window_;
    bool loadAttempted_ = false;
};

} // namespace plenzo
