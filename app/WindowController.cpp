/*
 * Loads a window's interface file at run time and routes each button's or action's "action"
 * property to the controller. window() loads at most once, then connects the actions and only then
 * calls windowDidLoad(), so subclasses find their outlets and hooks in place. All controllers
 * share one static interface folder.
 */
#include "app/WindowController.hpp"

#include "app/DashedBorderButton.hpp"
#include "platform/foundation/SystemLog.hpp"

#include <QAbstractButton>
#include <QAction>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QScreen>
#include <QUiLoader>

namespace plenzo {

namespace {

// A function-local static, so it exists before anyone sets it; empty means no override.
QString& interfaceDirectoryOverride() {
    static QString directory;
    return directory;
}

// Knows the project's own widget classes besides the stock ones.
class InterfaceLoader : public QUiLoader {
public:
    using QUiLoader::QUiLoader;
    // Both the namespaced and the bare class name give a DashedBorderButton; every other class
    // goes to the stock loader.
    QWidget* createWidget(const QString& className, QWidget* parent, const QString& name) override {
        if (className == QLatin1String("plenzo::DashedBorderButton") || className == QLatin1String("DashedBorderButton")) {
            auto* button = new DashedBorderButton(parent);
            button->setObjectName(name);
            return button;
        }
        return QUiLoader::createWidget(className, parent, name);
    }
};

} // namespace

WindowController::WindowController(QString interfaceName, QObject* parent)
    : QObject(parent), interfaceName_(std::move(interfaceName)) {}

WindowController::~WindowController() {
    // The window is a top-level widget of its own (or a child of the drop window
    // while it is shown modally on it); either way it goes with its controller.
    delete window_.data();
}

void WindowController::setInterfaceDirectory(const QString& directory) { interfaceDirectoryOverride() = directory; }

QString WindowController::interfaceDirectory() {
    if (!interfaceDirectoryOverride().isEmpty()) return interfaceDirectoryOverride();
    return QCoreApplication::applicationDirPath() + QStringLiteral("/ui");
}

QWidget* WindowController::window() {
    // loadAttempted_ makes a failed load final: later calls return null at once instead of
    // reopening the file and logging again.
    if (window_ || loadAttempted_) return window_;
    loadAttempted_ = true;
    const QString path = QDir(interfaceDirectory()).filePath(interfaceName_ + QStringLiteral(".ui"));
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        platform::systemLog(("cannot open interface file " + path + ": " + file.errorString()).toStdString());
        return nullptr;
    }
    InterfaceLoader loader;
    QWidget* loaded = loader.load(&file, nullptr);
    if (!loaded) {
        platform::systemLog(("cannot load interface file " + path + ": " + loader.errorString()).toStdString());
        return nullptr;
    }
    // The widget is loaded without a parent and flagged as a window so that it shows as a
    // top-level window.
    loaded->setWindowFlag(Qt::Window, true);
    window_ = loaded;
    connectActions();
    windowDidLoad();
    return window_;
}

void WindowController::showWindow() {
    QWidget* w = window();
    if (!w) return;
    w->show();
    w->raise();
    w->activateWindow();
}

void WindowController::center() {
    if (!window_) return;
    // Falls back to the primary screen while the widget has none; with no screen at all the window
    // stays where it is.
    QScreen* screen = window_->screen() ? window_->screen() : QGuiApplication::primaryScreen();
    if (!screen) return;
    QRect frame = window_->frameGeometry();
    frame.moveCenter(screen->availableGeometry().center());
    window_->move(frame.topLeft());
}

void WindowController::connectActions() {
    // An action the controller does not handle is only logged, with the sender's object name, so a
    // wrong name in the interface file shows up in the system log.
    const auto hook = [this](QObject* sender, const QString& action) {
        if (!performAction(action))
            platform::systemLog(("interface file " + interfaceName_ + ": " + sender->objectName() +
                                 " names the unknown action " + action)
                                    .toStdString());
    };
    for (auto* button : window_->findChildren<QAbstractButton*>()) {
        const QString action = button->property("action").toString();
        if (action.isEmpty()) continue;
        // hook is captured by value, so it outlives this call; buttons and actions without an
        // "action" property stay unconnected.
        connect(button, &QAbstractButton::clicked, this, [hook, button, action] { hook(button, action); });
    }
    for (auto* item : window_->findChildren<QAction*>()) {
        const QString action = item->property("action").toString();
        if (action.isEmpty()) continue;
        connect(item, &QAction::triggered, this, [hook, item, action] { hook(item, action); });
    }
}

} // namespace plenzo
