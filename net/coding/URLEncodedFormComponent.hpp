#pragma once
#include "net/coding/Encoder.hpp"

#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace dz {

// A node of the tree a value is walked into before it becomes form text: a
// text leaf, a list, or an object whose members keep insertion order and
// never repeat a key.
class URLEncodedFormComponent {
public:
    enum class Kind { string, array, object };
    struct Member;
    using Array = std::vector<URLEncodedFormComponent>;
    using Object = std::vector<Member>;

    URLEncodedFormComponent() : kind_(Kind::object) {}
    static URLEncodedFormComponent string(std::string value);
    static URLEncodedFormComponent array(Array elements = {});
    static URLEncodedFormComponent object(Object members = {});

    Kind kind() const { return kind_; }
    // The text of a leaf; empty for other kinds.
    const std::string& stringValue() const { return string_; }
    const Array& arrayValue() const { return array_; }
    const Object& objectValue() const { return object_; }

    // Writes `value` at `path`: members merge into objects, positions address
    // lists, and a node of the wrong kind on the way is replaced.
    void set(URLEncodedFormComponent value, std::span<const AnyCodingKey> path);

    // string("a"), array([string("1")]), object([("k", string("v"))])
    std::string debugDescription() const;

    friend bool operator==(const URLEncodedFormComponent&, const URLEncodedFormComponent&);

private:
    Kind kind_;
    std::string string_;
    Array array_;
    Object object_;
    // Where each key of `object_` stands, so that writing a member finds it
    // without walking all the others (a large object would be quadratic).
    std::unordered_map<std::string, std::size_t> positions_;
};

struct URLEncodedFormComponent::Member {
    std::string key;
    URLEncodedFormComponent value;
    friend bool operator==(const Member&, const Member&) = default;
};

} // namespace dz
