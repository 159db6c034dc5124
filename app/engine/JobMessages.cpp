/*
 * Builds the texts a job writes to its logs by joining fixed English text with the video path V,
 * the audio path A and an error description E. Each function returns a new string and reads no
 * state. Most begin with a line feed so that each message starts on a line of its own. The last
 * two are single lines with no line feeds at all.
 */
#include "app/engine/JobMessages.hpp"

namespace plenzo::messages {

std::string startingJob(const std::string& V, const std::string& A) {
    // A rule of 63 hyphens marks the start of each job. For example, startingJob("/v.mp4",
    // "/a.wav") gives "\n", the rule, "\n\nStarting plenzo with:\n\nVideo: /v.mp4\nAudio:
    // /a.wav\n".
    return "\n" + std::string(63, '-') + "\n\nStarting plenzo with:\n\nVideo: " + V + "\nAudio: " + A + "\n";
}

std::string incompatibleFormats(const std::string& V, const std::string& A) {
    return "\nError plenzoing: Incompatible audio  and video format detected.\n\nVideo File:\n\n" + V +
           "\n\nAudio File:\n\n" + A + "\n\nPlease use a video and audio format that are compatible.\n";
}

std::string videoNotLoadable(const std::string& V) {
    return "\nThe video file could not be loaded.\n\nCheck:\n\n- If the file exists and has read permissions\n"
           "- If the file contains video tracks\n\nExpected Video File:\n\n" +
           V + "\n";
}

std::string noVideoTrack(const std::string& V) { return "\nNo video track found\n\nExpected Video:\n\n" + V + "\n"; }

namespace {
// The shared tail of the three messages that carry an error text. For example, videoInsertion("x",
// "/v", "/a") gives "\nError inserting video track: x\n\nVideo: /v\nAudio: /a\n".
std::string withBothPaths(const std::string& head, const std::string& V, const std::string& A) {
    return head + "\n\nVideo: " + V + "\nAudio: " + A + "\n";
}
} // namespace

std::string videoInsertion(const std::string& E, const std::string& V, const std::string& A) {
    return withBothPaths("\nError inserting video track: " + E, V, A);
}

std::string audioMissing(const std::string& A) {
    return "\nThe audio file is missing.\n\nExpected Audio File:\n\n" + A + "\n";
}

std::string audioNotLoadable(const std::string& V, const std::string& A) {
    return "\nThe audio file could not be loaded.\n\nCheck:\n\n- If the file exists and has read permissions\n"
           "- If the file contains audio tracks\n\nVideo File:\n\n" +
           V + "\n\nAudio File:\n\n" + A + "\n";
}

std::string noAudioTrack(const std::string& A) {
    return "\nNo audio track found\n\nExpected Audio File:\n\n" + A + "\n";
}

std::string audioInsertion(const std::string& E, const std::string& V, const std::string& A) {
    return withBothPaths("\nError inserting audio track: " + E, V, A);
}

std::string noExportSession(const std::string& V, const std::string& A) {
    // This spells out the same text that withBothPaths would build from this head.
    return "\nFailed to create export session\n\nVideo: " + V + "\nAudio: " + A + "\n";
}

std::string exportFailed(const std::string& E, const std::string& V, const std::string& A) {
    return withBothPaths("\nPlenzoing failed with error:\n\n" + E, V, A);
}

std::string unsupportedVideoFormat(const std::string& lowercasedExtension) {
    // The caller passes the extension already lower-cased. The text only reports the fallback to
    // MP4; it chooses nothing itself.
    return "unsupported video format: " + lowercasedExtension + ". Defaulting to MP4.";
}

std::string jobAlreadyRunning(const std::string& V, const std::string& A) {
    return "a job is already running; not starting another with video " + V + " and audio " + A;
}

} // namespace plenzo::messages
