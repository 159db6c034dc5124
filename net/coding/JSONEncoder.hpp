#pragma once
#include "net/coding/Encoder.hpp"
#include "platform/foundation/Data.hpp"

#include <string>

namespace dz {

// Writes encodable values as JSON (through nlohmann-json). Members keep the
// order they were encoded in unless keys are sorted; dates are their seconds
// since 2001-01-01T00:00:00Z, binary data is Base64 text, and an absent
// optional member given through encodeIfPresent is left out.
class JSONEncoder {
public:
    struct OutputFormatting {
        bool prettyPrinted = false;
        bool sortedKeys = false;
    };

    JSONEncoder() = default;
    explicit JSONEncoder(OutputFormatting outputFormatting) : outputFormatting(outputFormatting) {}

    OutputFormatting outputFormatting;

    // Throws EncodingError for what JSON cannot hold (non-finite numbers,
    // text that is not UTF-8, a value that writes nothing) and whatever the
    // value's own encoding throws.
    platform::Data encode(const EncodableRef& value) const;
    std::string encodeToString(const EncodableRef& value) const;
};

} // namespace dz
