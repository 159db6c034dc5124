#include "app/AlertPresenter.hpp"
#include "app/AppDelegate.hpp"
#include "app/DesktopJobUi.hpp"
#include "app/FileRevealer.hpp"
#include "app/InstanceChannel.hpp"
#include "app/LocalFile.hpp"
#include "app/OpenPanel.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/foundation/SystemLog.hpp"

#include <QApplication>
#include <QFileInfo>
#include <QUrl>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Plenzo"));
    QApplication::setDesktopFileName(QStringLiteral("plenzo"));
    // Closing windows does not end Plenzo by itself: the delegate decides (an Open
    // With launch waits without any window for its second file).
    QApplication::setQuitOnLastWindowClosed(false);
    platform::DispatchQueue::setMainHost([](std::function<void()> f) {
        QMetaObject::invokeMethod(qApp, std::move(f), Qt::QueuedConnection);
    });

    // Every argument is a file handed over, as a file manager's "Open With" does:
    // a path, relative ones taken against this launch's working folder, or a file
    // URL (some launchers pass those), taken as the local file it names.
    QStringList files;
    const QStringList arguments = QApplication::arguments();
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString& argument = arguments[i];
        // An empty argument names no file (and would come out as an empty, not an
        // absolute, path).
        if (argument.isEmpty()) {
            platform::systemLog("ignoring an empty argument");
            continue;
        }
        if (!argument.startsWith(QLatin1String("file:"), Qt::CaseInsensitive)) {
            files << QFileInfo(argument).absoluteFilePath();
            continue;
        }
        const QString path = plenzo::localFilePath(QUrl(argument));
        if (path.isEmpty())
            platform::systemLog(("ignoring argument that is not a local file: " + argument).toStdString());
        else
            files << QFileInfo(path).absoluteFilePath();
    }

    plenzo::InstanceChannel channel;
    switch (channel.claim(files)) {
    case plenzo::InstanceChannel::Role::handedOver: return 0;
    case plenzo::InstanceChannel::Role::failed: return 1;
    case plenzo::InstanceChannel::Role::running:
    case plenzo::InstanceChannel::Role::standalone: break;
    }

    plenzo::AppDelegate delegate({
        std::make_shared<plenzo::FileDialogOpenPanel>(),
        std::make_shared<plenzo::MessageBoxAlertPresenter>(),
        std::make_shared<plenzo::DesktopFileRevealer>(),
        [] { QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection); },
    });
    QObject::connect(&channel, &plenzo::InstanceChannel::filesReceived, &delegate,
                     &plenzo::AppDelegate::applicationOpenFiles);
    QObject::connect(&channel, &plenzo::InstanceChannel::showRequested, &delegate,
                     &plenzo::AppDelegate::showDropWindow);

    const auto job = plenzo::DesktopJobUi::attach(delegate);

    delegate.applicationDidFinishLaunching();
    if (!files.isEmpty()) delegate.applicationOpenFiles(files);
    const int status = QApplication::exec();
    channel.stopListening();
    // Stops a job still running and removes its unfinished output.
    job->prepareForTermination();
    return status;
}
