#include "net/coding/Encoder.hpp"

#include "net/core/Describe.hpp"

namespace dz {

std::string describe(const CodingPath& path) {
    std::string out;
    for (const auto& key : path) {
        if (!out.empty()) out += '.';
        out += key.stringValue;
    }
    return out;
}

std::string EncodableRef::typeName() const { return readableTypeName(*type_); }

std::string EncodingError::localizedDescription() const {
    return "The data couldn\u2019t be written because it isn\u2019t in the correct format.";
}

std::string EncodingError::debugDescription() const {
    std::string path = "[";
    for (std::size_t i = 0; i < codingPath.size(); ++i) {
        if (i) path += ", ";
        path += dz::quoted(codingPath[i].stringValue);
    }
    path += "]";
    return "invalidValue(" + value + ", codingPath: " + path + ", debugDescription: " + dz::quoted(debugDescriptionText) +
           ")";
}

} // namespace dz
