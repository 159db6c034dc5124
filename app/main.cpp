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
#include <QSocketNotifier>
#include <QUrl>

#include <cerrno>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

namespace {

// A termination request (logging out, kill, Ctrl+C in a terminal) ends Plenzo
// the way quitting does, so that a running job is stopped and its unfinished
// movie removed, instead of being left under the name of a finished one. The
// handler only writes a byte; the event loop reads it and quits.
int terminationPipe[2] = {-1, -1};

void onTerminationSignal(int) {
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] auto written = ::write(terminationPipe[1], &byte, 1);
    errno = saved;
}

void quitOnTerminationSignals(QObject* owner) {
    if (::pipe2(terminationPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        platform::systemLog("termination requests will end Plenzo at once: no pipe for them");
        return;
    }
    auto* notifier = new QSocketNotifier(terminationPipe[0], QSocketNotifier::Read, owner);
    QObject::connect(notifier, &QSocketNotifier::activated, owner, [] {
        char bytes[16];
        while (::read(terminationPipe[0], bytes, sizeof bytes) > 0) {
        }
        platform::systemLog("termination requested: quitting");
        QCoreApplication::quit();
    });
    struct sigaction action {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(signal, &action, nullptr);
}

} // namespace

int main(int argc, char** argv) {
    // The toolkit sees none of the arguments: each one is a file handed over, also
    // one named like a toolkit option ("-reverse", or "-platform" taking the next
    // file as its value). Its settings come from the environment instead.
    int toolkitArgc = 1;
    QApplication app(toolkitArgc, argv);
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
    // The arguments are taken from their bytes, since file names need not be UTF-8.
    QStringList files;
    for (int i = 1; i < argc; ++i) {
        const QString argument = plenzo::pathFromNative(QByteArray(argv[i]));
        // An empty argument names no file (and would come out as an empty, not an
        // absolute, path).
        if (argument.isEmpty()) {
            platform::systemLog("ignoring an empty argument");
            continue;
        }
        if (!argument.startsWith(QLatin1String("file:"), Qt::CaseInsensitive)) {
            files << plenzo::absolutePath(argument);
            continue;
        }
        const QString path = plenzo::localFilePath(QUrl(argument));
        if (path.isEmpty())
            platform::systemLog(("ignoring argument that is not a local file: " + argument).toStdString());
        else
            files << plenzo::absolutePath(path);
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
    quitOnTerminationSignals(&app);

    delegate.applicationDidFinishLaunching();
    if (!files.isEmpty()) delegate.applicationOpenFiles(files);
    const int status = QApplication::exec();
    channel.stopListening();
    // Stops a job still running and removes its unfinished output.
    job->prepareForTermination();
    return status;
}
