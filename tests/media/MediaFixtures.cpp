#include "tests/media/MediaFixtures.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>

namespace mediatest {
namespace fs = std::filesystem;

std::string run(const std::string& command, int* status) {
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) throw std::runtime_error("cannot run: " + command);
    std::array<char, 4096> buffer{};
    size_t n = 0;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) output.append(buffer.data(), n);
    const int rc = ::pclose(pipe);
    if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return output;
}

std::string shellQuoted(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

namespace {

const std::string kVideo2s = "-f lavfi -i testsrc=size=64x48:rate=25:duration=2 ";
const std::string kTone2s = "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=2 ";
const std::string kTone3s = "-f lavfi -i sine=frequency=660:sample_rate=44100:duration=3 ";

// name -> ffmpeg arguments before the output path. "{other}" stands for the path of another fixture.
const std::map<std::string, std::string>& recipes() {
    static const std::map<std::string, std::string> table{
        // One per video extension, each with its usual codecs and a sound track of its own.
        {"video.mp4", kVideo2s + kTone2s + "-c:v libx264 -preset veryfast -g 10 -bf 2 -c:a aac"},
        {"video.mov", kVideo2s + kTone2s + "-c:v libx264 -preset veryfast -g 10 -bf 2 -c:a aac"},
        {"video.m4v", kVideo2s + kTone2s + "-c:v libx264 -preset veryfast -c:a aac -f mp4"},
        {"video.ts", kVideo2s + kTone2s + "-c:v libx264 -preset veryfast -bf 2 -c:a aac"},
        {"video.mpg", kVideo2s + kTone2s + "-c:v mpeg2video -c:a mp2 -f mpeg"},
        {"video.mpeg", kVideo2s + kTone2s + "-c:v mpeg1video -c:a mp2 -f mpeg"},
        {"video.3gp", kVideo2s + kTone2s + "-c:v mpeg4 -c:a aac -f 3gp"},
        {"video.3g2", kVideo2s + kTone2s + "-c:v libx264 -preset veryfast -c:a aac -f 3g2"},
        // One per audio extension, 3 s: longer than the videos.
        {"audio.wav", kTone3s + "-c:a pcm_s16le"},
        {"audio.mp3", kTone3s + "-c:a libmp3lame"},
        {"audio.m4a", kTone3s + "-c:a aac"},
        {"audio.aac", kTone3s + "-c:a aac -f adts"},
        {"audio.flac", kTone3s + "-c:a flac"},
        {"audio.aiff", kTone3s + "-c:a pcm_s16be"},
        {"audio.ac3", kTone3s + "-c:a ac3"},
        {"audio.caf", kTone3s + "-c:a pcm_s16be"},
        // Low-rate sound, whose packets each hold a quarter or half a second.
        {"lowrate.wav", "-f lavfi -i sine=frequency=440:sample_rate=8000:duration=3 -c:a pcm_u8"},
        {"lowrate.aiff", "-f lavfi -i sine=frequency=440:sample_rate=8000:duration=3 -c:a pcm_s16be"},
        // The same in containers that leave the size of a sample frame unstated.
        {"lowrate.mkv", "-f lavfi -i sine=frequency=440:sample_rate=8000:duration=3:samples_per_frame=4000 -c:a pcm_s16le"},
        {"lowrate.mov", "-f lavfi -i sine=frequency=440:sample_rate=8000:duration=3 -c:a pcm_s16le"},
        // Special cases.
        {"pcm.mov", kTone3s + "-c:a pcm_s16le -f mov"},
        // Codecs that only MPEG-4 files take (or neither container).
        {"vp9.webm", kVideo2s + kTone2s + "-c:v libvpx-vp9 -deadline realtime -c:a libopus"},
        {"vp8.webm", kVideo2s + kTone2s + "-c:v libvpx -deadline realtime -c:a libvorbis"},
        {"av1.mp4", kVideo2s + kTone2s + "-c:v libaom-av1 -cpu-used 8 -c:a aac"},
        {"short.m4a", "-f lavfi -i sine=frequency=550:duration=1 -c:a aac"},
        {"silent.mp4", kVideo2s + "-c:v libx264 -preset veryfast"},
        {"soundonly.mp4", kTone2s + "-c:a aac"},
        {"videoonly.m4a", kVideo2s + "-c:v libx264 -preset veryfast -f mp4"},
        {"twovideos.mov", kVideo2s + "-f lavfi -i smptebars=size=32x24:rate=10:duration=2 " + kTone2s +
                              "-map 0 -map 1 -map 2 -c:v libx264 -preset veryfast -c:a aac"},
        {"threeaudios.m4a", kTone3s + "-f lavfi -i sine=frequency=880:sample_rate=48000:duration=3 "
                                      "-f lavfi -i sine=frequency=220:sample_rate=22050:duration=3 "
                                      "-map 0 -map 1 -map 2 -c:a aac -ac:a:1 2 -f mov"},
        {"covered.mp3", kTone3s + "-i {cover.png} -map 0 -map 1 -c:a libmp3lame -c:v mjpeg -disposition:v:0 attached_pic"},
        {"covered.mp4", "-i {video.mp4} -i {cover.png} -map 0 -map 1 -c:a copy -c:v:0 copy -c:v:1 png -disposition:v:1 attached_pic"},
        {"coveronly.mp4", kTone2s + "-i {cover.png} -map 0 -map 1 -c:a aac -c:v mjpeg -disposition:v:0 attached_pic"},
        {"h263.3gp", "-f lavfi -i testsrc=size=176x144:rate=25:duration=2 " + kTone2s + "-c:v h263 -c:a aac -f 3gp"},
        // A Matroska file under a video name: its reordered pictures come without
        // decode times at first.
        {"matroska.mp4", kVideo2s + kTone2s + "-c:v libx264 -preset veryfast -g 10 -bf 2 -c:a aac -f matroska"},
        {"xvid.mov", kVideo2s + kTone2s + "-c:v mpeg4 -tag:v XVID -c:a aac"},
        // Bare picture streams: no container and no index to seek by. The MPEG-4 one
        // tells no length; the MPEG-1 one names the largest bit rate there is, from
        // which a length of a fraction of a picture follows.
        {"raw.m4v", kVideo2s + "-c:v mpeg4 -bf 2 -f m4v"},
        {"raw.mpeg", kVideo2s + "-c:v mpeg1video -f mpeg1video"},
        // One that says nowhere where it starts, with reordered pictures.
        {"raw.mpg", kVideo2s + "-c:v mpeg2video -bf 2 -f mpeg2video"},
        // Program streams without sound, with reordered pictures.
        {"silent.mpg", kVideo2s + "-c:v mpeg2video -bf 2 -f mpeg"},
        {"silent.mpeg", kVideo2s + "-c:v mpeg1video -bf 2 -f mpeg"},
        // A phone's portrait clip: pictures stored sideways with a display matrix, and
        // tracks that name their language.
        {"rotated.mp4", "-i {video.mp4} -map 0 -c copy -metadata:s:v:0 rotate=90 -metadata:s:v:0 language=ita"},
        {"french.m4a", kTone3s + "-c:a aac -metadata:s:a:0 language=fra"},
        // HEVC whose parameter sets live only in the sample description.
        {"hvc1.mp4", kVideo2s + kTone2s + "-c:v libx265 -preset ultrafast -x265-params log-level=none -tag:v hvc1 -c:a aac"},
        // The index at the front: a copy cut short still opens and lists every sample.
        {"faststart.mp4", kVideo2s + kTone2s + "-c:v libx264 -preset veryfast -g 10 -bf 2 -c:a aac -movflags +faststart"},
        // Variable frame rate with reordered pictures: the pictures spread out after the
        // first 30, so the length the file declares (from its decode times) ends before
        // its last pictures, which earlier ones are predicted from.
        {"vfr.mp4", kVideo2s + "-vf \"setpts='(N+if(gt(N,30),(N-30)*3,0))/25/TB'\" -fps_mode passthrough "
                               "-c:v libx264 -preset veryfast -bf 3 -g 50"},
        // A track that is listed but holds no packet at all.
        {"nosound.mkv", "-i {video.mp4} -map 0 -c copy -bsf:a noise=drop=1 -f matroska"},
        {"nopicture.mkv", "-i {video.mp4} -map 0 -c copy -bsf:v noise=drop=1 -f matroska"},
        {"cover.png", "-f lavfi -i color=red:size=64x48:duration=0.04 -frames:v 1"},
        // Files whose tracks end at different times; Matroska and WebM give no track a
        // length of its own.
        {"subtitled.mkv", kVideo2s + "-f lavfi -i sine=frequency=550:duration=1 -i {three-seconds.srt} -map 0 -map 1 -map 2 "
                                               "-c:v libx264 -preset veryfast -g 10 -bf 2 -c:a aac -c:s srt -f matroska"},
        {"longsound.mkv", kVideo2s + kTone3s + "-c:v libx264 -preset veryfast -g 10 -bf 2 -c:a aac -f matroska"},
        // As a browser records it: no length anywhere and no index to seek by.
        {"live.webm", kVideo2s + kTone3s + "-c:v libvpx-vp9 -deadline realtime -c:a libopus -live 1 -f webm"},
        // Long enough that the end of the file holds no sound.
        {"earlysound.mkv", "-f lavfi -i testsrc=size=64x48:rate=25:duration=30 -f lavfi -i sine=frequency=550:duration=1 "
                           "-c:v libx264 -preset veryfast -c:a aac -f matroska"},
        {"longsound.webm", kVideo2s + kTone3s + "-c:v libvpx-vp9 -deadline realtime -c:a libopus"},
        {"longsound.avi", kVideo2s + kTone3s + "-c:v mpeg4 -c:a libmp3lame"},
        {"longsound.mov", kVideo2s + kTone3s + "-c:v libx264 -preset veryfast -g 10 -bf 2 -c:a aac"},
        // Clocks that do not start at zero: a transport stream recorded a day into its
        // clock, and one whose 33-bit clock runs over about a second in.
        {"late.ts", kVideo2s + kTone2s + "-c:v libx264 -preset veryfast -bf 2 -c:a aac -output_ts_offset 90000"},
        {"wrap.ts", kVideo2s + kTone2s + "-c:v libx264 -preset veryfast -bf 2 -c:a aac -output_ts_offset 95441.3"},
        // Fragmented recordings: no edit list hides the reordering delay or the priming,
        // so the video's own sound track (2.08 s) is the file's longest.
        {"fragmented.mp4", kVideo2s + kTone2s + "-c:v libx264 -preset veryfast -g 10 -bf 2 -c:a aac "
                                                "-movflags frag_keyframe+empty_moov"},
        {"fragmented.m4a", kTone3s + "-c:a aac -movflags frag_keyframe+empty_moov -frag_duration 500000"},
        // Sound timed in milliseconds rather than in samples.
        {"sound.mka", kTone3s + "-c:a aac"},
        // Unusual clocks: ticks of 1/(2^31-1) s, of which 2 s are 2^32 - 2;
        // NTSC's 1001/30000 s a picture; whole seconds.
        {"fineticks.mov", kVideo2s + "-c:v libx264 -preset veryfast -g 10 -bf 2 -video_track_timescale 2147483647"},
        {"ntsc.mp4", "-f lavfi -i testsrc=size=64x48:rate=30000/1001:duration=2 " + kTone2s +
                         "-c:v libx264 -preset veryfast -g 10 -bf 2 -c:a aac -video_track_timescale 30000"},
        {"ntsc.avi", "-f lavfi -i testsrc=size=64x48:rate=30000/1001:duration=2 " + kTone2s + "-c:v mpeg4 -c:a libmp3lame"},
        {"seconds.mov", "-f lavfi -i testsrc=size=64x48:rate=1:duration=2 -c:v libx264 -preset veryfast "
                        "-video_track_timescale 1"},
        // Three pictures five hours apart: times past 2^31 ticks of 1/90000 s.
        {"onepersecond.mp4", "-f lavfi -i testsrc=size=64x48:rate=1:duration=3 -c:v libx264 -preset veryfast -bf 0"},
        {"tenhours.mp4", "-itsscale 18000 -i {onepersecond.mp4} -c copy -video_track_timescale 90000"},
        // The same in Matroska, which tells no track's length: it is measured.
        {"tenhours.mkv", "-itsscale 18000 -i {onepersecond.mp4} -c copy"},
        // Sound at a studio rate in three-byte samples.
        {"highrate.wav", "-f lavfi -i sine=frequency=440:sample_rate=192000:duration=3 -c:a pcm_s24le"},
        // Ten minutes of the small video, copied: long enough to catch an export mid-way.
        {"long.mp4", "-stream_loop 299 -i {video.mp4} -c copy"},
    };
    return table;
}

// Fixtures that are plain text, written as they are.
const std::map<std::string, std::string>& texts() {
    static const std::map<std::string, std::string> table{
        {"three-seconds.srt", "1\n00:00:00,000 --> 00:00:03,000\nA line that outlasts the picture\n\n"},
    };
    return table;
}

struct FixtureFolder {
    std::mutex mutex;
    std::string path;
    FixtureFolder() {
        std::string pattern = (fs::temp_directory_path() / "plenzo-media-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path = pattern;
    }
    ~FixtureFolder() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

FixtureFolder& folder() {
    static FixtureFolder shared;
    return shared;
}

std::string makeFixture(const std::string& name) {
    const std::string out = (fs::path(folder().path) / "fixtures" / name).string();
    if (fs::exists(out)) return out;
    fs::create_directories(fs::path(out).parent_path());
    if (auto text = texts().find(name); text != texts().end()) {
        std::ofstream(out, std::ios::binary) << text->second;
        return out;
    }
    auto recipe = recipes().find(name);
    if (recipe == recipes().end()) throw std::runtime_error("no fixture named " + name);
    std::string args = recipe->second;
    // "{name}" stands for another fixture.
    for (auto open = args.find('{'); open != std::string::npos; open = args.find('{')) {
        const auto close = args.find('}', open);
        const std::string other = makeFixture(args.substr(open + 1, close - open - 1));
        args.replace(open, close - open + 1, shellQuoted(other));
    }
    int status = 0;
    const std::string log = run("ffmpeg -nostdin -hide_banner -loglevel error -y " + args + " " + shellQuoted(out) + " 2>&1", &status);
    if (status != 0) throw std::runtime_error("ffmpeg could not make " + name + ": " + log);
    return out;
}

double number(const nlohmann::json& object, const char* key) {
    if (!object.contains(key)) return 0;
    const auto& value = object[key];
    if (value.is_number()) return value.get<double>();
    if (value.is_string()) {
        try {
            return std::stod(value.get<std::string>());
        } catch (...) {
            return 0;
        }
    }
    return 0;
}

std::vector<std::string> md5Column(const std::string& output) {
    std::vector<std::string> hashes;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty() || line[0] == '#') continue;
        // "stream, dts, pts, duration, size, hash[, side data...]": the sixth column is
        // the hash of the data itself.
        std::istringstream fields(line);
        std::string field;
        for (int column = 0; column < 6 && std::getline(fields, field, ','); ++column) {
        }
        hashes.push_back(field.substr(field.find_first_not_of(' ')));
    }
    return hashes;
}

} // namespace

std::string fixture(const std::string& name) {
    std::lock_guard<std::mutex> guard(folder().mutex);
    return makeFixture(name);
}

std::string scratchFolder() {
    static int counter = 0;
    std::lock_guard<std::mutex> guard(folder().mutex);
    const auto path = fs::path(folder().path) / ("scratch-" + std::to_string(++counter));
    fs::create_directories(path);
    return path.string();
}

void copyFile(const std::string& from, const std::string& to) { fs::copy_file(from, to, fs::copy_options::overwrite_existing); }

std::vector<std::string> folderEntries(const std::string& path) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(path)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

ProbeInfo probe(const std::string& path) {
    int status = 0;
    const std::string text = run("ffprobe -v error -show_streams -show_format -of json " + shellQuoted(path), &status);
    if (status != 0) throw std::runtime_error("ffprobe failed on " + path);
    const auto json = nlohmann::json::parse(text);
    ProbeInfo info;
    for (const auto& stream : json.value("streams", nlohmann::json::array())) {
        StreamInfo s;
        s.type = stream.value("codec_type", "");
        s.codec = stream.value("codec_name", "");
        s.codecTag = stream.value("codec_tag_string", "");
        s.start = number(stream, "start_time");
        s.duration = number(stream, "duration");
        s.sampleRate = int(number(stream, "sample_rate"));
        s.channels = stream.value("channels", 0);
        s.width = stream.value("width", 0);
        s.height = stream.value("height", 0);
        s.attachedPicture = stream.contains("disposition") && stream["disposition"].value("attached_pic", 0) == 1;
        if (stream.contains("tags")) s.language = stream["tags"].value("language", "");
        for (const auto& side : stream.value("side_data_list", nlohmann::json::array()))
            if (side.contains("rotation")) s.rotation = side["rotation"].get<int>();
        info.streams.push_back(s);
    }
    if (json.contains("format") && json["format"].contains("tags"))
        info.majorBrand = json["format"]["tags"].value("major_brand", "");
    return info;
}

std::vector<std::string> videoFrameHashes(const std::string& path) {
    return md5Column(run("ffmpeg -nostdin -v error -i " + shellQuoted(path) + " -map 0:v:0 -f framemd5 -"));
}

std::vector<std::string> packetHashes(const std::string& path, const std::string& map) {
    return md5Column(run("ffmpeg -nostdin -v error -i " + shellQuoted(path) + " -map " + map + " -c copy -f framemd5 -"));
}

} // namespace mediatest
