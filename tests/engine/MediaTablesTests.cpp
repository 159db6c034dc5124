/*
 * Checks the fixed extension tables and the path rules built on them: suffix matching after
 * lower-casing, exact-extension matching, and the table of video and audio formats refused
 * together.
 */
#include "app/engine/MediaTables.hpp"

#include <gtest/gtest.h>

using namespace plenzo;

TEST(MediaTables, HoldTheKnownExtensionsInOrder) {
    // The order is asserted, not only which extensions are present.
    EXPECT_EQ(videoExtensions(), (std::vector<std::string>{"mp4", "mov", "m4v", "ts", "mpg", "mpeg", "3gp", "3g2"}));
    EXPECT_EQ(audioExtensions(), (std::vector<std::string>{"wav", "mp3", "m4a", "aac", "flac", "aiff", "ac3", "caf"}));
    ASSERT_EQ(incompatibleFormatPairs().size(), 3U);
    // The third refused entry pairs mpeg and mpg video with ac3 audio alone.
    EXPECT_EQ(incompatibleFormatPairs()[2].videoExtensions, (std::vector<std::string>{"mpeg", "mpg"}));
    EXPECT_EQ(incompatibleFormatPairs()[2].audioExtensions, (std::vector<std::string>{"ac3"}));
}

TEST(MediaTables, ClassifyPathsBySuffixOrByExactExtension) {
    struct Case {
        const char* path;
        bool videoBySuffix, audioBySuffix, videoByExtension, audioByExtension;
    };
    // Exact-extension matching is case-sensitive (CLIP.MOV and song.WAV fail it). A bare ".mp3"
    // name matches by suffix but has no extension, and an extension inside a folder name never
    // counts.
    const Case cases[] = {
        {"/m/trip.mp4", true, false, true, false},
        {"/m/CLIP.MOV", true, false, false, false},
        // The suffix rule needs no dot: a file named "shorts" ends in "ts".
        {"/m/shorts", true, false, false, false},
        {"/m/film.mpeg", true, false, true, false},
        {"/m/song.WAV", false, true, false, false},
        {"/m/song.aiff", false, true, false, true},
        {"/m/notes.txt", false, false, false, false},
        {"/m/folder.mp4/readme", false, false, false, false},
        // Unicode lower-casing of the whole path before the suffix test.
        {"/m/ÉTÉ.M4V", true, false, false, false},
        {"/m/.mp3", false, true, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(matchesBySuffix(c.path, videoExtensions()), c.videoBySuffix) << c.path;
        EXPECT_EQ(matchesBySuffix(c.path, audioExtensions()), c.audioBySuffix) << c.path;
        EXPECT_EQ(matchesByExactExtension(c.path, videoExtensions()), c.videoByExtension) << c.path;
        EXPECT_EQ(matchesByExactExtension(c.path, audioExtensions()), c.audioByExtension) << c.path;
    }
}

// Every name built from one list is checked against the other list, so no extension on one side
// ends with an extension from the other.
TEST(MediaTables, NoKnownPathIsBothVideoAndAudio) {
    for (const auto& video : videoExtensions())
        for (const auto& audio : audioExtensions()) {
            EXPECT_FALSE(matchesBySuffix("x." + video, audioExtensions())) << video;
            EXPECT_FALSE(matchesBySuffix("x." + audio, videoExtensions())) << audio;
        }
}

TEST(MediaTables, RefuseExactlyTheListedPairsAfterLowerCasing) {
    struct Case {
        const char* video;
        const char* audio;
        bool refused;
    };
    // ts is refused with mp3 and caf but not with ac3 or m4a. The extension must follow a dot in
    // the last path component, so clipmpg and a.mpg/clip are not refused.
    const Case cases[] = {
        {"clip.mpg", "song.mp3", true},   {"clip.ts", "song.mp3", true},    {"clip.mpeg", "song.flac", true},
        {"clip.ts", "song.caf", true},    {"clip.mpeg", "song.ac3", true},  {"clip.MPEG", "song.WAV", true},
        {"clip.MPG", "song.MP3", true},   {"clip.ts", "song.ac3", false},   {"clip.ts", "song.m4a", false},
        {"clip.mpeg", "song.aac", false}, {"clip.mp4", "song.wav", false},  {"clip.mov", "song.mp3", false},
        {"clipmpg", "song.mp3", false},   {"a.mpg/clip", "song.mp3", false},
    };
    for (const auto& c : cases) EXPECT_EQ(isIncompatiblePair(c.video, c.audio), c.refused) << c.video << " + " << c.audio;
}
