// The body decoder on its own: every coding and stack of codings gives the
// same text however the coded bytes are split and however little room each
// call has, and a stream that is damaged or stops early is told apart.
#include "platform/urlsession/ContentDecoding.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <zlib.h>
#include <zstd.h>

#include <functional>
#include <string>

using platform::Data;
using platform::engine::ContentDecoder;

namespace {

Data bytesOf(const std::string& s) { return Data(s.begin(), s.end()); }

// zlib's encoder with the given window bits: 15 + 16 gzip, 15 zlib, -15 raw DEFLATE.
Data deflated(const Data& in, int windowBits) {
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY), Z_OK);
    Data out(deflateBound(&z, in.size()) + 64);
    z.next_in = const_cast<Bytef*>(in.data());
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

Data gzipped(const Data& in) { return deflated(in, 15 + 16); }

Data brotlied(const Data& in) {
    Data out(BrotliEncoderMaxCompressedSize(in.size()) + 64);
    std::size_t size = out.size();
    EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in.size(), in.data(), &size,
                                      out.data()));
    out.resize(size);
    return out;
}

Data zstded(const Data& in) {
    Data out(ZSTD_compressBound(in.size()));
    const std::size_t size = ZSTD_compress(out.data(), out.size(), in.data(), in.size(), 3);
    EXPECT_FALSE(ZSTD_isError(size));
    out.resize(size);
    return out;
}

Data joined(Data a, const Data& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Data cut(Data d, std::size_t keep) {
    d.resize(std::min(keep, d.size()));
    return d;
}

struct Outcome {
    bool decoded = false;  // no call reported damage
    bool finished = false; // every stream reached its end
    Data text;
};

// Feeds `coded` in pieces of `piece` bytes, taking at most `room` decoded
// bytes per call, as the engine does with its slices.
Outcome decodeInPieces(std::string_view codings, const Data& coded, std::size_t piece, std::size_t room) {
    std::unique_ptr<ContentDecoder> decoder;
    EXPECT_EQ(ContentDecoder::make(codings, decoder), ContentDecoder::Setup::decoder);
    Outcome o;
    for (std::size_t at = 0; at < coded.size(); at += piece) {
        const std::size_t size = std::min(piece, coded.size() - at);
        std::size_t used = 0;
        // A slice that filled up may leave more inside the decoder.
        for (bool full = true; used < size || full;) {
            Data slice;
            const std::size_t before = used;
            if (!decoder->decode(coded.data() + at, size, used, slice, room)) return o;
            full = slice.size() >= room;
            if (slice.empty() && used == before) {
                if (used == size) break;
                return o; // stuck
            }
            o.text.insert(o.text.end(), slice.begin(), slice.end());
        }
    }
    o.decoded = true;
    o.finished = decoder->finished();
    return o;
}

Data sampleText() {
    std::string text;
    for (int i = 0; i < 6000; ++i) text += "entry " + std::to_string(i * 7919 % 10007) + " of the sample\n";
    return bytesOf(text);
}

TEST(ContentDecoder, EveryCodingGivesTheTextHoweverItIsSplit) {
    const Data text = sampleText();
    struct Case {
        const char* codings;
        Data coded;
    };
    const Case cases[] = {
        {"gzip", gzipped(text)},
        {"x-gzip", gzipped(text)},
        {"GZip", gzipped(text)},
        {"deflate", deflated(text, 15)},
        {"deflate", deflated(text, -15)}, // without the zlib wrapper, as some servers send it
        {"br", brotlied(text)},
        {"zstd", zstded(text)},
        {"zstd", joined(zstded(Data(text.begin(), text.begin() + 1000)), zstded(Data(text.begin() + 1000, text.end())))},
        {"gzip, br", brotlied(gzipped(text))},
        {"identity, deflate ,zstd", zstded(deflated(text, 15))},
        {"gzip,gzip,gzip", gzipped(gzipped(gzipped(text)))},
        // A gzip body may be several members in a row.
        {"gzip", joined(gzipped(Data(text.begin(), text.begin() + 5000)), gzipped(Data(text.begin() + 5000, text.end())))},
        {"gzip", joined(joined(gzipped(Data(text.begin(), text.begin() + 1)), gzipped(Data())),
                        gzipped(Data(text.begin() + 1, text.end())))},
    };
    for (const auto& c : cases) {
        for (std::size_t piece : {std::size_t(1), std::size_t(2), std::size_t(7), std::size_t(4096), c.coded.size()}) {
            for (std::size_t room : {std::size_t(1), std::size_t(333), std::size_t(64 * 1024)}) {
                if (piece == 1 && room == 1 && c.coded.size() > 4096) continue; // slow, and nothing new
                SCOPED_TRACE(std::string(c.codings) + " in pieces of " + std::to_string(piece) + ", room " +
                             std::to_string(room));
                const Outcome o = decodeInPieces(c.codings, c.coded, piece, room);
                ASSERT_TRUE(o.decoded);
                EXPECT_TRUE(o.finished);
                EXPECT_TRUE(o.text == text) << o.text.size() << " bytes of " << text.size();
            }
        }
    }
}

TEST(ContentDecoder, StreamsCutShortAreUnfinishedAndDamagedOnesFail) {
    const Data text = sampleText();
    const Data gz = gzipped(text);
    Data badCrc = gz;
    badCrc[badCrc.size() - 8] ^= 0xFF;
    Data badAdler = deflated(text, 15);
    badAdler.back() ^= 0x01;
    Data garbled = gz;
    for (std::size_t i = 20; i < 60; ++i) garbled[i] = 0xFF;
    struct Case {
        const char* name;
        const char* codings;
        Data coded;
        bool decoded;
    };
    const Case cases[] = {
        {"gzip without its trailer", "gzip", cut(gz, gz.size() - 8), true},
        {"gzip cut in half", "gzip", cut(gz, gz.size() / 2), true},
        {"gzip header only", "gzip", cut(gz, 10), true},
        {"zlib without its checksum", "deflate", cut(deflated(text, 15), deflated(text, 15).size() - 4), true},
        {"raw deflate cut", "deflate", cut(deflated(text, -15), 100), true},
        {"deflate of one byte", "deflate", cut(deflated(text, 15), 1), true},
        {"br cut", "br", cut(brotlied(text), brotlied(text).size() - 2), true},
        {"zstd cut", "zstd", cut(zstded(text), zstded(text).size() - 3), true},
        {"zstd whole frame then a cut one", "zstd", joined(zstded(text), cut(zstded(text), 20)), true},
        {"inner gzip cut under a whole br", "gzip, br", brotlied(cut(gz, gz.size() - 8)), true},
        {"second gzip member cut", "gzip", joined(gz, cut(gz, 30)), true},
        {"second gzip member only begun", "gzip", joined(gz, cut(gz, 2)), true},
        {"gzip with a wrong checksum", "gzip", badCrc, false},
        {"gzip with garbled blocks", "gzip", garbled, false},
        {"zlib with a wrong checksum", "deflate", badAdler, false},
        {"not brotli at all", "br", bytesOf("this is plain text, not brotli"), false},
        {"not zstd at all", "zstd", bytesOf("this is plain text, not zstd"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (std::size_t piece : {std::size_t(3), std::size_t(1 << 20)}) {
            const Outcome o = decodeInPieces(c.codings, c.coded, piece, 4096);
            if (c.decoded) {
                EXPECT_TRUE(o.decoded);
                EXPECT_FALSE(o.finished);
            } else {
                EXPECT_FALSE(o.decoded && o.finished);
            }
        }
    }
}

TEST(ContentDecoder, WhatFollowsAFinishedStreamIsNotPartOfTheBody) {
    const Data text = sampleText();
    struct Case {
        const char* codings;
        Data coded;
    };
    const Data trailing = bytesOf("\r\n\r\ntrailing bytes");
    const Case cases[] = {
        {"gzip", joined(gzipped(text), trailing)},
        {"gzip", joined(gzipped(text), Data(40, 0))}, // zeros after the member
        {"gzip", joined(gzipped(text), Data{0x1f})},  // one byte that could have begun a member
        {"deflate", joined(deflated(text, 15), gzipped(text))},
        {"br", joined(brotlied(text), trailing)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.codings);
        for (std::size_t piece : {std::size_t(1), std::size_t(100), c.coded.size()}) {
            const Outcome o = decodeInPieces(c.codings, c.coded, piece, 4096);
            ASSERT_TRUE(o.decoded);
            EXPECT_TRUE(o.finished);
            EXPECT_TRUE(o.text == text);
        }
    }
}

// A zstd frame names the window its decoder must hold in memory, up to 128 MiB
// by the library's own default and once more for every zstd in a stack. Bodies
// in this coding keep to 8 MiB windows; a frame asking for more is refused
// before that much memory is taken.
TEST(ContentDecoder, AZstdFrameAskingForAWindowPastEightMebibytesIsRefused) {
    const Data text = sampleText();
    // The size is left out of the frame, as a streaming server does, so the
    // window stays the one asked for rather than shrinking to the text.
    auto withWindow = [&text](int windowLog) {
        ZSTD_CCtx* cctx = ZSTD_createCCtx();
        ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, windowLog);
        ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 0);
        Data out(ZSTD_compressBound(text.size()) + 64);
        ZSTD_outBuffer output{out.data(), out.size(), 0};
        ZSTD_inBuffer input{text.data(), text.size(), 0};
        EXPECT_FALSE(ZSTD_isError(ZSTD_compressStream2(cctx, &output, &input, ZSTD_e_continue)));
        EXPECT_EQ(ZSTD_compressStream2(cctx, &output, &input, ZSTD_e_end), 0u);
        ZSTD_freeCCtx(cctx);
        out.resize(output.pos);
        // The frame header's window descriptor: no single-segment flag, and
        // the exponent of the window (above 2^10) in its high five bits.
        EXPECT_EQ(out[4] & 0x20, 0);
        EXPECT_EQ((out[5] >> 3) + 10, windowLog);
        return out;
    };
    struct Case {
        const char* codings;
        int windowLog;
        bool decoded;
    };
    const Case cases[] = {
        {"zstd", 23, true},
        {"zstd", 24, false},
        {"zstd", 27, false},
        {"zstd, gzip", 27, false}, // the frame under another coding
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.codings) + " window 2^" + std::to_string(c.windowLog));
        Data coded = withWindow(c.windowLog);
        if (std::string_view(c.codings) == "zstd, gzip") coded = gzipped(coded);
        const Outcome o = decodeInPieces(c.codings, coded, 1 << 20, 4096);
        EXPECT_EQ(o.decoded, c.decoded);
        if (c.decoded) EXPECT_TRUE(o.text == text);
    }
}

TEST(ContentDecoder, CodingsWithoutADecoderOrStackedTooDeepAreUnsupported) {
    struct Case {
        const char* codings;
        ContentDecoder::Setup setup;
    };
    const Case cases[] = {
        {"", ContentDecoder::Setup::identity},
        {"identity", ContentDecoder::Setup::identity},
        {" , identity ,", ContentDecoder::Setup::identity},
        {"gzip", ContentDecoder::Setup::decoder},
        {"compress", ContentDecoder::Setup::unsupported},
        {"x-foo", ContentDecoder::Setup::unsupported},
        {"gzip, compress", ContentDecoder::Setup::unsupported},
        {"gzip;q=1", ContentDecoder::Setup::unsupported},
        {"gzip, gzip, gzip, gzip, gzip", ContentDecoder::Setup::decoder},
        {"gzip, gzip, gzip, gzip, gzip, gzip", ContentDecoder::Setup::unsupported},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.codings);
        std::unique_ptr<ContentDecoder> decoder;
        EXPECT_EQ(ContentDecoder::make(c.codings, decoder), c.setup);
        EXPECT_EQ(decoder != nullptr, c.setup == ContentDecoder::Setup::decoder);
    }
}

} // namespace
