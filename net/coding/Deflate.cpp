/*
 * Builds a zlib stream by hand: a fixed two-byte header, raw DEFLATE output from zlib, and a
 * separately computed Adler-32 trailer. Both the compression loop and the checksum loop cut the
 * body into pieces no larger than uInt can count.
 */
#include "net/coding/Deflate.hpp"

#include "net/core/DZError.hpp"

#include <zlib.h>

#include <algorithm>
#include <limits>
#include <string>

namespace dz {

namespace {

// Falls back to zError's text for the code when zlib left no message.
[[noreturn]] void compressionFailed(int code, const char* message) {
    throwError(platform::makeError("Durizovad.Compression", code,
                                   std::string("The body could not be compressed: ") +
                                       (message ? message : zError(code)) + "."));
}

// zlib counts in 32 bits; larger bodies are fed in pieces.
constexpr std::size_t maxChunk = std::numeric_limits<uInt>::max();

} // namespace

platform::Data deflate(const platform::Data& body) {
    platform::Data out{0x78, 0x5E};

    z_stream stream{};
    // Level 5 is what the 0x5E header announces; -15 gives raw DEFLATE.
    int rc = deflateInit2(&stream, 5, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    if (rc != Z_OK) compressionFailed(rc, stream.msg);

    std::size_t consumed = 0;
    unsigned char buffer[64 * 1024];
    int flush = Z_NO_FLUSH;
    do {
        // New input is fed only once the previous piece is used up; the last piece switches to
        // Z_FINISH, and an empty body reaches Z_FINISH on the first pass with nothing to read.
        if (stream.avail_in == 0 && flush == Z_NO_FLUSH) {
            const std::size_t chunk = std::min(maxChunk, body.size() - consumed);
            // zlib does not write through next_in.
            stream.next_in = const_cast<Bytef*>(body.data() + consumed);
            stream.avail_in = static_cast<uInt>(chunk);
            consumed += chunk;
            if (consumed == body.size()) flush = Z_FINISH;
        }
        stream.next_out = buffer;
        stream.avail_out = sizeof buffer;
        rc = ::deflate(&stream, flush);
        if (rc == Z_STREAM_ERROR) {
            // Releases zlib's state before throwing.
            deflateEnd(&stream);
            compressionFailed(rc, stream.msg);
        }
        out.insert(out.end(), buffer, buffer + (sizeof buffer - stream.avail_out));
    } while (rc != Z_STREAM_END);
    deflateEnd(&stream);

    uLong checksum = adler32(0L, Z_NULL, 0);
    for (std::size_t offset = 0; offset < body.size();) {
        const std::size_t chunk = std::min(maxChunk, body.size() - offset);
        checksum = adler32(checksum, body.data() + offset, static_cast<uInt>(chunk));
        offset += chunk;
    }
    // Appended most significant byte first: a checksum of 0x0A0B0C0D adds 0A 0B 0C 0D.
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>((checksum >> shift) & 0xFF));
    return out;
}

} // namespace dz
