#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "platform/media/Composition.hpp"
#include "platform/media/MediaError.hpp"

namespace platform::media {

enum class FileType { quickTimeMovie, mpeg4 };
enum class ExportStatus { unknown, waiting, exporting, completed, failed, cancelled };

// Writes a composition into a movie file without decoding anything: the compressed
// samples of each track are copied into the new container, with their times moved so
// that every track starts at its insertion point.
//
// The output name is the caller's: the caller reserves it (creates the file) before
// the export and the session writes over it. When the export fails or is cancelled
// the session removes that file, so no unfinished movie is ever left behind. The
// session holds the folder and the file open while it writes: a folder renamed
// meanwhile still gets the movie, and only the file the session wrote is removed; a
// movie whose folder or name is removed meanwhile fails the export. A source
// file written to while the export reads it fails the export: what was read of it is
// no longer the media the composition listed.
//
// Thread safety: set the output before `exportAsynchronously`; `progress`, `status`,
// `cancelExport` and `waitUntilFinished` may be called from any thread.
class ExportSession {
public:
    // A passthrough export of `composition`, or none when the composition holds no
    // media to export.
    static std::shared_ptr<ExportSession> make(std::shared_ptr<const Composition> composition);
    ~ExportSession();
    ExportSession(const ExportSession&) = delete;
    ExportSession& operator=(const ExportSession&) = delete;

    void setOutputURL(std::string path);
    const std::string& outputURL() const;
    void setOutputFileType(FileType type);

    // Starts the export on a thread of its own and returns at once. `completion`
    // runs once, on that thread, when the export has ended in any way and its output
    // is either complete or gone.
    void exportAsynchronously(std::function<void()> completion);

    float progress() const;   // 0 to 1
    ExportStatus status() const;
    std::optional<MediaError> error() const;

    // The export ends soon with the status cancelled (and an error saying so); its
    // completion still runs.
    void cancelExport();
    // Blocks until the writer has stopped and the completion has returned.
    void waitUntilFinished();

    struct State;
    explicit ExportSession(std::shared_ptr<State> state);

private:
    std::shared_ptr<State> state_;
    std::thread writer_;
};

} // namespace platform::media
