#include "app/engine/MediaTables.hpp"
#include "tests/engine/EngineHarness.hpp"
#include "tests/media/MediaFixtures.hpp"
#include "tests/ResourceLimits.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <unistd.h>

using namespace enginetest;
namespace fs = std::filesystem;

namespace {

const std::string kCompatibleHint = "\n\nPlease use a video and audio format that are compatible.\n";

std::string videoNotLoadable(const std::string& V) {
    return "\nThe video file could not be loaded.\n\nCheck:\n\n- If the file exists and has read permissions\n"
           "- If the file contains video tracks\n\nExpected Video File:\n\n" + V + "\n";
}
std::string noVideoTrack(const std::string& V) { return "\nNo video track found\n\nExpected Video:\n\n" + V + "\n"; }
std::string audioMissing(const std::string& A) {
    return "\nThe audio file is missing.\n\nExpected Audio File:\n\n" + A + "\n";
}
std::string audioNotLoadable(const std::string& V, const std::string& A) {
    return "\nThe audio file could not be loaded.\n\nCheck:\n\n- If the file exists and has read permissions\n"
           "- If the file contains audio tracks\n\nVideo File:\n\n" + V + "\n\nAudio File:\n\n" + A + "\n";
}
std::string noAudioTrack(const std::string& A) { return "\nNo audio track found\n\nExpected Audio File:\n\n" + A + "\n"; }
std::string exportFailed(const std::string& E, const std::string& V, const std::string& A) {
    return "\nPlenzoing failed with error:\n\n" + E + "\n\nVideo: " + V + "\nAudio: " + A + "\n";
}
std::string incompatible(const std::string& V, const std::string& A) {
    return "\nError plenzoing: Incompatible audio  and video format detected.\n\nVideo File:\n\n" + V +
           "\n\nAudio File:\n\n" + A + kCompatibleHint;
}

// Copies a fixture into `folder` under `name`.
std::string place(const std::string& folder, const std::string& fixtureName, const std::string& name) {
    const std::string path = folder + "/" + name;
    mediatest::copyFile(mediatest::fixture(fixtureName), path);
    return path;
}

// A scratch folder holding copies of a video and an audio fixture under the given names.
struct Inputs {
    std::string folder, V, A;
};
Inputs inputs(const std::string& videoFixture, const std::string& videoName, const std::string& audioFixture = "audio.m4a",
              const std::string& audioName = "song.m4a") {
    Inputs in;
    in.folder = mediatest::scratchFolder();
    in.V = place(in.folder, videoFixture, videoName);
    in.A = place(in.folder, audioFixture, audioName);
    return in;
}

// The video in a folder of its own (where its movie goes), the audio beside that folder.
struct NestedInputs {
    std::string root, folder, V, A;
};
NestedInputs videoInAFolderOfItsOwn(const std::string& videoFixture, const std::string& videoName) {
    NestedInputs in;
    in.root = mediatest::scratchFolder();
    in.folder = in.root + "/movies";
    fs::create_directory(in.folder);
    in.V = place(in.folder, videoFixture, videoName);
    in.A = place(in.root, "audio.m4a", "song.m4a");
    return in;
}

// Seconds of sound in one packet of the fixtures' codecs (44.1 kHz).
double oneAudioFrame(const std::string& codec) {
    const std::map<std::string, int> samples{{"aac", 1024}, {"mp3", 1152}, {"mp2", 1152}, {"ac3", 1536}, {"flac", 4608}};
    auto found = samples.find(codec);
    return found == samples.end() ? 0.05 : found->second / 44100.0;
}

// Checks a finished movie: the video's first picture track unchanged, the audio
// file's first sound track from zero to the video's end.
void expectJoinedMovie(const std::string& output, const std::string& video, const std::string& audio,
                       double soundLength = 2.0) {
    const auto out = mediatest::probe(output);
    ASSERT_EQ(out.streams.size(), 2U) << output;
    EXPECT_EQ(out.streams[0].type, "video");
    EXPECT_EQ(out.streams[0].codec, mediatest::probe(video).streams[0].codec);
    EXPECT_NEAR(out.streams[0].start, 0.0, 0.001);
    EXPECT_NEAR(out.streams[0].duration, 2.0, 0.05);
    EXPECT_EQ(out.streams[1].type, "audio");
    std::string audioCodec;
    for (const auto& stream : mediatest::probe(audio).streams)
        if (stream.type == "audio") {
            audioCodec = stream.codec;
            break;
        }
    EXPECT_EQ(out.streams[1].codec, audioCodec);
    EXPECT_NEAR(out.streams[1].start, 0.0, 0.001);
    // The sound is cut at the video's end, at most one audio frame over.
    EXPECT_GE(out.streams[1].duration, soundLength - 0.05);
    EXPECT_LE(out.streams[1].duration, soundLength + oneAudioFrame(audioCodec) + 0.001);
    EXPECT_EQ(mediatest::videoFrameHashes(output), mediatest::videoFrameHashes(video));
}

bool logHasLineContaining(const std::string& piece) {
    for (const auto& line : LogCapture::all())
        if (line.find(piece) != std::string::npos) return true;
    return false;
}

} // namespace

// ---- Every video extension with every audio extension ------------------------------

struct Pair {
    std::string video;
    std::string audio;
    friend void PrintTo(const Pair& pair, std::ostream* out) { *out << pair.video << " + " << pair.audio; }
};

class FormatMatrix : public ::testing::TestWithParam<Pair> {};

TEST_P(FormatMatrix, JoinsRefusesOrFailsPlainly) {
    const auto& [videoExt, audioExt] = GetParam();
    const std::string folder = mediatest::scratchFolder();
    const std::string V = place(folder, "video." + videoExt, "clip." + videoExt);
    const std::string A = place(folder, "audio." + audioExt, "song." + audioExt);
    Harness h;

    if (plenzo::isIncompatiblePair(V, A)) {
        h.start(V, A);
        ASSERT_TRUE(waitFor([&] { return h.ui->saw("alert"); }));
        EXPECT_EQ(h.executionLog(), incompatible(V, A) + "\n");
        EXPECT_EQ(h.ui->alerts(), std::vector<std::string>{incompatible(V, A) + "\n"});
        EXPECT_FALSE(h.ui->saw("present"));
        EXPECT_TRUE(LogCapture::contains(incompatible(V, A)));
        EXPECT_EQ(mediatest::folderEntries(folder).size(), 2U);
        return;
    }

    h.runToEnd(V, A);
    const bool quickTime = videoExt == "mov";
    const std::string output = folder + "/clip Plenzoed." + (quickTime ? "mov" : "mp4");
    const bool pcm = audioExt == "wav" || audioExt == "aiff" || audioExt == "caf";
    // MPEG-4 has no place for PCM, QuickTime none for FLAC.
    if ((pcm && !quickTime) || (audioExt == "flac" && quickTime)) {
        const std::string codec = audioExt == "flac" ? "flac (FLAC (Free Lossless Audio Codec))"
                                  : audioExt == "wav" ? "pcm_s16le (PCM signed 16-bit little-endian)"
                                                      : "pcm_s16be (PCM signed 16-bit big-endian)";
        const std::string message = exportFailed(
            std::string(quickTime ? "QuickTime" : "MPEG-4") + " movies cannot hold " + codec + " audio without re-encoding it.", V, A);
        EXPECT_EQ(h.executionLog(), message + "\n");
        ASSERT_TRUE(waitFor([&] { return h.ui->saw("alert"); }));
        EXPECT_EQ(mediatest::folderEntries(folder).size(), 2U) << "an unfinished movie was left behind";
        return;
    }
    EXPECT_EQ(h.executionLog(), "");
    EXPECT_FALSE(h.ui->saw("alert"));
    EXPECT_TRUE(h.ui->saw("status Plenzo complete"));
    EXPECT_TRUE(h.ui->saw("reveal " + output));
    EXPECT_TRUE(LogCapture::contains("output Video: " + output));
    expectJoinedMovie(output, V, A);
    EXPECT_EQ(mediatest::probe(output).majorBrand, quickTime ? "qt  " : "isom");
}

INSTANTIATE_TEST_SUITE_P(
    AllExtensions, FormatMatrix,
    ::testing::ValuesIn([] {
        std::vector<Pair> pairs;
        for (const auto& video : plenzo::videoExtensions())
            for (const auto& audio : plenzo::audioExtensions()) pairs.push_back({video, audio});
        return pairs;
    }()),
    [](const ::testing::TestParamInfo<Pair>& param) { return "v" + param.param.video + "_a" + param.param.audio; });

// ---- The whole job's path ----------------------------------------------------------

TEST(MuxJob, CompletedJobLogsRevealsAndClosesInOrder) {
    const Inputs in = inputs("video.mp4", "trip.mp4");
    const std::string &folder = in.folder, &V = in.V, &A = in.A;
    Harness h;
    h.runToEnd(V, A);
    const std::string output = folder + "/trip Plenzoed.mp4";
    EXPECT_EQ(h.ui->events(), (std::vector<std::string>{"open normal", "present", "status Plenzoing video and audio...",
                                                        "status Plenzo complete", "reveal " + output, "close"}));
    const auto progress = h.ui->progress();
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.front(), 0.0);
    const auto lines = LogCapture::all();
    const std::vector<std::string> expected{
        "\n---------------------------------------------------------------\n\nStarting plenzo with:\n\nVideo: " + V +
            "\nAudio: " + A + "\n",
        "plenzoing completed", "output Video: " + output, "opening Finder with output file: " + output};
    EXPECT_EQ(lines, expected);
    expectJoinedMovie(output, V, A);
}

TEST(MuxJob, OpenWithJobDoesNotReveal) {
    const Inputs in = inputs("video.mov", "trip.mov", "audio.mp3", "song.mp3");
    const std::string &folder = in.folder, &V = in.V, &A = in.A;
    Harness h;
    onMain([&] { h.job->setLaunchedByOpenWith(true); });
    h.runToEnd(V, A);
    EXPECT_EQ(h.ui->events().front(), "open openwith");
    EXPECT_TRUE(h.ui->saw("status Plenzo complete"));
    EXPECT_TRUE(h.ui->saw("close"));
    EXPECT_FALSE(logHasLineContaining("opening Finder"));
    for (const auto& event : h.ui->events()) EXPECT_EQ(event.rfind("reveal", 0), std::string::npos) << event;
    EXPECT_TRUE(fs::exists(folder + "/trip Plenzoed.mov"));
}

TEST(MuxJob, SoundShorterThanTheVideoEndsEarly) {
    const Inputs in = inputs("video.mp4", "trip.mp4", "short.m4a", "short.m4a");
    const std::string &folder = in.folder, &V = in.V, &A = in.A;
    Harness h;
    h.runToEnd(V, A);
    expectJoinedMovie(folder + "/trip Plenzoed.mp4", V, A, 1.0);
}

// A subtitle running on after the picture does not lengthen the movie: the sound
// stops with the picture.
TEST(MuxJob, SoundEndsWithThePictureWhenASubtitleRunsLonger) {
    const Inputs in = inputs("subtitled.mkv", "trip.mp4");
    Harness h;
    h.runToEnd(in.V, in.A);
    expectJoinedMovie(in.folder + "/trip Plenzoed.mp4", in.V, in.A);
}

// A video whose file tells no length of its picture, or only an estimate, is measured
// from its packets: a bare picture stream under a video name cannot be sought in by
// time, and tells no length or only one guessed from its bit rate; a program stream's
// length estimated from the times near its end stops short of its last reordered
// pictures, which the movie would lose (and its sound would stop with the estimate)
// when no sound of its own makes the file longer.
TEST(MuxJob, AVideoWithoutAToldLengthIsMeasuredAndJoined) {
    for (const std::string name : {"raw.m4v", "raw.mpeg", "raw.mpg", "silent.mpg", "silent.mpeg"}) {
        SCOPED_TRACE(name);
        const Inputs in = inputs(name, name);
        Harness h;
        h.runToEnd(in.V, in.A);
        EXPECT_EQ(h.executionLog(), "");
        expectJoinedMovie(in.folder + "/" + name.substr(0, name.find('.')) + " Plenzoed.mp4", in.V, in.A);
    }
}

TEST(MuxJob, TakesTheFirstTrackOfEachFile) {
    const Inputs in = inputs("twovideos.mov", "two.mov", "threeaudios.m4a", "three.m4a");
    const std::string &folder = in.folder, &V = in.V, &A = in.A;
    Harness h;
    h.runToEnd(V, A);
    const std::string output = folder + "/two Plenzoed.mov";
    expectJoinedMovie(output, V, A);
    const auto out = mediatest::probe(output);
    EXPECT_EQ(out.streams[0].width, 64);
    EXPECT_EQ(out.streams[1].sampleRate, 44100);
    EXPECT_EQ(out.streams[1].channels, 1);
}

TEST(MuxJob, NamesTheOutputBesideTheVideo) {
    struct Case {
        const char* fixture;
        const char* name;
        const char* output;
        const char* brand;
        const char* logLine; // nullptr: no line about the format
    };
    const Case cases[] = {
        {"video.mp4", "a.b.mp4", "a.b Plenzoed.mp4", "isom", nullptr},
        {"video.mov", "CLIP.MOV", "CLIP Plenzoed.mov", "qt  ", nullptr},
        {"video.mpg", "trip.mpeg", "trip Plenzoed.mp4", "isom", nullptr},
        {"video.mp4", "tripmp4", "tripmp4 Plenzoed.mp4", "isom", "unsupported video format: . Defaulting to MP4."},
        {"video.mp4", "trip.MKV", "trip Plenzoed.mp4", "isom", "unsupported video format: mkv. Defaulting to MP4."},
    };
    for (const auto& c : cases) {
        const std::string folder = mediatest::scratchFolder();
        const std::string V = place(folder, c.fixture, c.name);
        const std::string A = place(folder, "audio.m4a", "song.m4a");
        Harness h;
        h.runToEnd(V, A);
        const std::string output = folder + "/" + c.output;
        ASSERT_TRUE(fs::exists(output)) << c.name;
        EXPECT_EQ(mediatest::probe(output).majorBrand, c.brand) << c.name;
        EXPECT_EQ(logHasLineContaining("unsupported video format"), c.logLine != nullptr) << c.name;
        if (c.logLine) {
            EXPECT_TRUE(LogCapture::contains(c.logLine)) << c.name;
        }
    }
}

TEST(MuxJob, NeverOverwritesCountingPastTakenNames) {
    const Inputs in = inputs("video.mp4", "trip.mp4");
    const std::string &folder = in.folder, &V = in.V, &A = in.A;
    std::ofstream(folder + "/trip Plenzoed.mp4") << "an older movie";
    fs::create_directory(folder + "/trip Plenzoed 1.mp4");
    Harness h;
    h.runToEnd(V, A);
    expectJoinedMovie(folder + "/trip Plenzoed 2.mp4", V, A);
    std::ifstream older(folder + "/trip Plenzoed.mp4");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(older), {}), "an older movie");
    EXPECT_TRUE(fs::is_directory(folder + "/trip Plenzoed 1.mp4"));
}

// The longest name a video can have leaves no room for the suffix; its movie still
// comes out beside it, under a shortened name, and a second job gets a second movie.
TEST(MuxJob, AVideoNamedToTheLimitStillGetsItsMovie) {
    std::string stem = "v";
    while (stem.size() + std::string("€").size() + std::string(".mp4").size() <= 255) stem += "€";
    const Inputs in = inputs("video.mp4", stem + ".mp4");
    for (int run = 1; run <= 2; ++run) {
        Harness h;
        h.runToEnd(in.V, in.A);
        EXPECT_TRUE(h.ui->alerts().empty()) << h.executionLog();
        EXPECT_EQ(mediatest::folderEntries(in.folder).size(), std::size_t(2 + run));
    }
    for (const auto& name : mediatest::folderEntries(in.folder)) {
        if (fs::path(in.folder) / name == fs::path(in.V) || fs::path(in.folder) / name == fs::path(in.A)) continue;
        EXPECT_LE(name.size(), 255U);
        EXPECT_NE(name.find(" Plenzoed"), std::string::npos) << name;
        expectJoinedMovie(in.folder + "/" + name, in.V, in.A);
    }
}

TEST(MuxJob, PathsAreUsedAndLoggedAsTheyAre) {
    const std::string folder = mediatest::scratchFolder() + "/with space é";
    fs::create_directories(folder);
    const std::string V = place(folder, "video.mp4", "it's \"quoted\" 100%d %s: ü.mp4");
    const std::string A = place(folder, "audio.m4a", "100% song.m4a");
    Harness h;
    h.runToEnd(V, A);
    const std::string output = folder + "/it's \"quoted\" 100%d %s: ü Plenzoed.mp4";
    expectJoinedMovie(output, V, A);
    EXPECT_TRUE(LogCapture::contains("output Video: " + output));
    EXPECT_TRUE(logHasLineContaining("Video: " + V + "\nAudio: " + A + "\n"));
}

TEST(MuxJob, RelativePathsBecomeAbsolute) {
    const std::string folder = mediatest::scratchFolder();
    place(folder, "video.mp4", "trip.mp4");
    place(folder, "audio.m4a", "song.m4a");
    const auto previous = fs::current_path();
    fs::current_path(folder);
    Harness h;
    h.runToEnd("trip.mp4", "song.m4a");
    fs::current_path(previous);
    EXPECT_TRUE(LogCapture::contains("output Video: " + fs::canonical(folder).string() + "/trip Plenzoed.mp4") ||
                LogCapture::contains("output Video: " + folder + "/trip Plenzoed.mp4"));
}

// ---- Failures ----------------------------------------------------------------------

TEST(MuxJob, EveryFailureReachesTheLogsAndTheAlertAndLeavesNoFile) {
    struct Case {
        const char* what;
        // Builds the inputs in `folder`; returns {video, audio}.
        std::function<std::pair<std::string, std::string>(const std::string& folder)> setup;
        std::function<std::string(const std::string& V, const std::string& A)> message;
    };
    const auto missing = [](const std::string& folder, const char* name) { return folder + "/" + name; };
    const auto text = [](const std::string& folder, const char* name) {
        std::ofstream(folder + "/" + name) << "not media at all\n";
        return folder + "/" + name;
    };
    const auto empty = [](const std::string& folder, const char* name) {
        std::ofstream(folder + "/" + name).close();
        return folder + "/" + name;
    };
    const auto directory = [](const std::string& folder, const char* name) {
        fs::create_directory(folder + "/" + name);
        return folder + "/" + name;
    };
    const auto truncated = [](const std::string& folder, const char* name) {
        const std::string path = place(folder, "video.mp4", name);
        fs::resize_file(path, fs::file_size(path) / 2);
        return path;
    };
    const auto good = [](const std::string& folder, const char* fixtureName, const char* name) {
        return place(folder, fixtureName, name);
    };
    const auto videoFails = [](const std::string& V, const std::string&) { return videoNotLoadable(V); };
    const auto audioFails = [](const std::string& V, const std::string& A) { return audioNotLoadable(V, A); };

    const Case cases[] = {
        {"missing video", [&](auto& f) { return std::pair{missing(f, "gone.mp4"), good(f, "audio.m4a", "s.m4a")}; }, videoFails},
        {"empty video", [&](auto& f) { return std::pair{empty(f, "empty.mp4"), good(f, "audio.m4a", "s.m4a")}; }, videoFails},
        {"text as video", [&](auto& f) { return std::pair{text(f, "notes.mov"), good(f, "audio.m4a", "s.m4a")}; }, videoFails},
        {"folder as video", [&](auto& f) { return std::pair{directory(f, "folder.mp4"), good(f, "audio.m4a", "s.m4a")}; }, videoFails},
        {"truncated video", [&](auto& f) { return std::pair{truncated(f, "cut.mp4"), good(f, "audio.m4a", "s.m4a")}; }, videoFails},
        {"video without pictures", [&](auto& f) { return std::pair{good(f, "soundonly.mp4", "v.mp4"), good(f, "audio.m4a", "s.m4a")}; },
         [](auto& V, auto&) { return noVideoTrack(V); }},
        {"video with only a cover picture", [&](auto& f) { return std::pair{good(f, "coveronly.mp4", "v.mp4"), good(f, "audio.m4a", "s.m4a")}; },
         [](auto& V, auto&) { return noVideoTrack(V); }},
        {"missing audio", [&](auto& f) { return std::pair{good(f, "video.mp4", "v.mp4"), missing(f, "gone.m4a")}; },
         [](auto&, auto& A) { return audioMissing(A); }},
        // The video side is looked at first and its failure alone is reported.
        {"missing video and audio", [&](auto& f) { return std::pair{missing(f, "gone.mp4"), missing(f, "gone.m4a")}; }, videoFails},
        {"text as audio", [&](auto& f) { return std::pair{good(f, "video.mp4", "v.mp4"), text(f, "notes.wav")}; }, audioFails},
        {"empty audio", [&](auto& f) { return std::pair{good(f, "video.mp4", "v.mp4"), empty(f, "empty.mp3")}; }, audioFails},
        {"folder as audio", [&](auto& f) { return std::pair{good(f, "video.mp4", "v.mp4"), directory(f, "folder.m4a")}; }, audioFails},
        {"audio without sound", [&](auto& f) { return std::pair{good(f, "video.mp4", "v.mp4"), good(f, "videoonly.m4a", "s.m4a")}; },
         [](auto&, auto& A) { return noAudioTrack(A); }},
        {"picture codec MPEG-4 files cannot hold", [&](auto& f) { return std::pair{good(f, "h263.3gp", "v.3gp"), good(f, "audio.m4a", "s.m4a")}; },
         [](auto& V, auto& A) {
             return exportFailed("MPEG-4 movies cannot hold h263 (H.263 / H.263-1996, H.263+ / H.263-1998 / H.263 version 2) "
                                 "video without re-encoding it.", V, A);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string folder = mediatest::scratchFolder();
        const auto [V, A] = c.setup(folder);
        const auto before = mediatest::folderEntries(folder);
        Harness h;
        h.runToEnd(V, A);
        ASSERT_TRUE(waitFor([&] { return h.ui->saw("alert"); }));
        const std::string message = c.message(V, A);
        EXPECT_EQ(h.executionLog(), message + "\n");
        EXPECT_EQ(h.ui->alerts(), std::vector<std::string>{message + "\n"});
        EXPECT_TRUE(LogCapture::contains(message));
        EXPECT_FALSE(h.ui->saw("status Plenzo complete"));
        EXPECT_EQ(mediatest::folderEntries(folder), before);
    }
}

TEST(MuxJob, AFolderThatTakesNoNewFilesFailsTheExport) {
    // Entries of /proc/self/fd can be read but no file can be made beside them, even by root.
    const std::string folder = mediatest::scratchFolder();
    const std::string source = place(folder, "video.mp4", "trip.mp4");
    const int fd = ::open(source.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    const std::string V = "/proc/self/fd/" + std::to_string(fd);
    const std::string A = place(folder, "audio.m4a", "song.m4a");
    Harness h;
    h.runToEnd(V, A);
    ::close(fd);
    ASSERT_TRUE(waitFor([&] { return h.ui->saw("alert"); }));
    const std::string log = h.executionLog();
    const std::string head = "\nPlenzoing failed with error:\n\n\"" + V + " Plenzoed.mp4\" cannot be created: ";
    EXPECT_EQ(log.rfind(head, 0), 0U) << log;
    EXPECT_TRUE(log.ends_with(".\n\nVideo: " + V + "\nAudio: " + A + "\n\n")) << log;
}

// An export that fails before it takes over the reserved file (here for want of a
// descriptor to open it with) leaves no empty file under the movie's name.
TEST(MuxJob, AnExportThatCannotOpenItsOutputGivesTheNameBack) {
#if defined(__SANITIZE_ADDRESS__)
    // The undefined-behaviour checker probes memory through a pipe: with no
    // descriptor left it takes sound objects for bad ones. The thread
    // checker's run covers this case.
    GTEST_SKIP() << "no descriptor left for the undefined-behaviour checker";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Exit codes of the child: 0 as expected; 1 the job did not end in the alert;
    // 2 the reserved file was left behind.
    EXPECT_EXIT(
        {
            const Inputs in = inputs("video.mp4", "trip.mp4");
            const std::string output = in.folder + "/trip Plenzoed.mp4";
            Harness h;
            std::optional<testlimits::DescriptorsTaken> taken;
            h.start(in.V, in.A);
            // The main queue is held while the background half reserves the name, so
            // the export it hands over begins with no descriptor left.
            onMain([&] {
                if (!waitFor([&] { return fs::exists(output); })) std::_Exit(1);
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                taken.emplace();
            });
            const bool alerted = waitFor([&] { return h.ui->saw("alert"); });
            taken.reset();
            if (!alerted) std::_Exit(1);
            std::_Exit(fs::exists(output) ? 2 : 0);
        },
        testing::ExitedWithCode(0), "");
}

TEST(MuxJob, UnreadableVideoCannotBeLoaded) {
    if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
    const Inputs in = inputs("video.mp4", "locked.mp4");
    const std::string &V = in.V, &A = in.A;
    fs::permissions(V, fs::perms::none);
    Harness h;
    h.runToEnd(V, A);
    EXPECT_EQ(h.executionLog(), videoNotLoadable(V) + "\n");
}

TEST(MuxJob, RefusedPairNeverStartsTheWork) {
    const Inputs in = inputs("video.mpg", "clip.MPEG", "audio.wav", "song.WAV");
    const std::string &V = in.V, &A = in.A;
    Harness h;
    h.start(V, A);
    ASSERT_TRUE(waitFor([&] { return h.ui->saw("alert"); }));
    EXPECT_EQ(h.ui->events(), (std::vector<std::string>{"open normal", "alert"}));
    EXPECT_FALSE(onMain([&] { return h.job->isRunning(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(logHasLineContaining("Starting plenzo"));
}

TEST(MuxJob, MissingJobWindowDropsTheJobQuietly) {
    const Inputs in = inputs("video.mp4", "trip.mp4");
    const std::string &folder = in.folder, &V = in.V, &A = in.A;
    Harness h;
    h.ui->windowAvailable = false;
    h.start(V, A);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(h.ui->events(), std::vector<std::string>{"open normal"});
    EXPECT_EQ(LogCapture::all(), std::vector<std::string>{"plenzoWindowController not instantiated"});
    EXPECT_EQ(mediatest::folderEntries(folder).size(), 2U);
}

TEST(MuxJob, AlertShowsTheWholeLogAsItIsWhenTheAlertRuns) {
    Harness h;
    onMain([&] {
        h.job->reportFailure("\nfirst\n");
        h.job->reportFailure("\nsecond 100%s\n");
    });
    ASSERT_TRUE(waitFor([&] { return h.ui->alerts().size() == 2; }));
    const std::string whole = "\nfirst\n\n\nsecond 100%s\n\n";
    EXPECT_EQ(h.ui->alerts(), (std::vector<std::string>{whole, whole}));
    EXPECT_EQ(LogCapture::all(), (std::vector<std::string>{"\nfirst\n", "\nsecond 100%s\n"}));
}

// ---- Overlapping jobs --------------------------------------------------------------

TEST(MuxJob, ASecondStartWhileAJobRunsIsRefused) {
    const Inputs in = inputs("video.mp4", "first.mp4");
    const std::string &folder = in.folder, &V = in.V, &A = in.A;
    const std::string V2 = place(folder, "video.mov", "second.mov");
    // Long enough that the second start surely comes while the first job waits to begin.
    Harness h({std::chrono::milliseconds(1000), std::chrono::milliseconds(20), std::chrono::milliseconds(20)});
    h.start(V, A);
    h.start(V2, A);
    EXPECT_TRUE(LogCapture::contains("a job is already running; not starting another with video " + V2 + " and audio " + A));
    ASSERT_TRUE(h.waitUntilIdle());
    ASSERT_TRUE(waitFor([&] { return h.ui->saw("close"); }));
    const auto events = h.ui->events();
    EXPECT_EQ(std::count(events.begin(), events.end(), "open normal"), 1);
    EXPECT_TRUE(fs::exists(folder + "/first Plenzoed.mp4"));
    EXPECT_FALSE(fs::exists(folder + "/second Plenzoed.mov"));
    // Once it has ended, the next job starts.
    h.runToEnd(V2, A);
    EXPECT_TRUE(fs::exists(folder + "/second Plenzoed.mov"));
}

// A job may start before the failure alert of the one before has come up (two
// deliveries waiting on the main queue together); that alert is the old job's: it
// shows the old job's log and only then does the new job open its window.
TEST(MuxJob, AFailureAlertStillToComeBelongsToTheFailedJob) {
    const Inputs refused = inputs("video.mpg", "clip.mpg", "audio.mp3", "song.mp3");
    const std::string V2 = place(refused.folder, "video.mp4", "trip.mp4");
    const std::string A2 = place(refused.folder, "audio.m4a", "song.m4a");
    Harness h;
    onMain([&] {
        h.job->startMuxJob(refused.V, refused.A);
        h.job->startMuxJob(V2, A2);
    });
    ASSERT_TRUE(waitFor([&] { return h.ui->saw("close"); }));
    ASSERT_TRUE(h.waitUntilIdle());
    EXPECT_EQ(h.ui->alerts(), std::vector<std::string>{incompatible(refused.V, refused.A) + "\n"});
    const auto events = h.ui->events();
    ASSERT_GE(events.size(), 3U);
    EXPECT_EQ(std::vector<std::string>(events.begin(), events.begin() + 3),
              (std::vector<std::string>{"open normal", "alert", "open normal"}));
    EXPECT_TRUE(h.ui->saw("status Plenzo complete"));
    EXPECT_TRUE(fs::exists(refused.folder + "/trip Plenzoed.mp4"));
}

// A job may start while the window of the one before still waits for its delayed
// close; that close (or, after Open With, the end of the program) is the old job's.
TEST(MuxJob, ADelayedCloseLeavesTheNextJobsWindowAlone) {
    struct Case {
        const char* name;
        bool openWith;
        bool cancelFirst;
    };
    for (const Case& c : {Case{"completed, from the drop window", false, false},
                          Case{"cancelled, after Open With", true, true}}) {
        SCOPED_TRACE(c.name);
        const Inputs in = inputs("video.mp4", "first.mp4");
        const std::string V2 = place(in.folder, "video.mov", "second.mov");
        Harness h({std::chrono::milliseconds(20), std::chrono::milliseconds(20), std::chrono::milliseconds(600)});
        onMain([&] { h.job->setLaunchedByOpenWith(c.openWith); });
        h.start(in.V, in.A);
        if (c.cancelFirst) onMain([&] { h.job->cancelMuxJob(); });
        ASSERT_TRUE(h.waitUntilIdle());
        // The second job opens its window before the first one's close is due.
        h.start(V2, in.A);
        ASSERT_TRUE(h.waitUntilIdle());
        ASSERT_TRUE(waitFor([&] { return h.ui->saw("close"); }));
        std::this_thread::sleep_for(std::chrono::milliseconds(800)); // past the first job's close
        const auto events = h.ui->events();
        EXPECT_EQ(std::count(events.begin(), events.end(), "close"), 1);
        EXPECT_EQ(std::count(events.begin(), events.end(), "terminate"), 0);
        EXPECT_EQ(events.back(), "close");
        EXPECT_TRUE(fs::exists(in.folder + "/second Plenzoed.mov"));
    }
}

// ---- Progress and cancel -----------------------------------------------------------

TEST(MuxJob, ProgressRisesFromZeroAndStaysWithinTheBar) {
    const Inputs in = inputs("long.mp4", "long.mp4");
    const std::string &V = in.V, &A = in.A;
    Harness h({std::chrono::milliseconds(20), std::chrono::milliseconds(2), std::chrono::milliseconds(20)});
    h.runToEnd(V, A);
    const auto progress = h.ui->progress();
    ASSERT_GE(progress.size(), 2U);
    EXPECT_EQ(progress.front(), 0.0);
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    EXPECT_GT(progress.back(), 0.0);
    EXPECT_LE(progress.back(), 100.0);
    EXPECT_TRUE(h.ui->saw("status Plenzo complete"));
}

TEST(MuxJob, CancelBeforeTheExportStopsTheJobAndWritesNothing) {
    const Inputs in = inputs("video.mp4", "trip.mp4");
    const std::string &folder = in.folder, &V = in.V, &A = in.A;
    Harness h({std::chrono::milliseconds(1000), std::chrono::milliseconds(20), std::chrono::milliseconds(20)});
    h.start(V, A);
    onMain([&] { h.job->cancelMuxJob(); });
    ASSERT_TRUE(h.waitUntilIdle());
    ASSERT_TRUE(waitFor([&] { return h.ui->saw("close"); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(mediatest::folderEntries(folder).size(), 2U);
    EXPECT_TRUE(LogCapture::contains("cancelling operation..."));
    EXPECT_TRUE(LogCapture::contains("export was cancelled by user"));
    EXPECT_FALSE(h.ui->saw("alert"));
    EXPECT_TRUE(onMain([&] { return h.job->isCancelled(); }));
    EXPECT_EQ(onMain([&] { return h.job->exportSession(); }), nullptr);

    // The next job starts afresh and is not taken for cancelled.
    h.runToEnd(V, A);
    EXPECT_FALSE(onMain([&] { return h.job->isCancelled(); }));
    EXPECT_TRUE(h.ui->saw("status Plenzo complete"));
    EXPECT_TRUE(fs::exists(folder + "/trip Plenzoed.mp4"));
}

TEST(MuxJob, CancelDuringTheExportRemovesTheUnfinishedMovie) {
    for (const bool openWith : {false, true}) {
        SCOPED_TRACE(openWith ? "after Open With" : "from the drop window");
        const Inputs in = inputs("long.mp4", "long.mp4");
        const std::string &folder = in.folder, &V = in.V, &A = in.A;
        Harness h;
        onMain([&] { h.job->setLaunchedByOpenWith(openWith); });
        // The job start sets the bar to 0; the second value is the export's first tick.
        h.ui->onProgress = [&](int calls, double) {
            if (calls == 2) h.job->cancelMuxJob();
        };
        h.start(V, A);
        ASSERT_TRUE(h.waitUntilIdle());
        ASSERT_TRUE(waitFor([&] { return h.ui->saw(openWith ? "terminate" : "close"); }));
        EXPECT_EQ(mediatest::folderEntries(folder).size(), 2U);
        EXPECT_TRUE(LogCapture::contains("cancelling operation..."));
        EXPECT_TRUE(LogCapture::contains("export was cancelled by user"));
        EXPECT_FALSE(h.ui->saw("alert"));
        EXPECT_FALSE(h.ui->saw("status Plenzo complete"));
        EXPECT_NE(onMain([&] { return h.job->exportSession(); }), nullptr);
        EXPECT_EQ(h.executionLog(), "");
    }
}

// A source changed while the export reads it. Removed or renamed over, the export
// goes on reading the file it opened; written over in place, what it reads is no
// longer the media it listed, and the job fails instead of giving a damaged movie.
TEST(MuxJob, ASourceChangedDuringTheExport) {
    struct Case {
        const char* what;
        bool video;
        std::function<void(const std::string& path, const std::string& folder)> change;
        bool completes;
    };
    // Other bytes written over the whole file in place (the file never gets shorter).
    const auto overwrite = [](const std::string& path, const std::string&) {
        const auto size = fs::file_size(path);
        std::fstream to(path, std::ios::binary | std::ios::in | std::ios::out);
        to << std::string(size, 'x');
    };
    const auto remove = [](const std::string& path, const std::string&) { fs::remove(path); };
    const auto renameOver = [](const std::string& path, const std::string& folder) {
        mediatest::copyFile(mediatest::fixture("video.mov"), folder + "/other");
        fs::rename(folder + "/other", path);
    };
    const Case cases[] = {
        {"video removed", true, remove, true},
        {"audio renamed over", false, renameOver, true},
        {"video written over", true, overwrite, false},
        {"audio written over", false, overwrite, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Inputs in = inputs("long.mp4", "long.mp4", "long.mp4", "sound.mp4");
        Harness h;
        // Once the export is on its way, that is, reading the sources.
        bool changed = false;
        h.ui->onProgress = [&](int, double percent) {
            if (percent > 0 && !changed) c.change(c.video ? in.V : in.A, in.folder);
            changed = changed || percent > 0;
        };
        h.runToEnd(in.V, in.A);
        ASSERT_TRUE(changed);
        const std::string output = in.folder + "/long Plenzoed.mp4";
        if (c.completes) {
            EXPECT_TRUE(h.ui->saw("status Plenzo complete")) << h.executionLog();
            EXPECT_TRUE(fs::exists(output));
            continue;
        }
        ASSERT_TRUE(waitFor([&] { return h.ui->saw("alert"); }));
        EXPECT_FALSE(h.ui->saw("status Plenzo complete"));
        EXPECT_FALSE(fs::exists(output));
        const std::string source = c.video ? in.V : in.A;
        EXPECT_EQ(h.executionLog(), exportFailed("\"" + source + "\" changed while it was being read.", in.V, in.A) + "\n");
    }
}

// The movie taken away while it is written (its folder removed, or the file itself)
// is in no folder when the writing ends: the job fails instead of saying the movie is
// complete and showing a file that is not there.
TEST(MuxJob, AMovieRemovedWhileItIsWrittenIsNoSuccess) {
    struct Case {
        const char* what;
        std::function<void(const std::string& folder, const std::string& output)> remove;
    };
    const Case cases[] = {
        {"its folder removed", [](const std::string& folder, const std::string&) { fs::remove_all(folder); }},
        {"the movie removed", [](const std::string&, const std::string& output) { fs::remove(output); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto [root, folder, V, A] = videoInAFolderOfItsOwn("long.mp4", "long.mp4");
        const std::string output = folder + "/long Plenzoed.mp4";
        Harness h({std::chrono::milliseconds(20), std::chrono::milliseconds(2), std::chrono::milliseconds(20)});
        bool removed = false;
        h.ui->onProgress = [&](int, double percent) {
            if (percent > 0 && !removed) c.remove(folder, output);
            removed = removed || percent > 0;
        };
        h.runToEnd(V, A);
        ASSERT_TRUE(removed);
        EXPECT_TRUE(waitFor([&] { return h.ui->saw("alert"); }, std::chrono::seconds(5))) << "the job said it was complete";
        EXPECT_EQ(h.executionLog(), exportFailed("\"" + output + "\" was removed while it was being written.", V, A) + "\n");
        EXPECT_FALSE(h.ui->saw("status Plenzo complete"));
        EXPECT_FALSE(h.ui->saw("reveal " + output));
        EXPECT_FALSE(LogCapture::contains("plenzoing completed"));
    }
}

TEST(MuxJob, EndingTheProgramWaitsForTheWriterToStop) {
    const Inputs in = inputs("long.mp4", "long.mp4");
    const std::string &folder = in.folder, &V = in.V, &A = in.A;
    Harness h;
    std::vector<std::string> entriesAfterwards;
    h.ui->onProgress = [&](int calls, double) {
        if (calls != 2) return;
        h.job->prepareForTermination();
        entriesAfterwards = mediatest::folderEntries(folder);
    };
    h.start(V, A);
    ASSERT_TRUE(h.waitUntilIdle());
    EXPECT_EQ(entriesAfterwards, (std::vector<std::string>{"long.mp4", "song.m4a"}));
}

TEST(MuxJob, EndingTheProgramBeforeTheExportLeavesNoReservedName) {
    const Inputs in = inputs("video.mp4", "trip.mp4");
    const std::string &folder = in.folder, &V = in.V, &A = in.A;
    Harness h({std::chrono::milliseconds(50), std::chrono::milliseconds(20), std::chrono::milliseconds(20)});
    h.start(V, A);
    onMain([&] { h.job->prepareForTermination(); });
    EXPECT_EQ(mediatest::folderEntries(folder), (std::vector<std::string>{"song.m4a", "trip.mp4"}));
}

// A cancel that comes after the output's name was reserved, but before the export
// began, gives the name back; a file the user has put at that path meanwhile (the
// folder renamed and a new one made under its name) is the user's and stays.
TEST(MuxJob, GivingBackAReservedNameLeavesAFileThatTookItsPlaceAlone) {
    for (const bool terminate : {false, true}) {
        const auto [root, folder, V, A] = videoInAFolderOfItsOwn("video.mp4", "trip.mp4");
        const std::string output = folder + "/trip Plenzoed.mp4";
        Harness h;
        h.start(V, A);
        // The main queue is held while the background half reserves the name, so the
        // export it hands over cannot begin before the cancel.
        onMain([&] {
            ASSERT_TRUE(waitFor([&] { return fs::exists(output); }));
            fs::rename(folder, root + "/renamed");
            fs::create_directory(folder);
            std::ofstream(output) << "the user's own file";
            if (terminate)
                h.job->prepareForTermination();
            else
                h.job->cancelMuxJob();
        });
        ASSERT_TRUE(h.waitUntilIdle());
        std::ifstream mine(output);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(mine), {}), "the user's own file") << terminate;
    }
}
