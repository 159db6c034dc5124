// Decoding of response bodies in their content codings (gzip, deflate, br,
// zstd and stacks of them), done here rather than by curl so that a coded
// stream that stops before its end is seen: curl's decoders deliver what they
// decoded and report such a body as whole.
#pragma once

#include "platform/foundation/Data.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace platform::engine {

class ContentDecoder {
public:
    // A stack deeper than this is refused (each layer multiplies the work).
    static constexpr std::size_t kMaxCodings = 5;

    enum class Setup { identity, decoder, unsupported };
    // Reads a Content-Encoding value ("gzip", "gzip, br", "identity"; names
    // in any case). `identity` when nothing is to be decoded; `unsupported`
    // for a coding without a decoder here or a stack that is too deep.
    static Setup make(std::string_view contentEncoding, std::unique_ptr<ContentDecoder>& out);
    // The same for a body whose Transfer-Encoding names codings besides
    // "chunked": they were applied after the content codings, and "chunked"
    // (curl undoes it) is passed over.
    static Setup make(std::string_view contentEncoding, std::string_view transferEncoding,
                      std::unique_ptr<ContentDecoder>& out);

    ~ContentDecoder();
    ContentDecoder(const ContentDecoder&) = delete;
    ContentDecoder& operator=(const ContentDecoder&) = delete;

    // Decodes from `in[used, size)` until `out` holds `limit` bytes or the
    // input is used up; `used` advances past what was taken. What a stage
    // has taken but not yet given out stays inside the decoder. False when
    // the coded data is damaged.
    bool decode(const std::uint8_t* in, std::size_t size, std::size_t& used, Data& out, std::size_t limit);

    // Whether any coded byte came in, and whether every coding's stream has
    // reached its end: a body that came in but did not end was cut short.
    bool sawInput() const { return sawInput_; }
    bool finished() const;

    struct Stage;

private:
    ContentDecoder() = default;
    // Runs stage `i` until `out` holds `limit` bytes or its input is used up.
    bool run(std::size_t i, const std::uint8_t* in, std::size_t size, std::size_t& used, Data& out,
             std::size_t limit);

    // In decoding order: the coding applied last comes first.
    std::vector<std::unique_ptr<Stage>> stages_;
    // What each stage but the last has given out and the next not yet taken.
    std::vector<Data> between_;
    std::vector<std::size_t> betweenUsed_;
    bool sawInput_ = false;
};

} // namespace platform::engine
