/*
 * Gives JSON values their encoding and formats EncodingError texts. A JSON value is mapped by its
 * type onto the keyed, unkeyed or single-value container of the encoder, and its members and
 * elements are passed on as EncodableRef values that encode through this same function, so nesting
 * follows the JSON tree.
 */
#include "net/coding/Encoder.hpp"

#include "net/core/DZError.hpp"
#include "net/core/Describe.hpp"

namespace dz {

void EncodableTraits<nlohmann::json>::encode(const nlohmann::json& value, Encoder& encoder) {
    using Type = nlohmann::json::value_t;
    switch (value.type()) {
    case Type::object: {
        auto members = encoder.container();
        // Each member is written under its JSON key, in the order the JSON object iterates them.
        for (const auto& [key, member] : value.items()) members.encode(member, key);
        return;
    }
    case Type::array: {
        auto list = encoder.unkeyedContainer();
        for (const auto& element : value) list.encode(element);
        return;
    }
    case Type::null: encoder.singleValueContainer().encodeNil(); return;
    case Type::boolean: encoder.singleValueContainer().encode(value.get<bool>()); return;
    case Type::string: encoder.singleValueContainer().encode(value.get_ref<const std::string&>()); return;
    case Type::number_integer: encoder.singleValueContainer().encode(value.get<std::int64_t>()); return;
    case Type::number_unsigned: encoder.singleValueContainer().encode(value.get<std::uint64_t>()); return;
    case Type::number_float: encoder.singleValueContainer().encode(value.get<double>()); return;
    case Type::binary: {
        // Copied into platform::Data so that encoders' options for binary data apply, as
        // EncodableRef marks only that exact type.
        const platform::Data bytes(value.get_binary().begin(), value.get_binary().end());
        encoder.singleValueContainer().encode(bytes);
        return;
    }
    case Type::discarded: break;
    }
    throwError(std::make_shared<EncodingError>("discarded", encoder.codingPath(),
                                               "A discarded JSON value holds nothing to encode."));
}

std::string EncodableRef::typeName() const { return readableTypeName(*type_); }

std::string EncodingError::localizedDescription() const {
    return "The data couldn\u2019t be written because it isn\u2019t in the correct format.";
}

std::string EncodingError::debugDescription() const {
    std::string path = "[";
    // Joins the quoted text of each key with ", " inside brackets; an empty path prints as "[]".
    for (std::size_t i = 0; i < codingPath.size(); ++i) {
        if (i) path += ", ";
        path += dz::quoted(codingPath[i].stringValue);
    }
    path += "]";
    return "invalidValue(" + value + ", codingPath: " + path + ", debugDescription: " + dz::quoted(debugDescriptionText) +
           ")";
}

} // namespace dz
