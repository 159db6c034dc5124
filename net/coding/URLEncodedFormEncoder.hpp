#pragma once
#include "net/coding/ArrayEncoding.hpp"
#include "net/coding/CharacterSet.hpp"
#include "net/coding/Date.hpp"
#include "net/coding/Encoder.hpp"
#include "net/coding/URLEncodedFormComponent.hpp"
#include "net/core/Protected.hpp"
#include "platform/foundation/Data.hpp"
#include "platform/foundation/Error.hpp"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace dz {

// Turns encodable values into application/x-www-form-urlencoded text, such as
// name=Jane&tags%5B%5D=a&tags%5B%5D=b. The value is first walked into a tree
// (dates, data, bools and absent values are turned into text on the way), then
// the tree is written out with the key, array, space and escaping options.
class URLEncodedFormEncoder {
public:
    using ArrayEncoding = dz::ArrayEncoding;
    using BoolEncoding = dz::BoolEncoding;

    class DataEncoding {
    public:
        enum class Case { deferredToData, base64, custom };
        // May throw; the failure ends the whole encoding.
        using Callback = std::function<std::string(const platform::Data&)>;

        static DataEncoding deferredToData() { return DataEncoding(Case::deferredToData); }
        static DataEncoding base64() { return DataEncoding(Case::base64); }
        // An empty callable writes as the default, base64.
        static DataEncoding custom(Callback callback) {
            return callback ? DataEncoding(Case::custom, std::move(callback)) : base64();
        }

        Case kind() const { return case_; }
        // None for deferredToData: the bytes then encode themselves (a list of numbers).
        std::optional<std::string> encode(const platform::Data& data) const;

    private:
        explicit DataEncoding(Case c, Callback callback = {}) : case_(c), callback_(std::move(callback)) {}
        Case case_;
        Callback callback_;
    };

    class DateEncoding {
    public:
        enum class Case { deferredToDate, secondsSince1970, millisecondsSince1970, iso8601, formatted, custom };
        // May throw; the failure ends the whole encoding.
        using Callback = std::function<std::string(const Date&)>;

        static DateEncoding deferredToDate() { return DateEncoding(Case::deferredToDate); }
        static DateEncoding secondsSince1970() { return DateEncoding(Case::secondsSince1970); }
        static DateEncoding millisecondsSince1970() { return DateEncoding(Case::millisecondsSince1970); }
        static DateEncoding iso8601() { return DateEncoding(Case::iso8601); }
        static DateEncoding formatted(DateFormatter formatter) {
            DateEncoding e(Case::formatted);
            e.formatter_ = std::move(formatter);
            return e;
        }
        // An empty callable writes as the default, deferredToDate.
        static DateEncoding custom(Callback callback) {
            return callback ? DateEncoding(Case::custom, std::move(callback)) : deferredToDate();
        }

        Case kind() const { return case_; }
        // None for deferredToDate: the date then encodes itself (seconds since 2001).
        std::optional<std::string> encode(const Date& date) const;

    private:
        explicit DateEncoding(Case c, Callback callback = {}) : case_(c), callback_(std::move(callback)) {}
        Case case_;
        Callback callback_;
        DateFormatter formatter_;
    };

    // Applied to the full key of each pair, brackets and dots included.
    class KeyEncoding {
    public:
        enum class Case {
            useDefaultKeys,
            convertToSnakeCase,
            convertToKebabCase,
            capitalized,
            uppercased,
            lowercased,
            custom
        };
        using Callback = std::function<std::string(const std::string&)>;

        static KeyEncoding useDefaultKeys() { return KeyEncoding(Case::useDefaultKeys); }
        static KeyEncoding convertToSnakeCase() { return KeyEncoding(Case::convertToSnakeCase); }
        static KeyEncoding convertToKebabCase() { return KeyEncoding(Case::convertToKebabCase); }
        static KeyEncoding capitalized() { return KeyEncoding(Case::capitalized); }
        static KeyEncoding uppercased() { return KeyEncoding(Case::uppercased); }
        static KeyEncoding lowercased() { return KeyEncoding(Case::lowercased); }
        // An empty callable leaves keys as they are, as the default does.
        static KeyEncoding custom(Callback callback) {
            return callback ? KeyEncoding(Case::custom, std::move(callback)) : useDefaultKeys();
        }

        Case kind() const { return case_; }
        std::string encode(const std::string& key) const;

    private:
        explicit KeyEncoding(Case c, Callback callback = {}) : case_(c), callback_(std::move(callback)) {}
        Case case_;
        Callback callback_;
    };

    // The suffix a nested member's key adds to its parent's key.
    struct KeyPathEncoding {
        std::function<std::string(const std::string& subkey)> encoding;
        static KeyPathEncoding brackets();  // "[" + key + "]"
        static KeyPathEncoding dots();      // "." + key
    };

    // The text of an absent value; none leaves the key out.
    struct NilEncoding {
        std::function<std::optional<std::string>()> encoding;
        static NilEncoding dropKey();    // none
        static NilEncoding dropValue();  // ""
        static NilEncoding null();       // "null"
    };

    enum class SpaceEncoding { percentEscaped, plusReplaced };
    // "%20" or "+".
    static std::string encode(SpaceEncoding encoding);

    // The value did not give an object at the top level.
    class Error final : public platform::Error {
    public:
        enum class Case { invalidRootObject };
        static Error invalidRootObject(std::string rendering) { return Error(std::move(rendering)); }
        Case kind() const { return Case::invalidRootObject; }
        // A rendering of what the value gave instead.
        const std::string& rootObject() const { return rendering_; }

        std::string domain() const override { return "Durizovad.URLEncodedFormEncoder.Error"; }
        long code() const override { return 0; }
        std::string localizedDescription() const override;
        std::string debugDescription() const override;

    private:
        explicit Error(std::string rendering) : rendering_(std::move(rendering)) {}
        std::string rendering_;
    };

    explicit URLEncodedFormEncoder(bool alphabetizeKeyValuePairs = true,
                                   ArrayEncoding arrayEncoding = ArrayEncoding::brackets(),
                                   BoolEncoding boolEncoding = BoolEncoding::numeric,
                                   DataEncoding dataEncoding = DataEncoding::base64(),
                                   DateEncoding dateEncoding = DateEncoding::deferredToDate(),
                                   KeyEncoding keyEncoding = KeyEncoding::useDefaultKeys(),
                                   KeyPathEncoding keyPathEncoding = KeyPathEncoding::brackets(),
                                   NilEncoding nilEncoding = NilEncoding::dropKey(),
                                   SpaceEncoding spaceEncoding = SpaceEncoding::percentEscaped,
                                   CharacterSet allowedCharacters = queryEscapeAllowedCharacters());

    const bool alphabetizeKeyValuePairs;
    const ArrayEncoding arrayEncoding;
    const BoolEncoding boolEncoding;
    const DataEncoding dataEncoding;
    const DateEncoding dateEncoding;
    const KeyEncoding keyEncoding;
    const KeyPathEncoding keyPathEncoding;
    const NilEncoding nilEncoding;
    const SpaceEncoding spaceEncoding;

    // Characters left unescaped; a change applies to every later encoding.
    CharacterSet allowedCharacters() const;
    void setAllowedCharacters(CharacterSet characters);

    // The form text of a value. Throws URLEncodedFormEncoder::Error when the
    // value is not an object at the top, EncodingError for a second value
    // through one single-value container, and whatever the value's own
    // encoding or a custom option throws.
    std::string encode(const EncodableRef& value) const;
    // The UTF-8 bytes of encode's text.
    platform::Data encodeToData(const EncodableRef& value) const;
    // The tree the value walks into, before any text is written.
    URLEncodedFormComponent encodeComponent(const EncodableRef& value) const;

private:
    Protected<CharacterSet> allowedCharacters_;
};

// Writes the root object of a form tree as text: one key=value segment per
// leaf, keys built from the path with the array and key-path options, then
// converted by the key option and escaped; segments sorted at every level
// when asked, joined with "&".
class URLEncodedFormSerializer {
public:
    URLEncodedFormSerializer(bool alphabetizeKeyValuePairs, URLEncodedFormEncoder::ArrayEncoding arrayEncoding,
                             URLEncodedFormEncoder::KeyEncoding keyEncoding,
                             URLEncodedFormEncoder::KeyPathEncoding keyPathEncoding,
                             URLEncodedFormEncoder::SpaceEncoding spaceEncoding, CharacterSet allowedCharacters);

    std::string serialize(const URLEncodedFormComponent::Object& object) const;
    std::string serializeComponent(const URLEncodedFormComponent& component, const std::string& key) const;
    std::string serializeArray(const URLEncodedFormComponent::Array& array, const std::string& key) const;
    std::string serializeObject(const URLEncodedFormComponent::Object& object, const std::string& key) const;
    std::string escape(std::string_view text) const;

private:
    std::string joined(std::vector<std::string> segments) const;

    bool alphabetizeKeyValuePairs_;
    URLEncodedFormEncoder::ArrayEncoding arrayEncoding_;
    URLEncodedFormEncoder::KeyEncoding keyEncoding_;
    URLEncodedFormEncoder::KeyPathEncoding keyPathEncoding_;
    URLEncodedFormEncoder::SpaceEncoding spaceEncoding_;
    CharacterSet allowedCharacters_;  // with the space added
};

} // namespace dz
