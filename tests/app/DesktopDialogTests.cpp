/*
 * Checks that the desktop alert presenter shows a critical QMessageBox with the log as literal
 * informative text, and that the open panel builds one name filter and the right file mode. The
 * dialogs block until they close, so each test arms whenModal first. The answering callback then
 * runs from a timer inside the dialog's own event loop, reads what the dialog shows, and closes it
 * so the blocking call can return.
 */
#include "AppTestSupport.hpp"

#include "app/AlertPresenter.hpp"
#include "app/OpenPanel.hpp"

#include <QApplication>
#include <QFileDialog>
#include <QLabel>
#include <QMessageBox>
#include <QTimer>
#include <gtest/gtest.h>

using namespace plenzo;
using namespace plenzo::test;

namespace {

// Runs `answer` on the modal dialog once it is up (the dialogs block otherwise).
template <class Dialog>
void whenModal(std::function<void(Dialog*)> answer) {
    // Parented to the application object, not to a dialog, so the timer exists before the dialog
    // does and keeps polling every 10 ms until one appears.
    auto* poll = new QTimer(qApp);
    QObject::connect(poll, &QTimer::timeout, [poll, answer] {
        if (auto* dialog = qobject_cast<Dialog*>(QApplication::activeModalWidget())) {
            // Stopping before answering limits each whenModal call to one dialog, so a second
            // dialog in the same test needs a new call, as the open-panel test does.
            poll->stop();
            poll->deleteLater();
            answer(dialog);
        }
    });
    poll->start(10);
}

TEST(DesktopDialogTest, AlertIsACriticalMessageBoxWithTheLog) {
    QString title, text, informative;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    // Must be armed before showCritical, which only returns after the callback accepts the box.
    whenModal<QMessageBox>([&](QMessageBox* box) {
        title = box->windowTitle();
        text = box->text();
        informative = box->informativeText();
        icon = box->icon();
        box->accept();
    });
    MessageBoxAlertPresenter().showCritical(nullptr, "Plenzoing Failed", "\nFailed to create export session\n");
    EXPECT_EQ(title, "Plenzoing Failed");
    // The title is expected again as the main text, with the log kept apart in the informative
    // text.
    EXPECT_EQ(text, "Plenzoing Failed");
    EXPECT_EQ(informative, "\nFailed to create export session\n");
    EXPECT_EQ(icon, QMessageBox::Critical);
}

// File names may hold anything, markup included: the log is shown as the text it is.
TEST(DesktopDialogTest, AlertShowsTheLogLiterallyEvenWhenItLooksLikeMarkup) {
    // Tags, an entity and quotes would all change if the log were read as rich text.
    const QString log = "\nError inserting video track: The length of \"/m/<b>draft</b> & <a href=\"x\">take</a> &lt;2&gt;.mp4\" "
                        "is unknown.\n\nVideo: /m/v.mp4\nAudio: /m/a.m4a\n\n";
    QString shown;
    whenModal<QMessageBox>([&](QMessageBox* box) {
        // Found by the label's internal object name; if it is not found, shown stays empty and the
        // comparison below fails.
        if (auto* label = box->findChild<QLabel*>("qt_msgbox_informativelabel")) {
            label->setTextInteractionFlags(Qt::TextSelectableByMouse);
            // Selecting exactly log.size() characters only covers the whole log when the label
            // holds it unchanged.
            label->setSelection(0, int(log.size()));
            // As rich text the shown text is shorter and cannot be selected whole.
            shown = label->selectedText().replace(QChar::ParagraphSeparator, u'\n');
        }
        box->accept();
    });
    MessageBoxAlertPresenter().showCritical(nullptr, "Plenzoing Failed", log);
    EXPECT_EQ(shown, log);
}

TEST(DesktopDialogTest, OpenPanelOffersTheExtensionsAndNoFolders) {
    QTemporaryDir dir;
    const QString clip = touch(dir, "CLIP.MOV");
    QStringList filters;
    QFileDialog::FileMode mode{};
    whenModal<QFileDialog>([&](QFileDialog* dialog) {
        filters = dialog->nameFilters();
        mode = dialog->fileMode();
        dialog->setDirectory(dir.path());
        dialog->selectFile(clip);
        static_cast<QDialog*>(dialog)->accept();
    });
    // Called with false for multiple selection, which should give a single existing file.
    const auto chosen = FileDialogOpenPanel().run({"mp4", "mov"}, false, nullptr);
    ASSERT_EQ(filters.size(), 1);
    EXPECT_EQ(filters[0], "Media Files (*.mp4 *.MP4 *.mov *.MOV)") << "in table order, either case";
    EXPECT_EQ(mode, QFileDialog::ExistingFile) << "files only, one of them";
    ASSERT_TRUE(chosen.has_value());
    EXPECT_EQ(*chosen, QStringList{clip});

    whenModal<QFileDialog>([&](QFileDialog* dialog) {
        mode = dialog->fileMode();
        dialog->reject();
    });
    // With true for multiple selection the mode should become ExistingFiles, and a rejected panel
    // returns no value.
    EXPECT_FALSE(FileDialogOpenPanel().run({"wav"}, true, nullptr).has_value()) << "cancelled";
    EXPECT_EQ(mode, QFileDialog::ExistingFiles);
}

} // namespace
