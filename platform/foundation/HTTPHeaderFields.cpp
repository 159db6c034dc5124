#include "platform/foundation/HTTPHeaderFields.hpp"

#include "platform/foundation/ASCII.hpp"

#include <algorithm>

namespace platform {

bool HTTPHeaderFields::namesEqual(std::string_view a, std::string_view b) { return asciiEqualsIgnoringCase(a, b); }

bool HTTPHeaderFields::isValidName(std::string_view name) {
    constexpr std::string_view tokenSymbols = "!#$%&'*+-.^_`|~";
    return !name.empty() && std::all_of(name.begin(), name.end(), [&](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
               tokenSymbols.find(c) != std::string_view::npos;
    });
}

bool HTTPHeaderFields::isValidValue(std::string_view value) {
    return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

HTTPHeaderFields::HTTPHeaderFields(std::initializer_list<Field> fields) {
    for (const auto& [name, value] : fields) setValue(value, name);
}

HTTPHeaderFields::HTTPHeaderFields(const std::vector<Field>& fields) {
    for (const auto& [name, value] : fields) setValue(value, name);
}

std::vector<HTTPHeaderFields::Field>::iterator HTTPHeaderFields::find(std::string_view name) {
    return std::find_if(fields_.begin(), fields_.end(), [&](const Field& f) { return namesEqual(f.first, name); });
}

std::vector<HTTPHeaderFields::Field>::const_iterator HTTPHeaderFields::find(std::string_view name) const {
    return std::find_if(fields_.begin(), fields_.end(), [&](const Field& f) { return namesEqual(f.first, name); });
}

std::optional<std::string> HTTPHeaderFields::value(std::string_view name) const {
    auto it = find(name);
    if (it == fields_.end()) return std::nullopt;
    return it->second;
}

void HTTPHeaderFields::setValue(std::optional<std::string> value, std::string_view name) {
    auto it = find(name);
    if (!value) {
        if (it != fields_.end()) fields_.erase(it);
        return;
    }
    if (it != fields_.end()) {
        *it = Field(std::string(name), std::move(*value));
    } else {
        fields_.emplace_back(std::string(name), std::move(*value));
    }
}

void HTTPHeaderFields::addValue(std::string_view value, std::string_view name) {
    auto it = find(name);
    if (it != fields_.end()) {
        it->second += ',';
        it->second += value;
    } else {
        fields_.emplace_back(std::string(name), std::string(value));
    }
}

void HTTPHeaderFields::remove(std::string_view name) { setValue(std::nullopt, name); }

} // namespace platform
