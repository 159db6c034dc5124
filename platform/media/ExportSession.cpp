#include "platform/media/ExportSession.hpp"

#include "platform/foundation/Fatal.hpp"
#include "platform/media/FFmpegSupport.hpp"

#include <atomic>
#include <condition_variable>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <system_error>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace platform::media {

namespace {

// What the movie's writes go to: the file, until a cancel stops them (the last
// ones, the movie's index, too), so a cancelled export never ends as a finished movie.
struct OutputSink {
    const int* fd;
    const std::atomic<bool>* cancelled;
};

} // namespace

struct ExportSession::State {
    std::shared_ptr<const Composition> composition;
    std::string outputPath;
    FileType fileType = FileType::mpeg4;

    std::atomic<float> progress{0.0F};
    std::atomic<ExportStatus> status{ExportStatus::unknown};
    std::atomic<bool> cancelRequested{false};

    std::mutex mutex;
    std::condition_variable finishedChanged;
    std::optional<MediaError> error;
    bool started = false;
    bool finished = false;

    void run(const std::function<void()>& completion);

private:
    // The output's folder, held open, and the identity of the file written there: a
    // folder renamed or moved during the export still gets its movie, and an unfinished
    // one is removed from where it really is, never another file that took its old path.
    int folderFd = -1;
    std::string outputName;
    struct stat outputIdentity {};
    int outputFd = -1;
    bool outputOpened = false;
    OutputSink sink{&outputFd, &cancelRequested};
    int openOutput();
    // Whether the output's name in its folder still names the file written.
    bool outputNamed() const;
    void removeUnfinishedOutput();

    enum class Outcome { completed, failed, cancelled };
    Outcome write();
    Outcome fail(std::string description) {
        std::lock_guard<std::mutex> guard(mutex);
        error = MediaError{std::move(description)};
        return Outcome::failed;
    }
};

namespace {

// The movie's bytes go to a descriptor of ours (the folder may be renamed while it
// is written), so its I/O context is a custom one and is freed as such.
void freeOutputIO(AVIOContext*& io) {
    if (!io) return;
    av_freep(&io->buffer);
    avio_context_free(&io);
}

struct OutputCloser {
    void operator()(AVFormatContext* context) const {
        if (!context) return;
        freeOutputIO(context->pb);
        avformat_free_context(context);
    }
};

// `opaque` is the state's OutputSink.
int writeToFd(void* opaque, uint8_t* data, int size) {
    const auto& sink = *static_cast<const OutputSink*>(opaque);
    if (sink.cancelled->load()) return AVERROR_EXIT;
    const int fd = *sink.fd;
    int written = 0;
    while (written < size) {
        const ssize_t n = ::write(fd, data + written, size_t(size - written));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return AVERROR(errno);
        if (n == 0) return AVERROR(EIO);
        written += int(n);
    }
    return written;
}

int64_t seekFd(void* opaque, int64_t offset, int whence) {
    const int fd = *static_cast<const OutputSink*>(opaque)->fd;
    if (whence == AVSEEK_SIZE) {
        struct stat info {};
        return ::fstat(fd, &info) == 0 ? int64_t(info.st_size) : AVERROR(errno);
    }
    const off_t at = ::lseek(fd, off_t(offset), whence & ~AVSEEK_FORCE);
    return at < 0 ? AVERROR(errno) : int64_t(at);
}
using OutputFile = std::unique_ptr<AVFormatContext, OutputCloser>;

struct PacketFree {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
using Packet = std::unique_ptr<AVPacket, PacketFree>;

const char* containerName(FileType type) { return type == FileType::quickTimeMovie ? "QuickTime" : "MPEG-4"; }

// A source file held open beside the reader, with what it was when the copy began:
// a file written over in place while it is read gives the reader bytes of another
// file at the offsets of the media it listed, which must not end up in the movie.
class WatchedSource {
public:
    WatchedSource() = default;
    // Without waiting: a source replaced by a named pipe since it was loaded would
    // hold the open until some writer came; the input's own checks then refuse it.
    explicit WatchedSource(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)) {
        if (fd_ >= 0 && ::fstat(fd_, &at_) != 0) reset();
    }
    WatchedSource(WatchedSource&& other) noexcept : fd_(std::exchange(other.fd_, -1)), at_(other.at_) {}
    WatchedSource& operator=(WatchedSource&& other) noexcept {
        std::swap(fd_, other.fd_);
        std::swap(at_, other.at_);
        return *this;
    }
    ~WatchedSource() { reset(); }

    // Whether `path` still names the file held open.
    bool isNamedBy(const std::string& path) const {
        struct stat now {};
        return fd_ >= 0 && ::stat(path.c_str(), &now) == 0 && now.st_dev == at_.st_dev && now.st_ino == at_.st_ino;
    }
    // Whether the file held open has been written to or resized since.
    bool changed() const {
        struct stat now {};
        return fd_ < 0 || ::fstat(fd_, &now) != 0 || now.st_size != at_.st_size ||
               now.st_mtim.tv_sec != at_.st_mtim.tv_sec || now.st_mtim.tv_nsec != at_.st_mtim.tv_nsec;
    }

private:
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int fd_ = -1;
    struct stat at_ {};
};

// One composition track being copied: its source stream, where its media sits in the
// output, and the next packet waiting to be written.
struct TrackCopy {
    const CompositionSegment* segment = nullptr;
    WatchedSource watched;
    InputFile input;
    AVStream* inStream = nullptr;
    AVStream* outStream = nullptr;
    int64_t origin = 0;     // the source track's first sample, in its own time base
    int64_t rangeStart = 0; // relative to the origin
    int64_t rangeEnd = 0;
    int64_t at = 0;
    int64_t lastOutDts = AV_NOPTS_VALUE;
    int64_t nextDtsGuess = AV_NOPTS_VALUE;
    int64_t lastReadDts = AV_NOPTS_VALUE;
    int64_t clockShift = 0; // added to the source's times once its clock started over
    Packet pending{av_packet_alloc()};
    bool done = false;
    bool wroteAny = false;

    // The pending packet's decode time in the output, in the source's time base.
    int64_t outputDts() const {
        return clampedSum(clampedDifference(clampedDifference(pending->dts, origin), rangeStart), at);
    }
};

bool containerHolds(FileType type, const AVOutputFormat* format, AVCodecID codec) {
    // The QuickTime writer refuses these although its tag table lists them: it writes
    // them into MPEG-4 files only (VP8 into neither).
    if (type == FileType::quickTimeMovie)
        for (AVCodecID mpeg4Only : {AV_CODEC_ID_FLAC, AV_CODEC_ID_OPUS, AV_CODEC_ID_VP8, AV_CODEC_ID_VP9, AV_CODEC_ID_AV1})
            if (codec == mpeg4Only) return false;
    return avformat_query_codec(format, codec, FF_COMPLIANCE_NORMAL) == 1;
}

// How far `delay` pictures of `duration` each reach, at most the whole range of times.
int64_t pictureSpan(int64_t delay, int64_t duration) {
    int64_t span = 0;
    return __builtin_mul_overflow(delay, std::max<int64_t>(duration, 1), &span) ? INT64_MAX : span;
}

// The bytes of each sample frame of a sound whose samples stand alone (PCM), or 0.
// QuickTime and Matroska files leave the frame's size unstated (0): it then follows
// from the sample's size and the channels.
int bytesPerSampleFrame(const AVCodecParameters& parameters) {
    const int bits = av_get_exact_bits_per_sample(parameters.codec_id);
    const int channels = parameters.ch_layout.nb_channels;
    if (parameters.codec_type != AVMEDIA_TYPE_AUDIO || bits < 8 || bits % 8 != 0 || channels <= 0 ||
        parameters.sample_rate <= 0)
        return 0;
    const int frameBytes = bits / 8 * channels;
    return parameters.block_align == 0 || parameters.block_align == frameBytes ? frameBytes : 0;
}

// A packet of sound whose samples stand alone can hold half a second of a low-rate
// recording: one that runs on past the range's end keeps only the samples before it,
// as they are, so the sound stops where the range does.
void cutAtTheRangesEnd(const TrackCopy& track, AVPacket& packet, int64_t relativePts) {
    const AVCodecParameters& parameters = *track.inStream->codecpar;
    const int frameBytes = bytesPerSampleFrame(parameters);
    if (frameBytes == 0 || relativePts >= track.rangeEnd) return;
    const AVRational base = track.inStream->time_base;
    const AVRational sampleTime{1, parameters.sample_rate};
    const int64_t frames = packet.size / frameBytes;
    const int64_t packetEnd = clampedSum(relativePts, av_rescale_q(frames, sampleTime, base));
    if (packetEnd <= track.rangeEnd) return;
    const int64_t kept = av_rescale_q_rnd(track.rangeEnd - relativePts, base, sampleTime, AV_ROUND_UP);
    if (kept <= 0 || kept >= frames) return;
    av_shrink_packet(&packet, int(kept * frameBytes));
    packet.duration = av_rescale_q(kept, sampleTime, base);
}

int interruptWhenCancelled(void* opaque) {
    return static_cast<std::atomic<bool>*>(opaque)->load(std::memory_order_relaxed) ? 1 : 0;
}

// A container that lists its samples up front (MPEG-4, QuickTime, an index at the
// front) still opens when the file was cut short, and its reading then simply ends
// early. Such a file lists samples lying past its end: they are missing, not absent.
bool samplesListedPastTheEnd(AVFormatContext* input, AVStream* stream) {
    const int64_t size = input->pb ? avio_size(input->pb) : -1;
    if (size <= 0) return false;
    const int count = avformat_index_get_entries_count(stream);
    for (int i = 0; i < count; ++i) {
        const AVIndexEntry* entry = avformat_index_get_entry(stream, i);
        if (entry && entry->pos + entry->size > size) return true;
    }
    return false;
}

} // namespace

ExportSession::State::Outcome ExportSession::State::write() {
    if (outputPath.empty()) return fail("No output file was given.");
    if (int rc = openOutput(); rc < 0)
        return fail("\"" + outputPath + "\" cannot be written: " + ffmpegErrorText(rc) + ".");
    const AVOutputFormat* format = av_guess_format(fileType == FileType::quickTimeMovie ? "mov" : "mp4", nullptr, nullptr);
    if (!format) return fail(std::string("This system cannot write ") + containerName(fileType) + " files.");
    const AVIOInterruptCB interrupt{&interruptWhenCancelled, &cancelRequested};

    std::vector<TrackCopy> tracks;
    for (const auto& track : composition->tracks()) {
        if (!track->segment()) continue;
        TrackCopy copy;
        copy.segment = &*track->segment();
        const AssetTrack& source = copy.segment->source;
        copy.watched = WatchedSource(source.sourcePath);
        auto input = openInputFile(source.sourcePath);
        if (!input) return fail(input.error().description);
        if (!copy.watched.isNamedBy(source.sourcePath))
            return fail("\"" + source.sourcePath + "\" has changed since it was loaded.");
        copy.input = std::move(*input);
        copy.input->interrupt_callback = interrupt;
        const bool wantVideo = source.mediaType == MediaType::video;
        if (source.streamIndex < 0 || unsigned(source.streamIndex) >= copy.input->nb_streams ||
            copy.input->streams[source.streamIndex]->codecpar->codec_type !=
                (wantVideo ? AVMEDIA_TYPE_VIDEO : AVMEDIA_TYPE_AUDIO))
            return fail("\"" + source.sourcePath + "\" has changed since it was loaded.");
        for (unsigned i = 0; i < copy.input->nb_streams; ++i)
            if (int(i) != source.streamIndex) copy.input->streams[i]->discard = AVDISCARD_ALL;
        copy.inStream = copy.input->streams[source.streamIndex];

        const AVCodecID codec = copy.inStream->codecpar->codec_id;
        if (!containerHolds(fileType, format, codec)) {
            const AVCodecDescriptor* descriptor = avcodec_descriptor_get(codec);
            std::string what = avcodec_get_name(codec);
            if (descriptor && descriptor->long_name) what += std::string(" (") + descriptor->long_name + ")";
            return fail(std::string(containerName(fileType)) + " movies cannot hold " + what + " " +
                        (wantVideo ? "video" : "audio") + " without re-encoding it.");
        }
        // A sound whose description gives no channel count (and whose packets could not
        // tell either) would be copied into a track that nothing can play.
        if (!wantVideo && copy.inStream->codecpar->ch_layout.nb_channels <= 0)
            return fail("The audio of \"" + source.sourcePath + "\" does not say how many channels it has.");
        const AVRational base = copy.inStream->time_base;
        copy.rangeStart = av_rescale_q(copy.segment->sourceRange.start.value, timescaleOf(copy.segment->sourceRange.start), base);
        copy.rangeEnd = clampedSum(copy.rangeStart, av_rescale_q(copy.segment->sourceRange.duration.value,
                                                                 timescaleOf(copy.segment->sourceRange.duration), base));
        // A range that runs past the source track ends where the track does. An edit
        // list may end the track before its last samples (a trim that kept the media):
        // those stay hidden. Only these containers' track lengths are exact; elsewhere
        // a length may be an estimate shorter than the media.
        const MediaTime sourceLength = copy.segment->source.duration;
        if (sourceLength.isValid() && std::strstr(copy.input->iformat->name, "mov"))
            copy.rangeEnd = std::min(copy.rangeEnd, av_rescale_q_rnd(sourceLength.value, timescaleOf(sourceLength), base,
                                                                     AV_ROUND_UP));
        copy.at = av_rescale_q(copy.segment->at.value, timescaleOf(copy.segment->at), base);
        tracks.push_back(std::move(copy));
    }
    if (tracks.empty()) return fail("The composition holds no media.");

    // How far the longest track reaches in the output: the measure of progress.
    double total = 0;
    for (const auto& track : tracks) {
        double length = track.segment->sourceRange.duration.seconds();
        const MediaTime sourceLength = track.segment->source.duration;
        if (sourceLength.isValid()) length = std::min(length, sourceLength.seconds() - track.segment->sourceRange.start.seconds());
        total = std::max(total, track.segment->at.seconds() + length);
    }
    if (!(total > 0)) total = 1;

    AVFormatContext* rawOutput = nullptr;
    if (int rc = avformat_alloc_output_context2(&rawOutput, format, nullptr, outputPath.c_str()); rc < 0)
        return fail("The movie cannot be set up: " + ffmpegErrorText(rc) + ".");
    OutputFile output(rawOutput);
    output->interrupt_callback = interrupt;
    // FLAC in MPEG-4 has a published mapping that this FFmpeg still labels
    // experimental; without this the writer refuses it.
    for (const auto& track : tracks)
        if (track.inStream->codecpar->codec_id == AV_CODEC_ID_FLAC && fileType == FileType::mpeg4)
            output->strict_std_compliance = FF_COMPLIANCE_EXPERIMENTAL;
    const AVOutputFormat* standardTags = av_guess_format("mp4", nullptr, nullptr);
    for (auto& track : tracks) {
        track.outStream = avformat_new_stream(output.get(), nullptr);
        if (!track.outStream) return fail("Out of memory.");
        if (int rc = avcodec_parameters_copy(track.outStream->codecpar, track.inStream->codecpar); rc < 0)
            return fail("The track cannot be copied: " + ffmpegErrorText(rc) + ".");
        // The source container's codec tag may mean nothing in ours, or be a private
        // alias (XVID); then the muxer picks. A standard sample entry for the same codec
        // stays: it can say more than the codec does (HEVC's hvc1 keeps its parameter
        // sets out of the samples, and players refuse such a stream labelled otherwise).
        const unsigned sourceTag = track.inStream->codecpar->codec_tag;
        if (!sourceTag || !standardTags || !standardTags->codec_tag ||
            av_codec_get_id(standardTags->codec_tag, sourceTag) != track.inStream->codecpar->codec_id)
            track.outStream->codecpar->codec_tag = 0;
        track.outStream->time_base = track.inStream->time_base;
        // How the track is shown (its display matrix: a portrait clip is stored sideways)
        // and what language it speaks belong to the media, not to the source file.
        for (int i = 0; i < track.inStream->nb_side_data; ++i) {
            const AVPacketSideData& side = track.inStream->side_data[i];
            uint8_t* copied = av_stream_new_side_data(track.outStream, side.type, side.size);
            if (!copied) return fail("Out of memory.");
            std::memcpy(copied, side.data, side.size);
        }
        if (const AVDictionaryEntry* language = av_dict_get(track.inStream->metadata, "language", nullptr, 0))
            av_dict_set(&track.outStream->metadata, "language", language->value, 0);
    }

    constexpr int kBufferSize = 1 << 16;
    auto* buffer = static_cast<unsigned char*>(av_malloc(kBufferSize));
    if (!buffer) return fail("Out of memory.");
    output->pb = avio_alloc_context(buffer, kBufferSize, 1, &sink, nullptr, &writeToFd, &seekFd);
    if (!output->pb) {
        av_free(buffer);
        return fail("Out of memory.");
    }
    // The movie's bytes go out a buffer at a time: left to decide for itself, the
    // writer would hand over every packet as it comes (some 350 bytes of sound at a
    // time), a system call each.
    output->flush_packets = 0;
    if (int rc = avformat_write_header(output.get(), nullptr); rc < 0)
        return cancelRequested ? Outcome::cancelled
                               : fail("The movie cannot be started: " + ffmpegErrorText(rc) + ".");

    // Fetches the track's next packet of its stream into `pending`.
    auto readNext = [this](TrackCopy& track) -> MediaResult<void> {
        for (;;) {
            av_packet_unref(track.pending.get());
            const int rc = av_read_frame(track.input.get(), track.pending.get());
            if (rc == AVERROR(EAGAIN)) {
                if (cancelRequested) return {};
                ::usleep(10000);
                continue;
            }
            if (rc == AVERROR_EOF) {
                if (samplesListedPastTheEnd(track.input.get(), track.inStream))
                    return mediaFailure("\"" + track.segment->source.sourcePath +
                                        "\" cannot be read: the file ends before the media it lists.");
                track.done = true;
                return {};
            }
            if (rc < 0) {
                if (cancelRequested) return {};
                return mediaFailure("\"" + track.segment->source.sourcePath + "\" cannot be read: " + ffmpegErrorText(rc) + ".");
            }
            if (track.pending->stream_index != track.inStream->index) continue;
            AVPacket& packet = *track.pending;
            if (packet.pts != AV_NOPTS_VALUE) packet.pts = clampedSum(packet.pts, track.clockShift);
            if (packet.dts != AV_NOPTS_VALUE) packet.dts = clampedSum(packet.dts, track.clockShift);
            // Fill in times that some streams leave out, so the output's stay in order.
            // With reordered pictures (Matroska leaves the decode times of the first
            // few out) a presentation time is no decode time: decoding runs `delay`
            // pictures ahead of presentation and one picture at a time.
            const int64_t delay = track.inStream->codecpar->video_delay;
            if (packet.dts == AV_NOPTS_VALUE && delay > 0 && packet.pts != AV_NOPTS_VALUE)
                packet.dts = track.nextDtsGuess != AV_NOPTS_VALUE
                                 ? std::min(track.nextDtsGuess, packet.pts)
                                 : clampedDifference(packet.pts, pictureSpan(delay, packet.duration));
            if (packet.dts == AV_NOPTS_VALUE) packet.dts = packet.pts != AV_NOPTS_VALUE ? packet.pts : track.nextDtsGuess;
            if (packet.dts == AV_NOPTS_VALUE) packet.dts = 0;
            if (packet.pts == AV_NOPTS_VALUE) packet.pts = packet.dts;
            // Transport and program streams may start their clock over (recordings
            // joined end to end): the media goes on where it was, in stored order,
            // instead of its later part being squeezed behind the earlier one.
            if ((track.input->iformat->flags & AVFMT_TS_DISCONT) && track.lastReadDts != AV_NOPTS_VALUE &&
                packet.dts < clampedDifference(track.lastReadDts, std::max<int64_t>(packet.duration, 1))) {
                const int64_t step = clampedDifference(track.nextDtsGuess, packet.dts);
                track.clockShift = clampedSum(track.clockShift, step);
                packet.dts = clampedSum(packet.dts, step);
                packet.pts = clampedSum(packet.pts, step);
            }
            track.lastReadDts = packet.dts;
            track.nextDtsGuess = clampedSum(packet.dts, std::max<int64_t>(packet.duration, 1));
            return {};
        }
    };

    for (auto& track : tracks) {
        if (auto read = readNext(track); !read) return fail(read.error().description);
        // A stream that does not tell where it starts (a bare picture stream) starts at
        // its first picture's presentation: with reordered pictures that is after its
        // decode time, and the picture would otherwise come out late.
        const int64_t first = track.done ? 0 : track.pending->pts;
        track.origin = track.inStream->start_time != AV_NOPTS_VALUE ? track.inStream->start_time : first;
    }

    for (;;) {
        if (cancelRequested) return Outcome::cancelled;
        TrackCopy* next = nullptr;
        for (auto& track : tracks) {
            if (track.done) continue;
            if (!next || av_compare_ts(track.outputDts(), track.inStream->time_base, next->outputDts(),
                                       next->inStream->time_base) < 0)
                next = &track;
        }
        if (!next) break;
        TrackCopy& track = *next;
        AVPacket& packet = *track.pending;
        const int64_t relativeDts = clampedDifference(packet.dts, track.origin);
        const int64_t relativePts = clampedDifference(packet.pts, track.origin);
        if (relativeDts >= track.rangeEnd) {
            // Decode times only grow, so nothing later can fall inside the range.
            track.done = true;
            continue;
        }
        // A range from the track's beginning also takes what the source keeps before its
        // first presented sample (an AAC priming packet, an MP3 frame that the encoder
        // delay hides, pictures before an edit's start): the decoder needs them, and the
        // output's edit list hides them just as the source's did.
        // A picture decoded before the range's end is kept even when it is presented
        // after it: pictures inside the range may be predicted from it (a variable
        // frame rate file with reordered pictures declares a length that ends before
        // its last few), and without it they would come out damaged.
        const bool fromTheBeginning = track.rangeStart == 0 && relativePts < 0;
        if (relativePts >= track.rangeStart || fromTheBeginning) {
            cutAtTheRangesEnd(track, packet, relativePts);
            const int64_t shift = clampedDifference(clampedDifference(track.at, track.rangeStart), track.origin);
            packet.pts = clampedSum(packet.pts, shift);
            packet.dts = clampedSum(packet.dts, shift);
            av_packet_rescale_ts(&packet, track.inStream->time_base, track.outStream->time_base);
            // Rounding into the output's time base must not make two decode times equal.
            if (track.lastOutDts != AV_NOPTS_VALUE && packet.dts <= track.lastOutDts) packet.dts = clampedSum(track.lastOutDts, 1);
            if (packet.pts < packet.dts) packet.pts = packet.dts;
            track.lastOutDts = packet.dts;
            track.wroteAny = true;
            const double reached = double(packet.dts) * av_q2d(track.outStream->time_base);
            packet.stream_index = track.outStream->index;
            packet.pos = -1;
            if (int rc = av_write_frame(output.get(), &packet); rc < 0)
                return cancelRequested ? Outcome::cancelled
                                       : fail("\"" + outputPath + "\" cannot be written: " + ffmpegErrorText(rc) + ".");
            const float fraction = float(std::clamp(reached / total, 0.0, 1.0));
            if (fraction > progress.load(std::memory_order_relaxed)) progress.store(fraction, std::memory_order_relaxed);
        }
        if (auto read = readNext(track); !read) return fail(read.error().description);
    }

    // A read cut off by the cancel may have looked like the end of a file.
    if (cancelRequested) return Outcome::cancelled;
    for (const auto& track : tracks)
        if (track.watched.changed())
            return fail("\"" + track.segment->source.sourcePath + "\" changed while it was being read.");
    // A track that gave nothing would leave the movie without its picture or its
    // sound (the writer drops empty tracks): that is no finished movie.
    for (const auto& track : tracks)
        if (!track.wroteAny)
            return fail("\"" + track.segment->source.sourcePath + "\" holds no " +
                        (track.segment->source.mediaType == MediaType::video ? "video" : "audio") + " to copy.");

    if (int rc = av_write_trailer(output.get()); rc < 0)
        return cancelRequested ? Outcome::cancelled
                               : fail("The movie cannot be finished: " + ffmpegErrorText(rc) + ".");
    avio_flush(output->pb);
    if (const int rc = output->pb->error; rc < 0)
        return fail("\"" + outputPath + "\" cannot be written: " + ffmpegErrorText(rc) + ".");
    // A movie whose name went while it was written (its folder removed, or the file
    // itself) is in no folder: it is lost, not finished. (The link count alone is not
    // trusted: a file system that keeps none would lose every movie.)
    if (struct stat written {}; ::fstat(outputFd, &written) == 0 && written.st_nlink == 0 && !outputNamed())
        return fail("\"" + outputPath + "\" was removed while it was being written.");
    freeOutputIO(output->pb);
    const int closed = ::close(std::exchange(outputFd, -1));
    if (closed != 0) return fail("\"" + outputPath + "\" cannot be written: " + ffmpegErrorText(AVERROR(errno)) + ".");
    return Outcome::completed;
}

int ExportSession::State::openOutput() {
    const auto slash = outputPath.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : outputPath.substr(0, slash);
    outputName = slash == std::string::npos ? outputPath : outputPath.substr(slash + 1);
    folderFd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folderFd < 0) return AVERROR(errno);
    // Never through a link: the name was reserved as a plain file of its own, and
    // is empty. A file that holds something is somebody's: it is left as it is
    // (never truncated, which on ext4 would also make closing the movie wait for
    // all of it to be allocated on disk).
    outputFd = ::openat(folderFd, outputName.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (outputFd < 0) return AVERROR(errno);
    if (::fstat(outputFd, &outputIdentity) != 0) return AVERROR(errno);
    if (outputIdentity.st_size != 0) return AVERROR(EEXIST);
    outputOpened = true;
    return 0;
}

bool ExportSession::State::outputNamed() const {
    struct stat now {};
    return ::fstatat(folderFd, outputName.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
           now.st_dev == outputIdentity.st_dev && now.st_ino == outputIdentity.st_ino;
}

void ExportSession::State::removeUnfinishedOutput() {
    if (outputOpened && outputNamed()) ::unlinkat(folderFd, outputName.c_str(), 0);
}

void ExportSession::State::run(const std::function<void()>& completion) {
    status.store(ExportStatus::exporting);
    const Outcome outcome = write();
    if (outcome != Outcome::completed) removeUnfinishedOutput();
    if (outputFd >= 0) ::close(std::exchange(outputFd, -1));
    if (folderFd >= 0) ::close(std::exchange(folderFd, -1));
    if (outcome == Outcome::completed) progress.store(1.0F);
    if (outcome == Outcome::cancelled) {
        std::lock_guard<std::mutex> guard(mutex);
        if (!error) error = MediaError{"The export was cancelled."};
    }
    status.store(outcome == Outcome::completed ? ExportStatus::completed
                 : outcome == Outcome::cancelled ? ExportStatus::cancelled
                                                 : ExportStatus::failed);
    if (completion) completion();
    {
        std::lock_guard<std::mutex> guard(mutex);
        finished = true;
    }
    finishedChanged.notify_all();
}

std::shared_ptr<ExportSession> ExportSession::make(std::shared_ptr<const Composition> composition) {
    if (!composition) return nullptr;
    bool hasMedia = false;
    for (const auto& track : composition->tracks()) hasMedia = hasMedia || track->segment().has_value();
    if (!hasMedia) return nullptr;
    auto state = std::make_shared<State>();
    state->composition = std::move(composition);
    return std::make_shared<ExportSession>(std::move(state));
}

ExportSession::ExportSession(std::shared_ptr<State> state) : state_(std::move(state)) {}

ExportSession::~ExportSession() {
    state_->cancelRequested.store(true);
    if (!writer_.joinable()) return;
    // The completion may drop the last reference on the writer thread itself.
    if (writer_.get_id() == std::this_thread::get_id())
        writer_.detach();
    else
        writer_.join();
}

void ExportSession::setOutputURL(std::string path) {
    std::lock_guard<std::mutex> guard(state_->mutex);
    platform::precondition(!state_->started, "ExportSession: the output cannot change once the export has started.");
    state_->outputPath = std::move(path);
}

const std::string& ExportSession::outputURL() const { return state_->outputPath; }

void ExportSession::setOutputFileType(FileType type) {
    std::lock_guard<std::mutex> guard(state_->mutex);
    platform::precondition(!state_->started, "ExportSession: the output cannot change once the export has started.");
    state_->fileType = type;
}

void ExportSession::exportAsynchronously(std::function<void()> completion) {
    {
        std::lock_guard<std::mutex> guard(state_->mutex);
        platform::precondition(!state_->started, "ExportSession: an export session exports once.");
        state_->started = true;
    }
    state_->status.store(ExportStatus::waiting);
    try {
        writer_ = std::thread([state = state_, completion] { state->run(completion); });
    } catch (const std::system_error& e) {
        // No thread to write with: the export ends here as failed, as it would on one.
        {
            std::lock_guard<std::mutex> guard(state_->mutex);
            state_->error = MediaError{std::string("The export could not start: ") + e.what() + "."};
        }
        state_->status.store(ExportStatus::failed);
        if (completion) completion();
        {
            std::lock_guard<std::mutex> guard(state_->mutex);
            state_->finished = true;
        }
        state_->finishedChanged.notify_all();
    }
}

float ExportSession::progress() const { return state_->progress.load(std::memory_order_relaxed); }
ExportStatus ExportSession::status() const { return state_->status.load(); }

std::optional<MediaError> ExportSession::error() const {
    std::lock_guard<std::mutex> guard(state_->mutex);
    return state_->error;
}

void ExportSession::cancelExport() { state_->cancelRequested.store(true); }

void ExportSession::waitUntilFinished() {
    std::unique_lock<std::mutex> lock(state_->mutex);
    if (!state_->started) return;
    state_->finishedChanged.wait(lock, [this] { return state_->finished; });
}

} // namespace platform::media
