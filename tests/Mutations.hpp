#pragma once
// Randomised inputs for parser tests: real, valid samples damaged the way
// the wire and careless callers damage them (bytes flipped, inserted and
// deleted, boundary pieces spliced in). A fixed seed keeps every run, and
// every failure, the same.
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace dztest {

class Mutations {
public:
    explicit Mutations(std::vector<std::string> samples, std::uint32_t seed = 20261213)
        : samples_(std::move(samples)), random_(seed) {}

    // A sample with one to four damages.
    std::string next() {
        std::string text = samples_[pick(samples_.size())];
        for (std::size_t n = 1 + pick(4); n > 0; --n) damage(text);
        return text;
    }

    std::size_t pick(std::size_t below) { return below == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, below - 1)(random_); }

private:
    void damage(std::string& text) {
        static const std::vector<std::string> pieces = {
            "", std::string(1, '\0'), "\r\n", "\n", "\r", "%", "%0", "%00", "%2F", "%2e%2E", "%ZZ", "%C3%A9", "/",
            "//", "..", "../", ".", "?", "#", "@", ":", ";", "=", "&", "\"", "\\", "'", "*", " ", "\t", ",", "[::1]",
            "\x80", "\xC3", "\xC3\xA9", "\xE2\x80\xAE", "\xF0\x9F\x98\x80", "\xFF\xFE", "\xED\xA0\x80",
            "99999999999999999999999", "-1", "0", "4294967296", "1e400", std::string(300, 'a'),
            std::string(260, '\x80'), "\"a\\\"b\"", "filename*=UTF-8''%E2%82%AC", "realm=\"x\"", "null", "[]", "{}",
        };
        const std::size_t at = pick(text.size() + 1);
        switch (pick(5)) {
        case 0: // flip a byte
            if (!text.empty()) text[at % text.size()] = static_cast<char>(pick(256));
            break;
        case 1: // insert a random byte
            text.insert(at, 1, static_cast<char>(pick(256)));
            break;
        case 2: // delete a run
            if (!text.empty()) text.erase(at % text.size(), 1 + pick(4));
            break;
        case 3: // splice a boundary piece in
            text.insert(at, pieces[pick(pieces.size())]);
            break;
        default: // cut short, or join with another sample
            if (pick(2) == 0) {
                text.resize(at);
            } else {
                text.insert(at, samples_[pick(samples_.size())]);
            }
            break;
        }
    }

    std::vector<std::string> samples_;
    std::mt19937 random_;
};

} // namespace dztest
