#include "platform/urlsession/ContentDecoding.hpp"

#include "platform/foundation/ASCII.hpp"

#include <brotli/decode.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <climits>
#include <string>

namespace platform::engine {

struct ContentDecoder::Stage {
    virtual ~Stage() = default;
    // Takes from `in[0, inSize)` and writes at most `outSize` bytes to `out`;
    // `took` and `gave` say how much. False when the data is damaged.
    virtual bool step(const std::uint8_t* in, std::size_t inSize, std::size_t& took, std::uint8_t* out,
                      std::size_t outSize, std::size_t& gave) = 0;
    // The stream has ended: what follows it is not part of it.
    bool ended = false;
    // Everything taken so far makes whole streams.
    virtual bool complete() const { return ended; }
};

namespace {

// What one call hands zlib: its counts are 32-bit.
std::size_t zlibSpan(std::size_t n) { return std::min<std::size_t>(n, UINT_MAX); }

// gzip, and deflate in its zlib wrapper or, as some servers send it, without.
// A gzip body may hold several members one after another, each opening with
// the same two bytes; other bytes after a stream's end are not part of it.
class ZlibStage final : public ContentDecoder::Stage {
public:
    explicit ZlibStage(bool gzip) : gzip_(gzip) {}
    ~ZlibStage() override {
        if (initialised_) inflateEnd(&z_);
    }

    bool step(const std::uint8_t* in, std::size_t inSize, std::size_t& took, std::uint8_t* out, std::size_t outSize,
              std::size_t& gave) override {
        took = gave = 0;
        if (ended && gzip_ && !trailing_) {
            while (prefixLength_ < 2 && took < inSize) prefix_[prefixLength_++] = in[took++];
            if (prefixLength_ < 2) return true;
            if (prefix_[0] != 0x1f || prefix_[1] != 0x8b || inflateReset(&z_) != Z_OK) {
                trailing_ = true;
                took = inSize;
                return true;
            }
            ended = false; // another member: its opening bytes go in first
            prefixFed_ = 0;
        }
        if (!initialised_) {
            if (gzip_) return start(15 + 16) && inflateSome(in, inSize, took, out, outSize, gave);
            // A zlib stream opens with two bytes that say so; without them the
            // data is DEFLATE as it is.
            while (prefixLength_ < 2 && took < inSize) prefix_[prefixLength_++] = in[took++];
            if (prefixLength_ < 2) return true;
            const bool wrapped = (prefix_[0] & 0x0f) == Z_DEFLATED && (prefix_[0] >> 4) <= 7 &&
                                 ((prefix_[0] << 8) | prefix_[1]) % 31 == 0;
            if (!start(wrapped ? 15 : -15)) return false;
            prefixFed_ = 0;
        }
        if (prefixFed_ < prefixLength_) {
            std::size_t fed = 0, first = 0;
            if (!inflateSome(prefix_ + prefixFed_, prefixLength_ - prefixFed_, fed, out, outSize, first)) return false;
            prefixFed_ += fed;
            gave += first;
            if (prefixFed_ < prefixLength_ || ended) return true;
        }
        std::size_t more = 0, second = 0;
        if (!inflateSome(in + took, inSize - took, more, out + gave, outSize - gave, second)) return false;
        took += more;
        gave += second;
        return true;
    }

private:
    bool start(int windowBits) {
        if (inflateInit2(&z_, windowBits) != Z_OK) return false;
        initialised_ = true;
        return true;
    }

    bool inflateSome(const std::uint8_t* in, std::size_t inSize, std::size_t& took, std::uint8_t* out,
                     std::size_t outSize, std::size_t& gave) {
        took = gave = 0;
        if (ended) {
            took = inSize;
            return true;
        }
        z_.next_in = const_cast<Bytef*>(in);
        z_.avail_in = static_cast<uInt>(zlibSpan(inSize));
        z_.next_out = out;
        z_.avail_out = static_cast<uInt>(zlibSpan(outSize));
        const uInt inBefore = z_.avail_in, outBefore = z_.avail_out;
        const int result = inflate(&z_, Z_NO_FLUSH);
        took = inBefore - z_.avail_in;
        gave = outBefore - z_.avail_out;
        switch (result) {
        case Z_STREAM_END:
            ended = true;
            prefixLength_ = prefixFed_ = 0;
            // What follows a gzip member may be another; after a deflate
            // stream nothing is part of the body.
            if (!gzip_) took = inSize;
            return true;
        case Z_OK:
        case Z_BUF_ERROR: // no room, or nothing to take: not an error
            return true;
        default:
            return false;
        }
    }

    bool gzip_;
    bool initialised_ = false;
    bool trailing_ = false; // a gzip member ended and what followed was no other
    z_stream z_{};
    std::uint8_t prefix_[2] = {};
    std::size_t prefixLength_ = 0, prefixFed_ = 0;
};

class BrotliStage final : public ContentDecoder::Stage {
public:
    BrotliStage() : state_(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr)) {}
    ~BrotliStage() override {
        if (state_) BrotliDecoderDestroyInstance(state_);
    }

    bool step(const std::uint8_t* in, std::size_t inSize, std::size_t& took, std::uint8_t* out, std::size_t outSize,
              std::size_t& gave) override {
        took = gave = 0;
        if (!state_) return false;
        if (ended) {
            took = inSize;
            return true;
        }
        std::size_t availableIn = inSize, availableOut = outSize;
        const std::uint8_t* nextIn = in;
        std::uint8_t* nextOut = out;
        const auto result =
            BrotliDecoderDecompressStream(state_, &availableIn, &nextIn, &availableOut, &nextOut, nullptr);
        took = inSize - availableIn;
        gave = outSize - availableOut;
        switch (result) {
        case BROTLI_DECODER_RESULT_SUCCESS:
            ended = true;
            took = inSize;
            return true;
        case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
            return true;
        default:
            return false;
        }
    }

private:
    BrotliDecoderState* state_;
};

// zstd: one frame or several in a row; the body is whole when the last one is.
// A frame names the window its decoder holds in memory; as a content coding
// it keeps to 8 MiB, and a frame asking for more is refused rather than given
// the library's default of up to 128 MiB.
class ZstdStage final : public ContentDecoder::Stage {
public:
    static constexpr int kMaxWindowLog = 23;
    ZstdStage() : context_(ZSTD_createDCtx()) {
        if (context_ && ZSTD_isError(ZSTD_DCtx_setParameter(context_, ZSTD_d_windowLogMax, kMaxWindowLog))) {
            ZSTD_freeDCtx(context_);
            context_ = nullptr;
        }
    }
    ~ZstdStage() override { ZSTD_freeDCtx(context_); }

    bool step(const std::uint8_t* in, std::size_t inSize, std::size_t& took, std::uint8_t* out, std::size_t outSize,
              std::size_t& gave) override {
        took = gave = 0;
        if (!context_) return false;
        ZSTD_inBuffer input{in, inSize, 0};
        ZSTD_outBuffer output{out, outSize, 0};
        const std::size_t hint = ZSTD_decompressStream(context_, &output, &input);
        if (ZSTD_isError(hint)) return false;
        took = input.pos;
        gave = output.pos;
        if (took > 0 || gave > 0) frameWhole_ = hint == 0;
        return true;
    }
    bool complete() const override { return frameWhole_; }

private:
    ZSTD_DCtx* context_;
    bool frameWhole_ = false;
};

// How much each stage of a stack hands the next at a time.
constexpr std::size_t kStageStep = 16 * 1024;

} // namespace

ContentDecoder::~ContentDecoder() = default;

ContentDecoder::Setup ContentDecoder::make(std::string_view contentEncoding, std::unique_ptr<ContentDecoder>& out) {
    return make(contentEncoding, std::string_view(), out);
}

ContentDecoder::Setup ContentDecoder::make(std::string_view contentEncoding, std::string_view transferEncoding,
                                           std::unique_ptr<ContentDecoder>& out) {
    out.reset();
    std::vector<std::unique_ptr<Stage>> listed;
    for (const bool transfer : {false, true}) {
        std::string_view codings = transfer ? transferEncoding : contentEncoding;
        while (!codings.empty()) {
            const auto comma = codings.find(',');
            std::string_view name = codings.substr(0, comma);
            codings = comma == std::string_view::npos ? std::string_view() : codings.substr(comma + 1);
            while (!name.empty() && (name.front() == ' ' || name.front() == '\t')) name.remove_prefix(1);
            while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
            if (name.empty() || asciiEqualsIgnoringCase(name, "identity")) continue;
            if (transfer && asciiEqualsIgnoringCase(name, "chunked")) continue;
            if (listed.size() == kMaxCodings) return Setup::unsupported;
            if (asciiEqualsIgnoringCase(name, "gzip") || asciiEqualsIgnoringCase(name, "x-gzip"))
                listed.push_back(std::make_unique<ZlibStage>(true));
            else if (asciiEqualsIgnoringCase(name, "deflate"))
                listed.push_back(std::make_unique<ZlibStage>(false));
            else if (asciiEqualsIgnoringCase(name, "br"))
                listed.push_back(std::make_unique<BrotliStage>());
            else if (asciiEqualsIgnoringCase(name, "zstd"))
                listed.push_back(std::make_unique<ZstdStage>());
            else
                return Setup::unsupported;
        }
    }
    if (listed.empty()) return Setup::identity;
    std::unique_ptr<ContentDecoder> decoder(new ContentDecoder());
    // The coding listed last was applied last: it is undone first.
    decoder->stages_.assign(std::make_move_iterator(listed.rbegin()), std::make_move_iterator(listed.rend()));
    decoder->between_.resize(decoder->stages_.size() - 1);
    decoder->betweenUsed_.assign(decoder->stages_.size() - 1, 0);
    out = std::move(decoder);
    return Setup::decoder;
}

bool ContentDecoder::finished() const {
    return std::all_of(stages_.begin(), stages_.end(), [](const auto& s) { return s->complete(); });
}

bool ContentDecoder::decode(const std::uint8_t* in, std::size_t size, std::size_t& used, Data& out,
                            std::size_t limit) {
    if (used < size) sawInput_ = true;
    return run(stages_.size() - 1, in, size, used, out, limit);
}

bool ContentDecoder::run(std::size_t i, const std::uint8_t* in, std::size_t size, std::size_t& used, Data& out,
                         std::size_t limit) {
    Stage& stage = *stages_[i];
    while (out.size() < limit) {
        const std::uint8_t* next;
        std::size_t available;
        if (i == 0) {
            next = in + used;
            available = size - used;
        } else {
            Data& before = between_[i - 1];
            std::size_t& taken = betweenUsed_[i - 1];
            if (taken == before.size()) {
                before.clear();
                taken = 0;
                if (!run(i - 1, in, size, used, before, kStageStep)) return false;
            }
            next = before.data() + taken;
            available = before.size() - taken;
        }
        const std::size_t usedBefore = used;
        const std::size_t start = out.size();
        out.resize(limit);
        std::size_t took = 0, gave = 0;
        const bool ok = stage.step(next, available, took, out.data() + start, limit - start, gave);
        out.resize(start + gave);
        if (!ok) return false;
        if (i == 0)
            used += took;
        else
            betweenUsed_[i - 1] += took;
        // Nothing moved anywhere: it needs more than there is.
        if (took == 0 && gave == 0 && used == usedBefore) break;
    }
    return true;
}

} // namespace platform::engine
