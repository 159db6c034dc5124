/*
 * Keeps header fields in a vector that copies share through a shared_ptr, with a sole_ flag saying
 * whether this value may change that vector in place. Reads go through fields() and find(), which
 * compare names without regard to ASCII case. Every change goes through mutableFields(), which
 * calls ownFields() for a private pooled copy whenever there is no vector yet or it may be shared.
 * A copy clears sole_ on both sides, so whichever side changes next copies first and the other
 * keeps its fields.
 */
#include "platform/foundation/HTTPHeaderFields.hpp"

#include "platform/foundation/ASCII.hpp"
#include "platform/foundation/BlockPool.hpp"

#include <algorithm>
#include <tuple>

namespace platform {


bool HTTPHeaderFields::isValidName(std::string_view name) {
    // A token is letters, digits and these symbols; a space, a colon or any byte above 0x7F makes
    // the name invalid, and an empty name is refused before the scan.
    constexpr std::string_view tokenSymbols = "!#$%&'*+-.^_`|~";
    return !name.empty() && std::all_of(name.begin(), name.end(), [&](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
               tokenSymbols.find(c) != std::string_view::npos;
    });
}

bool HTTPHeaderFields::isValidValue(std::string_view value) {
    // The length 3 is needed so the NUL is one of the characters looked for; a literal alone would
    // end before it. An empty value is valid.
    return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::string HTTPHeaderFields::curlLine(std::string_view name, std::string_view value) {
    std::string line(name);
    // An empty value, or one of only spaces and tabs, finds no other character: ("Accept", " ")
    // gives "Accept;", while ("Accept", "a") gives "Accept: a".
    if (value.find_first_not_of(" \t") == std::string_view::npos) {
        line += ';';
    } else {
        line += ": ";
        line += value;
    }
    return line;
}

HTTPHeaderFields::HTTPHeaderFields(std::initializer_list<Field> fields) {
    // Going through setValue means {{"A","1"},{"a","2"}} yields one field, "a" with "2", at the
    // first position.
    for (const auto& [name, value] : fields) setValue(value, name);
}

HTTPHeaderFields::HTTPHeaderFields(const std::vector<Field>& fields) {
    for (const auto& [name, value] : fields) setValue(value, name);
}

const std::vector<HTTPHeaderFields::Field>& HTTPHeaderFields::fields() const {
    // A value with no vector yet answers with this shared empty list, so callers never get null.
    static const std::vector<Field> none;
    return fields_ ? *fields_ : none;
}

HTTPHeaderFields::HTTPHeaderFields(const HTTPHeaderFields& other) : fields_(other.fields_) {
    // The source now shares its vector, so its next change must copy; the new value's flag stays
    // false for the same reason. The flag is mutable so a const source can be marked.
    other.sole_.store(false, std::memory_order_relaxed);
}

HTTPHeaderFields::HTTPHeaderFields(HTTPHeaderFields&& other) noexcept
    : fields_(std::move(other.fields_)), sole_(other.sole_.load(std::memory_order_relaxed)) {
    // The moved-from value holds no vector, so its next change starts a fresh one through
    // ownFields().
    other.sole_.store(false, std::memory_order_relaxed);
}

HTTPHeaderFields& HTTPHeaderFields::operator=(const HTTPHeaderFields& other) {
    if (this != &other) {
        fields_ = other.fields_;
        sole_.store(false, std::memory_order_relaxed);
        other.sole_.store(false, std::memory_order_relaxed);
    }
    return *this;
}

HTTPHeaderFields& HTTPHeaderFields::operator=(HTTPHeaderFields&& other) noexcept {
    if (this != &other) {
        fields_ = std::move(other.fields_);
        // This value takes over the source's right to change the vector in place, as the source no
        // longer holds it.
        sole_.store(other.sole_.load(std::memory_order_relaxed), std::memory_order_relaxed);
        other.sole_.store(false, std::memory_order_relaxed);
    }
    return *this;
}

std::vector<HTTPHeaderFields::Field>& HTTPHeaderFields::ownFields() {
    // Every response's head makes one of these, and a session's responses end
    // in bursts: the record comes from a pool of its size.
    fields_ = fields_ ? makePooled<std::vector<Field>>(*fields_) : makePooled<std::vector<Field>>();
    // From here this value alone holds the new vector, until a copy clears the flag.
    sole_.store(true, std::memory_order_relaxed);
    return *fields_;
}

std::vector<HTTPHeaderFields::Field>::const_iterator HTTPHeaderFields::find(std::string_view name) const {
    const auto& all = fields();
    return std::find_if(all.begin(), all.end(), [&](const Field& f) { return namesEqual(f.first, name); });
}

std::optional<std::string> HTTPHeaderFields::value(std::string_view name) const {
    if (const std::string* v = valueIfPresent(name)) return *v;
    return std::nullopt;
}

const std::string* HTTPHeaderFields::valueIfPresent(std::string_view name) const {
    auto it = find(name);
    return it == fields().end() ? nullptr : &it->second;
}

void HTTPHeaderFields::setValue(std::optional<std::string> value, std::string_view name) {
    // The field's index, or size() when absent. An index is kept rather than an iterator because
    // mutableFields() may swap in a copied vector, leaving iterators into the old one dangling.
    auto at = find(name) - fields().begin();
    bool present = static_cast<std::size_t>(at) < fields().size();
    // Removing an absent name changes nothing and makes no copy.
    if (!value) {
        if (present) {
            auto& all = mutableFields();
            all.erase(all.begin() + at);
        }
        return;
    }
    auto& all = mutableFields();
    if (present) {
        // Replacing keeps the position but takes the new spelling: setting "content-type" over
        // "Content-Type" leaves "content-type" in its place.
        all[static_cast<std::size_t>(at)] = Field(std::string(name), std::move(*value));
    } else {
        all.emplace_back(std::string(name), std::move(*value));
    }
}

void HTTPHeaderFields::addValue(std::string_view value, std::string_view name) {
    auto& all = mutableFields();
    // Searched in the vector mutableFields() returned, so the iterator points into the vector that
    // is changed.
    auto it = std::find_if(all.begin(), all.end(), [&](const Field& f) { return namesEqual(f.first, name); });
    if (it != all.end()) {
        // An existing "gzip" plus "br" gives "gzip,br", with no space.
        it->second += ',';
        it->second += value;
    } else {
        all.emplace_back(std::piecewise_construct, std::forward_as_tuple(name), std::forward_as_tuple(value));
    }
}

void HTTPHeaderFields::remove(std::string_view name) { setValue(std::nullopt, name); }

} // namespace platform
