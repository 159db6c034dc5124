#pragma once
#include "net/coding/Encoder.hpp"

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace coding_test {

// A value whose encoding is written inline by each case.
struct Record {
    std::function<void(dz::Encoder&)> body;
    void encode(dz::Encoder& encoder) const { body(encoder); }
};

// Any encodable value as a Record, for tables of mixed values.
template <class T>
Record record(T value) {
    return Record{[value = std::move(value)](dz::Encoder& e) { dz::EncodableTraits<T>::encode(value, e); }};
}

// Members given in this order, each one plain text.
inline Record members(std::vector<std::pair<std::string, std::string>> pairs) {
    return Record{[pairs = std::move(pairs)](dz::Encoder& e) {
        auto c = e.container();
        for (const auto& [k, v] : pairs) c.encode(v, k);
    }};
}

// One member holding one value.
template <class T>
Record member(std::string key, T value) {
    return Record{[key = std::move(key), value = std::move(value)](dz::Encoder& e) {
        auto c = e.container();
        c.encode(value, key);
    }};
}

// Members k0 to k<count - 1>, each holding its number.
inline std::map<std::string, int> manyMembers(int count) {
    std::map<std::string, int> members;
    for (int i = 0; i < count; ++i) members["k" + std::to_string(i)] = i;
    return members;
}

struct Pair {
    int a;
    int b;
    void encode(dz::Encoder& encoder) const {
        auto c = encoder.container();
        c.encode(a, "a");
        c.encode(b, "b");
    }
};

// A user with an optional nickname, as callers typically write one.
struct User {
    std::string name;
    std::optional<std::string> nickname;
    void encode(dz::Encoder& encoder) const {
        auto c = encoder.container();
        c.encode(name, "name");
        c.encodeIfPresent(nickname, "nickname");
    }
};

} // namespace coding_test
