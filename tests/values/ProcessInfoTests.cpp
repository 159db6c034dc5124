/*
 * Checks how ProcessInfo turns locale environment variables into language tags, how it reduces a
 * kernel release string to three numbers, and that current() reports the running process together
 * with whatever program info was last set.
 */
#include "platform/foundation/ProcessInfo.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

using platform::ProcessInfo;

namespace {

TEST(ProcessInfo, PreferredLanguagesFromTheLocaleVariables) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> env;
        std::vector<std::string> expected;
    };
    // The expectations fix the precedence: LC_ALL over LC_MESSAGES over LANG, with the LANGUAGE
    // list first unless the locale is C or POSIX. For example, "de_AT.ISO-8859-15@euro" loses its
    // codeset and modifier and has its underscore turned into a hyphen, giving "de-AT".
    const std::vector<Case> cases = {
        {"nothingSet", {}, {}},
        {"langOnly", {{"LANG", "en_US.UTF-8"}}, {"en-US"}},
        {"modifierAndCodeset", {{"LANG", "de_AT.ISO-8859-15@euro"}}, {"de-AT"}},
        {"plainLanguage", {{"LANG", "fr"}}, {"fr"}},
        {"cLocale", {{"LANG", "C.UTF-8"}}, {}},
        {"posix", {{"LC_ALL", "POSIX"}}, {}},
        {"lcAllWins", {{"LC_ALL", "sv_SE.UTF-8"}, {"LC_MESSAGES", "nb_NO"}, {"LANG", "en_GB"}}, {"sv-SE"}},
        {"lcMessagesBeforeLang", {{"LC_MESSAGES", "nb_NO"}, {"LANG", "en_GB"}}, {"nb-NO"}},
        {"emptyLcAllIsUnset", {{"LC_ALL", ""}, {"LANG", "en_GB"}}, {"en-GB"}},
        {"languageList", {{"LANGUAGE", "pt_BR:pt:en"}, {"LANG", "pt_BR.UTF-8"}}, {"pt-BR", "pt", "en"}},
        {"languageListDuplicatesAndGaps", {{"LANGUAGE", "de::de:en_US"}, {"LANG", "de_DE"}}, {"de", "en-US"}},
        {"languageListWithoutLocale", {{"LANGUAGE", "it"}}, {"it"}},
        {"languageIgnoredUnderC", {{"LANGUAGE", "it"}, {"LANG", "C"}}, {}},
        // These become a header line: a line break must not smuggle in a header.
        {"lineBreakInList", {{"LANGUAGE", "en\r\nX-Evil: 1:de"}}, {"de"}},
        {"lineBreakInLocale", {{"LANG", "en\nX: y"}}, {}},
    };
    for (const auto& c : cases) {
        // Each case answers lookups from its own map instead of the real environment, and a name
        // missing from the map yields nullptr, the answer an unset variable gives.
        auto langs = ProcessInfo::preferredLanguagesFromEnvironment([&](const char* n) -> const char* {
            auto it = c.env.find(n);
            return it == c.env.end() ? nullptr : it->second.c_str();
        });
        // All cases share one test, so the case name is streamed in to say which entry failed.
        EXPECT_EQ(langs, c.expected) << c.name;
    }
}

TEST(ProcessInfo, KernelReleaseBecomesThreeNumbers) {
    struct Case {
        const char* release;
        platform::OperatingSystemVersion expected;
    };
    // Only the leading dot-separated numbers count, and any suffix is dropped. "6.8" gets a patch
    // of 0, and text with no leading number gives all zeros.
    const std::vector<Case> cases = {
        {"6.1.0-18-amd64", {6, 1, 0}},
        {"5.15.153.1-microsoft-standard-WSL2", {5, 15, 153}},
        {"6.8", {6, 8, 0}},
        {"4.19.0+", {4, 19, 0}},
        {"", {0, 0, 0}},
        {"weird", {0, 0, 0}},
    };
    for (const auto& c : cases) EXPECT_EQ(ProcessInfo::parseKernelRelease(c.release), c.expected) << c.release;
}

TEST(ProcessInfo, CurrentReadsTheRealProcess) {
    const auto info = ProcessInfo::current();
    ASSERT_FALSE(info.arguments.empty());
    // The first argument is the test binary's own path, so this holds only when the suite runs as
    // test_values.
    EXPECT_TRUE(info.arguments[0].ends_with("test_values")) << info.arguments[0];
    EXPECT_EQ(info.operatingSystemName, "Linux");
    EXPECT_GT(info.operatingSystemVersion.majorVersion, 0);

    // The program info set here is what every later current() returns, so it is cleared with
    // nullopt before the test ends.
    ProcessInfo::setProgramInfo(platform::ProgramInfo{"p", "id", "1", "2"});
    EXPECT_EQ(ProcessInfo::current().programInfo->identifier, "id");
    ProcessInfo::setProgramInfo(std::nullopt);
    EXPECT_FALSE(ProcessInfo::current().programInfo);
}

} // namespace
