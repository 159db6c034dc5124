/*
 * Implements the typed encode overloads of the keyed and unkeyed container protocols once, through
 * the curiously recurring template pattern: each overload casts to Derived and hands the value to
 * the single-value container that Derived's at(key) or next() returns. Derived still implements
 * encodeNil, codingPath, count, the nested containers and superEncoder itself.
 */
#pragma once
#include "net/coding/Encoder.hpp"

namespace dz {

// For encoders whose keyed and unkeyed containers write every value through
// a fresh single-value container: one at the member's key (`at(key)`), or one
// at the next list position (`next()`).
template <class Derived>
class KeyedContainerForwarding : public KeyedEncodingContainerProtocol {
public:
    void encode(bool value, const AnyCodingKey& key) override { self().at(key).encode(value); }
    void encode(std::string_view value, const AnyCodingKey& key) override { self().at(key).encode(value); }
    void encode(double value, const AnyCodingKey& key) override { self().at(key).encode(value); }
    void encode(float value, const AnyCodingKey& key) override { self().at(key).encode(value); }
    void encode(std::int64_t value, const AnyCodingKey& key) override { self().at(key).encode(value); }
    void encode(std::uint64_t value, const AnyCodingKey& key) override { self().at(key).encode(value); }
    void encode(const EncodableRef& value, const AnyCodingKey& key) override { self().at(key).encode(value); }

private:
    // Valid only when Derived is the class that inherits from this template; the static_cast is
    // not checked.
    Derived& self() { return static_cast<Derived&>(*this); }
};

template <class Derived>
class UnkeyedContainerForwarding : public UnkeyedEncodingContainerProtocol {
public:
    // Each call asks for a new position through next(), so each encode call here takes one list
    // position.
    void encode(bool value) override { self().next().encode(value); }
    void encode(std::string_view value) override { self().next().encode(value); }
    void encode(double value) override { self().next().encode(value); }
    void encode(float value) override { self().next().encode(value); }
    void encode(std::int64_t value) override { self().next().encode(value); }
    void encode(std::uint64_t value) override { self().next().encode(value); }
    void encode(const EncodableRef& value) override { self().next().encode(value); }

private:
    Derived& self() { return static_cast<Derived&>(*this); }
};

} // namespace dz
