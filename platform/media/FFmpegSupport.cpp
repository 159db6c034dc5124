#include "platform/media/FFmpegSupport.hpp"

#include <cerrno>
#include <algorithm>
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

namespace {

// Whether the container tells the stream's length (Matroska and WebM give only the
// whole file's, which a subtitle or another track may draw out). A length worked out
// from the bit rate is a guess, not a length told: a bare MPEG video stream whose
// header names the largest rate there is comes out a fraction of a picture long.
// Nor is a picture stream's length worked out from the times seen near the file's end
// (program and transport streams): with reordered pictures it can stop pictures short
// of the last one, and the copy would then leave those pictures out.
bool lengthIsTold(const AVFormatContext* context, const AVStream* stream) {
    if (stream->duration == AV_NOPTS_VALUE || stream->duration <= 0) return false;
    switch (context->duration_estimation_method) {
    case AVFMT_DURATION_FROM_BITRATE: return false;
    case AVFMT_DURATION_FROM_PTS: return stream->codecpar->codec_type != AVMEDIA_TYPE_VIDEO;
    default: return true;
    }
}

// Where each stream's packets begin and end, in its own time base (AV_NOPTS_VALUE
// where none was found). Read from a window before the file's end first, wider ones
// while some stream shows no packet in it, the whole file last; where a stream begins
// is known only from a reading of the whole file.
struct MeasuredStream {
    int index;
    int64_t first = AV_NOPTS_VALUE;
    int64_t end = AV_NOPTS_VALUE;
};

// Goes to `target` for a measuring read. A stream without an index to seek by (a
// raw elementary stream) is read from its first byte when the whole of it is wanted.
bool seekForMeasuring(AVFormatContext* context, int64_t target, bool wholeFile) {
    if (avformat_seek_file(context, -1, INT64_MIN, target, target, 0) >= 0) return true;
    return wholeFile && av_seek_frame(context, -1, 0, AVSEEK_FLAG_BYTE) >= 0;
}

void measureFromPackets(AVFormatContext* context, std::vector<MeasuredStream>& streams) {
    for (unsigned i = 0; i < context->nb_streams; ++i) context->streams[i]->discard = AVDISCARD_ALL;
    for (const auto& measured : streams) context->streams[measured.index]->discard = AVDISCARD_DEFAULT;
    const int64_t start = context->start_time != AV_NOPTS_VALUE ? context->start_time : 0;
    const bool lengthKnown = context->duration != AV_NOPTS_VALUE && context->duration > 0;
    AVPacket* packet = av_packet_alloc();
    if (!packet) return;
    for (int64_t window = 5 * int64_t(AV_TIME_BASE);; window = window > INT64_MAX / 4 ? INT64_MAX : window * 4) {
        const bool wholeFile = !lengthKnown || window >= context->duration;
        const int64_t target = wholeFile ? start : clampedSum(start, context->duration - window);
        for (auto& measured : streams) measured.first = measured.end = AV_NOPTS_VALUE;
        if (seekForMeasuring(context, target, wholeFile)) {
            while (av_read_frame(context, packet) >= 0) {
                for (auto& measured : streams) {
                    if (measured.index != packet->stream_index || packet->pts == AV_NOPTS_VALUE) continue;
                    const int64_t end = clampedSum(packet->pts, std::max<int64_t>(packet->duration, 0));
                    if (measured.end == AV_NOPTS_VALUE || measured.end < end) measured.end = end;
                    if (measured.first == AV_NOPTS_VALUE || packet->pts < measured.first) measured.first = packet->pts;
                }
                av_packet_unref(packet);
            }
        }
        bool allFound = true;
        for (const auto& measured : streams) allFound = allFound && measured.end != AV_NOPTS_VALUE;
        if (wholeFile) break;
        if (allFound) {
            for (auto& measured : streams) measured.first = AV_NOPTS_VALUE;
            break;
        }
    }
    av_packet_free(&packet);
}

} // namespace

std::vector<MediaTime> streamDurations(AVFormatContext* context, const std::vector<int>& indices) {
    // A file's times may lie anywhere in 64 bits: a length whose count of
    // microseconds does not fit (the rescaling then answers AV_NOPTS_VALUE) is
    // unknown, not the most negative one.
    const auto microseconds = [](int64_t value, AVRational base) -> MediaTime {
        const int64_t us = av_rescale_q(value, base, AVRational{1, AV_TIME_BASE});
        return us == AV_NOPTS_VALUE ? MediaTime::invalid() : MediaTime{us, AV_TIME_BASE};
    };
    std::vector<MeasuredStream> untold;
    for (int index : indices)
        if (!lengthIsTold(context, context->streams[index])) untold.push_back({index});
    if (!untold.empty()) measureFromPackets(context, untold);

    std::vector<MediaTime> durations;
    for (int index : indices) {
        const AVStream* stream = context->streams[index];
        MediaTime duration = MediaTime::invalid();
        if (lengthIsTold(context, stream)) duration = microseconds(stream->duration, stream->time_base);
        for (const auto& measured : untold) {
            if (measured.index != index || measured.end == AV_NOPTS_VALUE) continue;
            const int64_t first = stream->start_time != AV_NOPTS_VALUE ? stream->start_time : measured.first;
            // A clock that starts over before the end leaves no length to measure.
            if (first != AV_NOPTS_VALUE && measured.end > first) duration = microseconds(clampedDifference(measured.end, first), stream->time_base);
        }
        if (!duration.isValid() && context->duration != AV_NOPTS_VALUE && context->duration > 0)
            duration = {context->duration, AV_TIME_BASE};
        durations.push_back(duration);
    }
    return durations;
}

} // namespace platform::media
