// The multipart body builder and the multipart upload value: exact bytes,
// the first recorded failure, streams of the wrong length, and where large
// bodies are staged.
#include "TransferHarness.hpp"
#include "net/requests/MultipartUpload.hpp"
#include "net/requests/UploadRequest.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <cstring>
#include <limits>
#include <regex>
#include <stdexcept>

using namespace dz;
using namespace transfers;
using platform::URL;
using Reason = DZError::MultipartEncodingFailureReason::Case;

namespace {

// Tests for the multipart body builder and the upload value that sends it, using a fixed boundary
// "B" so that encoded bodies can be compared byte for byte. Each test fills a MultipartFormData
// and encodes it either in memory with encode() or into a file with writeEncodedData(). It then
// checks the bytes, or the multipart reason carried by the thrown DZError, read through the
// helpers below. Small InputStream subclasses stand in for sources that never end, start over on
// each open, or throw. Builder subclasses drop empty parts or count encodings, so that
// MultipartUpload's choice between memory and a staged file can be observed.
std::string text(const platform::Data& d) { return std::string(d.begin(), d.end()); }

// The reason of a thrown multipart failure.
template <class F>
std::optional<Reason> thrownReason(F&& f) {
    // Only DZError is caught; any other exception leaves the test. A call that returns normally
    // yields nullopt, which fails the EXPECT_EQ against a Reason at the call site.
    try {
        f();
    } catch (const DZError& e) {
        if (const auto* r = e.multipartEncodingReason()) return r->kind();
        // A DZError without a multipart reason is recorded as a failure and also answers nullopt.
        ADD_FAILURE() << "not a multipart failure: " << e.localizedDescription();
    }
    return std::nullopt;
}

// Encodes `form` in memory, or into the file `out` when given, expecting a
// read failure; answers the error under it.
platform::ErrorPtr readFailure(MultipartFormData& form, const std::optional<std::string>& out) {
    try {
        if (out)
            form.writeEncodedData(URL::fileURL(*out));
        else
            form.encode();
        // Reached only when encoding returned without throwing.
        ADD_FAILURE() << "encoded a body that could not be read as declared";
    } catch (const DZError& e) {
        const auto* reason = e.multipartEncodingReason();
        // The underlying error is still returned when the kind differs, so the caller can show
        // what did fail.
        EXPECT_TRUE(reason && reason->kind() == Reason::inputStreamReadFailed) << e.localizedDescription();
        if (reason) return reason->underlyingError();
    }
    // Null when nothing was thrown or the error had no multipart reason.
    return nullptr;
}

TEST(MultipartFormData, EncodesPartsWithTheirBoundaryLinesAndHeaders) {
    MultipartFormData one("B");
    one.append(bytes("value"), "field");
    // The exact layout: delimiter line, Content-Disposition header, blank line, body, CRLF, then
    // the closing delimiter "--B--" and a final CRLF.
    EXPECT_EQ(text(one.encode()), "--B\r\nContent-Disposition: form-data; name=\"field\"\r\n\r\nvalue\r\n--B--\r\n");

    MultipartFormData two("B");
    two.append(bytes("abc"), "a");
    // With a filename and a MIME type, a Content-Type line follows the disposition line.
    two.append(bytes("hello"), "f", std::string("f.txt"), std::string("text/plain"));
    EXPECT_EQ(text(two.encode()),
              "--B\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nabc"
              "\r\n--B\r\nContent-Disposition: form-data; name=\"f\"; filename=\"f.txt\"\r\n"
              "Content-Type: text/plain\r\n\r\nhello\r\n--B--\r\n");
    // contentLength counts only the parts' body bytes, 3 + 5 = 8, and not the delimiters or
    // headers.
    EXPECT_EQ(two.contentLength(), 8u);
    EXPECT_EQ(two.contentType(), "multipart/form-data; boundary=B");

    MultipartFormData none("B");
    // With no parts there is no closing delimiter either: the body is zero bytes.
    EXPECT_TRUE(none.encode().empty());
}

TEST(MultipartFormData, NamesCannotBreakOutOfTheirHeader) {
    MultipartFormData form("B");
    // The name holds a quote, CR and LF; the filename holds a quote.
    form.append(bytes("x"), "a\"\r\nX-Evil: 1", std::string("f\".txt"));
    const std::string body = text(form.encode());
    // The expected text shows the quote, CR and LF written as %22, %0D and %0A, which keeps both
    // values inside their quotes.
    EXPECT_NE(body.find("name=\"a%22%0D%0AX-Evil: 1\"; filename=\"f%22.txt\""), std::string::npos) << body;
    EXPECT_EQ(body.find("\r\nX-Evil"), std::string::npos);
}

TEST(MultipartFormData, RandomBoundaryShape) {
    const std::string a = MultipartFormData::randomBoundary(), b = MultipartFormData::randomBoundary();
    // The boundary is a fixed prefix followed by 16 lowercase hex digits, and two calls give
    // different values.
    EXPECT_TRUE(std::regex_match(a, std::regex("durizovad\\.boundary\\.[0-9a-f]{16}"))) << a;
    EXPECT_NE(a, b);
}

TEST(MultipartFormData, FileAppendsRecordTheFirstFailureAndAddNothing) {
    ScratchFolder scratch;
    writeFile(scratch.file("noextension"), "x");
    std::filesystem::create_directory(scratch.file("folder.d"));
    // The system reads a path only up to a NUL byte: this one would be taken
    // for "secret", a file it does not name.
    writeFile(scratch.file("secret"), "not to be sent");
    // This path names a file that does not exist, although its bytes up to the NUL name an
    // existing one.
    const std::string withNUL = scratch.file("secret") + std::string(1, '\0') + ".txt";
    struct Case {
        const char* name;
        std::function<void(MultipartFormData&)> append;
        Reason reason;
    };
    // Each case appends one part that must be refused, together with the reason the encoding is
    // expected to report afterwards.
    const std::vector<Case> cases = {
        {"no extension", [&](auto& f) { f.append(URL::fileURL(scratch.file("noextension")), "n"); },
         Reason::bodyPartFilenameInvalid},
        {"not a file URL", [](auto& f) { f.append(*URL::make("http://h/a.txt"), "n", "a.txt", "text/plain"); },
         Reason::bodyPartURLInvalid},
        {"missing", [&](auto& f) { f.append(URL::fileURL(scratch.file("gone.txt")), "n"); },
         Reason::bodyPartFileNotReachable},
        {"directory", [&](auto& f) { f.append(URL::fileURL(scratch.file("folder.d")), "n"); },
         Reason::bodyPartFileIsDirectory},
        {"path holding a NUL", [&](auto& f) { f.append(URL::fileURL(withNUL), "n"); },
         Reason::bodyPartFileNotReachable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MultipartFormData form("B");
        // The append itself does not throw; the failure is kept in the form and surfaces when the
        // form is encoded.
        c.append(form);
        // A refused part is not added to bodyParts.
        EXPECT_TRUE(form.bodyParts().empty());
        // A later failure does not replace the first one.
        form.append(URL::fileURL(scratch.file("noextension")), "n");
        // This second append would itself fail with bodyPartFilenameInvalid, yet both encoding
        // paths still report the case's own reason.
        EXPECT_EQ(thrownReason([&] { form.encode(); }), c.reason);
        EXPECT_EQ(thrownReason([&] { form.writeEncodedData(URL::fileURL(scratch.file("out"))); }), c.reason);
    }
}

TEST(MultipartFormData, FilePartStreamsTheSameBytesToMemoryAndToAFile) {
    ScratchFolder scratch;
    std::string content(5000, 'q');
    // The last byte differs, so a body cut short by one byte would not match.
    content[4999] = 'z';
    writeFile(scratch.file("big.bin"), content);
    const auto fill = [&](MultipartFormData& form) {
        form.append(bytes("v"), "a");
        // No filename or type is given; the encoded body shows the file's last path component as
        // the filename and application/octet-stream as the type.
        form.append(URL::fileURL(scratch.file("big.bin")), "file");
    };
    MultipartFormData form("B"), toFile("B");
    fill(form);
    fill(toFile);
    // 1 byte from "v" plus 5000 from the file.
    EXPECT_EQ(form.contentLength(), 5001u);
    const std::string inMemory = text(form.encode());
    EXPECT_NE(inMemory.find("filename=\"big.bin\"\r\nContent-Type: application/octet-stream\r\n\r\nqq"),
              std::string::npos);
    toFile.writeEncodedData(URL::fileURL(scratch.file("body")));
    // The file written chunk by chunk equals the body built in memory.
    EXPECT_EQ(readFile(scratch.file("body")), inMemory);
}

TEST(MultipartFormData, AStreamOfTheWrongLengthFailsBothWays) {
    ScratchFolder scratch;
    // One declared length below the 5 real bytes and one above; both must fail.
    for (std::uint64_t declared : {3u, 7u}) {
        SCOPED_TRACE(declared);
        MultipartFormData form("B");
        form.append(std::make_shared<platform::DataInputStream>(bytes("12345")), declared, "s", "s.bin",
                    "application/octet-stream");
        try {
            form.encode();
            ADD_FAILURE() << "encoded a body of the wrong length";
        } catch (const DZError& e) {
            const auto* reason = e.multipartEncodingReason();
            ASSERT_TRUE(reason);
            ASSERT_EQ(reason->kind(), Reason::inputStreamReadFailed);
            // The underlying error is an UnexpectedInputStreamLength giving the declared length
            // and the bytes actually read.
            const auto* length = dynamic_cast<const UnexpectedInputStreamLength*>(reason->underlyingError().get());
            ASSERT_TRUE(length);
            EXPECT_EQ(length->bytesExpected, declared);
            // Even when 3 bytes are declared, 5 are counted as read: reading goes past the
            // declared length to find the excess.
            EXPECT_EQ(length->bytesRead, 5u);
        }
        // A fresh form and stream are needed, because a caller's stream is consumed by one
        // encoding (see PartsFromBytesAndFilesEncodeAgainButACallersStreamDoesNot).
        auto again = MultipartFormData("B");
        again.append(std::make_shared<platform::DataInputStream>(bytes("12345")), declared, "s", "s.bin",
                     "application/octet-stream");
        const std::string out = scratch.file("out" + std::to_string(declared));
        // The file path fails with the same reason.
        EXPECT_EQ(thrownReason([&] { again.writeEncodedData(URL::fileURL(out)); }), Reason::inputStreamReadFailed);
    }
}

// A stream that never ends, counting what it hands out; past `limit` bytes
// it reports an error so that a runaway reader stops instead of eating memory.
class EndlessStream final : public platform::InputStream {
public:
    explicit EndlessStream(std::uint64_t limit) : limit_(limit) {}
    void open() override { setStatus(platform::StreamStatus::open); }
    void close() override { setStatus(platform::StreamStatus::closed); }
    // While open it always reports more bytes, so only an error or the reader's own limit ends
    // reading.
    bool hasBytesAvailable() const override { return streamStatus() == platform::StreamStatus::open; }
    long read(std::uint8_t* buffer, std::size_t maxLength) override {
        // The limit is checked before filling, so `given` can exceed it by up to one buffer.
        if (given >= limit_) {
            // Reporting EFBIG through fail() gives the reader an error of its own that the test
            // can tell apart from a length error.
            fail(platform::posixError(EFBIG, "endless stream"));
            return -1;
        }
        std::memset(buffer, 'x', maxLength);
        given += maxLength;
        return static_cast<long>(maxLength);
    }
    // Public so the test can read how many bytes were handed out.
    std::uint64_t given = 0;

private:
    std::uint64_t limit_;
};

TEST(MultipartFormData, AStreamRunningPastItsLengthIsNotReadToTheEnd) {
    ScratchFolder scratch;
    // 64 << 20 is 67,108,864 bytes, far beyond a declared length of 10.
    const std::uint64_t limit = 64u << 20;
    for (bool toFile : {false, true}) {
        SCOPED_TRACE(toFile);
        auto stream = std::make_shared<EndlessStream>(limit);
        MultipartFormData form("B");
        form.append(stream, 10, "s", "s.bin", "application/octet-stream");
        const std::string out = scratch.file(toFile ? "file" : "memory");
        const auto error = readFailure(form, toFile ? std::optional(out) : std::nullopt);
        const auto* length = dynamic_cast<const UnexpectedInputStreamLength*>(error.get());
        // Reaching the limit would surface the stream's EFBIG error instead of a length error.
        ASSERT_TRUE(length) << "the stream's own error, so it was read to its limit";
        EXPECT_EQ(length->bytesExpected, 10u);
        // More than 10 bytes were read, which is how the excess was found.
        EXPECT_GT(length->bytesRead, 10u);
        // One chunk past the declared length tells that the part is too long.
        EXPECT_LE(stream->given, 10u + MultipartFormData::streamBufferSize);
        if (toFile) {
            // The output file holds only the framing and a little body, not the bytes read past
            // the declared length.
            EXPECT_LE(std::filesystem::file_size(out), 200u);
        }
    }
}

// A caller's stream that starts over each time it is opened, so one body
// can be encoded more than once.
class RewindingStream final : public platform::InputStream {
public:
    explicit RewindingStream(std::string content) : content_(std::move(content)) {}
    void open() override {
        // Resetting the offset on each open lets every encoding read the whole content again.
        offset_ = 0;
        setStatus(platform::StreamStatus::open);
    }
    void close() override { setStatus(platform::StreamStatus::closed); }
    bool hasBytesAvailable() const override {
        // Reports no more bytes once the content is used up, which is how the reader sees the part
        // end.
        return streamStatus() == platform::StreamStatus::open && offset_ < content_.size();
    }
    long read(std::uint8_t* buffer, std::size_t maxLength) override {
        // Bounded by what remains, so read returns 0 at the end instead of copying past the
        // string.
        const std::size_t n = std::min(maxLength, content_.size() - offset_);
        std::memcpy(buffer, content_.data() + offset_, n);
        offset_ += n;
        return static_cast<long>(n);
    }

private:
    std::string content_;
    std::size_t offset_ = 0;
};

TEST(MultipartFormData, EncodingAgainAfterAnAppendEndsTheBodyOnlyOnce) {
    ScratchFolder scratch;
    const auto part = [](const std::string& name, const std::string& body) {
        // Builds the headers and body expected for a stream part named `name`, with filename name
        // + ".txt".
        return "Content-Disposition: form-data; name=\"" + name + "\"; filename=\"" + name +
               ".txt\"\r\nContent-Type: text/plain\r\n\r\n" + body;
    };
    MultipartFormData form("B");
    form.append(std::make_shared<RewindingStream>("abc"), 3, "a", "a.txt", "text/plain");
    // With a single part, the closing delimiter follows it directly.
    EXPECT_EQ(text(form.encode()), "--B\r\n" + part("a", "abc") + "\r\n--B--\r\n");
    // The part that was last keeps no final line once others follow it.
    form.append(std::make_shared<RewindingStream>("de"), 2, "d", "d.txt", "text/plain");
    form.append(std::make_shared<RewindingStream>("f"), 1, "f", "f.txt", "text/plain");
    (void)form.encode();
    const std::string expected = "--B\r\n" + part("a", "abc") + "\r\n--B\r\n" + part("d", "de") + "\r\n--B\r\n" +
                                 part("f", "f") + "\r\n--B--\r\n";
    // The parts are joined by "\r\n--B\r\n", and the only closing "--B--" ends the body.
    EXPECT_EQ(text(form.encode()), expected);
    form.writeEncodedData(URL::fileURL(scratch.file("body")));
    // The file output matches the in-memory result for the same three-part form.
    EXPECT_EQ(readFile(scratch.file("body")), expected);
}

TEST(MultipartFormData, PartsFromBytesAndFilesEncodeAgainButACallersStreamDoesNot) {
    ScratchFolder scratch;
    writeFile(scratch.file("a.txt"), "file bytes");
    MultipartFormData form("B");
    form.append(bytes("v"), "a");
    form.append(URL::fileURL(scratch.file("a.txt")), "f");
    const std::string first = text(form.encode());
    // Byte and file parts are read afresh on each encoding, so a second encoding gives the same
    // body.
    EXPECT_EQ(text(form.encode()), first);
    form.writeEncodedData(URL::fileURL(scratch.file("body")));
    EXPECT_EQ(readFile(scratch.file("body")), first);

    // A file that changed size since it was appended fails the encoding
    // rather than giving a body whose part has another length than declared.
    writeFile(scratch.file("a.txt"), "longer file bytes");
    EXPECT_EQ(thrownReason([&] { form.encode(); }), Reason::inputStreamReadFailed);

    MultipartFormData streamed("B");
    streamed.append(bytes("v"), "a");
    streamed.append(std::make_shared<platform::DataInputStream>(bytes("abc")), 3, "s", "s.bin", "text/plain");
    (void)streamed.encode();
    // The DataInputStream was used up by the first encoding, so the second cannot read its 3
    // declared bytes.
    EXPECT_EQ(thrownReason([&] { streamed.encode(); }), Reason::inputStreamReadFailed);
}

// A builder that leaves out parts without a body, as a subclass may.
class SkippingEmptyParts final : public MultipartFormData {
public:
    using MultipartFormData::MultipartFormData;
    using MultipartFormData::append;
    // Drops parts with a zero length before they reach the base append. The using-declarations
    // above keep the base class's other append overloads visible, since declaring append here
    // would otherwise hide them.
    void append(std::shared_ptr<platform::InputStream> stream, std::uint64_t length, HTTPHeaders headers) override {
        if (length > 0) MultipartFormData::append(std::move(stream), length, std::move(headers));
    }
};

TEST(MultipartFormData, APartLeftOutBySubclassLendsNoBytesToAnother) {
    ScratchFolder scratch;
    writeFile(scratch.file("a.txt"), "file bytes");
    writeFile(scratch.file("empty.txt"), "");
    SkippingEmptyParts form("B");
    form.append(bytes(""), "none");  // left out while the form has no part yet
    // Only this part and the a.txt part pass the zero-length filter; the empty bytes and the empty
    // file are dropped.
    form.append(bytes("v"), "a");
    form.append(bytes(""), "none");
    form.append(URL::fileURL(scratch.file("a.txt")), "f");
    form.append(URL::fileURL(scratch.file("empty.txt")), "e");
    ASSERT_EQ(form.bodyParts().size(), 2u);
    const std::string first = text(form.encode());
    // The "v" part is followed directly by the next delimiter, so the dropped empty parts leave no
    // trace between them.
    EXPECT_NE(first.find("\r\n\r\nv\r\n--B\r\n"), std::string::npos) << first;
    // The file part comes last and is followed by the closing delimiter.
    EXPECT_NE(first.find("\r\n\r\nfile bytes\r\n--B--\r\n"), std::string::npos) << first;
    // Encoded again, each part reads its own bytes once more.
    EXPECT_EQ(text(form.encode()), first);
}

TEST(MultipartFormData, AFileGoneSinceItWasAppendedFailsWithItsOpenError) {
    ScratchFolder scratch;
    // Covers both an empty and a non-empty file, each encoded in memory and to a file.
    for (const std::string content : {"", "abc"}) {
        for (bool toFile : {false, true}) {
            SCOPED_TRACE(std::to_string(content.size()) + (toFile ? " to a file" : " in memory"));
            writeFile(scratch.file("gone.txt"), content);
            MultipartFormData form("B");
            form.append(URL::fileURL(scratch.file("gone.txt")), "f");
            ASSERT_EQ(form.bodyParts().size(), 1u);
            // The file exists when appended and is removed only before encoding.
            platform::removeItem(scratch.file("gone.txt"));
            const std::string out = scratch.file("out");
            const auto error = readFailure(form, toFile ? std::optional(out) : std::nullopt);
            ASSERT_TRUE(error);
            // The underlying error is the failed open's ENOENT.
            EXPECT_EQ(error->code(), ENOENT);
            // Removed because writeEncodedData refuses to write over an existing file (see
            // WritingNeverReplacesAFile).
            platform::removeItem(out);
        }
    }
}

// A file part is read when the form is encoded, maybe long after it was
// appended: a file that changed meanwhile fails the encoding with the length
// it had and the length read, and a pipe put in its place is not waited on
// for a writer (that wait would hold up the session's requests for good).
TEST(MultipartFormData, AFileChangedSinceItWasAppendedFailsWithoutWaiting) {
    ScratchFolder scratch;
    struct Change {
        const char* name;
        // A plain function pointer, which the captureless lambdas below convert to.
        void (*apply)(const std::string& path);
        // The length the encoder is expected to report as read after the change.
        std::uint64_t bytesRead;
    };
    const std::vector<Change> changes = {
        {"grew", [](const std::string& path) { writeFile(path, "abcdef"); }, 6},
        {"shrank", [](const std::string& path) { writeFile(path, "a"); }, 1},
        {"replaced by a pipe",
         [](const std::string& path) {
             platform::removeItem(path);
             // A FIFO takes the regular file's place under the same name; ASSERT works here
             // because the lambda returns void.
             ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
         },
         0},
    };
    for (const auto& change : changes) {
        for (bool toFile : {false, true}) {
            SCOPED_TRACE(std::string(change.name) + (toFile ? " to a file" : " in memory"));
            const std::string path = scratch.file("changing.txt");
            writeFile(path, "abc");
            MultipartFormData form("B");
            form.append(URL::fileURL(path), "f");
            ASSERT_EQ(form.bodyParts().size(), 1u);
            // The form was built from the 3-byte file, so 3 stays the expected length whatever the
            // change does.
            change.apply(path);
            const std::string out = scratch.file("out");
            // Run on another thread, so a blocking open can be detected by a timeout instead of
            // hanging the test.
            auto encoding = std::async(std::launch::async, [&] {
                return readFailure(form, toFile ? std::optional(out) : std::nullopt);
            });
            if (encoding.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
                ADD_FAILURE() << "the encoding waits for a writer of the pipe";
                // Lets the waiting open through, to end the test.
                const int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                // Closing the write end at once gives the reader end of file, so encoding.get()
                // can return.
                if (writer >= 0) ::close(writer);
            }
            const auto error = encoding.get();
            const auto* length = dynamic_cast<const UnexpectedInputStreamLength*>(error.get());
            ASSERT_TRUE(length) << (error ? error->localizedDescription() : "no error");
            EXPECT_EQ(length->bytesExpected, 3u);
            // 6, 1 or 0 bytes, depending on the change.
            EXPECT_EQ(length->bytesRead, change.bytesRead);
            platform::removeItem(out);
            // Removing the path keeps the next writeFile from writing into a pipe left by the
            // previous case.
            platform::removeItem(path);
        }
    }
}

TEST(MultipartFormData, ContentLengthOfHugeDeclaredPartsDoesNotWrapAround) {
    // A length declared as "as much as there is" plus any other part must
    // not add up to a small body, which would be encoded in memory.
    MultipartFormData form("B");
    // The second part adds 1 byte; max + 1 would wrap to 0 in unsigned arithmetic.
    form.append(std::make_shared<platform::DataInputStream>(bytes("s")), std::numeric_limits<std::uint64_t>::max(), "s",
                "s.bin", "application/octet-stream");
    form.append(bytes("x"), "a");
    // The total saturates at the maximum instead.
    EXPECT_EQ(form.contentLength(), std::numeric_limits<std::uint64_t>::max());
    EXPECT_GE(form.contentLength(), MultipartFormData::encodingMemoryThreshold);
}

TEST(MultipartFormData, AMimeTypeKeepsItsQuotedParameters) {
    MultipartFormData form("B");
    // The quoted charset parameter is kept as written.
    form.append(bytes("x"), "f", std::string("f.txt"), std::string("text/plain; charset=\"utf-8\""));
    // This type carries a CRLF and a second header.
    form.append(bytes("y"), "g", std::string("g.txt"), std::string("text/plain\r\nX-Evil: 1"));
    const std::string body = text(form.encode());
    EXPECT_NE(body.find("\r\nContent-Type: text/plain; charset=\"utf-8\"\r\n\r\nx"), std::string::npos) << body;
    EXPECT_EQ(body.find("\r\nX-Evil"), std::string::npos) << body;
}

TEST(MultipartFormData, HeadersGivenWholeCannotStartAnotherHeaderOrPart) {
    struct Case {
        const char* name;
        std::string headerName;
        std::string headerValue;
    };
    // Each case puts a line break into a header given whole, either in its value or in its name.
    const std::vector<Case> cases = {
        {"CRLF in a value", "X-Note", "a\r\n\r\n--B\r\nX-Evil: 1"},
        {"bare LF in a value", "X-Note", "a\nX-Evil: 1"},
        {"bare CR in a value", "X-Note", "a\rX-Evil: 1"},
        {"CRLF in a name", "X-Note\r\nX-Evil", "1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HTTPHeaders headers;
        headers.add("Content-Disposition", "form-data; name=\"f\"");
        headers.add(c.headerName, c.headerValue);
        MultipartFormData form("B");
        // Headers are given directly here, with the body length declared as 4.
        form.append(std::make_shared<platform::DataInputStream>(bytes("body")), 4, headers);
        const std::string body = text(form.encode());
        // The part keeps its two header lines and its body; nothing else
        // starts a line of its own.
        EXPECT_EQ(body.find("\nX-Evil"), std::string::npos) << body;
        EXPECT_EQ(body.find("\rX-Evil"), std::string::npos) << body;
        // The body starts with "--B" and no CRLF, so the first "\r\n--B" must be the closing
        // delimiter; an injected delimiter would be found earlier.
        EXPECT_EQ(body.find("\r\n--B"), body.rfind("\r\n--B--")) << body;
        EXPECT_NE(body.find("\r\n\r\nbody\r\n--B--\r\n"), std::string::npos) << body;
    }
}

TEST(MultipartFormData, WritingNeverReplacesAFile) {
    ScratchFolder scratch;
    writeFile(scratch.file("taken"), "precious");
    MultipartFormData form("B");
    form.append(bytes("v"), "a");
    EXPECT_EQ(thrownReason([&] { form.writeEncodedData(URL::fileURL(scratch.file("taken"))); }),
              Reason::outputStreamFileAlreadyExists);
    // Its content is left untouched.
    EXPECT_EQ(readFile(scratch.file("taken")), "precious");
    // A URL that is not a file URL is refused.
    EXPECT_EQ(thrownReason([&] { form.writeEncodedData(*URL::make("http://h/x")); }), Reason::outputStreamURLInvalid);
    // Nor is a file written that the URL does not name: the system would take
    // this path only up to its NUL byte.
    const std::string withNUL = scratch.file("out") + std::string(1, '\0') + ".bin";
    EXPECT_EQ(thrownReason([&] { form.writeEncodedData(URL::fileURL(withNUL)); }), Reason::outputStreamURLInvalid);
    // No file is created at the part of the path before the NUL.
    EXPECT_FALSE(platform::fileExists(scratch.file("out")));

    MultipartFormData empty("B");
    empty.writeEncodedData(URL::fileURL(scratch.file("empty")));
    // A form with no parts still writes a file, which is empty.
    EXPECT_TRUE(platform::fileExists(scratch.file("empty")));
    EXPECT_EQ(readFile(scratch.file("empty")), "");
}

// MARK: the upload value

// Counts how often the body is encoded.
class CountingForm final : public MultipartFormData {
public:
    using MultipartFormData::MultipartFormData;
    using MultipartFormData::encode;
    // Both encoding entry points add to this count, so it covers in-memory encoding and staged
    // encoding alike.
    int encodings = 0;
    platform::Data encode() override {
        ++encodings;
        return MultipartFormData::encode();
    }
    void writeEncodedData(const URL& url) override {
        ++encodings;
        MultipartFormData::writeEncodedData(url);
    }
};

// A POST request that already carries a lowercase "content-type" of text/plain, so the upload must
// leave exactly one Content-Type of its own.
std::shared_ptr<const URLRequestConvertible> postTo(const std::string& url) {
    platform::URLRequest r(*URL::make(url));
    r.setHTTPMethod("POST");
    r.setValue("text/plain", "content-type");
    return std::make_shared<const URLRequestValue>(r);
}

TEST(MultipartUpload, ThresholdChoosesMemoryOrAStagedFile) {
    auto form = std::make_shared<CountingForm>("B");
    form->append(bytes("0123456789"), "a");
    // The part is 10 bytes and the threshold 11; 10 < 11, so the body stays in memory.
    MultipartUpload below(11, postTo("http://h/"), form);
    const auto inMemory = below.createUploadable();
    ASSERT_TRUE(inMemory.data());

    auto same = std::make_shared<CountingForm>("B");
    same->append(bytes("0123456789"), "a");
    // With a threshold of 10, a body of 10 bytes is staged to a file: staging starts at the
    // threshold.
    MultipartUpload at(10, postTo("http://h/"), same);
    const auto staged = at.createUploadable();
    ASSERT_TRUE(staged.file());
    // The staged file is marked to be removed.
    EXPECT_TRUE(staged.file()->shouldRemove);
    const std::string path = staged.file()->url.path();
    EXPECT_EQ(readFile(path), text(*inMemory.data()));
    EXPECT_NE(path.find(std::string(MultipartUpload::stagingFolder) + "/"), std::string::npos);
    // The staged file lives in the staging folder and is named by a UUID.
    EXPECT_TRUE(platform::UUID::fromString(staged.file()->url.lastPathComponent()));
    // A retry gets the same body without encoding again.
    EXPECT_EQ(at.createUploadable().file()->url.path(), path);
    // Only one encoding happened for both calls.
    EXPECT_EQ(same->encodings, 1);
    // Once the request that sent it removed it, a retry stages the form again.
    platform::removeItem(path);
    const auto restaged = at.createUploadable();
    ASSERT_TRUE(restaged.file());
    EXPECT_TRUE(restaged.file()->shouldRemove);
    EXPECT_EQ(readFile(restaged.file()->url.path()), text(*inMemory.data()));
    // Staging again encodes the form a second time.
    EXPECT_EQ(same->encodings, 2);
    // Cleans up the file staged by the retry.
    platform::removeItem(restaged.file()->url.path());
}

// A part stream of the caller's whose read throws something of its own.
class ThrowingStream final : public platform::InputStream {
public:
    // The callback runs inside read, while the staged file is being written, so the test can look
    // at it before the throw.
    explicit ThrowingStream(std::function<void()> beforeThrowing) : beforeThrowing_(std::move(beforeThrowing)) {}
    void open() override { setStatus(platform::StreamStatus::open); }
    void close() override { setStatus(platform::StreamStatus::closed); }
    bool hasBytesAvailable() const override { return streamStatus() == platform::StreamStatus::open; }
    long read(std::uint8_t*, std::size_t) override {
        beforeThrowing_();
        // A plain runtime_error, not a DZError, as a caller's stream might throw.
        throw std::runtime_error("the source went away");
    }

private:
    std::function<void()> beforeThrowing_;
};

TEST(MultipartUpload, AStagedFileIsRemovedWhenAPartsStreamThrows) {
    const auto base = platform::perUserTemporaryDirectory();
    ASSERT_TRUE(base.isSuccess());
    const std::string folder = base.value() + "/" + MultipartUpload::stagingFolder;
    // A unique boundary lets the scan find this test's file among others in the shared per-user
    // staging folder.
    const std::string boundary = "B-" + platform::UUID().uuidString();
    // The staged file being written is the one that starts with our boundary.
    std::vector<std::string> staged;
    auto stream = std::make_shared<ThrowingStream>([&] {
        for (const auto& entry : std::filesystem::directory_iterator(folder))
            if (readFile(entry.path().string()).rfind("--" + boundary, 0) == 0) staged.push_back(entry.path().string());
    });
    auto form = std::make_shared<MultipartFormData>(boundary);
    form->append(stream, 10, "s", "s.bin", "application/octet-stream");
    // A threshold of 1 forces staging, since the declared length is 10.
    MultipartUpload upload(1, postTo("http://h/"), form);
    EXPECT_ANY_THROW(upload.createUploadable());
    ASSERT_EQ(staged.size(), 1u);
    // Exactly one staged file was seen while the write was running, and it no longer exists after
    // the throw.
    EXPECT_FALSE(platform::fileExists(staged.front()));
}

TEST(MultipartUpload, AFailureIsKeptAndThrownAgainWithoutEncoding) {
    auto form = std::make_shared<CountingForm>("B");
    // The append fails at once because the file is not reachable, and the form keeps that failure.
    form->append(URL::fileURL("/nonexistent/a.txt"), "f");
    MultipartUpload upload(100, postTo("http://h/"), form);
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(thrownReason([&] { upload.createUploadable(); }), Reason::bodyPartFileNotReachable);
    // The second call throws the kept failure without encoding again.
    EXPECT_EQ(form->encodings, 1);
}

TEST(MultipartUpload, RequestCarriesExactlyOneMultipartContentType) {
    auto form = std::make_shared<MultipartFormData>("B");
    const auto request = MultipartUpload(100, postTo("http://h/"), form).asURLRequest();
    int count = 0;
    for (const auto& field : request.allHTTPHeaderFields())
        if (field.first == "Content-Type" || field.first == "content-type") ++count;
    EXPECT_EQ(count, 1);
    // The upload's value replaces the text/plain of the base request.
    EXPECT_EQ(request.value("Content-Type"), "multipart/form-data; boundary=B");

    // The form is shared, so a new upload built from it picks up the changed type.
    form->setContentType("multipart/mixed; boundary=B");
    EXPECT_EQ(MultipartUpload(100, postTo("http://h/"), form).asURLRequest().value("Content-Type"),
              "multipart/mixed; boundary=B");
}

} // namespace
