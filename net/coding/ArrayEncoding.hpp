#pragma once
#include <cstddef>
#include <functional>
#include <string>

namespace dz {

// The key of a list element, from the list's key and the element's position
// (from 0): "key[]", "key", "key[i]", or a callback's choice.
class ArrayEncoding {
public:
    enum class Case { brackets, noBrackets, indexInBrackets, custom };
    using Callback = std::function<std::string(const std::string& key, std::size_t index)>;

    static ArrayEncoding brackets() { return ArrayEncoding(Case::brackets); }
    static ArrayEncoding noBrackets() { return ArrayEncoding(Case::noBrackets); }
    static ArrayEncoding indexInBrackets() { return ArrayEncoding(Case::indexInBrackets); }
    // An empty callable chooses nothing: the default, brackets, is used.
    static ArrayEncoding custom(Callback callback) {
        return callback ? ArrayEncoding(Case::custom, std::move(callback)) : brackets();
    }

    Case kind() const { return case_; }
    std::string encode(const std::string& key, std::size_t index) const {
        switch (case_) {
        case Case::brackets: return key + "[]";
        case Case::noBrackets: return key;
        case Case::indexInBrackets: return key + "[" + std::to_string(index) + "]";
        case Case::custom: return callback_(key, index);
        }
        return key;
    }

private:
    explicit ArrayEncoding(Case c, Callback callback = {}) : case_(c), callback_(std::move(callback)) {}
    Case case_;
    Callback callback_;
};

// How a Boolean is written: "1"/"0" or "true"/"false".
enum class BoolEncoding { numeric, literal };

inline std::string encode(BoolEncoding encoding, bool value) {
    if (encoding == BoolEncoding::numeric) return value ? "1" : "0";
    return value ? "true" : "false";
}

} // namespace dz
