#include "app/engine/FilePath.hpp"
#include "app/engine/OutputNaming.hpp"
#include "tests/media/MediaFixtures.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

using namespace plenzo;
namespace fs = std::filesystem;

TEST(FilePath, SplitsNamesAsTheOutputNamingNeeds) {
    EXPECT_EQ(lastPathComponent("/m/a.b.mp4"), "a.b.mp4");
    EXPECT_EQ(pathExtension("/m/a.b.mp4"), "mp4");
    EXPECT_EQ(deletingPathExtension("a.b.mp4"), "a.b");
    EXPECT_EQ(pathExtension("/m.d/tripmp4"), "");
    EXPECT_EQ(deletingPathExtension("tripmp4"), "tripmp4");
    EXPECT_EQ(pathExtension("/m/.profile"), "");
    EXPECT_EQ(deletingLastPathComponent("/m/n/trip.mov"), "/m/n");
    EXPECT_EQ(deletingLastPathComponent("/trip.mov"), "/");
    EXPECT_EQ(lowercased("ÉTÉ.MOV"), "été.mov");
}

TEST(OutputNaming, ContainerFollowsTheVideosExtension) {
    struct Case {
        const char* video;
        platform::media::FileType type;
        const char* extension;
        const char* unsupported; // nullptr: a known extension
    };
    using platform::media::FileType;
    const Case cases[] = {
        {"/m/trip.mov", FileType::quickTimeMovie, "mov", nullptr},
        {"/m/trip.MOV", FileType::quickTimeMovie, "mov", nullptr},
        {"/m/trip.m4v", FileType::mpeg4, "mp4", nullptr},
        {"/m/trip.mpeg", FileType::mpeg4, "mp4", nullptr},
        {"/m/trip.3G2", FileType::mpeg4, "mp4", nullptr},
        {"/m/trip.mkv", FileType::mpeg4, "mp4", "mkv"},
        {"/m/tripmp4", FileType::mpeg4, "mp4", ""},
    };
    for (const auto& c : cases) {
        const auto container = outputContainerFor(c.video);
        EXPECT_EQ(container.fileType, c.type) << c.video;
        EXPECT_EQ(container.fileExtension, c.extension) << c.video;
        EXPECT_EQ(container.unsupportedExtension.has_value(), c.unsupported != nullptr) << c.video;
        if (c.unsupported) {
            EXPECT_EQ(*container.unsupportedExtension, c.unsupported) << c.video;
        }
    }
}

TEST(OutputNaming, TakesTheLowestFreeNumberAndCountsAnythingAsTaken) {
    const std::string folder = mediatest::scratchFolder();
    const auto next = [&] { return uniqueOutputURL(folder, "trip Plenzoed", "mp4"); };
    EXPECT_EQ(next(), folder + "/trip Plenzoed.mp4");
    std::ofstream(folder + "/trip Plenzoed.mp4").close();
    EXPECT_EQ(next(), folder + "/trip Plenzoed 1.mp4");
    // A folder of that name is taken too.
    fs::create_directory(folder + "/trip Plenzoed 1.mp4");
    EXPECT_EQ(next(), folder + "/trip Plenzoed 2.mp4");
    // So is a link that points nowhere: writing through it would create its target.
    fs::create_symlink(folder + "/nowhere", folder + "/trip Plenzoed 2.mp4");
    EXPECT_EQ(next(), folder + "/trip Plenzoed 3.mp4");
    std::ofstream(folder + "/trip Plenzoed 5.mp4").close();
    EXPECT_EQ(next(), folder + "/trip Plenzoed 3.mp4");
    // Looking creates nothing.
    EXPECT_FALSE(fs::exists(folder + "/trip Plenzoed 3.mp4"));
}

TEST(OutputNaming, ReservingCreatesTheFileAndNeverReusesAName) {
    const std::string folder = mediatest::scratchFolder();
    std::ofstream(folder + "/a Plenzoed.mov") << "keep me";
    auto first = reserveUniqueOutputURL(folder, "a Plenzoed", "mov");
    auto second = reserveUniqueOutputURL(folder, "a Plenzoed", "mov");
    ASSERT_TRUE(first && second);
    EXPECT_EQ(*first, folder + "/a Plenzoed 1.mov");
    EXPECT_EQ(*second, folder + "/a Plenzoed 2.mov");
    EXPECT_TRUE(fs::is_regular_file(*first));
    std::ifstream kept(folder + "/a Plenzoed.mov");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "keep me");
}

TEST(OutputNaming, ReservingInAFolderThatTakesNoFilesSaysWhy) {
    const std::string folder = mediatest::scratchFolder() + "/missing";
    auto reserved = reserveUniqueOutputURL(folder, "a Plenzoed", "mp4");
    ASSERT_FALSE(reserved);
    EXPECT_EQ(reserved.error(), "\"" + folder + "/a Plenzoed.mp4\" cannot be created: No such file or directory.");
}

namespace {
// Whether `bytes` is whole UTF-8: no sequence cut short, none left without its start.
bool isWholeUtf8(const std::string& bytes) {
    std::size_t at = 0;
    while (at < bytes.size()) {
        const auto lead = static_cast<unsigned char>(bytes[at]);
        const std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
        if (length == 0 || at + length > bytes.size()) return false;
        for (std::size_t i = 1; i < length; ++i)
            if ((static_cast<unsigned char>(bytes[at + i]) & 0xC0) != 0x80) return false;
        at += length;
    }
    return true;
}
std::string repeated(const std::string& piece, std::size_t times) {
    std::string text;
    for (std::size_t i = 0; i < times; ++i) text += piece;
    return text;
}
} // namespace

// A video whose name leaves no room for the suffix still gets a movie beside it: the
// part taken from the video's name is shortened, at a character's edge, until the
// name fits the file system's limit, and the suffix, number and extension stay whole.
TEST(OutputNaming, NamesTooLongForTheFileSystemAreShortenedAtACharacter) {
    struct Case {
        std::string stem; // the video's name without its extension
        int taken;        // names already there, counting from the plain one
    };
    const Case cases[] = {
        {repeated("a", 240), 0},
        {repeated("a", 251), 0},
        {repeated("é", 120), 0},       // two bytes each
        {"a" + repeated("€", 80), 0},  // three bytes each, not on a boundary of the cut
        {"ab" + repeated("😀", 61), 0}, // four bytes each
        {repeated("€", 80), 11},       // the number takes room too
        {"x\xff" + repeated("\xe9", 250), 0}, // not UTF-8: the bytes are kept as they are
    };
    const std::string suffix = " Plenzoed";
    for (const auto& c : cases) {
        const std::string folder = mediatest::scratchFolder();
        const std::string baseName = c.stem + suffix;
        std::vector<std::string> names;
        for (int i = 0; i <= c.taken; ++i) {
            auto reserved = reserveUniqueOutputURL(folder, baseName, "mp4", suffix.size());
            ASSERT_TRUE(reserved) << reserved.error();
            names.push_back(lastPathComponent(*reserved));
        }
        std::sort(names.begin(), names.end());
        EXPECT_EQ(std::unique(names.begin(), names.end()), names.end()) << "a name was given twice";
        const std::string last = lastPathComponent(uniqueOutputURL(folder, baseName, "mp4", suffix.size()));
        for (const std::string& name : names) {
            EXPECT_LE(name.size(), 255U) << name;
            EXPECT_EQ(isWholeUtf8(name), isWholeUtf8(c.stem)) << name;
            const auto kept = name.find(suffix);
            ASSERT_NE(kept, std::string::npos) << name;
            EXPECT_EQ(c.stem.rfind(name.substr(0, kept), 0), 0U) << name;
            EXPECT_GT(kept, 100U) << name;
        }
        EXPECT_EQ(mediatest::folderEntries(folder).size(), std::size_t(c.taken + 1));
        EXPECT_LE(last.size(), 255U);
    }
    // A name that fits is left alone.
    EXPECT_EQ(uniqueOutputURL("/m", repeated("a", 242) + suffix, "mp4", suffix.size()),
              "/m/" + repeated("a", 242) + suffix + ".mp4");
}
