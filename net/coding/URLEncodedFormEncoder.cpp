/*
 * Turns an encodable value into form text in two passes. A TreeEncoder and the containers it hands
 * out share one Context. Each text leaf they store is set into its tree at the container's coding
 * path, so nested containers become nested nodes, and the option structs choose the text for
 * dates, data, bools and nils. encode then demands an object root, and URLEncodedFormSerializer
 * flattens the tree: it composes each key from its path, converts and escapes keys and values, and
 * joins the pairs with '&'. Key conversions work on Unicode scalars through ICU and keep bytes
 * that are not valid UTF-8.
 */
#include "net/coding/URLEncodedFormEncoder.hpp"

#include "net/coding/CharacterSet.hpp"
#include "net/coding/ContainerForwarding.hpp"

#include "net/core/DZError.hpp"
#include "net/core/Describe.hpp"
#include "net/core/Text.hpp"

#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/locid.h>

#include <algorithm>

namespace dz {

// ---- Options ---------------------------------------------------------------

std::optional<std::string> URLEncodedFormEncoder::DataEncoding::encode(const platform::Data& data) const {
    // A nullopt answer is no failure. The single-value container then lets the data encode itself,
    // so deferredToData writes whatever the data's own encode produces.
    switch (case_) {
    case Case::deferredToData: return std::nullopt;
    case Case::base64:
        return text::base64(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
    case Case::custom: return callback_(data);
    }
    return std::nullopt;
}

std::optional<std::string> URLEncodedFormEncoder::DateEncoding::encode(const Date& date) const {
    switch (case_) {
    case Case::deferredToDate: return std::nullopt;
    // Seconds go out as a double through describe. The milliseconds case scales first, so 1.5
    // seconds after the epoch becomes the text of 1500.
    case Case::secondsSince1970: return describe(date.timeIntervalSince1970);
    case Case::millisecondsSince1970: return describe(date.timeIntervalSince1970 * 1000.0);
    case Case::iso8601: return iso8601String(date);
    case Case::formatted: return formatter_.string(date);
    case Case::custom: return callback_(date);
    }
    return std::nullopt;
}

namespace {

// Key conversions work on scalars. A byte that starts no valid UTF-8
// sequence stands in as a lone low surrogate (U+DC80 to U+DCFF, which valid
// UTF-8 never holds) and turns back into that same byte, so the conversions
// neither drop nor replace bytes that the caller gave.
constexpr char32_t kRawByteBase = 0xDC00;

bool isRawByte(char32_t c) { return c >= kRawByteBase + 0x80 && c <= kRawByteBase + 0xFF; }

std::u32string scalars(std::string_view s) {
    std::u32string out;
    for (std::size_t i = 0; i < s.size();) {
        char32_t c = 0;
        const std::size_t length = decodeUTF8Scalar(s, i, c);
        if (length == 0) {
            out.push_back(kRawByteBase + static_cast<unsigned char>(s[i]));
            ++i;
            continue;
        }
        out.push_back(c);
        i += length;
    }
    return out;
}

std::string utf8(std::u32string_view s) {
    std::string out;
    for (char32_t c : s) {
        if (isRawByte(c))
            out += static_cast<char>(c - kRawByteBase);
        else
            text::appendCodePoint(out, c);
    }
    return out;
}

// Full Unicode case mapping; the stand-ins for raw bytes map to themselves.
std::string caseMapped(std::u32string_view s, bool upper) {
    icu::UnicodeString u;
    for (char32_t c : s) u.append(static_cast<UChar32>(c));
    if (upper)
        u.toUpper(icu::Locale::getRoot());
    else
        u.toLower(icu::Locale::getRoot());
    std::u32string mapped;
    for (int32_t i = 0; i < u.length();) {
        const UChar32 c = u.char32At(i);
        mapped.push_back(static_cast<char32_t>(c));
        i += U16_LENGTH(c);
    }
    return utf8(mapped);
}

std::string uppercasedText(std::string_view s) { return caseMapped(scalars(s), true); }
std::string lowercasedText(std::string_view s) { return caseMapped(scalars(s), false); }

// Titlecase letters count as capitals for splitting. Other letters, digits and punctuation are
// neither upper nor lower.
bool isUpper(char32_t c) {
    const auto type = u_charType(static_cast<UChar32>(c));
    return type == U_UPPERCASE_LETTER || type == U_TITLECASE_LETTER;
}

bool isLower(char32_t c) { return u_charType(static_cast<UChar32>(c)) == U_LOWERCASE_LETTER; }

// Splits before each capital, keeping a run of capitals together except for
// the one that starts the next word; the first character never splits.
std::string convertFromCamelCase(const std::string& key, const std::string& separator) {
    if (key.empty()) return key;
    const std::u32string s = scalars(key);
    const std::size_t n = s.size();
    std::vector<std::u32string_view> words;
    const std::u32string_view all(s);
    std::size_t wordStart = 0;
    std::size_t searchStart = 1;
    // Trace for "myURLValue". The first capital is U at 2, so "my" is a word. The first lowercase
    // letter after it is a at 6, so the capital run without its last letter, "URL", is a word and
    // the next word starts at V. No capital follows, so "Value" ends the key, giving my_url_value.
    while (true) {
        std::size_t upper = searchStart;
        while (upper < n && !isUpper(s[upper])) ++upper;
        if (upper >= n) break;
        words.push_back(all.substr(wordStart, upper - wordStart));
        std::size_t lower = upper;
        while (lower < n && !isLower(s[lower])) ++lower;
        // The key ends inside a run of capitals, so the whole run is the last word: "userID" gives
        // user and ID.
        if (lower >= n) {
            wordStart = upper;
            break;
        }
        if (lower == upper + 1) {
            wordStart = upper;
        } else {
            words.push_back(all.substr(upper, lower - 1 - upper));
            wordStart = lower - 1;
        }
        searchStart = lower + 1;
    }
    words.push_back(all.substr(wordStart));
    std::string out;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i) out += separator;
        out += caseMapped(words[i], false);
    }
    return out;
}

} // namespace

std::string URLEncodedFormEncoder::KeyEncoding::encode(const std::string& key) const {
    switch (case_) {
    case Case::useDefaultKeys: return key;
    case Case::convertToSnakeCase: return convertFromCamelCase(key, "_");
    case Case::convertToKebabCase: return convertFromCamelCase(key, "-");
    case Case::capitalized: {
        if (key.empty()) return key;
        const std::u32string s = scalars(key);
        // Only the first scalar is uppercased and the rest is copied unchanged. That first scalar
        // may grow, as ß becomes SS.
        return caseMapped(std::u32string_view(s).substr(0, 1), true) + utf8(std::u32string_view(s).substr(1));
    }
    case Case::uppercased: return uppercasedText(key);
    case Case::lowercased: return lowercasedText(key);
    case Case::custom: return callback_(key);
    }
    return key;
}

URLEncodedFormEncoder::KeyPathEncoding URLEncodedFormEncoder::KeyPathEncoding::brackets() {
    // The serializer puts the parent key in front, so member name under user gives user[name].
    return {[](const std::string& key) { return "[" + key + "]"; }};
}

// Member name under user gives user.name.
URLEncodedFormEncoder::KeyPathEncoding URLEncodedFormEncoder::KeyPathEncoding::dots() {
    return {[](const std::string& key) { return "." + key; }};
}

// A nullopt answer makes every writer skip the nil, so its key never appears.
URLEncodedFormEncoder::NilEncoding URLEncodedFormEncoder::NilEncoding::dropKey() {
    return {[]() -> std::optional<std::string> { return std::nullopt; }};
}

// The key is still written, with nothing after '=', as in key=.
URLEncodedFormEncoder::NilEncoding URLEncodedFormEncoder::NilEncoding::dropValue() {
    return {[]() -> std::optional<std::string> { return std::string(); }};
}

URLEncodedFormEncoder::NilEncoding URLEncodedFormEncoder::NilEncoding::null() {
    // Writes key=null.
    return {[]() -> std::optional<std::string> { return std::string("null"); }};
}

std::string URLEncodedFormEncoder::encode(SpaceEncoding encoding) {
    return encoding == SpaceEncoding::percentEscaped ? "%20" : "+";
}

// rendering_ holds the debugDescription of the root that was not an object, such as string("a")
// for a top-level text value.
std::string URLEncodedFormEncoder::Error::localizedDescription() const {
    return "URL-encoded forms need an object at the top level, but the value encoded " + rendering_ + ".";
}

std::string URLEncodedFormEncoder::Error::debugDescription() const {
    return "invalidRootObject(" + dz::quoted(rendering_) + ")";
}

// ---- Walking a value into the tree ----------------------------------------

namespace {

// What every encoder and container of one run shares.
struct Context {
    // Starting as an empty object means a value that writes nothing encodes to empty form text and
    // passes the root check.
    URLEncodedFormComponent component = URLEncodedFormComponent::object();
    // Text leaves stored so far; tells whether a value wrote anything.
    std::uint64_t writes = 0;
};

// A copy of the encoder's value options, taken when a run starts and read by every container of
// that run.
struct Options {
    URLEncodedFormEncoder::BoolEncoding boolEncoding;
    URLEncodedFormEncoder::DataEncoding dataEncoding;
    URLEncodedFormEncoder::DateEncoding dateEncoding;
    URLEncodedFormEncoder::NilEncoding nilEncoding;
};

// Copies share the pointed-to Context and Options, so every container made during one run writes
// into the same tree and counter.
struct Shared {
    std::shared_ptr<Context> context;
    std::shared_ptr<const Options> options;
};

// Writes nothing itself. Each container it hands out starts at its path, and a value encoded
// through a container reuses that container's path here.
class TreeEncoder final : public Encoder {
public:
    TreeEncoder(CodingPath path, Shared shared) : path_(std::move(path)), shared_(std::move(shared)) {}
    CodingPath codingPath() const override { return path_; }
    KeyedEncodingContainer container() override;
    UnkeyedEncodingContainer unkeyedContainer() override;
    SingleValueEncodingContainer singleValueContainer() override;

private:
    CodingPath path_;
    Shared shared_;
};

class SingleValueContainer final : public SingleValueEncodingContainerProtocol {
public:
    SingleValueContainer(CodingPath path, Shared shared) : path_(std::move(path)), shared_(std::move(shared)) {}

    CodingPath codingPath() const override { return path_; }

    void encodeNil() override {
        // A dropped nil writes nothing and leaves room for a value.
        if (auto text = shared_.options->nilEncoding.encoding()) store(std::move(*text), "nil");
    }
    void encode(bool value) override {
        store(dz::encode(shared_.options->boolEncoding, value), value ? "true" : "false");
    }
    void encode(std::string_view value) override { store(std::string(value), dz::quoted(value)); }
    void encode(double value) override { store(describe(value), describe(value)); }
    void encode(float value) override { store(describe(value), describe(value)); }
    void encode(std::int64_t value) override { store(std::to_string(value), std::to_string(value)); }
    void encode(std::uint64_t value) override { store(std::to_string(value), std::to_string(value)); }

    // Dates and data first try their option. Only when it gives no text, as in the deferred cases,
    // does the value encode itself through a nested TreeEncoder at this same path. The check runs
    // before the option does, so a second value throws without calling a custom callback.
    void encode(const EncodableRef& value) override {
        std::optional<std::string> text;
        if (const Date* date = value.date()) {
            checkCanEncode(value.typeName());
            text = shared_.options->dateEncoding.encode(*date);
        } else if (const platform::Data* data = value.data()) {
            checkCanEncode(value.typeName());
            text = shared_.options->dataEncoding.encode(*data);
        }
        if (text) {
            store(std::move(*text), value.typeName());
            return;
        }
        checkCanEncode(value.typeName());
        TreeEncoder nested(path_, shared_);
        value.encode(nested);
        // Marked used even when the nested encode wrote nothing, so this container still accepts
        // only one value.
        canEncodeNewValue_ = false;
    }

private:
    void checkCanEncode(const std::string& valueDescription) const {
        if (!canEncodeNewValue_)
            throwError(std::make_shared<EncodingError>(
                valueDescription, path_,
                "Attempt to encode value through single value container when previously value already encoded."));
    }

    // Example: path ["user", "name"] makes or reuses the member user in the shared tree and sets
    // its member name to the text.
    void store(std::string text, const std::string& valueDescription) {
        checkCanEncode(valueDescription);
        shared_.context->component.set(URLEncodedFormComponent::string(std::move(text)), path_);
        ++shared_.context->writes;
        canEncodeNewValue_ = false;
    }

    CodingPath path_;
    Shared shared_;
    bool canEncodeNewValue_ = true;
};

class UnkeyedContainer;

class KeyedContainer final : public KeyedContainerForwarding<KeyedContainer> {
public:
    KeyedContainer(CodingPath path, Shared shared) : path_(std::move(path)), shared_(std::move(shared)) {}

    CodingPath codingPath() const override { return path_; }

    void encodeNil(const AnyCodingKey& key) override {
        // The nil text goes through a fresh single-value container at path plus key, just as a
        // text value would.
        if (auto text = shared_.options->nilEncoding.encoding()) at(key).encode(std::string_view(*text));
    }
    // An absent value is handled as nil, so dropKey omits it and the other nil encodings write
    // their text.
    void encodeAbsent(const AnyCodingKey& key) override { encodeNil(key); }

    using KeyedContainerForwarding::encode;
    SingleValueContainer at(const AnyCodingKey& key) const {
        return SingleValueContainer(appending(path_, key), shared_);
    }

    // Making a nested container writes nothing. The tree gains its node only when a leaf is stored
    // below it, so an empty nested container leaves no key.
    KeyedEncodingContainer nestedContainer(const AnyCodingKey& key) override {
        return KeyedEncodingContainer(std::make_shared<KeyedContainer>(appending(path_, key), shared_));
    }
    UnkeyedEncodingContainer nestedUnkeyedContainer(const AnyCodingKey& key) override;
    // Without a key, the super encoder writes at this container's own path, so its members merge
    // into this object.
    std::shared_ptr<Encoder> superEncoder() override { return std::make_shared<TreeEncoder>(path_, shared_); }
    std::shared_ptr<Encoder> superEncoder(const AnyCodingKey& key) override {
        return std::make_shared<TreeEncoder>(appending(path_, key), shared_);
    }

private:
    CodingPath path_;
    Shared shared_;
};

class UnkeyedContainer final : public UnkeyedContainerForwarding<UnkeyedContainer> {
public:
    UnkeyedContainer(CodingPath path, Shared shared) : path_(std::move(path)), shared_(std::move(shared)) {}

    CodingPath codingPath() const override { return path_; }
    std::int64_t count() const override { return count_; }

    void encodeNil() override {
        // A dropped nil takes no position.
        if (auto text = shared_.options->nilEncoding.encoding()) next().encode(std::string_view(*text));
    }
    using UnkeyedContainerForwarding::encode;
    // A value that writes nothing (an absent optional under dropKey, a
    // record without members) gives its position back, as a dropped nil
    // does: a later element's members must all land at one position.
    void encode(const EncodableRef& value) override {
        const std::uint64_t writesBefore = shared_.context->writes;
        const std::int64_t position = count_;
        next().encode(value);
        // Trace: elements A, then an empty record, then B with members x and y. If position 1 were
        // kept, B would use 2 on a one-element list: x is appended at 1, and y, still out of range
        // at 2, is appended again at 2, so B is split. With the rollback, B uses 1, x is appended
        // there and y finds it in range. The rollback happens only if nothing else took a position
        // meanwhile.
        if (shared_.context->writes == writesBefore && count_ == position + 1) count_ = position;
    }
    SingleValueContainer next() { return SingleValueContainer(nextPath(), shared_); }

    KeyedEncodingContainer nestedContainer() override {
        return KeyedEncodingContainer(std::make_shared<KeyedContainer>(nextPath(), shared_));
    }
    UnkeyedEncodingContainer nestedUnkeyedContainer() override {
        return UnkeyedEncodingContainer(std::make_shared<UnkeyedContainer>(nextPath(), shared_));
    }
    // Uses up a position, yet writes at the container's own path.
    std::shared_ptr<Encoder> superEncoder() override {
        ++count_;
        return std::make_shared<TreeEncoder>(path_, shared_);
    }

private:
    // Hands out the current position and moves past it. The position is an integer key, which set
    // reads as a list index.
    CodingPath nextPath() { return appending(path_, AnyCodingKey(count_++)); }

    CodingPath path_;
    Shared shared_;
    std::int64_t count_ = 0;
};

UnkeyedEncodingContainer KeyedContainer::nestedUnkeyedContainer(const AnyCodingKey& key) {
    return UnkeyedEncodingContainer(std::make_shared<UnkeyedContainer>(appending(path_, key), shared_));
}

KeyedEncodingContainer TreeEncoder::container() {
    return KeyedEncodingContainer(std::make_shared<KeyedContainer>(path_, shared_));
}
UnkeyedEncodingContainer TreeEncoder::unkeyedContainer() {
    return UnkeyedEncodingContainer(std::make_shared<UnkeyedContainer>(path_, shared_));
}
SingleValueEncodingContainer TreeEncoder::singleValueContainer() {
    return SingleValueEncodingContainer(std::make_shared<SingleValueContainer>(path_, shared_));
}

} // namespace

// ---- The encoder -------------------------------------------------------------

namespace {

// Options given as empty callables write as the defaults do.
URLEncodedFormEncoder::KeyPathEncoding orDefault(URLEncodedFormEncoder::KeyPathEncoding encoding) {
    return encoding.encoding ? std::move(encoding) : URLEncodedFormEncoder::KeyPathEncoding::brackets();
}
URLEncodedFormEncoder::NilEncoding orDefault(URLEncodedFormEncoder::NilEncoding encoding) {
    return encoding.encoding ? std::move(encoding) : URLEncodedFormEncoder::NilEncoding::dropKey();
}

} // namespace

// Key-path and nil options are normalized here, so an empty callable never reaches the walk or the
// serializer.
URLEncodedFormEncoder::URLEncodedFormEncoder(bool alphabetizeKeyValuePairs, ArrayEncoding arrayEncoding,
                                             BoolEncoding boolEncoding, DataEncoding dataEncoding,
                                             DateEncoding dateEncoding, KeyEncoding keyEncoding,
                                             KeyPathEncoding keyPathEncoding, NilEncoding nilEncoding,
                                             SpaceEncoding spaceEncoding, CharacterSet allowedCharacters)
    : alphabetizeKeyValuePairs(alphabetizeKeyValuePairs), arrayEncoding(std::move(arrayEncoding)),
      boolEncoding(boolEncoding), dataEncoding(std::move(dataEncoding)), dateEncoding(std::move(dateEncoding)),
      keyEncoding(std::move(keyEncoding)), keyPathEncoding(orDefault(std::move(keyPathEncoding))),
      nilEncoding(orDefault(std::move(nilEncoding))), spaceEncoding(spaceEncoding),
      allowedCharacters_(std::move(allowedCharacters)) {}

CharacterSet URLEncodedFormEncoder::allowedCharacters() const { return allowedCharacters_.load(); }

// encode reads the set once, when it builds the serializer, so a change takes effect from the next
// call.
void URLEncodedFormEncoder::setAllowedCharacters(CharacterSet characters) {
    allowedCharacters_.writeValue(std::move(characters));
}

// Each call gets a fresh Context and its own copy of the options, so runs share no state. The walk
// starts at the empty path, which is the root of the tree.
URLEncodedFormComponent URLEncodedFormEncoder::encodeComponent(const EncodableRef& value) const {
    Shared shared{std::make_shared<Context>(),
                  std::make_shared<const Options>(Options{boolEncoding, dataEncoding, dateEncoding, nilEncoding})};
    TreeEncoder encoder({}, shared);
    value.encode(encoder);
    return std::move(shared.context->component);
}

std::string URLEncodedFormEncoder::encode(const EncodableRef& value) const {
    const URLEncodedFormComponent root = encodeComponent(value);
    // Only an object root can become key=value pairs. A top-level text leaf or list, such as a
    // single value encoded at the empty path, is rejected with its rendering.
    if (root.kind() != URLEncodedFormComponent::Kind::object)
        throwError(std::make_shared<Error>(Error::invalidRootObject(root.debugDescription())));
    const URLEncodedFormSerializer serializer(alphabetizeKeyValuePairs, arrayEncoding, keyEncoding, keyPathEncoding,
                                              spaceEncoding, allowedCharacters());
    return serializer.serialize(root.objectValue());
}

platform::Data URLEncodedFormEncoder::encodeToData(const EncodableRef& value) const {
    return platform::dataFromString(encode(value));
}

// ---- Writing the tree out ----------------------------------------------------

URLEncodedFormSerializer::URLEncodedFormSerializer(bool alphabetizeKeyValuePairs,
                                                   URLEncodedFormEncoder::ArrayEncoding arrayEncoding,
                                                   URLEncodedFormEncoder::KeyEncoding keyEncoding,
                                                   URLEncodedFormEncoder::KeyPathEncoding keyPathEncoding,
                                                   URLEncodedFormEncoder::SpaceEncoding spaceEncoding,
                                                   CharacterSet allowedCharacters)
    : alphabetizeKeyValuePairs_(alphabetizeKeyValuePairs), arrayEncoding_(std::move(arrayEncoding)),
      keyEncoding_(std::move(keyEncoding)), keyPathEncoding_(orDefault(std::move(keyPathEncoding))),
      spaceEncoding_(spaceEncoding), allowedCharacters_(std::move(allowedCharacters)) {
    // Space joins the allowed set so that percent-encoding leaves it raw. escape then swaps each
    // raw space for "+" or "%20", as spaceEncoding_ chooses.
    allowedCharacters_.insert(U' ');
}

// When alphabetizing is on, segments are sorted by byte value as whole key=value strings, at each
// level on its own, so a list's elements are reordered too. For example, b=1 and a=2 give a=2&b=1.
std::string URLEncodedFormSerializer::joined(std::vector<std::string> segments) const {
    if (alphabetizeKeyValuePairs_) std::sort(segments.begin(), segments.end());
    std::string out;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        if (i) out += '&';
        out += segments[i];
    }
    return out;
}

std::string URLEncodedFormSerializer::serialize(const URLEncodedFormComponent::Object& object) const {
    std::vector<std::string> segments;
    segments.reserve(object.size());
    // Top-level keys are passed raw. Key conversion and escaping happen only at the leaves, on the
    // full composed key.
    for (const auto& member : object) segments.push_back(serializeComponent(member.value, member.key));
    return joined(std::move(segments));
}

std::string URLEncodedFormSerializer::serializeComponent(const URLEncodedFormComponent& component,
                                                         const std::string& key) const {
    switch (component.kind()) {
    case URLEncodedFormComponent::Kind::string:
        // Trace with snake case and brackets: member firstName under userInfo arrives here as
        // userInfo[firstName], which converts to user_info[first_name] before escaping.
        return escape(keyEncoding_.encode(key)) + "=" + escape(component.stringValue());
    case URLEncodedFormComponent::Kind::array: return serializeArray(component.arrayValue(), key);
    case URLEncodedFormComponent::Kind::object: return serializeObject(component.objectValue(), key);
    }
    return {};
}

std::string URLEncodedFormSerializer::serializeArray(const URLEncodedFormComponent::Array& array,
                                                     const std::string& key) const {
    std::vector<std::string> segments;
    segments.reserve(array.size());
    for (std::size_t i = 0; i < array.size(); ++i)
        segments.push_back(serializeComponent(array[i], arrayEncoding_.encode(key, i)));
    return joined(std::move(segments));
}

std::string URLEncodedFormSerializer::serializeObject(const URLEncodedFormComponent::Object& object,
                                                      const std::string& key) const {
    std::vector<std::string> segments;
    segments.reserve(object.size());
    for (const auto& member : object)
        segments.push_back(serializeComponent(member.value, key + keyPathEncoding_.encoding(member.key)));
    return joined(std::move(segments));
}

// "a b&c" is percent-encoded with its space kept raw, and the loop then turns that space into + or
// %20.
std::string URLEncodedFormSerializer::escape(std::string_view text) const {
    std::string escaped = addingPercentEncoding(text, allowedCharacters_);
    const std::string space = URLEncodedFormEncoder::encode(spaceEncoding_);
    std::string out;
    out.reserve(escaped.size());
    for (char c : escaped) {
        if (c == ' ')
            out += space;
        else
            out += c;
    }
    return out;
}

} // namespace dz
