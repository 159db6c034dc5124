#include "platform/media/FFmpegSupport.hpp"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <sys/stat.h>

namespace platform::media {
namespace {
void quietenLibraries() {
    static std::once_flag once;
    // FFmpeg's own chatter would bury the application's log; real errors reach the
    // user through our error texts.
    std::call_once(once, [] { av_log_set_level(AV_LOG_FATAL); });
}
} // namespace

std::string ffmpegErrorText(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    if (av_strerror(code, text, sizeof text) < 0) return "error " + std::to_string(code);
    return text;
}

void InputFileCloser::operator()(AVFormatContext* context) const {
    if (context) avformat_close_input(&context);
}

MediaResult<InputFile> openInputFile(const std::string& path) {
    quietenLibraries();
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        return mediaFailure("\"" + path + "\" cannot be read: " + std::strerror(errno) + ".");
    if (!S_ISREG(info.st_mode)) return mediaFailure("\"" + path + "\" is not a regular file.");

    AVFormatContext* context = avformat_alloc_context();
    if (!context) return mediaFailure("Out of memory.");
    // Some MPEG streams leave presentation times out of packets; have them filled in.
    context->flags |= AVFMT_FLAG_GENPTS;
    // The "file:" prefix keeps a ':' in the name from being taken for a protocol.
    const std::string url = "file:" + path;
    if (int rc = avformat_open_input(&context, url.c_str(), nullptr, nullptr); rc < 0)
        return mediaFailure("\"" + path + "\" cannot be opened as media: " + ffmpegErrorText(rc) + ".");
    InputFile input(context);
    if (int rc = avformat_find_stream_info(context, nullptr); rc < 0)
        return mediaFailure("\"" + path + "\" cannot be read as media: " + ffmpegErrorText(rc) + ".");
    return input;
}

MediaTime streamDuration(const AVFormatContext* context, const AVStream* stream) {
    if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0)
        return {av_rescale_q(stream->duration, stream->time_base, AVRational{1, AV_TIME_BASE}), AV_TIME_BASE};
    if (context->duration != AV_NOPTS_VALUE && context->duration > 0) return {context->duration, AV_TIME_BASE};
    return MediaTime::invalid();
}

} // namespace platform::media
