/*
 * Runs a table of values through URLEncodedFormEncoder and compares the exact form text, once as a
 * parametrized suite and once more under a decimal comma locale. Each case builds its encoder from
 * the Options struct, whose make passes every option to the encoder's constructor. Records from
 * Fixtures describe each value as a lambda that drives a dz::Encoder. Further tests cover
 * encodeToData, changing allowed characters, refused roots, single value container misuse, errors
 * from custom callbacks and key conversions. The last ones cover the URLEncodedFormComponent tree
 * that paths write into, the time taken for many members, and one encoder shared across threads.
 */
#include "Fixtures.hpp"

#include "net/coding/ResponseSerialization.hpp"
#include "net/coding/URLEncodedFormEncoder.hpp"
#include "net/core/DZError.hpp"
#include "tests/UserLocale.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

using dz::URLEncodedFormComponent;
using dz::URLEncodedFormEncoder;
using namespace coding_test;

namespace {

using E = URLEncodedFormEncoder;

// The encoder's options, defaults unless a case says otherwise.
struct Options {
    // Members are sorted by their text by default, so most expected strings list keys
    // alphabetically.
    bool alphabetize = true;
    E::ArrayEncoding array = E::ArrayEncoding::brackets();
    E::BoolEncoding boolean = E::BoolEncoding::numeric;
    E::DataEncoding data = E::DataEncoding::base64();
    E::DateEncoding date = E::DateEncoding::deferredToDate();
    E::KeyEncoding key = E::KeyEncoding::useDefaultKeys();
    E::KeyPathEncoding keyPath = E::KeyPathEncoding::brackets();
    E::NilEncoding nil = E::NilEncoding::dropKey();
    E::SpaceEncoding space = E::SpaceEncoding::percentEscaped;

    // The argument order must match the encoder's constructor; each call builds a fresh encoder,
    // so no case's options reach another.
    E make() const { return E(alphabetize, array, boolean, data, date, key, keyPath, nil, space); }
};

// Keeps members in the order they were encoded, for cases about ordering.
Options unsorted() {
    Options o;
    o.alphabetize = false;
    return o;
}

// Starts from the defaults and lets a lambda change only the fields the case is about.
template <class F>
Options with(F change) {
    Options o;
    change(o);
    return o;
}

// Two members that may differ in type, for cases that mix numbers of two kinds.
template <class A, class B>
Record members2(std::string ka, A a, std::string kb, B b) {
    // Captures by copy so the Record still holds its keys and values after this call returns.
    return Record{[=](dz::Encoder& e) {
        auto c = e.container();
        c.encode(a, ka);
        c.encode(b, kb);
    }};
}

// A member holding a list of text, the shape most array cases use.
Record list(std::string key, std::vector<std::string> values) { return member(std::move(key), std::move(values)); }

// The error a throwing encode raised.
template <class F>
platform::ErrorPtr thrownBy(F&& body) {
    try {
        body();
    } catch (...) {
        return dz::currentExceptionAsError();
    }
    return nullptr;
}

// One second after 1970: secondsSince1970 writes 1.0, milliseconds writes 1000.0, and deferred
// counting from 2001 gives 1 - 978307200 = -978307199.0.
const dz::Date oneSecondAfterEpoch = dz::Date::fromTimeIntervalSince1970(1);

struct FormCase {
    const char* name;
    Record value;
    Options options;
    // The exact expected text, percent escapes included.
    std::string expected;
};

// Cases print as their names in test listings.
void PrintTo(const FormCase& c, std::ostream* os) { *os << c.name; }

// The same cases feed both the parametrized suite and the locale test, so this builds fresh values
// on each call.
std::vector<FormCase> formCases() {
    // A nested record whose key path is user then firstName, used by the key conversion and key
    // path cases.
    Record nested = member("user", members({{"firstName", "J"}}));
    // Encodes an absent optional, the input for the three nil options.
    Record absentName = Record{[](dz::Encoder& e) {
        auto c = e.container();
        c.encodeIfPresent(std::optional<std::string>(), "name");
    }};
    // The middle element is absent; whether it takes an index depends on the nil option.
    Record holes = member("a", std::vector<std::optional<int>>{1, std::nullopt, 3});
    Record records = member("items", std::vector<Pair>{{1, 2}, {3, 4}});
    std::vector<std::string> eleven;
    // Eleven values, 0 to 10, so the index keys sort as text: k[10] lands between k[1] and k[2].
    for (int i = 0; i <= 10; ++i) eleven.push_back(std::to_string(i));

    // Under the defaults, brackets come out as %5B and %5D and spaces as %20. In the float case
    // 1e8f is written 1e+08, and its '+' is escaped as %2B.
    return {
        {"emptyRecord", members({}), {}, ""},
        {"spacePercentEscaped", members({{"name", "Jane Doe"}}), {}, "name=Jane%20Doe"},
        {"spacePlusReplaced", members({{"name", "Jane Doe"}}),
         with([](Options& o) { o.space = E::SpaceEncoding::plusReplaced; }), "name=Jane+Doe"},
        {"delimitersEscaped", members({{"q", "a+b&c=d"}}), {}, "q=a%2Bb%26c%3Dd"},
        {"sortedMembers", members({{"b", "2"}, {"a", "1"}}), {}, "a=1&b=2"},
        {"unsortedMembers", members({{"b", "2"}, {"a", "1"}}), unsorted(), "b=2&a=1"},
        {"snakeCaseSeesWholeKey", nested, with([](Options& o) { o.key = E::KeyEncoding::convertToSnakeCase(); }),
         "user%5Bfirst_name%5D=J"},
        {"dotsKeyPath", nested,
         with([](Options& o) {
             // Snake case converts each key on its own, and dots then join the converted keys with
             // '.', giving user.first_name.
             o.key = E::KeyEncoding::convertToSnakeCase();
             o.keyPath = E::KeyPathEncoding::dots();
         }),
         "user.first_name=J"},
        {"arraySortedByText", list("k", {"b", "a"}), {}, "k%5B%5D=a&k%5B%5D=b"},
        {"arrayInOrder", list("k", {"b", "a"}), unsorted(), "k%5B%5D=b&k%5B%5D=a"},
        {"arrayNoBrackets", list("k", {"b", "a"}),
         with([](Options& o) {
             // Sorting is off because noBrackets writes the same key twice, and the case checks
             // that the two keep their order.
             o.alphabetize = false;
             o.array = E::ArrayEncoding::noBrackets();
         }),
         "k=b&k=a"},
        {"arrayIndexInBrackets", list("k", {"b", "a"}),
         with([](Options& o) { o.array = E::ArrayEncoding::indexInBrackets(); }), "k%5B0%5D=b&k%5B1%5D=a"},
        {"indexesSortAsText", list("k", eleven),
         with([](Options& o) { o.array = E::ArrayEncoding::indexInBrackets(); }),
         "k%5B0%5D=0&k%5B1%5D=1&k%5B10%5D=10&k%5B2%5D=2&k%5B3%5D=3&k%5B4%5D=4&k%5B5%5D=5&k%5B6%5D=6&k%5B7%5D=7&"
         "k%5B8%5D=8&k%5B9%5D=9"},
        {"arrayCustom", list("k", {"x", "y"}),
         with([](Options& o) {
             // custom receives the key and the zero-based index, so index 1 times 10 gives k.10.
             o.array = E::ArrayEncoding::custom([](const std::string& key, std::size_t i) {
                 return key + "." + std::to_string(i * 10);
             });
         }),
         "k.0=x&k.10=y"},
        {"unicodeEscapedAsUTF8", members({{"\xC3\xA9", "\xC3\xBC"}}), {}, "%C3%A9=%C3%BC"},
        {"querySafeCharactersPass", members({{"v", "/?-._~"}}), {}, "v=/?-._~"},
        {"subDelimitersEscaped", members({{"v", ":@!$'()*,;"}}), {}, "v=%3A%40%21%24%27%28%29%2A%2C%3B"},
        {"absentDropKey", absentName, {}, ""},
        {"absentDropValue", absentName, with([](Options& o) { o.nil = E::NilEncoding::dropValue(); }), "name="},
        {"absentNull", absentName, with([](Options& o) { o.nil = E::NilEncoding::null(); }), "name=null"},
        {"droppedElementLeavesNoGap", holes,
         with([](Options& o) { o.array = E::ArrayEncoding::indexInBrackets(); }), "a%5B0%5D=1&a%5B1%5D=3"},
        {"nullElementKeepsItsPlace", holes,
         with([](Options& o) {
             // With null, the absent element writes null and keeps index 1, so 3 stays at index 2;
             // under dropKey it takes no index and 3 moves to index 1.
             o.array = E::ArrayEncoding::indexInBrackets();
             o.nil = E::NilEncoding::null();
         }),
         "a%5B0%5D=1&a%5B1%5D=null&a%5B2%5D=3"},
        // A dropped element takes no position, so the record after it is
        // written whole at the next one.
        {"droppedElementBeforeARecord", member("items", std::vector<std::optional<Pair>>{Pair{1, 2}, std::nullopt, Pair{3, 4}}),
         with([](Options& o) { o.array = E::ArrayEncoding::indexInBrackets(); }),
         "items%5B0%5D%5Ba%5D=1&items%5B0%5D%5Bb%5D=2&items%5B1%5D%5Ba%5D=3&items%5B1%5D%5Bb%5D=4"},
        {"recordWritingNothingBeforeARecord",
         member("items", std::vector<std::map<std::string, int>>{{{"a", 1}, {"b", 2}}, {}, {{"a", 3}, {"b", 4}}}),
         with([](Options& o) { o.array = E::ArrayEncoding::indexInBrackets(); }),
         "items%5B0%5D%5Ba%5D=1&items%5B0%5D%5Bb%5D=2&items%5B1%5D%5Ba%5D=3&items%5B1%5D%5Bb%5D=4"},
        {"arrayOfRecords", records, {},
         "items%5B%5D%5Ba%5D=1&items%5B%5D%5Bb%5D=2&items%5B%5D%5Ba%5D=3&items%5B%5D%5Bb%5D=4"},
        {"boolNumeric", member("f", true), {}, "f=1"},
        {"boolLiteral", member("f", false), with([](Options& o) { o.boolean = E::BoolEncoding::literal; }),
         "f=false"},
        {"wholeDoubleKeepsPoint", member("d", 3.0), {}, "d=3.0"},
        {"floatAtFloatPrecision", member("f", 0.1f), {}, "f=0.1"},
        {"floatExponentPastItsExactIntegers", members2("a", 16777216.0f, "b", 1e8f), {}, "a=16777216.0&b=1e%2B08"},
        {"integers", members2("a", std::int8_t{-8}, "b", std::uint64_t{18446744073709551615u}), {},
         "a=-8&b=18446744073709551615"},
        {"dateSecondsSince1970", member("t", oneSecondAfterEpoch),
         with([](Options& o) { o.date = E::DateEncoding::secondsSince1970(); }), "t=1.0"},
        {"optionalDateKeepsDateOption", member("t", std::optional<dz::Date>(oneSecondAfterEpoch)),
         with([](Options& o) { o.date = E::DateEncoding::secondsSince1970(); }), "t=1.0"},
        {"optionalDataKeepsDataOption", member("d", std::optional<platform::Data>(platform::Data{0x01, 0xFF})), {},
         "d=Af8%3D"},
        {"dateMilliseconds", member("t", oneSecondAfterEpoch),
         with([](Options& o) { o.date = E::DateEncoding::millisecondsSince1970(); }), "t=1000.0"},
        {"dateISO8601", member("t", oneSecondAfterEpoch),
         with([](Options& o) { o.date = E::DateEncoding::iso8601(); }), "t=1970-01-01T00%3A00%3A01Z"},
        // The first day of year 1 keeps a four-digit year, as the form requires.
        {"dateISO8601EarlyYearHasFourDigits", member("t", dz::Date::fromTimeIntervalSince1970(-62135596800.0)),
         with([](Options& o) { o.date = E::DateEncoding::iso8601(); }), "t=0001-01-01T00%3A00%3A00Z"},
        {"dateDeferredCountsFrom2001", member("t", oneSecondAfterEpoch), {}, "t=-978307199.0"},
        {"dateFormatted", member("t", oneSecondAfterEpoch),
         with([](Options& o) { o.date = E::DateEncoding::formatted(dz::DateFormatter("%Y/%m/%d")); }),
         "t=1970/01/01"},
        {"dateFormattedAtAnOffset", member("t", oneSecondAfterEpoch),
         with([](Options& o) { o.date = E::DateEncoding::formatted(dz::DateFormatter("%H:%M:%S%z", 5400)); }),
         "t=01%3A30%3A01%2B0130"},
        {"dateFormattedTextLongerThanAScratchBuffer", member("t", oneSecondAfterEpoch),
         with([](Options& o) { o.date = E::DateEncoding::formatted(dz::DateFormatter(std::string(300, 'x') + "%Y")); }),
         "t=" + std::string(300, 'x') + "1970"},
        {"dataBase64", member("d", platform::Data{0x01, 0xFF}), {}, "d=Af8%3D"},
        {"dataDeferredIsItsBytes", member("d", platform::Data{0x01, 0xFF}),
         with([](Options& o) { o.data = E::DataEncoding::deferredToData(); }), "d%5B%5D=1&d%5B%5D=255"},
        {"keyConvertedOncePerPair", member("outerKey", members({{"innerKey", "v"}})),
         with([](Options& o) { o.key = E::KeyEncoding::convertToKebabCase(); }), "outer-key%5Binner-key%5D=v"},
        {"userWithoutNickname", record(User{"Jane", std::nullopt}), {}, "name=Jane"},
        {"stringKeyedMap", record(std::map<std::string, int>{{"z", 1}, {"y", 2}}), unsorted(), "y=2&z=1"},
        {"jsonValue", record(nlohmann::json{{"n", 1.5}, {"tags", {"x", true}}, {"none", nullptr}, {"o", {{"k", "v"}}}}),
         {}, "n=1.5&o%5Bk%5D=v&tags%5B%5D=1&tags%5B%5D=x"},
        {"typeWithItsOwnToJSON", record(dz::Empty{}), {}, ""},
        {"repeatedKeyReplacesInPlace", members({{"a", "1"}, {"b", "2"}, {"a", "3"}}), unsorted(), "a=3&b=2"},
        // A custom option given an empty callable writes as the default option does.
        {"emptyCustomArrayIsBrackets", list("k", {"x"}),
         with([](Options& o) { o.array = E::ArrayEncoding::custom(nullptr); }), "k%5B%5D=x"},
        {"emptyCustomDataIsBase64", member("d", platform::Data{0x01, 0xFF}),
         with([](Options& o) { o.data = E::DataEncoding::custom(nullptr); }), "d=Af8%3D"},
        {"emptyCustomDateIsDeferred", member("t", oneSecondAfterEpoch),
         with([](Options& o) { o.date = E::DateEncoding::custom(nullptr); }), "t=-978307199.0"},
        {"emptyCustomKeyIsUnchanged", member("outerKey", "v"),
         with([](Options& o) { o.key = E::KeyEncoding::custom(nullptr); }), "outerKey=v"},
        {"emptyKeyPathIsBrackets", nested, with([](Options& o) { o.keyPath = E::KeyPathEncoding{nullptr}; }),
         "user%5BfirstName%5D=J"},
        {"emptyNilIsDropKey", absentName, with([](Options& o) { o.nil = E::NilEncoding{nullptr}; }), ""},
    };
}

// Parametrized over FormCase; PrintTo makes failures show the case name instead of raw bytes.
class FormEncoding : public ::testing::TestWithParam<FormCase> {};

TEST_P(FormEncoding, WritesExpectedText) {
    const auto& c = GetParam();
    // Each run makes a new encoder from the case's options.
    EXPECT_EQ(c.options.make().encode(c.value), c.expected);
}

// The name generator turns each case name into the test name, so case names must be letters,
// digits and underscores, as gtest requires.
INSTANTIATE_TEST_SUITE_P(Cases, FormEncoding, ::testing::ValuesIn(formCases()),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

// Numbers and dates go out the same in a locale with a decimal comma, as in a
// desktop program that took its user's locale at start.
TEST(FormEncoder, WritesTheSameTextUnderADecimalCommaLocale) {
    DZ_USER_LOCALE_OR_SKIP(german, "de_DE.UTF-8");
    // Every table case is checked again, not only the number and date ones, so no output may
    // depend on the locale.
    for (const auto& c : formCases()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.options.make().encode(c.value), c.expected);
    }
}

TEST(FormEncoder, EncodeToDataIsTheTextAsUTF8) {
    E encoder;
    const auto bytes = encoder.encodeToData(members({{"a", "\xC3\xA9"}}));
    // The bytes are exactly the encoded text; é is percent-escaped first, so the data is plain
    // ASCII.
    EXPECT_EQ(platform::stringFromData(bytes), "a=%C3%A9");
}

TEST(FormEncoder, AllowedCharactersChangeAppliesToLaterEncodings) {
    E encoder;
    const Record value = list("k", {"a"});
    EXPECT_EQ(encoder.encode(value), "k%5B%5D=a");
    // The returned set takes effect only when it is handed back through setAllowedCharacters.
    auto set = encoder.allowedCharacters();
    set.insert("[]");
    encoder.setAllowedCharacters(set);
    // Now that brackets are allowed, they are written without escaping.
    EXPECT_EQ(encoder.encode(value), "k[]=a");
}

TEST(FormEncoder, RootThatIsNotAnObjectIsRefused) {
    struct Case {
        const char* name;
        Record value;
        const char* rendering;
    };
    const std::vector<Case> cases = {
        {"array", Record{[](dz::Encoder& e) { dz::EncodableTraits<std::vector<int>>::encode({1}, e); }}, "array([string(\"1\")])"},
        {"text", Record{[](dz::Encoder& e) { e.singleValueContainer().encode("x"); }}, "string(\"x\")"},
        {"number", Record{[](dz::Encoder& e) { e.singleValueContainer().encode(5); }}, "string(\"5\")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case uses a fresh encoder; the error is converted back to E::Error so its case and
        // root can be read.
        auto error = thrownBy([&] { E().encode(c.value); });
        auto formError = platform::errorAs<E::Error>(error);
        ASSERT_TRUE(formError);
        EXPECT_EQ(formError->kind(), E::Error::Case::invalidRootObject);
        EXPECT_EQ(formError->rootObject(), c.rendering);
    }
}

TEST(FormEncoder, AbsentTopLevelValueWithDropKeyIsEmptyText) {
    // An absent top-level value under dropKey writes nothing and does not throw.
    EXPECT_EQ(E().encode(std::optional<Pair>()), "");
}

TEST(FormEncoder, SecondValueThroughOneSingleValueContainerFails) {
    const Record twice{[](dz::Encoder& e) {
        auto c = e.container();
        // Encoding through superEncoder("k") gives the error a coding path of k, which is checked
        // below.
        auto inner = c.superEncoder("k");
        auto single = inner->singleValueContainer();
        single.encode(1);
        // The second encode through the same single value container throws.
        single.encode(2);
    }};
    auto error = platform::errorAs<dz::EncodingError>(thrownBy([&] { E().encode(twice); }));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->debugDescriptionText,
              "Attempt to encode value through single value container when previously value already encoded.");
    ASSERT_EQ(error->codingPath.size(), 1u);
    EXPECT_EQ(error->codingPath[0].stringValue, "k");

    const Record nilThenValue{[](dz::Encoder& e) {
        auto inner = e.container().superEncoder("k");
        auto single = inner->singleValueContainer();
        // A nil written first does not count as the container's value, so 7 can follow it, giving
        // k=7.
        single.encodeNil();
        single.encode(7);
    }};
    EXPECT_EQ(E().encode(nilThenValue), "k=7");
}

TEST(FormEncoder, CustomCallbackFailuresPassThroughUnchanged) {
    const auto failure = platform::makeError("Test", 9, "no dates today");
    Options dates;
    // The encode must rethrow this very error, which the comparison below checks.
    dates.date = E::DateEncoding::custom([&](const dz::Date&) -> std::string { dz::throwError(failure); });
    EXPECT_EQ(thrownBy([&] { dates.make().encode(member("t", oneSecondAfterEpoch)); }), failure);

    Options data;
    data.data = E::DataEncoding::custom([&](const platform::Data&) -> std::string { dz::throwError(failure); });
    EXPECT_EQ(thrownBy([&] { data.make().encode(member("d", platform::Data{1})); }), failure);
}

TEST(FormEncoder, UnkeyedSuperEncoderUsesAPositionButWritesAtTheListItself) {
    const Record value{[](dz::Encoder& e) {
        auto list = e.container().nestedUnkeyedContainer("l");
        list.encode("a");
        auto super = list.superEncoder();
        // Taking a super encoder counts as an element, so count goes from 1 to 2.
        EXPECT_EQ(list.count(), 2);
        list.encode("c");
        (void)super;
    }};
    Options o;
    o.array = E::ArrayEncoding::indexInBrackets();
    // Nothing is written through super, so the unused position leaves no entry and c comes out at
    // index 1.
    EXPECT_EQ(o.make().encode(value), "l%5B0%5D=a&l%5B1%5D=c");
}

// ---- Keys ------------------------------------------------------------------

struct KeyCase {
    E::KeyEncoding encoding;
    std::string key;
    std::string expected;
};

TEST(FormKeyEncoding, ConvertsKeys) {
    // Non-ASCII letters are case-mapped as UTF-8, so É lowers to é, and uppercasing ß gives SS,
    // making the key longer.
    const std::vector<KeyCase> cases = {
        {E::KeyEncoding::convertToSnakeCase(), "myProperty", "my_property"},
        {E::KeyEncoding::convertToSnakeCase(), "myURLProperty", "my_url_property"},
        {E::KeyEncoding::convertToSnakeCase(), "myURL", "my_url"},
        {E::KeyEncoding::convertToSnakeCase(), "MyKey", "my_key"},
        {E::KeyEncoding::convertToSnakeCase(), "user[firstName]", "user[first_name]"},
        {E::KeyEncoding::convertToSnakeCase(), "URLValue", "u_rl_value"},
        {E::KeyEncoding::convertToSnakeCase(), "already_snake", "already_snake"},
        {E::KeyEncoding::convertToSnakeCase(), "\xC3\x89t\xC3\xA9\xC3\x89t\xC3\xA9", "\xC3\xA9t\xC3\xA9_\xC3\xA9t\xC3\xA9"},
        {E::KeyEncoding::convertToKebabCase(), "myURLProperty", "my-url-property"},
        {E::KeyEncoding::capitalized(), "userName", "UserName"},
        {E::KeyEncoding::capitalized(), "\xC3\xA9t\xC3\xA9", "\xC3\x89t\xC3\xA9"},
        {E::KeyEncoding::uppercased(), "stra\xC3\x9F" "e", "STRASSE"},
        {E::KeyEncoding::lowercased(), "\xC3\x80" "B", "\xC3\xA0" "b"},
        {E::KeyEncoding::useDefaultKeys(), "myKey", "myKey"},
        {E::KeyEncoding::custom([](const std::string& k) { return "x-" + k; }), "", "x-"},
        // Bytes that are no UTF-8 reach the escaping as they were given, not
        // as replacement characters.
        {E::KeyEncoding::convertToSnakeCase(), "my\xFFKey\xC3", "my\xFF_key\xC3"},
        {E::KeyEncoding::convertToKebabCase(), "\xE9t\xE9Name", "\xE9t\xE9-name"},
        {E::KeyEncoding::capitalized(), "\xFFname", "\xFFname"},
        {E::KeyEncoding::capitalized(), "name\xFF", "Name\xFF"},
        {E::KeyEncoding::uppercased(), "a\xFF" "b", "A\xFF" "B"},
        {E::KeyEncoding::lowercased(), "A\xFF\xC3\x80", "a\xFF\xC3\xA0"},
    };
    // The input key is printed on failure because these cases have no names.
    for (const auto& c : cases) EXPECT_EQ(c.encoding.encode(c.key), c.expected) << c.key;
}

TEST(FormKeyEncoding, EveryBuiltInConversionLeavesTheEmptyKeyEmpty) {
    // Every built-in conversion is listed; custom is left out because its callable may add text,
    // as "x-" does above.
    for (const auto& encoding : {E::KeyEncoding::useDefaultKeys(), E::KeyEncoding::convertToSnakeCase(),
                                 E::KeyEncoding::convertToKebabCase(), E::KeyEncoding::capitalized(),
                                 E::KeyEncoding::uppercased(), E::KeyEncoding::lowercased()})
        EXPECT_EQ(encoding.encode(""), "");
}

TEST(FormEncoder, AnObjectOfManyMembersIsWrittenWithoutComparingEachKeyToAllBefore) {
    // Each write looks its key up among the members already there; walking
    // them all made this take about a minute under the sanitizers.
    const auto start = std::chrono::steady_clock::now();
    // manyMembers returns a std::map, so members are encoded in text order: k0, k1, k10, k100 and
    // so on.
    const std::string text = unsorted().make().encode(record(manyMembers(50000)));
    // Ten seconds is the limit set on the whole encode.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    // 50000 pairs need 49999 separators between them.
    EXPECT_EQ(std::count(text.begin(), text.end(), '&'), 49999);
    // The first twelve characters, k0=0&k1=1&k1, end at the start of k10, showing that unsorted
    // output keeps the map's text order.
    EXPECT_EQ(text.substr(0, 12), "k0=0&k1=1&k1");
}

// ---- The tree ----------------------------------------------------------------

TEST(FormComponent, WritesMergeReplaceAndAddressPositions) {
    using C = URLEncodedFormComponent;
    // set takes a value and a path of keys and integer positions, and writes the value at the end
    // of that path.
    C root;
    const std::vector<dz::AnyCodingKey> ab = {"a", "b"};
    root.set(C::string("1"), ab);
    root.set(C::string("2"), std::vector<dz::AnyCodingKey>{"a", "c"});
    root.set(C::string("3"), ab);  // replaced in place, not moved to the end
    // b keeps its first place ahead of c after being replaced.
    EXPECT_EQ(root, C::object({{"a", C::object({{"b", C::string("3")}, {"c", C::string("2")}})}}));

    // A node of the wrong kind is replaced, not merged.
    root.set(C::string("x"), std::vector<dz::AnyCodingKey>{"a", 0});
    EXPECT_EQ(root, C::object({{"a", C::array({C::string("x")})}}));

    // Positions past the end (and positions that name nothing) append.
    root.set(C::string("y"), std::vector<dz::AnyCodingKey>{"a", 7});
    // Position -1 names no element, so z is appended.
    root.set(C::string("z"), std::vector<dz::AnyCodingKey>{"a", std::int64_t{-1}});
    // Here the appended element is a new object, and deep is written inside it.
    root.set(C::string("w"), std::vector<dz::AnyCodingKey>{"a", std::int64_t{-1}, "deep"});
    EXPECT_EQ(root, C::object({{"a", C::array({C::string("x"), C::string("y"), C::string("z"),
                                               C::object({{"deep", C::string("w")}})})}}));
}

// One encoder serves many threads while its allowed characters change.
TEST(FormEncoderConcurrency, SharedEncoderEncodesWhileCharactersChange) {
    // One default encoder is shared by the changer and four workers, with no lock around it in the
    // test.
    E encoder;
    const Record value = list("k", {"a b"});
    std::atomic<bool> stop{false};
    // Alternately adds and removes brackets in the allowed set, 200 times.
    std::thread changer([&] {
        for (int i = 0; i < 200; ++i) {
            auto set = encoder.allowedCharacters();
            if (i % 2)
                set.insert("[]");
            else
                set.remove("[]");
            encoder.setAllowedCharacters(set);
        }
        // stop is atomic, so workers read it without a data race.
        stop = true;
    });
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; ++t) {
        workers.emplace_back([&] {
            // The do-while makes each worker encode at least once, even if the changer has already
            // finished.
            do {
                const std::string text = encoder.encode(value);
                // Each result must match one whole setting, never a mix of escaped and plain
                // brackets.
                EXPECT_TRUE(text == "k%5B%5D=a%20b" || text == "k[]=a%20b") << text;
            } while (!stop);
        });
    }
    // The changer is joined first; each worker leaves once it next sees stop.
    changer.join();
    for (auto& w : workers) w.join();
}

} // namespace
