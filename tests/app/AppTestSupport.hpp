#pragma once
#include "app/AlertPresenter.hpp"
#include "app/FileRevealer.hpp"
#include "app/OpenPanel.hpp"

#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace plenzo::test {

// Every line the program writes to the system log while a LogCapture lives.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    std::vector<std::string> lines() const;
    bool contains(const std::string& line) const;
    int count(const std::string& line) const;
};

// An open panel that answers from a script instead of asking the user.
class FakeOpenPanel : public OpenPanel {
public:
    struct Call {
        QStringList extensions;
        bool allowsMultipleSelection;
    };
    std::optional<QStringList> answer; // nothing: the user cancels
    std::vector<Call> calls;
    std::optional<QStringList> run(const QStringList& extensions, bool allowsMultipleSelection, QWidget*) override {
        calls.push_back({extensions, allowsMultipleSelection});
        return answer;
    }
};

// An alert that returns at once and remembers what it showed.
class FakeAlerts : public AlertPresenter {
public:
    struct Shown {
        QString title;
        QString text;
    };
    std::vector<Shown> shown;
    std::function<void()> whileShown; // runs "during" the modal
    void showCritical(QWidget*, const QString& title, const QString& text) override {
        shown.push_back({title, text});
        if (whileShown) whileShown();
    }
};

class FakeRevealer : public FileRevealer {
public:
    QStringList revealed;
    void reveal(const QString& path) override { revealed << path; }
};

// Folder of the interface files of the built program.
QString interfaceDirectory();
// Runs the Qt event loop (and so the main queue) for about `ms` milliseconds.
void spin(int ms);
// Runs the event loop until `done` holds or `ms` milliseconds passed; returns `done()`.
bool spinUntil(const std::function<bool()>& done, int ms = 5000);
// Creates an empty file (and its folders) under `dir`; returns its absolute path.
QString touch(const QTemporaryDir& dir, const QString& name);

// Output of a command that must succeed (the ffmpeg tools).
QByteArray runTool(const QString& program, const QStringList& arguments);
// A one-second clip with a picture track (and a sound track that must not
// survive), and a separate sound file of a different tone.
void makeMedia(const QString& videoPath, const QString& audioPath);
// "codec,kind" of every stream of a movie, one per line.
QString probeStreams(const QString& path);

} // namespace plenzo::test
