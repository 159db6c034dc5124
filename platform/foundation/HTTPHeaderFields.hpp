#pragma once
#include <initializer_list>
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

    std::optional<std::string> value(std::string_view name) const;
    // A value replaces-or-appends; nullopt removes the field.
    void setValue(std::optional<std::string> value, std::string_view name);
    // Appends to an existing value with "," or adds the field.
    void addValue(std::string_view value, std::string_view name);
    void remove(std::string_view name);

    const std::vector<Field>& fields() const { return fields_; }
    bool empty() const { return fields_.empty(); }
    std::size_t size() const { return fields_.size(); }

    friend bool operator==(const HTTPHeaderFields&, const HTTPHeaderFields&) = default;

    static bool namesEqual(std::string_view a, std::string_view b);

    // What may go on the wire: a name is a non-empty token, a value holds no
    // CR, LF or NUL (which would let a value smuggle in further fields).
    static bool isValidName(std::string_view name);
    static bool isValidValue(std::string_view value);

private:
    std::vector<Field>::iterator find(std::string_view name);
    std::vector<Field>::const_iterator find(std::string_view name) const;
    std::vector<Field> fields_;
};

} // namespace platform
