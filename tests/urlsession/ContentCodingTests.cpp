// Answers in content codings through the whole engine: what is decoded, what
// fails, and what the byte counts say about a decoded body.
#include "Support.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

using namespace testsupport;
using namespace std::chrono_literals;

namespace {

using ContentCoding = PeerTest;

// The text the coded canned replies carry (see coded_reply in faults.py).
std::string codedText() {
    std::string text;
    char line[64];
    for (int i = 0; i < 2000; ++i) {
        std::snprintf(line, sizeof line, "line %05d of the coded text\n", i);
        text += line;
    }
    return text;
}

struct Case {
    const char* name;
    std::string body;   // as delivered
    long error = 0;     // the completion's code, 0 for success
};

std::vector<Case> codedCases() {
    const std::string text = codedText();
    return {
        {"coded-gzip", text},
        {"coded-GZIP", text},
        {"coded-deflate", text},
        {"coded-raw-deflate", text},
        {"coded-br", text},
        {"coded-zstd", "zstd-coded body"},
        {"coded-gzip-br", text},
        {"coded-gzip-members", text},
        {"coded-identity", text},
        {"coded-empty", ""},
        {"coded-nothing", ""},
        {"coded-bomb", std::string(8 * 1024 * 1024, '\0')},
        {"coded-bad-crc", "", URLError::cannotDecodeContentData},
        // Streams that stop before their ends, in answers that came whole:
        // no success with the text decoded so far.
        {"coded-gzip-cut-trailer", "", URLError::cannotDecodeContentData},
        {"coded-gzip-cut-half", "", URLError::cannotDecodeContentData},
        {"coded-deflate-cut", "", URLError::cannotDecodeContentData},
        {"coded-br-cut", "", URLError::cannotDecodeContentData},
        {"coded-zstd-cut", "", URLError::cannotDecodeContentData},
        {"coded-gzip-cut-br", "", URLError::cannotDecodeContentData},
        {"coded-x-foo", "", URLError::cannotDecodeContentData},
        // Transfer codings besides chunked are undone too (after the body
        // is unchunked, before its content codings), never delivered as they
        // came; one without a decoder fails as a content coding would.
        {"transfer-gzip", text},
        {"transfer-gzip-over-br", text},
        {"transfer-x-foo", "", URLError::cannotDecodeContentData},
    };
}

// The text of "coded-gzip-lines" (see NUMBERED_LINES in faults.py).
std::string numberedLines() {
    std::string text;
    text.reserve(320000 * 34);
    char line[64];
    for (int i = 0; i < 320000; ++i) {
        std::snprintf(line, sizeof line, "line %07d of the numbered text\n", i);
        text += line;
    }
    return text;
}

// Each coding the engine asks for is decoded; a stream whose checksum is
// wrong fails. The byte counts never claim more received than expected.
TEST_F(ContentCoding, DataTasksDeliverDecodedBodiesAndCountsNeverPassTheTotal) {
    for (const auto& c : codedCases()) {
        SCOPED_TRACE(c.name);
        SessionFixture f;
        auto task = f.session->dataTask(requestFor(fault("raw_reply") + "/" + c.name));
        task->resume();
        ASSERT_TRUE(f.recorder->waitForCompletion());
        EXPECT_EQ(codeOf(f.recorder->error), c.error);
        if (c.error) continue;
        EXPECT_EQ(f.recorder->body.size(), c.body.size());
        EXPECT_TRUE(stringFromData(f.recorder->body) == c.body);
        const auto expected = task->countOfBytesExpectedToReceive();
        EXPECT_TRUE(expected < 0 || task->countOfBytesReceived() <= expected)
            << task->countOfBytesReceived() << " of " << expected;
        ASSERT_TRUE(f.recorder->response);
        const auto length = f.recorder->response->expectedContentLength();
        EXPECT_TRUE(length < 0 || static_cast<std::int64_t>(c.body.size()) <= length)
            << c.body.size() << " of " << length;
    }
}

// A coded body of some megabytes, while the receiver holds the transfer up:
// first the response's answer comes late (the body waits, then the transfer
// pauses), then the receiver is slow (its backlog pauses the transfer). Every
// decoded byte arrives once, in order, and the task reports how many.
// Over HTTP/1.1 (a canned gzip body) and on an HTTP/2 stream (nginx gzipping
// a text file as it sends it).
TEST_F(ContentCoding, ACodedBodyHeldUpByItsReceiverArrivesWholeAndInOrder) {
    const std::string expected = numberedLines();
    for (const std::string& url : {fault("raw_reply") + "/coded-gzip-lines", peer("nginx_https_h2") + "/lines.txt"}) {
        SCOPED_TRACE(url);
        SessionFixture f;
        trustPeersCA(*f.recorder);
        std::thread late;
        f.recorder->onResponse = [&](const std::shared_ptr<const URLResponse>&, auto done) {
            late = std::thread([done = std::move(done)]() mutable {
                std::this_thread::sleep_for(300ms);
                done(URLSessionResponseDisposition::allow);
            });
        };
        f.recorder->onData = [](std::int64_t total) {
            if (total < 6 * 1024 * 1024) std::this_thread::sleep_for(2ms);
        };
        auto task = f.session->dataTask(requestFor(url));
        task->resume();
        ASSERT_TRUE(f.recorder->waitForCompletion(60s));
        if (late.joinable()) late.join();
        EXPECT_EQ(codeOf(f.recorder->error), 0);
        ASSERT_TRUE(f.recorder->response);
        EXPECT_EQ(f.recorder->response->value("Content-Encoding").value_or(""), "gzip");
        const std::string body = stringFromData(f.recorder->body);
        EXPECT_EQ(body.size(), expected.size());
        EXPECT_TRUE(body == expected) << "the decoded body differs from the text";
        EXPECT_EQ(task->countOfBytesReceived(), static_cast<std::int64_t>(expected.size()));
    }
}

// A download of a coded answer writes the decoded bytes, and its progress
// never reports more written than expected.
TEST_F(ContentCoding, DownloadsWriteDecodedBodiesAndProgressNeverPassesTheTotal) {
    struct Progress : Recorder {
        std::int64_t maxOver = 0;
        void didWriteData(URLSession& s, const DownloadTaskPtr& t, std::int64_t n, std::int64_t total,
                          std::int64_t expected) override {
            {
                std::lock_guard lock(mutex_);
                if (expected >= 0) maxOver = std::max(maxOver, total - expected);
            }
            Recorder::didWriteData(s, t, n, total, expected);
        }
    };
    for (const char* name : {"coded-gzip", "coded-br", "coded-bomb"}) {
        SCOPED_TRACE(name);
        BasicSessionFixture<Progress> f;
        std::int64_t size = -1;
        f.recorder->onFinished = [&](const URL& at) {
            std::error_code ec;
            size = static_cast<std::int64_t>(std::filesystem::file_size(at.path(), ec));
        };
        auto task = f.session->downloadTask(requestFor(fault("raw_reply") + "/" + name));
        task->resume();
        ASSERT_TRUE(f.recorder->waitForCompletion());
        EXPECT_EQ(codeOf(f.recorder->error), 0);
        const std::int64_t decoded = std::string(name) == "coded-bomb" ? 8 * 1024 * 1024
                                                                       : static_cast<std::int64_t>(codedText().size());
        EXPECT_EQ(size, decoded);
        std::lock_guard lock(f.recorder->mutex_);
        EXPECT_EQ(f.recorder->maxOver, 0);
    }
}

} // namespace

namespace {

struct PiecesCase {
    const char* name;
    const char* pieces; // "1": a byte at a time; "odd": pieces of varied sizes (see send_in_pieces)
    std::string body;   // as delivered
    long error = 0;
};

std::vector<PiecesCase> piecesCases() {
    const std::string text = codedText();
    const long undecodable = URLError::cannotDecodeContentData;
    return {
        {"coded-gzip", "1", text},
        {"coded-deflate", "odd", text},
        {"coded-raw-deflate", "1", text},
        {"coded-br", "1", text},
        {"coded-zstd", "1", "zstd-coded body"},
        {"coded-gzip-br", "1", text},
        {"coded-gzip-members", "odd", text},
        {"coded-gzip-trailing", "odd", text},
        {"coded-br-trailing", "1", text},
        {"coded-identity", "odd", text},
        {"coded-nothing", "1", ""},
        // Size lines, extensions and trailers cut anywhere.
        {"chunked-gzip", "1", text},
        {"chunked-gzip-br", "1", text},
        {"chunked-utf8", "odd", testpeers::multiByteText()},
        {"trailers", "1", "ok"},
        {"empty-trailers", "1", ""},
        {"transfer-gzip-over-br", "1", text},
        // Streams that stop early or are damaged at their ends fail however
        // they came; no part of them counts as the body.
        {"coded-gzip-cut-trailer", "odd", "", undecodable},
        {"coded-bad-crc", "odd", "", undecodable},
        {"coded-deflate-cut", "1", "", undecodable},
        {"coded-br-cut", "1", "", undecodable},
        {"coded-zstd-cut", "1", "", undecodable},
        {"coded-gzip-cut-br", "1", "", undecodable},
        // A connection that closes before the chunked framing ends, wherever
        // the cut falls, even after a whole coded stream, is a lost one.
        {"chunked-cut-after-chunk", "1", "", URLError::networkConnectionLost},
        {"chunked-cut-in-size", "1", "", URLError::networkConnectionLost},
        {"chunked-cut-in-trailers", "1", "", URLError::networkConnectionLost},
        {"chunked-gzip-cut", "odd", "", URLError::networkConnectionLost},
    };
}

} // namespace

// Answers sent a byte or a few at a time, with pauses: the data task hands
// on exactly the body, once and in order, counts it, offers the cache the same
// bytes, and a download of the same answer writes them; a coded stream that
// is cut or damaged fails both.
TEST_F(ContentCoding, BodiesThatArriveInPiecesAreDeliveredWholeOnceAndInOrder) {
    for (const auto& c : piecesCases()) {
        SCOPED_TRACE(std::string(c.name) + " in pieces of " + c.pieces);
        const std::string url = fault("raw_reply") + "/" + c.name + "?pieces=" + c.pieces;
        {
            auto config = URLSessionConfiguration::ephemeral();
            config.urlCache = std::make_shared<URLCache>();
            SessionFixture f(config);
            std::optional<Data> offered;
            f.recorder->onWillCache = [&](const CachedURLResponse& p, auto done) {
                offered = p.data();
                done(p);
            };
            auto task = f.session->dataTask(requestFor(url));
            task->resume();
            ASSERT_TRUE(f.recorder->waitForCompletion(60s));
            EXPECT_EQ(codeOf(f.recorder->error), c.error);
            if (!c.error) {
                const std::string body = stringFromData(f.recorder->body);
                EXPECT_EQ(body.size(), c.body.size());
                EXPECT_TRUE(body == c.body) << "the body differs from what was sent";
                EXPECT_EQ(task->countOfBytesReceived(), static_cast<std::int64_t>(c.body.size()));
                ASSERT_TRUE(offered);
                EXPECT_TRUE(stringFromData(*offered) == c.body) << "the cache was offered other bytes";
            } else {
                EXPECT_FALSE(offered);
            }
        }
        {
            SessionFixture f;
            std::optional<std::string> written;
            f.recorder->onFinished = [&](const URL& at) {
                std::ifstream in(at.path(), std::ios::binary);
                written = std::string(std::istreambuf_iterator<char>(in), {});
            };
            auto task = f.session->downloadTask(requestFor(url));
            task->resume();
            ASSERT_TRUE(f.recorder->waitForCompletion(60s));
            EXPECT_EQ(codeOf(f.recorder->error), c.error);
            if (!c.error) {
                ASSERT_TRUE(written);
                EXPECT_EQ(written->size(), c.body.size());
                EXPECT_TRUE(*written == c.body) << "the file differs from what was sent";
                std::lock_guard lock(f.recorder->mutex_);
                EXPECT_EQ(f.recorder->written, static_cast<std::int64_t>(c.body.size()));
            } else {
                EXPECT_FALSE(written);
            }
        }
    }
}

// A coded body that comes a byte at a time, over plain TCP and over TLS, while
// the delegate holds its answer to the response, or while the caller suspends
// the task and resumes it midway: the decoded text arrives once, whole, in
// order, and the task counts exactly it.
TEST_F(ContentCoding, ACodedBodyInPiecesHeldOrSuspendedMidwayArrivesWhole) {
    const std::string text = codedText();
    enum class HeldBy { answer, suspend };
    for (const char* peerKey : {"raw_reply", "raw_reply_tls"}) {
        for (const char* name : {"chunked-gzip", "coded-br", "chunked-gzip-br"}) {
            for (const HeldBy held : {HeldBy::answer, HeldBy::suspend}) {
                SCOPED_TRACE(std::string(peerKey) + " " + name + (held == HeldBy::answer ? ", answer held" : ", suspended"));
                SessionFixture f;
                trustPeersCA(*f.recorder);
                std::thread late;
                if (held == HeldBy::answer)
                    f.recorder->onResponse = [&](const std::shared_ptr<const URLResponse>&, auto done) {
                        late = std::thread([done = std::move(done)]() mutable {
                            std::this_thread::sleep_for(300ms);
                            done(URLSessionResponseDisposition::allow);
                        });
                    };
                auto task = f.session->dataTask(requestFor(fault(peerKey) + "/" + name + "?pieces=1"));
                task->resume();
                if (held == HeldBy::suspend) {
                    std::this_thread::sleep_for(150ms);
                    task->suspend();
                    std::this_thread::sleep_for(150ms);
                    task->resume();
                }
                ASSERT_TRUE(f.recorder->waitForCompletion(60s));
                if (late.joinable()) late.join();
                EXPECT_EQ(codeOf(f.recorder->error), 0);
                EXPECT_TRUE(stringFromData(f.recorder->body) == text) << f.recorder->body.size() << " bytes";
                EXPECT_EQ(task->countOfBytesReceived(), static_cast<std::int64_t>(text.size()));
            }
        }
    }
}
