/*
 * Builds form-tree nodes and writes values into a tree along a path of coding keys. set takes one
 * key per level: an integer key addresses or appends a list element, a string key finds a member
 * through positions_ or appends one, and a node of the wrong kind is replaced. Each child is moved
 * out of its parent, written recursively and moved back, so a deep write copies no subtree.
 * Equality and debugDescription recurse through the children of the node's own kind.
 */
#include "net/coding/URLEncodedFormComponent.hpp"

#include "net/core/Describe.hpp"


namespace dz {

URLEncodedFormComponent URLEncodedFormComponent::string(std::string value) {
    URLEncodedFormComponent c;
    c.kind_ = Kind::string;
    c.string_ = std::move(value);
    return c;
}

URLEncodedFormComponent URLEncodedFormComponent::array(Array elements) {
    URLEncodedFormComponent c;
    c.kind_ = Kind::array;
    c.array_ = std::move(elements);
    return c;
}

URLEncodedFormComponent URLEncodedFormComponent::object(Object members) {
    URLEncodedFormComponent c;
    c.kind_ = Kind::object;
    c.object_ = std::move(members);
    // The first member of a key is the one a later write replaces.
    for (std::size_t i = 0; i < c.object_.size(); ++i) c.positions_.emplace(c.object_[i].key, i);
    return c;
}

// positions_ takes no part, and object members compare in order, so the same members in another
// order are unequal.
bool operator==(const URLEncodedFormComponent& a, const URLEncodedFormComponent& b) {
    if (a.kind_ != b.kind_) return false;
    switch (a.kind_) {
    case URLEncodedFormComponent::Kind::string: return a.string_ == b.string_;
    case URLEncodedFormComponent::Kind::array: return a.array_ == b.array_;
    case URLEncodedFormComponent::Kind::object: return a.object_ == b.object_;
    }
    return false;
}

void URLEncodedFormComponent::set(URLEncodedFormComponent value, std::span<const AnyCodingKey> path) {
    if (path.empty()) {
        *this = std::move(value);
        return;
    }
    const AnyCodingKey& first = path.front();
    const auto rest = path.subspan(1);

    // Example: path [0, "a"] on an empty object node. 0 is not a list index here, so a fresh list
    // child receives "a" and turns into a one-member object. This node then becomes a list holding
    // that object.
    if (first.intValue) {
        // A negative position can name no element: it is appended like one past the end.
        const std::int64_t i = *first.intValue;
        const bool inRange = kind_ == Kind::array && i >= 0 && static_cast<std::uint64_t>(i) < array_.size();
        URLEncodedFormComponent child;
        if (rest.empty()) {
            child = std::move(value);
        } else {
            // Taken out and put back in place, so a deep write copies nothing.
            child = inRange ? std::move(array_[static_cast<std::size_t>(i)]) : array();
            child.set(std::move(value), rest);
        }
        // Any other kind, leaf or object, is discarded whole. An index past the end appends at the
        // next free position, so position 5 on a two-element list lands at 2.
        if (kind_ == Kind::array) {
            if (inRange)
                array_[static_cast<std::size_t>(i)] = std::move(child);
            else
                array_.push_back(std::move(child));
        } else {
            *this = array({std::move(child)});
        }
        return;
    }

    // Only an object node consults positions_; for any other kind the key counts as not found.
    const auto position = kind_ == Kind::object ? positions_.find(first.stringValue) : positions_.end();
    const bool found = kind_ == Kind::object && position != positions_.end();
    // The iterator stays valid across the recursive set below, because child is a separate node
    // and object_ grows only in the not-found branch, which never uses it.
    const auto existing = found ? object_.begin() + static_cast<std::ptrdiff_t>(position->second) : object_.end();
    URLEncodedFormComponent child;
    if (rest.empty()) {
        child = std::move(value);
    } else {
        child = found ? std::move(existing->value) : object();
        child.set(std::move(value), rest);
    }
    if (kind_ == Kind::object) {
        if (found)
            existing->value = std::move(child);
        else {
            positions_.emplace(first.stringValue, object_.size());
            object_.push_back(Member{first.stringValue, std::move(child)});
        }
    } else {
        *this = object({Member{first.stringValue, std::move(child)}});
    }
}

std::string URLEncodedFormComponent::debugDescription() const {
    std::string out;
    switch (kind_) {
    case Kind::string: return "string(" + dz::quoted(string_) + ")";
    case Kind::array:
        out = "array([";
        for (std::size_t i = 0; i < array_.size(); ++i) {
            if (i) out += ", ";
            out += array_[i].debugDescription();
        }
        return out + "])";
    case Kind::object:
        out = "object([";
        for (std::size_t i = 0; i < object_.size(); ++i) {
            if (i) out += ", ";
            out += '(';
            out += dz::quoted(object_[i].key);
            out += ", ";
            out += object_[i].value.debugDescription();
            out += ')';
        }
        return out + "])";
    }
    return out;
}

} // namespace dz
