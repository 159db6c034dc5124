/*
 * Runs the drop window that collects one video path and one audio path before a job can start.
 * Paths come from drops on the window, which an event filter handles, or from open panels, and are
 * kept in two optionals. After each change, refreshDropTargets rewrites the button titles, sets
 * canPlenzo and switches the dashed outlines. executePlenzo hands the pair to onExecute. Widgets
 * are found by name after the interface file loads, and any of them may be missing.
 */
#include "app/DropWindowController.hpp"

#include "app/DashedBorderButton.hpp"
#include "app/engine/MediaTables.hpp"
#include "app/LocalFile.hpp"
#include "app/OpenPanel.hpp"
#include "platform/foundation/SystemLog.hpp"

#include <QAbstractButton>
#include <QCloseEvent>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QMimeData>
#include <QUrl>

#include <sys/stat.h>

namespace plenzo {

namespace {

void log(const QString& text) { platform::systemLog(text.toStdString()); }

// A button title marks its shortcut key with "&"; a file name is shown as it is.
QString fileNameTitle(const QString& path) {
    // Doubling '&' keeps it literal: "a&b.mp4" becomes "a&&b.mp4", which is shown as "a&b.mp4"
    // instead of marking "b" as a shortcut key.
    QString title = QFileInfo(path).fileName();
    title.replace(QLatin1Char('&'), QLatin1String("&&"));
    return title;
}

QStringList extensionList(const std::vector<std::string>& table) {
    QStringList list;
    for (const auto& extension : table) list << QString::fromStdString(extension);
    return list;
}

bool isVideoBySuffix(const QString& path) { return matchesBySuffix(path.toStdString(), videoExtensions()); }
bool isAudioBySuffix(const QString& path) { return matchesBySuffix(path.toStdString(), audioExtensions()); }

// Looked up by the path's own bytes: a name that is not UTF-8 would otherwise be
// looked up as some other name, and a folder taken for a file.
bool isFolder(const QString& path) {
    // If stat fails, for example on a missing file, the path does not count as a folder and goes
    // on to the suffix checks.
    struct stat info {};
    return ::stat(nativePath(path).constData(), &info) == 0 && S_ISDIR(info.st_mode);
}

} // namespace

DropWindowController::DropWindowController(std::shared_ptr<OpenPanel> panel)
    : WindowController(QString::fromLatin1(kInterfaceName)), panel_(std::move(panel)) {}

void DropWindowController::windowDidLoad() {
    // Either outlet may be null when the interface file lacks it; the check below logs that, and
    // every later use tests the pointer.
    dropVideoButton_ = outlet<QAbstractButton>("dropVideoButton");
    dropAudioButton_ = outlet<QAbstractButton>("dropAudioButton");
    QWidget* w = window();
    w->setAcceptDrops(true);
    // Drags, drops and closing of the window reach eventFilter through this filter.
    w->installEventFilter(this);
    // Widgets that name "canPlenzo" as their enabled binding follow it.
    for (auto* widget : w->findChildren<QWidget*>()) {
        if (widget->property("enabledBinding").toString() != QLatin1String("canPlenzo")) continue;
        // The current value is set before connecting, so each bound widget starts in step; later
        // changes come through the signal.
        widget->setEnabled(canPlenzo_);
        connect(this, &DropWindowController::canPlenzoChanged, widget, &QWidget::setEnabled);
    }
    if (!dropVideoButton_ || !dropAudioButton_)
        log(QStringLiteral("interface file DropWindowController lacks dropVideoButton or dropAudioButton"));
    refreshDropTargets();
}

bool DropWindowController::performAction(const QString& action) {
    // Action names keep their trailing colon. An unknown name returns false so the caller knows
    // this controller did not handle it.
    if (action == QLatin1String("openFile:")) openFile();
    else if (action == QLatin1String("openVideoFile:")) openVideoFile();
    else if (action == QLatin1String("openAudioFile:")) openAudioFile();
    else if (action == QLatin1String("executePlenzo:")) executePlenzo();
    else return false;
    return true;
}

bool DropWindowController::eventFilter(QObject* watched, QEvent* event) {
    if (watched != window()) return WindowController::eventFilter(watched, event);
    switch (event->type()) {
    case QEvent::DragEnter:
    case QEvent::DragMove: {
        // Copy, whatever is dragged; the drop decides what to take.
        auto* drag = static_cast<QDragMoveEvent*>(event);
        // Every drag is accepted as a copy, so the window shows it can take the drop before the
        // contents are checked.
        drag->setDropAction(Qt::CopyAction);
        drag->accept();
        return true;
    }
    case QEvent::Drop: {
        auto* drop = static_cast<QDropEvent*>(event);
        // performDrop refuses only data without URLs. A drop that yields no usable file is still
        // accepted.
        if (performDrop(drop->mimeData())) {
            drop->setDropAction(Qt::CopyAction);
            drop->accept();
        } else {
            drop->ignore();
        }
        return true;
    }
    // Close is reported but not consumed, so the base filter still sees it.
    case QEvent::Close:
        if (onClose) onClose();
        break;
    default:
        break;
    }
    return WindowController::eventFilter(watched, event);
}

void DropWindowController::setCanPlenzo(bool value) {
    // Setting the same value again emits nothing, so bound widgets are not touched.
    if (canPlenzo_ == value) return;
    canPlenzo_ = value;
    emit canPlenzoChanged(value);
}

bool DropWindowController::performDrop(const QMimeData* data) {
    if (!data || !data->hasUrls()) return false;
    const QList<QUrl> urls = data->urls();
    for (const QUrl& url : urls) {
        // An empty path means the URL is not a local file.
        const QString path = localFilePath(url);
        if (path.isEmpty()) {
            log(QStringLiteral("ignoring dropped item that is not a local file: ") + url.toString());
            continue;
        }
        if (isFolder(path)) {
            log(QStringLiteral("ignoring dropped folder: ") + path);
            continue;
        }
        // Video is checked first, so a name matching both tables counts as video. A later file of
        // the same kind replaces an earlier one: dropping a.mp4 and b.mp4 together keeps b.mp4.
        // Files matching neither table are skipped without a log entry.
        if (isVideoBySuffix(path))
            videoFilePath_ = path;
        else if (isAudioBySuffix(path))
            audioFilePath_ = path;
    }
    refreshDropTargets();
    return true;
}

std::optional<QStringList> DropWindowController::runOpenPanel(const QStringList& extensions,
                                                               bool allowsMultipleSelection) {
    // Without a panel the result is the same as a cancelled one: nothing changes.
    if (!panel_) return std::nullopt;
    return panel_->run(extensions, allowsMultipleSelection, window());
}

void DropWindowController::openFile() {
    // One panel for both kinds, allowing several files; classifyPaths sorts the selection.
    const auto chosen = runOpenPanel(extensionList(audioExtensions()) + extensionList(videoExtensions()), true);
    if (chosen) classifyPaths(*chosen);
}

void DropWindowController::openVideoFile() {
    const auto chosen = runOpenPanel(extensionList(videoExtensions()), false);
    // A cancelled or empty selection leaves the current path and titles as they were.
    if (!chosen || chosen->isEmpty()) return;
    videoFilePath_ = chosen->first();
    refreshDropTargets();
}

void DropWindowController::openAudioFile() {
    const auto chosen = runOpenPanel(extensionList(audioExtensions()), false);
    if (!chosen || chosen->isEmpty()) return;
    audioFilePath_ = chosen->first();
    refreshDropTargets();
}

void DropWindowController::classifyPaths(const QStringList& paths) {
    for (const QString& path : paths) {
        // Here the first match of each kind wins, unlike performDrop, where the last does.
        // Matching uses the exact extension, so "clip.MP4" chosen here is not taken as video.
        if (matchesByExactExtension(path.toStdString(), videoExtensions())) {
            videoFilePath_ = path;
            break;
        }
    }
    for (const QString& path : paths) {
        if (matchesByExactExtension(path.toStdString(), audioExtensions())) {
            audioFilePath_ = path;
            break;
        }
    }
    refreshDropTargets();
}

void DropWindowController::refreshDropTargets() {
    if (dropVideoButton_)
        dropVideoButton_->setText(videoFilePath_ ? fileNameTitle(*videoFilePath_) : QStringLiteral("Add Video..."));
    if (dropAudioButton_)
        dropAudioButton_->setText(audioFilePath_ ? fileNameTitle(*audioFilePath_) : QStringLiteral("Add Audio..."));
    // Starting is possible only with both paths set. Outlines stay dashed while their path is
    // empty.
    setCanPlenzo(videoFilePath_.has_value() && audioFilePath_.has_value());
    // A plain button from the interface file fails the cast and keeps its own look.
    if (auto* dashed = qobject_cast<DashedBorderButton*>(dropVideoButton_.data()))
        dashed->updateBorder(!videoFilePath_);
    if (auto* dashed = qobject_cast<DashedBorderButton*>(dropAudioButton_.data()))
        dashed->updateBorder(!audioFilePath_);
}

void DropWindowController::executePlenzo() {
    // Checked again here because the action can arrive without going through the enabled binding.
    if (!videoFilePath_ || !audioFilePath_ || !onExecute) return;
    onExecute(*videoFilePath_, *audioFilePath_);
}

} // namespace plenzo
