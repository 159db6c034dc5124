#pragma once
#include "app/WindowController.hpp"

#include <QPointer>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>

#include <QAbstractButton>
class QMimeData;

namespace plenzo {

class OpenPanel;

// The drop window: two drop targets (video and audio), the open panels and the
// start of a job once both files are known.
class DropWindowController : public WindowController {
    Q_OBJECT
    Q_PROPERTY(bool canPlenzo READ canPlenzo WRITE setCanPlenzo NOTIFY canPlenzoChanged)
public:
    static constexpr const char* kInterfaceName = "DropWindowController";
    explicit DropWindowController(std::shared_ptr<OpenPanel> panel);

    const std::optional<QString>& videoFilePath() const { return videoFilePath_; }
    const std::optional<QString>& audioFilePath() const { return audioFilePath_; }
    bool canPlenzo() const { return canPlenzo_; }
    void setCanPlenzo(bool value);

    QAbstractButton* dropVideoButton() const { return dropVideoButton_; }
    QAbstractButton* dropAudioButton() const { return dropAudioButton_; }

    // Receives the pair when the user starts a job.
    std::function<void(const QString& videoPath, const QString& audioPath)> onExecute;
    // Told when the user closes the window.
    std::function<void()> onClose;

    // Actions.
    bool performDrop(const QMimeData* data);
    void openFile();
    void openVideoFile();
    void openAudioFile();
    void executePlenzo();

    void refreshDropTargets();
    void classifyPaths(const QStringList& paths);

signals:
    void canPlenzoChanged(bool canPlenzo);

protected:
    void windowDidLoad() override;
    bool performAction(const QString& action) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    std::optional<QStringList> runOpenPanel(const QStringList& extensions, bool allowsMultipleSelection);

    std::shared_ptr<OpenPanel> panel_;
    std::optional<QString> videoFilePath_;
    std::optional<QString> audioFilePath_;
    bool canPlenzo_ = false;
    QPointer<QAbstractButton> dropVideoButton_;
    QPointer<QAbstractButton> dropAudioButton_;
};

} // namespace plenzo
