#pragma once
#include "platform/foundation/ASCII.hpp"

#include <atomic>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

// An ordered list of header fields whose names are unique without regard to
// ASCII case. Replacing a field keeps its position and takes the new spelling.
class HTTPHeaderFields {
public:
    using Field = std::pair<std::string, std::string>;

    HTTPHeaderFields() = default;
    // Each field replaces-or-appends in order, so duplicate names collapse.
    HTTPHeaderFields(std::initializer_list<Field> fields);
    explicit HTTPHeaderFields(const std::vector<Field>& fields);
    HTTPHeaderFields(const HTTPHeaderFields& other);
    HTTPHeaderFields(HTTPHeaderFields&& other) noexcept;
    HTTPHeaderFields& operator=(const HTTPHeaderFields& other);
    HTTPHeaderFields& operator=(HTTPHeaderFields&& other) noexcept;
    ~HTTPHeaderFields() = default;

    std::optional<std::string> value(std::string_view name) const;
    // The value where it is kept, or null; good until these fields change.
    const std::string* valueIfPresent(std::string_view name) const;
    // A value replaces-or-appends; nullopt removes the field.
    void setValue(std::optional<std::string> value, std::string_view name);
    // Appends to an existing value with "," or adds the field.
    void addValue(std::string_view value, std::string_view name);
    void remove(std::string_view name);
    // Room for `count` fields without reallocating, as fields are added.
    void reserve(std::size_t count) { mutableFields().reserve(count); }

    const std::vector<Field>& fields() const;
    bool empty() const { return size() == 0; }
    std::size_t size() const { return fields_ ? fields_->size() : 0; }

    friend bool operator==(const HTTPHeaderFields& a, const HTTPHeaderFields& b) { return a.fields() == b.fields(); }

    static bool namesEqual(std::string_view a, std::string_view b) { return asciiEqualsIgnoringCase(a, b); }

    // What may go on the wire: a name is a non-empty token, a value holds no
    // CR, LF or NUL (which would let a value smuggle in further fields).
    static bool isValidName(std::string_view name);
    static bool isValidValue(std::string_view value);
    // A field as curl takes it, in a header list or on its command line: curl
    // leaves out a "Name:" line with nothing but blanks after the colon, so an
    // empty value (blanks around a value are no part of it) goes as "Name;".
    static std::string curlLine(std::string_view name, std::string_view value);

private:
    std::vector<Field>::const_iterator find(std::string_view name) const;
    // The fields to change, copied first unless this value alone ever held them.
    // Inline for the common case of fields this value already holds alone.
    std::vector<Field>& mutableFields() {
        if (fields_ && sole_.load(std::memory_order_relaxed)) return *fields_;
        return ownFields();
    }
    std::vector<Field>& ownFields();
    // Copies share their fields until one of them changes; null when empty.
    std::shared_ptr<std::vector<Field>> fields_;
    // True while no copy was made of fields_ since this value made it: only
    // then may it be changed in place. A copy clears it on its source too.
    mutable std::atomic<bool> sole_{false};
};

} // namespace platform
