#pragma once
// How values describe themselves to an encoder. C++ has no reflection, so a
// type that wants to be encoded says what it holds: it asks the encoder for a
// keyed container (members by name), an unkeyed container (a list) or a
// single-value container (one plain value) and writes into it:
//
//     struct User {
//         std::string name;
//         std::optional<std::string> nickname;
//         std::vector<std::string> tags;
//         void encode(dz::Encoder& encoder) const {
//             auto c = encoder.container();
//             c.encode(name, "name");
//             c.encodeIfPresent(nickname, "nickname");
//             c.encode(tags, "tags");
//         }
//     };
//
// Standard types already know how: bool, integers, floating-point numbers,
// strings, std::optional, std::vector (a byte vector is binary data), string-
// keyed std::map, and dz::Date. A JSON value encodes as what it holds (objects
// keyed, arrays unkeyed, null as nil), and so does any type that converts to
// JSON through its own `to_json`. Other types may specialise EncodableTraits.
// Encoders report failures by throwing (see throwError in DZError.hpp).

#include "net/coding/Date.hpp"
#include "platform/foundation/Data.hpp"
#include "platform/foundation/Error.hpp"

#include <nlohmann/json.hpp>

#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <vector>

namespace dz {

// A key in a coding path: a member's name, or a list position (whose text is
// the position in decimal).
struct AnyCodingKey {
    std::string stringValue;
    std::optional<std::int64_t> intValue;

    AnyCodingKey(std::string string) : stringValue(std::move(string)) {}
    AnyCodingKey(std::string_view string) : stringValue(string) {}
    AnyCodingKey(const char* string) : stringValue(string) {}
    AnyCodingKey(std::int64_t index) : stringValue(std::to_string(index)), intValue(index) {}
    AnyCodingKey(int index) : AnyCodingKey(static_cast<std::int64_t>(index)) {}
    AnyCodingKey(std::string string, std::optional<std::int64_t> intValue)
        : stringValue(std::move(string)), intValue(intValue) {}

    friend bool operator==(const AnyCodingKey&, const AnyCodingKey&) = default;
};
using CodingPath = std::vector<AnyCodingKey>;

inline CodingPath appending(CodingPath path, const AnyCodingKey& key) {
    path.push_back(key);
    return path;
}

class Encoder;
template <class T>
struct EncodableTraits;

// A type is encodable when it has `void encode(Encoder&) const` or a
// specialisation of EncodableTraits.
template <class T>
concept Encodable = requires(const T& value, Encoder& encoder) { EncodableTraits<T>::encode(value, encoder); };

// A borrowed encodable value of any type, with what encoders need to single
// out dates and binary data, which have encoding options of their own.
class EncodableRef {
public:
    template <Encodable T>
    EncodableRef(const T& value)  // NOLINT: converting on purpose
        : value_(&value), encode_([](const void* v, Encoder& e) { EncodableTraits<T>::encode(*static_cast<const T*>(v), e); }),
          type_(&typeid(T)) {
        if constexpr (std::is_same_v<T, Date>) date_ = &value;
        if constexpr (std::is_same_v<T, platform::Data>) data_ = &value;
    }

    void encode(Encoder& encoder) const { encode_(value_, encoder); }
    const Date* date() const { return date_; }
    const platform::Data* data() const { return data_; }
    // The value's type, readable, for error texts.
    std::string typeName() const;

private:
    const void* value_;
    void (*encode_)(const void*, Encoder&);
    const std::type_info* type_;
    const Date* date_ = nullptr;
    const platform::Data* data_ = nullptr;
};

class KeyedEncodingContainer;
class UnkeyedEncodingContainer;
class SingleValueEncodingContainer;

// What an encoder implements for members by key.
class KeyedEncodingContainerProtocol {
public:
    virtual ~KeyedEncodingContainerProtocol() = default;
    virtual CodingPath codingPath() const = 0;
    virtual void encodeNil(const AnyCodingKey& key) = 0;
    virtual void encode(bool value, const AnyCodingKey& key) = 0;
    virtual void encode(std::string_view value, const AnyCodingKey& key) = 0;
    virtual void encode(double value, const AnyCodingKey& key) = 0;
    virtual void encode(float value, const AnyCodingKey& key) = 0;
    virtual void encode(std::int64_t value, const AnyCodingKey& key) = 0;
    virtual void encode(std::uint64_t value, const AnyCodingKey& key) = 0;
    virtual void encode(const EncodableRef& value, const AnyCodingKey& key) = 0;
    // An optional member that is absent. By default nothing is written.
    virtual void encodeAbsent(const AnyCodingKey& key) { (void)key; }
    virtual KeyedEncodingContainer nestedContainer(const AnyCodingKey& key) = 0;
    virtual UnkeyedEncodingContainer nestedUnkeyedContainer(const AnyCodingKey& key) = 0;
    virtual std::shared_ptr<Encoder> superEncoder() = 0;
    virtual std::shared_ptr<Encoder> superEncoder(const AnyCodingKey& key) = 0;
};

// What an encoder implements for a list.
class UnkeyedEncodingContainerProtocol {
public:
    virtual ~UnkeyedEncodingContainerProtocol() = default;
    virtual CodingPath codingPath() const = 0;
    // The number of positions handed out so far.
    virtual std::int64_t count() const = 0;
    virtual void encodeNil() = 0;
    virtual void encode(bool value) = 0;
    virtual void encode(std::string_view value) = 0;
    virtual void encode(double value) = 0;
    virtual void encode(float value) = 0;
    virtual void encode(std::int64_t value) = 0;
    virtual void encode(std::uint64_t value) = 0;
    virtual void encode(const EncodableRef& value) = 0;
    virtual KeyedEncodingContainer nestedContainer() = 0;
    virtual UnkeyedEncodingContainer nestedUnkeyedContainer() = 0;
    virtual std::shared_ptr<Encoder> superEncoder() = 0;
};

// What an encoder implements for one plain value.
class SingleValueEncodingContainerProtocol {
public:
    virtual ~SingleValueEncodingContainerProtocol() = default;
    virtual CodingPath codingPath() const = 0;
    virtual void encodeNil() = 0;
    virtual void encode(bool value) = 0;
    virtual void encode(std::string_view value) = 0;
    virtual void encode(double value) = 0;
    virtual void encode(float value) = 0;
    virtual void encode(std::int64_t value) = 0;
    virtual void encode(std::uint64_t value) = 0;
    virtual void encode(const EncodableRef& value) = 0;
};

namespace detail {

// A JSON value converts to almost anything implicitly; it is never text here.
template <class T>
concept TextLike = std::is_convertible_v<const T&, std::string_view> && !std::is_same_v<T, nlohmann::json>;

// Sends a value to the matching primitive of a container, or to its generic
// form. `put` is called with the converted value.
template <class T, class Put>
void dispatchValue(const T& value, Put&& put) {
    if constexpr (std::is_same_v<T, bool>) {
        put(value);
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
        put(static_cast<std::int64_t>(value));
    } else if constexpr (std::is_integral_v<T>) {
        put(static_cast<std::uint64_t>(value));
    } else if constexpr (std::is_same_v<T, float>) {
        put(value);
    } else if constexpr (std::is_floating_point_v<T>) {
        put(static_cast<double>(value));
    } else if constexpr (TextLike<T>) {
        put(std::string_view(value));
    } else {
        put(EncodableRef(value));
    }
}

} // namespace detail

// The handles an encoder gives out. They share the encoder's state: writes
// through any copy land in the same place.
class KeyedEncodingContainer {
public:
    explicit KeyedEncodingContainer(std::shared_ptr<KeyedEncodingContainerProtocol> impl) : impl_(std::move(impl)) {}

    CodingPath codingPath() const { return impl_->codingPath(); }
    void encodeNil(const AnyCodingKey& key) { impl_->encodeNil(key); }
    template <class T>
    void encode(const T& value, const AnyCodingKey& key) {
        detail::dispatchValue(value, [&](const auto& v) { impl_->encode(v, key); });
    }
    // An absent value goes to the encoder's rule for absent members.
    template <class T>
    void encodeIfPresent(const std::optional<T>& value, const AnyCodingKey& key) {
        if (value)
            encode(*value, key);
        else
            impl_->encodeAbsent(key);
    }
    KeyedEncodingContainer nestedContainer(const AnyCodingKey& key);
    UnkeyedEncodingContainer nestedUnkeyedContainer(const AnyCodingKey& key);
    std::shared_ptr<Encoder> superEncoder() { return impl_->superEncoder(); }
    std::shared_ptr<Encoder> superEncoder(const AnyCodingKey& key) { return impl_->superEncoder(key); }

private:
    std::shared_ptr<KeyedEncodingContainerProtocol> impl_;
};

class UnkeyedEncodingContainer {
public:
    explicit UnkeyedEncodingContainer(std::shared_ptr<UnkeyedEncodingContainerProtocol> impl)
        : impl_(std::move(impl)) {}

    CodingPath codingPath() const { return impl_->codingPath(); }
    std::int64_t count() const { return impl_->count(); }
    void encodeNil() { impl_->encodeNil(); }
    template <class T>
    void encode(const T& value) {
        detail::dispatchValue(value, [&](const auto& v) { impl_->encode(v); });
    }
    KeyedEncodingContainer nestedContainer();
    UnkeyedEncodingContainer nestedUnkeyedContainer();
    std::shared_ptr<Encoder> superEncoder() { return impl_->superEncoder(); }

private:
    std::shared_ptr<UnkeyedEncodingContainerProtocol> impl_;
};

class SingleValueEncodingContainer {
public:
    explicit SingleValueEncodingContainer(std::shared_ptr<SingleValueEncodingContainerProtocol> impl)
        : impl_(std::move(impl)) {}

    CodingPath codingPath() const { return impl_->codingPath(); }
    void encodeNil() { impl_->encodeNil(); }
    template <class T>
    void encode(const T& value) {
        detail::dispatchValue(value, [&](const auto& v) { impl_->encode(v); });
    }

private:
    std::shared_ptr<SingleValueEncodingContainerProtocol> impl_;
};

inline KeyedEncodingContainer KeyedEncodingContainer::nestedContainer(const AnyCodingKey& key) {
    return impl_->nestedContainer(key);
}
inline UnkeyedEncodingContainer KeyedEncodingContainer::nestedUnkeyedContainer(const AnyCodingKey& key) {
    return impl_->nestedUnkeyedContainer(key);
}
inline KeyedEncodingContainer UnkeyedEncodingContainer::nestedContainer() { return impl_->nestedContainer(); }
inline UnkeyedEncodingContainer UnkeyedEncodingContainer::nestedUnkeyedContainer() {
    return impl_->nestedUnkeyedContainer();
}

// Where a value writes itself.
class Encoder {
public:
    virtual ~Encoder() = default;
    virtual CodingPath codingPath() const = 0;
    virtual KeyedEncodingContainer container() = 0;
    virtual UnkeyedEncodingContainer unkeyedContainer() = 0;
    virtual SingleValueEncodingContainer singleValueContainer() = 0;
};

// How each type encodes itself. The primary template uses the type's own
// `encode(Encoder&) const`.
template <class T>
struct EncodableTraits {
    static void encode(const T& value, Encoder& encoder)
        requires requires(const T& v, Encoder& e) { v.encode(e); }
    {
        value.encode(encoder);
    }
};

namespace detail {
template <class T>
concept Primitive = std::is_arithmetic_v<T> || std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>;
}

template <detail::Primitive T>
struct EncodableTraits<T> {
    static void encode(const T& value, Encoder& encoder) { encoder.singleValueContainer().encode(value); }
};

// A date on its own is its seconds since 2001-01-01T00:00:00Z.
template <>
struct EncodableTraits<Date> {
    static void encode(const Date& value, Encoder& encoder) {
        encoder.singleValueContainer().encode(value.timeIntervalSinceReferenceDate());
    }
};

// An absent optional is a nil; a present one is its value, handed to the
// encoder as a value so that date and data options still apply to it.
template <Encodable T>
struct EncodableTraits<std::optional<T>> {
    static void encode(const std::optional<T>& value, Encoder& encoder) {
        if (value)
            encoder.singleValueContainer().encode(*value);
        else
            encoder.singleValueContainer().encodeNil();
    }
};

// A list is an unkeyed container; bytes on their own are their numbers 0-255.
template <Encodable T>
struct EncodableTraits<std::vector<T>> {
    static void encode(const std::vector<T>& value, Encoder& encoder) {
        auto list = encoder.unkeyedContainer();
        for (const auto& element : value) {
            if constexpr (std::is_same_v<T, bool>)
                list.encode(static_cast<bool>(element));
            else
                list.encode(element);
        }
    }
};

template <Encodable T, class Compare>
struct EncodableTraits<std::map<std::string, T, Compare>> {
    static void encode(const std::map<std::string, T, Compare>& value, Encoder& encoder) {
        auto members = encoder.container();
        for (const auto& [key, member] : value) members.encode(member, key);
    }
};

template <>
struct EncodableTraits<nlohmann::json> {
    static void encode(const nlohmann::json& value, Encoder& encoder);
};

namespace detail {
template <class T>
concept ConvertsToJSON = !std::is_same_v<T, nlohmann::json> && !Primitive<T> && !std::is_same_v<T, Date> &&
                         !requires(const T& v, Encoder& e) { v.encode(e); } &&
                         requires(nlohmann::json& j, const T& v) { to_json(j, v); };
}

template <detail::ConvertsToJSON T>
struct EncodableTraits<T> {
    static void encode(const T& value, Encoder& encoder) {
        nlohmann::json json;
        to_json(json, value);
        EncodableTraits<nlohmann::json>::encode(json, encoder);
    }
};

// The error an encoder raises for a value it cannot write.
class EncodingError final : public platform::Error {
public:
    enum class Case { invalidValue };

    EncodingError(std::string valueDescription, CodingPath codingPath, std::string debugDescription,
                  platform::ErrorPtr underlyingError = nullptr)
        : value(std::move(valueDescription)), codingPath(std::move(codingPath)),
          debugDescriptionText(std::move(debugDescription)), underlyingError(std::move(underlyingError)) {}

    Case kind() const { return Case::invalidValue; }
    // A printed form of the value that could not be written.
    std::string value;
    CodingPath codingPath;
    std::string debugDescriptionText;
    platform::ErrorPtr underlyingError;

    std::string domain() const override { return "EncodingError"; }
    long code() const override { return 4866; }
    std::string localizedDescription() const override;
    // invalidValue(<value>, codingPath: <path>, debugDescription: "<text>")
    std::string debugDescription() const override;
};

} // namespace dz

// Keys hash by their text, then whether they carry a position and which.
template <>
struct std::hash<dz::AnyCodingKey> {
    std::size_t operator()(const dz::AnyCodingKey& key) const noexcept {
        std::size_t h = std::hash<std::string>{}(key.stringValue);
        auto mix = [&h](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
        mix(key.intValue ? 1 : 0);
        if (key.intValue) mix(std::hash<std::int64_t>{}(*key.intValue));
        return h;
    }
};
