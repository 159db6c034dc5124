#include "platform/media/Asset.hpp"
#include "platform/media/Composition.hpp"
#include "platform/media/ExportSession.hpp"
#include "tests/media/MediaFixtures.hpp"
#include "tests/ProcessCounts.hpp"
#include "tests/ResourceLimits.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <csignal>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <thread>

using namespace platform::media;
using mediatest::fixture;

namespace {

AssetTrack firstTrack(const std::string& path, MediaType type) {
    auto tracks = Asset::make(path)->loadTracks(type);
    EXPECT_TRUE(tracks.has_value());
    EXPECT_FALSE(tracks->empty()) << path;
    return tracks->front();
}

// Video from `videoPath` and audio from `audioPath`, both for the video file's length.
std::shared_ptr<Composition> composeFrom(const std::string& videoPath, const std::string& audioPath) {
    auto composition = Composition::make();
    const MediaTime length = *Asset::make(videoPath)->loadDuration();
    EXPECT_TRUE(composition->addMutableTrack(MediaType::video)
                    ->insertTimeRange({MediaTime::zero(), length}, firstTrack(videoPath, MediaType::video), MediaTime::zero())
                    .has_value());
    EXPECT_TRUE(composition->addMutableTrack(MediaType::audio)
                    ->insertTimeRange({MediaTime::zero(), length}, firstTrack(audioPath, MediaType::audio), MediaTime::zero())
                    .has_value());
    return composition;
}

// Reserves the output the way the application does, then runs the export to its end.
std::shared_ptr<ExportSession> exportAndWait(const std::shared_ptr<Composition>& composition, const std::string& output,
                                             FileType type, int* completions = nullptr) {
    std::ofstream(output).close();
    auto session = ExportSession::make(composition);
    EXPECT_TRUE(session);
    session->setOutputURL(output);
    session->setOutputFileType(type);
    std::promise<void> done;
    auto calls = std::make_shared<std::atomic<int>>(0);
    session->exportAsynchronously([&done, calls] {
        if (++*calls == 1) done.set_value();
    });
    EXPECT_EQ(done.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
    session->waitUntilFinished();
    if (completions) *completions = calls->load();
    return session;
}

bool exists(const std::string& path) { return std::filesystem::exists(path); }

} // namespace

TEST(Asset, ListsTracksOfOneKindInFileOrderWithoutCoverPictures) {
    auto twoVideos = Asset::make(fixture("twovideos.mov"))->loadTracks(MediaType::video);
    ASSERT_TRUE(twoVideos);
    ASSERT_EQ(twoVideos->size(), 2U);
    EXPECT_LT((*twoVideos)[0].streamIndex, (*twoVideos)[1].streamIndex);

    auto threeAudios = Asset::make(fixture("threeaudios.m4a"))->loadTracks(MediaType::audio);
    ASSERT_TRUE(threeAudios);
    EXPECT_EQ(threeAudios->size(), 3U);

    // The picture of an mp3 is a video stream to FFmpeg, but no video track.
    auto covered = Asset::make(fixture("covered.mp3"));
    EXPECT_TRUE(covered->loadTracks(MediaType::video)->empty());
    EXPECT_EQ(covered->loadTracks(MediaType::audio)->size(), 1U);

    // A movie whose user data (with its cover) comes before its tracks lists the cover
    // as its first video stream: the video track is still the real one.
    const std::string coverFirst = mediatest::scratchFolder() + "/coverfirst.mp4";
    {
        std::ifstream in(fixture("covered.mp4"), std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const auto boxSize = [&](size_t at) {
            return size_t((unsigned char)bytes[at]) << 24 | size_t((unsigned char)bytes[at + 1]) << 16 |
                   size_t((unsigned char)bytes[at + 2]) << 8 | size_t((unsigned char)bytes[at + 3]);
        };
        const auto moov = bytes.rfind("moov") - 4;
        const auto mvhdEnd = moov + 8 + boxSize(moov + 8);
        const auto udta = bytes.find("udta", mvhdEnd) - 4;
        ASSERT_EQ(udta + boxSize(udta), moov + boxSize(moov)) << "the user data is the movie box's last";
        const std::string userData = bytes.substr(udta, boxSize(udta));
        bytes.erase(udta, userData.size());
        bytes.insert(mvhdEnd, userData);
        std::ofstream(coverFirst, std::ios::binary) << bytes;
    }
    const auto streams = mediatest::probe(coverFirst).streams;
    ASSERT_EQ(streams.size(), 3U);
    ASSERT_TRUE(streams[0].attachedPicture);
    auto movie = Asset::make(coverFirst)->loadTracks(MediaType::video);
    ASSERT_TRUE(movie);
    ASSERT_EQ(movie->size(), 1U);
    EXPECT_EQ(movie->front().streamIndex, 1);
    EXPECT_EQ(movie->front().codecName, "h264");
    EXPECT_NEAR(movie->front().duration.seconds(), 2.0, 0.05);
}

TEST(Asset, DurationIsTheFilesLength) {
    auto length = Asset::make(fixture("video.mp4"))->loadDuration();
    ASSERT_TRUE(length);
    EXPECT_NEAR(length->seconds(), 2.0, 0.05);
}

// Each track is as long as its own samples reach, whatever else the file holds and
// however its container tells (or does not tell) the lengths; the file is as long as
// its longest picture or sound track.
TEST(Asset, EachTrackIsAsLongAsItsOwnSamples) {
    struct Case {
        const char* video;
        double pictureLength; // the file's first picture track
        double soundLength;   // the file's own sound track
    };
    const Case cases[] = {
        // A subtitle outlasts both tracks and sets the container's length.
        {"subtitled.mkv", 2.0, 1.0},
        {"longsound.mkv", 2.0, 3.0},
        {"longsound.webm", 2.0, 3.0},
        // Nor does the file tell its own length.
        {"live.webm", 2.0, 3.0},
        // The last seconds of the file hold no sound at all.
        {"earlysound.mkv", 30.0, 1.0},
        {"longsound.avi", 2.0, 3.0},
        // An edit list hides the sound's priming packet.
        {"longsound.mov", 2.0, 3.0},
        {"video.mp4", 2.0, 2.0},
    };
    for (const auto& c : cases) {
        auto asset = Asset::make(fixture(c.video));
        auto video = asset->loadTracks(MediaType::video);
        auto audio = asset->loadTracks(MediaType::audio);
        auto length = asset->loadDuration();
        ASSERT_TRUE(video && audio && length) << c.video;
        ASSERT_EQ(video->size(), 1U) << c.video;
        ASSERT_EQ(audio->size(), 1U) << c.video;
        EXPECT_NEAR(video->front().duration.seconds(), c.pictureLength, 0.05) << c.video;
        // Up to one packet more than asked for, and the encoder's priming before it.
        EXPECT_GE(audio->front().duration.seconds(), c.soundLength - 0.01) << c.video;
        EXPECT_LE(audio->front().duration.seconds(), c.soundLength + 0.06) << c.video;
        EXPECT_EQ(*length, std::max(video->front().duration, audio->front().duration)) << c.video;
    }
}

TEST(Asset, UnusableFilesFailToLoadWithoutBlocking) {
    const std::string folder = mediatest::scratchFolder();
    const std::string empty = folder + "/empty.mp4";
    std::ofstream(empty).close();
    const std::string text = folder + "/notes.mp4";
    std::ofstream(text) << "this is not a movie\n";
    const std::string directory = folder + "/folder.mp4";
    std::filesystem::create_directory(directory);
    // Opening a pipe for reading waits for a writer; it must be refused instead.
    const std::string pipe = folder + "/pipe.mp4";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    const std::string truncated = folder + "/truncated.mp4";
    {
        const auto whole = std::filesystem::file_size(fixture("video.mp4"));
        std::filesystem::copy_file(fixture("video.mp4"), truncated);
        std::filesystem::resize_file(truncated, whole / 2);
    }

    for (const std::string& path : {folder + "/missing.mp4", empty, text, directory, pipe, truncated}) {
        auto asset = Asset::make(path);
        auto tracks = asset->loadTracks(MediaType::video);
        ASSERT_FALSE(tracks) << path;
        EXPECT_NE(tracks.error().description.find(path), std::string::npos) << tracks.error().description;
        EXPECT_FALSE(asset->loadDuration()) << path;
    }
}

// A file may put its times anywhere in the 64-bit range: a fragment whose
// decode time starts near the largest one gives a track whose length, counted
// in microseconds, no 64-bit number holds. That length is unknown, never a
// negative one.
TEST(Asset, ALengthTooLongToCountIsUnknown) {
    const std::string path = mediatest::scratchFolder() + "/far.mp4";
    int status = 0;
    mediatest::run("ffmpeg -nostdin -v error -f lavfi -i testsrc=d=0.3:s=16x16:r=10 -c:v mpeg4 "
                   "-movflags frag_keyframe+empty_moov -f mp4 " + mediatest::shellQuoted(path),
                   &status);
    ASSERT_EQ(status, 0);
    std::string bytes;
    {
        std::ifstream in(path, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // The fragment's decode time: a version 1 box holds it in 64 bits.
    const auto tfdt = bytes.find("tfdt");
    ASSERT_NE(tfdt, std::string::npos);
    ASSERT_EQ(bytes[tfdt + 4], '\x01');
    bytes.replace(tfdt + 8, 8, std::string("\x40\x00\x00\x00\x00\x00\x00\x00", 8));
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;

    auto asset = Asset::make(path);
    auto video = asset->loadTracks(MediaType::video);
    ASSERT_TRUE(video);
    ASSERT_EQ(video->size(), 1U);
    const MediaTime duration = video->front().duration;
    EXPECT_FALSE(duration.isValid() && duration < MediaTime::zero()) << duration.value << "/" << duration.timescale;
    if (auto length = asset->loadDuration()) {
        EXPECT_FALSE(*length < MediaTime::zero()) << length->value;
    }
}

// A clock that starts a few thousand centuries in, close to where 64 bits of
// microseconds run out: measuring and copying such a file must not step past them.
TEST(Asset, AClockStartingNearTheEndOfTheRangeIsMeasuredAndCopied) {
    const std::string folder = mediatest::scratchFolder();
    const std::string path = folder + "/late.mkv";
    int status = 0;
    mediatest::run("ffmpeg -nostdin -v error -f lavfi -i testsrc=d=1:s=16x16:r=10 -f lavfi -i sine=d=1 -c:v libx264 "
                   "-c:a aac -output_ts_offset 5000000000000 " + mediatest::shellQuoted(path),
                   &status);
    ASSERT_EQ(status, 0);

    auto asset = Asset::make(path);
    for (MediaType type : {MediaType::video, MediaType::audio}) {
        auto tracks = asset->loadTracks(type);
        ASSERT_TRUE(tracks);
        ASSERT_EQ(tracks->size(), 1U);
        EXPECT_NEAR(tracks->front().duration.seconds(), 1.0, 0.1);
    }
    auto length = asset->loadDuration();
    ASSERT_TRUE(length);
    EXPECT_NEAR(length->seconds(), 1.0, 0.1);

    const std::string output = folder + "/late-muxed.mp4";
    auto session = exportAndWait(composeFrom(path, path), output, FileType::mpeg4);
    ASSERT_EQ(session->status(), ExportStatus::completed) << session->error()->description;
    const auto streams = mediatest::probe(output).streams;
    ASSERT_EQ(streams.size(), 2U);
    for (const auto& stream : streams) EXPECT_NEAR(stream.duration, 1.0, 0.1) << stream.type;
}

TEST(Composition, TakesOneTrackOfEachKind) {
    auto composition = Composition::make();
    EXPECT_NE(composition->addMutableTrack(MediaType::video), nullptr);
    EXPECT_NE(composition->addMutableTrack(MediaType::audio), nullptr);
    EXPECT_EQ(composition->addMutableTrack(MediaType::video), nullptr);
    EXPECT_EQ(composition->addMutableTrack(MediaType::audio), nullptr);
    EXPECT_EQ(composition->tracks().size(), 2U);
}

TEST(Composition, RefusesRangesThatCannotBeLaidIn) {
    const AssetTrack video = firstTrack(fixture("video.mp4"), MediaType::video);
    const AssetTrack audio = firstTrack(fixture("audio.m4a"), MediaType::audio);
    const auto seconds = [](double s) { return MediaTime::fromSeconds(s); };
    struct Case {
        const char* what;
        TimeRange range;
        const AssetTrack& source;
        MediaTime at;
        const char* error; // nullptr: accepted
    };
    const Case cases[] = {
        {"whole track", {MediaTime::zero(), seconds(2)}, video, MediaTime::zero(), nullptr},
        {"past the source's end", {MediaTime::zero(), seconds(60)}, video, MediaTime::zero(), nullptr},
        {"sound into a video track", {MediaTime::zero(), seconds(2)}, audio, MediaTime::zero(), "A video track cannot take sound."},
        {"empty range", {MediaTime::zero(), MediaTime::zero()}, video, MediaTime::zero(), "The time range to insert is empty or invalid."},
        {"invalid length", {MediaTime::zero(), MediaTime::invalid()}, video, MediaTime::zero(), "The time range to insert is empty or invalid."},
        {"negative start", {seconds(-1), seconds(2)}, video, MediaTime::zero(), "The time range to insert is empty or invalid."},
        {"starts after the end", {seconds(5), seconds(2)}, video, MediaTime::zero(), "The time range starts after the end of the source track."},
    };
    for (const auto& c : cases) {
        CompositionTrack track(MediaType::video);
        auto result = track.insertTimeRange(c.range, c.source, c.at);
        if (!c.error) {
            EXPECT_TRUE(result) << c.what;
            EXPECT_TRUE(track.segment().has_value()) << c.what;
        } else {
            ASSERT_FALSE(result) << c.what;
            EXPECT_EQ(result.error().description, c.error) << c.what;
            EXPECT_FALSE(track.segment().has_value()) << c.what;
        }
    }
    CompositionTrack track(MediaType::video);
    ASSERT_TRUE(track.insertTimeRange({MediaTime::zero(), seconds(1)}, video, MediaTime::zero()));
    auto second = track.insertTimeRange({MediaTime::zero(), seconds(1)}, video, seconds(1));
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().description, "The composition track already holds media.");
}

TEST(ExportSession, NeedsMediaToExport) {
    EXPECT_EQ(ExportSession::make(Composition::make()), nullptr);
    auto composition = Composition::make();
    composition->addMutableTrack(MediaType::video);
    EXPECT_EQ(ExportSession::make(composition), nullptr);
}

struct RemuxCase {
    const char* video;
    const char* audio;
    FileType type;
    double audioLength; // expected length of the output's sound
    int sampleRate;
    int channels;
};

class Remux : public ::testing::TestWithParam<RemuxCase> {};

// The copy keeps the first tracks' pictures bit for bit, starts both tracks at zero
// and cuts the sound at the video's end, at most one audio frame over.
TEST_P(Remux, CopiesFirstTracksFromZeroForTheVideosLength) {
    const auto& c = GetParam();
    const std::string output = mediatest::scratchFolder() + "/out." + (c.type == FileType::mpeg4 ? "mp4" : "mov");
    int completions = 0;
    auto session = exportAndWait(composeFrom(fixture(c.video), fixture(c.audio)), output, c.type, &completions);
    ASSERT_EQ(session->status(), ExportStatus::completed) << (session->error() ? session->error()->description : "");
    EXPECT_EQ(completions, 1);
    EXPECT_FLOAT_EQ(session->progress(), 1.0F);

    const auto in = mediatest::probe(fixture(c.video));
    const auto out = mediatest::probe(output);
    ASSERT_EQ(out.streams.size(), 2U);
    const auto& video = out.streams[0];
    const auto& audio = out.streams[1];
    EXPECT_EQ(video.type, "video");
    EXPECT_EQ(video.codec, in.streams[0].codec);
    EXPECT_EQ(video.width, 64);
    EXPECT_NEAR(video.start, 0.0, 0.001);
    EXPECT_NEAR(video.duration, 2.0, 0.05);
    EXPECT_EQ(mediatest::videoFrameHashes(output), mediatest::videoFrameHashes(fixture(c.video)));

    EXPECT_EQ(audio.type, "audio");
    EXPECT_EQ(audio.codec, mediatest::probe(fixture(c.audio)).streams[0].codec);
    EXPECT_EQ(audio.sampleRate, c.sampleRate);
    EXPECT_EQ(audio.channels, c.channels);
    EXPECT_NEAR(audio.start, 0.0, 0.001);
    EXPECT_GE(audio.duration, c.audioLength - 0.05);
    EXPECT_LE(audio.duration, c.audioLength + 0.05);
}

INSTANTIATE_TEST_SUITE_P(
    Sources, Remux,
    ::testing::Values(RemuxCase{"video.mp4", "audio.m4a", FileType::mpeg4, 2.0, 44100, 1},
                      // Transport and program streams start their clocks well after zero.
                      RemuxCase{"video.ts", "audio.mp3", FileType::mpeg4, 2.0, 44100, 1},
                      RemuxCase{"video.mpg", "audio.ac3", FileType::mpeg4, 2.0, 44100, 1},
                      // Raw AAC carries a header on every frame that MPEG-4 files do not keep.
                      RemuxCase{"video.m4v", "audio.aac", FileType::mpeg4, 2.0, 44100, 1},
                      // The first of several tracks, and a picture-bearing mp3.
                      RemuxCase{"twovideos.mov", "threeaudios.m4a", FileType::quickTimeMovie, 2.0, 44100, 1},
                      RemuxCase{"video.3gp", "covered.mp3", FileType::mpeg4, 2.0, 44100, 1},
                      // Another container under the name of this one.
                      RemuxCase{"matroska.mp4", "audio.m4a", FileType::mpeg4, 2.0, 44100, 1},
                      // One that tells no length at all: its own 3 s sound is its longest track.
                      RemuxCase{"live.webm", "audio.m4a", FileType::mpeg4, 3.0, 44100, 1},
                      // A video without a sound track of its own.
                      RemuxCase{"silent.mp4", "audio.m4a", FileType::mpeg4, 2.0, 44100, 1},
                      // Shorter sound simply ends early.
                      RemuxCase{"video.mov", "short.m4a", FileType::quickTimeMovie, 1.0, 44100, 1},
                      // A clock a day in, and one that runs over 2^33 in the middle.
                      RemuxCase{"late.ts", "audio.m4a", FileType::mpeg4, 2.0, 44100, 1},
                      RemuxCase{"wrap.ts", "audio.m4a", FileType::mpeg4, 2.0, 44100, 1},
                      // Fragmented files, whose own sound track makes the video file 2.08 s.
                      RemuxCase{"fragmented.mp4", "fragmented.m4a", FileType::mpeg4, 2.08, 44100, 1},
                      // Sound whose times are in milliseconds, not samples.
                      RemuxCase{"video.mov", "sound.mka", FileType::quickTimeMovie, 2.0, 44100, 1},
                      // QuickTime holds PCM where MPEG-4 cannot.
                      RemuxCase{"video.mov", "audio.wav", FileType::quickTimeMovie, 2.0, 44100, 1},
                      // Clocks of 1/(2^31-1) s (2 s are 2^32 - 2 ticks), of 1001/30000 s a
                      // picture and of whole seconds; sound of 192 kHz in three-byte samples.
                      RemuxCase{"fineticks.mov", "audio.m4a", FileType::mpeg4, 2.0, 44100, 1},
                      RemuxCase{"ntsc.mp4", "audio.m4a", FileType::mpeg4, 2.0, 44100, 1},
                      // AVI's clock is the picture rate itself: 1001/30000 s a tick.
                      RemuxCase{"ntsc.avi", "audio.m4a", FileType::mpeg4, 2.0, 44100, 1},
                      RemuxCase{"seconds.mov", "highrate.wav", FileType::quickTimeMovie, 2.0, 192000, 1}),
    [](const ::testing::TestParamInfo<RemuxCase>& param) {
        std::string name = std::string(param.param.video) + "_" + param.param.audio;
        for (auto& c : name)
            if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
        return name;
    });

// Sources hours long, whose times run past 2^31 ticks of their clock (the
// MPEG-4 one's) or whose length is measured from packets over the whole file
// (the Matroska one's): the copy keeps every picture at its time, and the
// progress reaches its end.
TEST(ExportSession, CopiesSourcesHoursLongWithTimesPast31Bits) {
    for (const char* name : {"tenhours.mp4", "tenhours.mkv"}) {
        SCOPED_TRACE(name);
        const std::string video = fixture(name);
        const auto length = Asset::make(video)->loadDuration();
        ASSERT_TRUE(length);
        EXPECT_NEAR(length->seconds(), 36001.0, 1.0);
        const std::string output = mediatest::scratchFolder() + "/out.mp4";
        auto session = exportAndWait(composeFrom(video, fixture("audio.m4a")), output, FileType::mpeg4);
        ASSERT_EQ(session->status(), ExportStatus::completed) << (session->error() ? session->error()->description : "");
        EXPECT_FLOAT_EQ(session->progress(), 1.0F);
        const auto out = mediatest::probe(output);
        ASSERT_EQ(out.streams.size(), 2U);
        EXPECT_NEAR(out.streams[0].duration, length->seconds(), 1.0);
        EXPECT_EQ(mediatest::videoFrameHashes(output), mediatest::videoFrameHashes(video));
        EXPECT_NEAR(out.streams[1].duration, 3.0, 0.05);
    }
}

// The sound's packets are copied as they are, from the very first: AAC files begin
// with a priming packet before time zero that the decoder needs to get the first
// samples right.
TEST(ExportSession, CopiesTheSoundsPacketsFromItsFirst) {
    for (const char* audio : {"audio.m4a", "threeaudios.m4a", "audio.mp3", "audio.ac3"}) {
        const std::string output = mediatest::scratchFolder() + "/out.mov";
        auto session = exportAndWait(composeFrom(fixture("video.mov"), fixture(audio)), output, FileType::quickTimeMovie);
        ASSERT_EQ(session->status(), ExportStatus::completed) << audio;
        const auto copied = mediatest::packetHashes(output, "0:a:0");
        const auto source = mediatest::packetHashes(fixture(audio), "0:a:0");
        ASSERT_FALSE(copied.empty()) << audio;
        ASSERT_LE(copied.size(), source.size()) << audio;
        EXPECT_TRUE(std::equal(copied.begin(), copied.end(), source.begin())) << audio << ": first copied packet "
            << copied.front() << ", source's first " << source.front();
    }
}

// A packet of PCM can hold half a second of a low-rate recording: the sound still
// stops at the range's end, to the sample, with every sample before it as it was.
TEST(ExportSession, CutsSoundOfStandAloneSamplesAtTheRangesEndToTheSample) {
    for (const char* audio : {"lowrate.wav", "lowrate.aiff", "lowrate.mkv", "lowrate.mov"}) {
        const std::string source = fixture(audio);
        auto composition = Composition::make();
        ASSERT_TRUE(composition->addMutableTrack(MediaType::audio)
                        ->insertTimeRange({MediaTime::zero(), MediaTime{1700, 1000}}, firstTrack(source, MediaType::audio),
                                          MediaTime::zero()));
        const std::string output = mediatest::scratchFolder() + "/out.mov";
        auto session = exportAndWait(composition, output, FileType::quickTimeMovie);
        ASSERT_EQ(session->status(), ExportStatus::completed) << audio;
        const auto samples = [](const std::string& path) {
            return mediatest::run("ffmpeg -nostdin -v error -i " + mediatest::shellQuoted(path) + " -map 0:a:0 -f s16le -");
        };
        const std::string copied = samples(output);
        EXPECT_EQ(copied.size(), size_t(1.7 * 8000) * 2) << audio;
        EXPECT_EQ(copied, samples(source).substr(0, copied.size())) << audio;
    }
}

TEST(ExportSession, GivesTheOutputContainersOwnCodecTag) {
    // An XVID tag means nothing in MPEG-4 files; copying it would fail the write.
    const std::string output = mediatest::scratchFolder() + "/out.mp4";
    auto session = exportAndWait(composeFrom(fixture("xvid.mov"), fixture("audio.m4a")), output, FileType::mpeg4);
    ASSERT_EQ(session->status(), ExportStatus::completed) << (session->error() ? session->error()->description : "");
    EXPECT_EQ(mediatest::probe(output).streams[0].codecTag, "mp4v");
}

// What the source tracks say about how to show and name them stays with their media:
// a portrait clip stays upright, a dubbed sound keeps its language, and HEVC keeps
// the sample-entry tag that players need to open it.
TEST(ExportSession, KeepsHowEachTrackIsShownAndNamed) {
    struct Case {
        const char* video;
        const char* audio;
        FileType type;
        int rotation;
        const char* videoLanguage; // null: not looked at
        const char* audioLanguage;
        const char* videoTag;
    };
    const Case cases[] = {
        {"rotated.mp4", "french.m4a", FileType::mpeg4, 90, "ita", "fra", "avc1"},
        {"rotated.mp4", "french.m4a", FileType::quickTimeMovie, 90, "ita", "fra", "avc1"},
        {"hvc1.mp4", "audio.m4a", FileType::mpeg4, 0, nullptr, nullptr, "hvc1"},
        {"hvc1.mp4", "audio.m4a", FileType::quickTimeMovie, 0, nullptr, nullptr, "hvc1"},
        // A private alias gives way to the standard entry.
        {"xvid.mov", "audio.m4a", FileType::quickTimeMovie, 0, nullptr, nullptr, "mp4v"},
    };
    for (const auto& c : cases) {
        const std::string output = mediatest::scratchFolder() + (c.type == FileType::mpeg4 ? "/out.mp4" : "/out.mov");
        auto session = exportAndWait(composeFrom(fixture(c.video), fixture(c.audio)), output, c.type);
        ASSERT_EQ(session->status(), ExportStatus::completed) << c.video << (session->error() ? session->error()->description : "");
        const auto out = mediatest::probe(output);
        ASSERT_EQ(out.streams.size(), 2U) << c.video;
        EXPECT_EQ(out.streams[0].rotation, c.rotation) << c.video << " -> " << output;
        EXPECT_EQ(out.streams[0].codecTag, c.videoTag) << c.video << " -> " << output;
        if (c.videoLanguage) {
            EXPECT_EQ(out.streams[0].language, c.videoLanguage) << c.video << " -> " << output;
        }
        if (c.audioLanguage) {
            EXPECT_EQ(out.streams[1].language, c.audioLanguage) << c.audio << " -> " << output;
        }
    }
}

// Every picture inside the range comes out as the source decodes it, also the ones
// predicted from a picture shown after the range's end.
TEST(ExportSession, KeepsThePicturesTheRangesLastOnesArePredictedFrom) {
    struct Case {
        const char* what;
        std::string video;
        double seconds; // the range inserted; 0 for the file's length
        size_t atMost = 0; // pictures the copy may hold; 0 for no bound
    };
    // Recordings joined end to end: the transport stream's clock starts over halfway.
    const std::string joined = mediatest::scratchFolder() + "/joined.ts";
    {
        std::ifstream part(fixture("video.ts"), std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(part)), std::istreambuf_iterator<char>());
        std::ofstream(joined, std::ios::binary) << bytes << bytes;
    }
    const Case cases[] = {
        {"a declared length shorter than the pictures", fixture("vfr.mp4"), 0},
        {"a range ending between reordered pictures", fixture("video.mp4"), 1.9},
        // The range's 50 pictures, and the next two, decoded before its end.
        {"a clock that starts over", joined, 0, 52},
    };
    for (const auto& c : cases) {
        const std::string& video = c.video;
        const MediaTime length = c.seconds > 0 ? MediaTime::fromSeconds(c.seconds) : *Asset::make(video)->loadDuration();
        auto composition = Composition::make();
        ASSERT_TRUE(composition->addMutableTrack(MediaType::video)
                        ->insertTimeRange({MediaTime::zero(), length}, firstTrack(video, MediaType::video), MediaTime::zero()));
        const std::string output = mediatest::scratchFolder() + "/out.mp4";
        auto session = exportAndWait(composition, output, FileType::mpeg4);
        ASSERT_EQ(session->status(), ExportStatus::completed) << c.what;

        const auto source = mediatest::videoFrameHashes(video);
        const auto copied = mediatest::videoFrameHashes(output);
        const auto inRange = size_t(length.seconds() * 25 + 0.5);
        EXPECT_GE(copied.size(), std::min(inRange, source.size())) << c.what;
        ASSERT_LE(copied.size(), source.size()) << c.what;
        if (c.atMost) {
            EXPECT_LE(mediatest::packetHashes(output, "0:v:0").size(), c.atMost) << c.what;
        }
        // Pictures shown after the range's end need not be all there.
        for (size_t i = 0; i < std::min(copied.size(), inRange); ++i)
            EXPECT_EQ(copied[i], source[i]) << c.what << ": picture " << i;
    }
}

// A track whose edit list shows only part of its media ends in the movie where it
// ends in its source, though the range asked for (the file's longest track) runs on:
// the pictures the edit hides stay hidden.
TEST(ExportSession, EndsATrackWhereItsEditListEndsIt) {
    // The video's only edit cut from 2 s to 1 s; its sound track keeps the file 2 s long.
    const std::string trimmed = mediatest::scratchFolder() + "/trimmed.mp4";
    {
        std::ifstream in(fixture("video.mp4"), std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const auto edit = bytes.find("elst");
        ASSERT_NE(edit, std::string::npos);
        // Version 0: version and flags, entry count, then the first entry's length in
        // the movie's time scale (1000 here).
        ASSERT_EQ(bytes.substr(edit + 12, 4), std::string("\0\0\x07\xd0", 4));
        bytes.replace(edit + 12, 4, std::string("\0\0\x03\xe8", 4));
        std::ofstream(trimmed, std::ios::binary) << bytes;
    }
    ASSERT_NEAR(firstTrack(trimmed, MediaType::video).duration.seconds(), 1.0, 0.01);

    const std::string output = mediatest::scratchFolder() + "/out.mp4";
    auto session = exportAndWait(composeFrom(trimmed, fixture("audio.m4a")), output, FileType::mpeg4);
    ASSERT_EQ(session->status(), ExportStatus::completed) << (session->error() ? session->error()->description : "");
    const auto out = mediatest::probe(output);
    ASSERT_EQ(out.streams.size(), 2U);
    // The two pictures decoded before the edit's end but shown after it come along:
    // pictures inside are predicted from them.
    EXPECT_GE(out.streams[0].duration, 1.0 - 0.01);
    EXPECT_LE(out.streams[0].duration, 1.0 + 2 * 0.04 + 0.01);
    EXPECT_NEAR(out.streams[1].duration, 2.0, 0.05);
    const auto shown = mediatest::videoFrameHashes(trimmed);
    const auto copied = mediatest::videoFrameHashes(output);
    ASSERT_EQ(shown.size(), 25U);
    ASSERT_GE(copied.size(), shown.size());
    EXPECT_LE(copied.size(), shown.size() + 2);
    EXPECT_TRUE(std::equal(shown.begin(), shown.end(), copied.begin()));
}

namespace {
// A QuickTime sound track whose sample description names no channel count (and has
// no channel layout box to tell it either): what it holds cannot be decoded.
std::string soundWithoutChannelCount() {
    const std::string path = mediatest::scratchFolder() + "/nochannels.m4a";
    mediatest::copyFile(fixture("pcm.mov"), path);
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const auto entry = bytes.find("sowt");
    const auto layout = bytes.find("chan", entry);
    EXPECT_NE(entry, std::string::npos);
    EXPECT_NE(layout, std::string::npos);
    // Type, 6 reserved bytes, data reference, version, revision, vendor: then the count.
    bytes.replace(entry + 20, 2, std::string(2, '\0'));
    bytes.replace(layout, 4, "free");
    file.seekp(0);
    file.write(bytes.data(), std::streamsize(bytes.size()));
    return path;
}
} // namespace

TEST(ExportSession, FailsPlainlyOnMediaTheContainerCannotHoldAndLeavesNoFile) {
    struct Case {
        std::string video;
        std::string audio;
        FileType type;
        std::string error;
    };
    const std::string noChannels = soundWithoutChannelCount();
    const Case cases[] = {
        {fixture("video.mp4"), fixture("audio.wav"), FileType::mpeg4,
         "MPEG-4 movies cannot hold pcm_s16le (PCM signed 16-bit little-endian) audio without re-encoding it."},
        {fixture("video.mp4"), fixture("audio.aiff"), FileType::mpeg4,
         "MPEG-4 movies cannot hold pcm_s16be (PCM signed 16-bit big-endian) audio without re-encoding it."},
        {fixture("h263.3gp"), fixture("audio.m4a"), FileType::mpeg4, "MPEG-4 movies cannot hold h263 ("},
        {fixture("vp9.webm"), fixture("audio.m4a"), FileType::quickTimeMovie, "QuickTime movies cannot hold vp9 ("},
        {fixture("av1.mp4"), fixture("audio.m4a"), FileType::quickTimeMovie, "QuickTime movies cannot hold av1 ("},
        {fixture("vp8.webm"), fixture("audio.m4a"), FileType::quickTimeMovie, "QuickTime movies cannot hold vp8 ("},
        {fixture("video.mov"), fixture("vp9.webm"), FileType::quickTimeMovie, "QuickTime movies cannot hold opus ("},
        {fixture("video.mov"), noChannels, FileType::quickTimeMovie,
         "The audio of \"" + noChannels + "\" does not say how many channels it has."},
    };
    for (const auto& c : cases) {
        const std::string folder = mediatest::scratchFolder();
        int completions = 0;
        auto session = exportAndWait(composeFrom(c.video, c.audio),
                                     folder + (c.type == FileType::mpeg4 ? "/out.mp4" : "/out.mov"), c.type, &completions);
        EXPECT_EQ(session->status(), ExportStatus::failed) << c.audio;
        ASSERT_TRUE(session->error()) << c.audio;
        EXPECT_EQ(session->error()->description.rfind(c.error, 0), 0U) << session->error()->description;
        EXPECT_EQ(completions, 1);
        EXPECT_TRUE(mediatest::folderEntries(folder).empty()) << c.audio;
    }
}

// A file whose index promises more samples than its data holds (a copy or download
// cut short) still opens; its copy must fail rather than pass for a shorter movie.
TEST(ExportSession, FailsOnASourceCutShortAndLeavesNoFile) {
    const std::string cut = mediatest::scratchFolder() + "/cut.mp4";
    mediatest::copyFile(fixture("faststart.mp4"), cut);
    std::filesystem::resize_file(cut, std::filesystem::file_size(cut) * 3 / 4);
    ASSERT_TRUE(Asset::make(cut)->loadDuration().has_value());
    struct Case {
        std::string video;
        std::string audio;
    };
    const Case cases[] = {{cut, fixture("audio.m4a")}, {fixture("video.mp4"), cut}};
    for (const auto& c : cases) {
        const std::string folder = mediatest::scratchFolder();
        auto session = exportAndWait(composeFrom(c.video, c.audio), folder + "/out.mp4", FileType::mpeg4);
        EXPECT_EQ(session->status(), ExportStatus::failed) << c.video << " + " << c.audio;
        ASSERT_TRUE(session->error());
        EXPECT_EQ(session->error()->description.rfind("\"" + cut + "\" ", 0), 0U) << session->error()->description;
        EXPECT_TRUE(mediatest::folderEntries(folder).empty());
    }
    // The whole file still copies.
    auto whole = exportAndWait(composeFrom(fixture("faststart.mp4"), fixture("audio.m4a")),
                               mediatest::scratchFolder() + "/out.mp4", FileType::mpeg4);
    EXPECT_EQ(whole->status(), ExportStatus::completed) << (whole->error() ? whole->error()->description : "");
}

// A track that is listed but holds nothing would leave the movie without its
// picture or its sound; that is no finished movie.
TEST(ExportSession, FailsOnATrackWithoutPacketsAndLeavesNoFile) {
    struct Case {
        std::string video;
        std::string audio;
        std::string error;
    };
    const Case cases[] = {
        {fixture("video.mp4"), fixture("nosound.mkv"), "\"" + fixture("nosound.mkv") + "\" holds no audio to copy."},
        {fixture("nopicture.mkv"), fixture("audio.m4a"), "\"" + fixture("nopicture.mkv") + "\" holds no video to copy."},
    };
    for (const auto& c : cases) {
        const std::string folder = mediatest::scratchFolder();
        int completions = 0;
        auto session = exportAndWait(composeFrom(c.video, c.audio), folder + "/out.mp4", FileType::mpeg4, &completions);
        EXPECT_EQ(session->status(), ExportStatus::failed) << c.video << " + " << c.audio;
        EXPECT_EQ(completions, 1);
        ASSERT_TRUE(session->error());
        EXPECT_EQ(session->error()->description, c.error);
        EXPECT_TRUE(mediatest::folderEntries(folder).empty());
    }
}

// A source replaced by a named pipe after it was loaded: opening a pipe waits for a
// writer that never comes, so the export would never end (nor could it be cancelled).
TEST(ExportSession, FailsOnASourceReplacedByAPipeInsteadOfWaiting) {
    for (const bool videoReplaced : {true, false}) {
        const std::string folder = mediatest::scratchFolder();
        const std::string video = folder + "/video.mp4", audio = folder + "/audio.m4a";
        mediatest::copyFile(fixture("video.mp4"), video);
        mediatest::copyFile(fixture("audio.m4a"), audio);
        auto composition = composeFrom(video, audio);
        const std::string replaced = videoReplaced ? video : audio;
        std::filesystem::remove(replaced);
        ASSERT_EQ(::mkfifo(replaced.c_str(), 0600), 0);

        const std::string output = folder + "/out.mp4";
        std::ofstream(output).close();
        auto session = ExportSession::make(composition);
        session->setOutputURL(output);
        std::promise<void> done;
        session->exportAsynchronously([&done] { done.set_value(); });
        const bool ended = done.get_future().wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        if (!ended) {
            // Lets a writer stuck in opening the pipe go on, so the test can end.
            const int fd = ::open(replaced.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) ::close(fd);
        }
        session->waitUntilFinished();
        ASSERT_TRUE(ended) << "the export waited on the pipe " << replaced;
        EXPECT_EQ(session->status(), ExportStatus::failed) << replaced;
        ASSERT_TRUE(session->error());
        EXPECT_EQ(session->error()->description, "\"" + replaced + "\" is not a regular file.");
        EXPECT_FALSE(exists(output));
    }
}

// The output is never written through a folder that is not there, nor over a
// file that already holds something (the name is reserved as an empty file).
TEST(ExportSession, FailsWhenTheOutputCannotBeWrittenAndLeavesAnyFileThereAsItWas) {
    const std::string folder = mediatest::scratchFolder();
    const std::string taken = folder + "/taken.mp4";
    std::ofstream(taken) << "somebody's bytes";
    const struct {
        std::string output;
        std::string reason;
    } cases[] = {{folder + "/gone/out.mp4", "No such file or directory"}, {taken, "File exists"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        auto session = ExportSession::make(composeFrom(fixture("video.mp4"), fixture("audio.m4a")));
        session->setOutputURL(c.output);
        std::promise<void> done;
        session->exportAsynchronously([&done] { done.set_value(); });
        done.get_future().wait();
        session->waitUntilFinished();
        EXPECT_EQ(session->status(), ExportStatus::failed);
        ASSERT_TRUE(session->error());
        EXPECT_EQ(session->error()->description, "\"" + c.output + "\" cannot be written: " + c.reason + ".");
    }
    std::ifstream in(taken);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "somebody's bytes");
}

namespace {
// Starts a long export and waits until it is part of the way through.
std::shared_ptr<ExportSession> startLongExport(const std::string& output, std::promise<void>& done) {
    std::ofstream(output).close();
    auto session = ExportSession::make(composeFrom(fixture("long.mp4"), fixture("audio.m4a")));
    session->setOutputURL(output);
    session->exportAsynchronously([&done] { done.set_value(); });
    while (session->progress() == 0.0F &&
           (session->status() == ExportStatus::waiting || session->status() == ExportStatus::exporting))
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    return session;
}
} // namespace

TEST(ExportSession, ProgressGrowsToOne) {
    const std::string output = mediatest::scratchFolder() + "/out.mp4";
    std::promise<void> done;
    auto finished = done.get_future();
    auto session = startLongExport(output, done);
    std::vector<float> seen;
    while (finished.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) seen.push_back(session->progress());
    session->waitUntilFinished();
    ASSERT_EQ(session->status(), ExportStatus::completed);
    EXPECT_FLOAT_EQ(session->progress(), 1.0F);
    ASSERT_FALSE(seen.empty());
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    EXPECT_GE(seen.front(), 0.0F);
    EXPECT_LE(seen.back(), 1.0F);
}

TEST(ExportSession, CancelEndsTheExportAndRemovesTheUnfinishedFile) {
    const std::string output = mediatest::scratchFolder() + "/out.mp4";
    std::promise<void> done;
    auto finished = done.get_future();
    auto session = startLongExport(output, done);
    ASSERT_EQ(session->status(), ExportStatus::exporting);
    session->cancelExport();
    ASSERT_EQ(finished.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    session->waitUntilFinished();
    EXPECT_EQ(session->status(), ExportStatus::cancelled);
    ASSERT_TRUE(session->error());
    EXPECT_EQ(session->error()->description, "The export was cancelled.");
    EXPECT_FALSE(exists(output));
}

TEST(ExportSession, ReleasingTheSessionStopsTheWriterFirst) {
    const std::string output = mediatest::scratchFolder() + "/out.mp4";
    // On a busy machine an export can finish before its release is seen: then
    // the whole movie stays, never a part of one, and another round is tried.
    bool stopped = false;
    for (int round = 0; round < 5 && !stopped; ++round) {
        std::promise<void> done;
        auto session = startLongExport(output, done);
        session.reset();
        // Nothing is writing any more and nothing unfinished is left.
        stopped = !exists(output);
        if (!stopped) {
            EXPECT_EQ(mediatest::probe(output).streams.size(), 2U) << round;
            std::filesystem::remove(output);
        }
    }
    EXPECT_TRUE(stopped);
}

// The folder of the movie renamed while the export runs: a cancelled export takes its
// unfinished movie away from where it now is, and leaves alone a file the user has
// since put at the old path; a finished one is complete in the renamed folder.
TEST(ExportSession, AFolderRenamedDuringTheExportKeepsItsMovieAndNoOtherFileIsTouched) {
    for (const bool cancel : {true, false}) {
        const std::string root = mediatest::scratchFolder();
        const std::string folder = root + "/movies";
        std::filesystem::create_directory(folder);
        std::promise<void> done;
        auto finished = done.get_future();
        auto session = startLongExport(folder + "/out.mp4", done);
        std::filesystem::rename(folder, root + "/renamed");
        std::filesystem::create_directory(folder);
        std::ofstream(folder + "/out.mp4") << "the user's own file";
        if (cancel) session->cancelExport();
        ASSERT_EQ(finished.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        session->waitUntilFinished();
        std::ifstream mine(folder + "/out.mp4");
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(mine), {}), "the user's own file") << cancel;
        if (cancel) {
            EXPECT_EQ(session->status(), ExportStatus::cancelled);
            EXPECT_TRUE(mediatest::folderEntries(root + "/renamed").empty());
        } else {
            EXPECT_EQ(session->status(), ExportStatus::completed);
            EXPECT_EQ(mediatest::probe(root + "/renamed/out.mp4").streams.size(), 2U);
        }
    }
}

// Exports that end every way, many times over: each gives back its descriptors and
// its writer thread, and leaves no unfinished file behind.
TEST(ExportSession, ExportsEndingEveryWayGiveBackDescriptorsAndThreads) {
    const std::string folder = mediatest::scratchFolder();
    const std::string unreadable = folder + "/unreadable.mp4";
    mediatest::copyFile(fixture("video.mp4"), unreadable);
    auto composition = composeFrom(fixture("video.mp4"), fixture("audio.m4a"));
    auto unreadableComposition = composeFrom(unreadable, fixture("audio.m4a"));
    std::filesystem::remove(unreadable); // gone since it was loaded: nothing can read it

    enum class Way { completes, unreadableInput, folderGone, diskFull, cancelledEarly, cancelledLate, dropped };
    auto once = [&](Way way, int round) {
        const std::string sub = folder + "/round" + std::to_string(round);
        std::filesystem::create_directory(sub);
        const std::string output = sub + "/out.mp4";
        if (way == Way::folderGone) std::filesystem::remove(sub);
        auto session = ExportSession::make(way == Way::unreadableInput ? unreadableComposition : composition);
        session->setOutputURL(output);
        std::promise<void> done;
        auto finished = done.get_future();
        if (way == Way::cancelledEarly) session->cancelExport();
        session->exportAsynchronously([&done] { done.set_value(); });
        if (way == Way::cancelledLate) {
            while (session->progress() == 0.0F && session->status() != ExportStatus::completed &&
                   session->status() != ExportStatus::failed)
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            session->cancelExport();
        }
        if (way == Way::dropped) {
            session.reset();
        } else {
            EXPECT_EQ(finished.wait_for(std::chrono::seconds(60)), std::future_status::ready);
            session->waitUntilFinished();
            if (way == Way::completes) {
                EXPECT_EQ(session->status(), ExportStatus::completed);
            }
            if (way == Way::folderGone || way == Way::diskFull || way == Way::unreadableInput) {
                EXPECT_EQ(session->status(), ExportStatus::failed);
            }
            if (way == Way::cancelledEarly) {
                EXPECT_EQ(session->status(), ExportStatus::cancelled);
            }
        }
        if (way == Way::dropped && exists(output)) {
            // On a busy machine the export can finish before the drop's cancel
            // is seen: then the whole movie stays, never a part of one.
            EXPECT_EQ(mediatest::probe(output).streams.size(), 2U);
        } else if (way != Way::completes && way != Way::cancelledLate) {
            EXPECT_FALSE(exists(output)) << int(way);
        }
        std::filesystem::remove_all(sub);
    };

    once(Way::completes, -1); // what the libraries set up once
    const std::size_t fdsBefore = testcounts::openDescriptors();
    const std::size_t threadsBefore = testcounts::threads();
    int round = 0;
    for (Way way : {Way::completes, Way::unreadableInput, Way::folderGone, Way::diskFull, Way::cancelledEarly,
                    Way::cancelledLate, Way::dropped}) {
        struct rlimit old {};
        if (way == Way::diskFull) {
            // A file may grow to a few bytes only: writes past it fail as on a full disk.
            ::signal(SIGXFSZ, SIG_IGN);
            ::getrlimit(RLIMIT_FSIZE, &old);
            struct rlimit small = old;
            small.rlim_cur = 4096;
            ::setrlimit(RLIMIT_FSIZE, &small);
        }
        for (int i = 0; i < 20; ++i) once(way, round++);
        if (way == Way::diskFull) ::setrlimit(RLIMIT_FSIZE, &old);
        EXPECT_LE(testcounts::openDescriptors(), fdsBefore) << "after the exports ending as " << int(way);
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (testcounts::threads() > threadsBefore && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_LE(testcounts::threads(), threadsBefore);
}

// An export that runs out of descriptors fails and gives back what it took, and
// the next one completes; an export whose writer thread cannot be made ends as
// failed with its completion called, rather than leaving its waiters waiting.
TEST(ExportSession, AnExportWithoutDescriptorsOrAThreadFails) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Exit codes of the child: 0 as expected; 1 an export without descriptors
    // did not fail; 2 it left a movie; 3 it kept descriptors; 4 the next export
    // failed; 5 threads could not be refused; 6 an export without its thread
    // did not end as failed.
    EXPECT_EXIT(
        {
            const std::string folder = mediatest::scratchFolder();
            auto composition = composeFrom(fixture("video.mp4"), fixture("audio.m4a"));
            exportAndWait(composition, folder + "/first.mp4", FileType::mpeg4); // what the libraries set up once
            const std::size_t fdsBefore = testcounts::openDescriptors();
            {
                testlimits::DescriptorsTaken taken;
                if (exportAndWait(composition, folder + "/none.mp4", FileType::mpeg4)->status() != ExportStatus::failed)
                    std::_Exit(1);
            }
            if (exists(folder + "/none.mp4") && std::filesystem::file_size(folder + "/none.mp4") > 0) std::_Exit(2);
            if (testcounts::openDescriptors() > fdsBefore) std::_Exit(3);
            if (exportAndWait(composition, folder + "/again.mp4", FileType::mpeg4)->status() != ExportStatus::completed)
                std::_Exit(4);
            rlimit old{};
            if (!testlimits::refuseNewThreads(old)) std::_Exit(5);
            auto session = exportAndWait(composition, folder + "/nothread.mp4", FileType::mpeg4);
            std::_Exit(session->status() == ExportStatus::failed && session->error() ? 0 : 6);
        },
        testing::ExitedWithCode(0), "");
}
