#include "app/engine/FilePath.hpp"
#include "app/engine/OutputNaming.hpp"
#include "tests/media/MediaFixtures.hpp"

#include <gtest/gtest.h>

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
