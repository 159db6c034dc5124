// Answers in content codings through the whole engine: what is decoded, what
// fails, and what the byte counts say about a decoded body.
#include "Support.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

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
        {"coded-identity", text},
        {"coded-empty", ""},
        {"coded-nothing", ""},
        {"coded-bomb", std::string(8 * 1024 * 1024, '\0')},
        {"coded-bad-crc", "", URLError::cannotDecodeContentData},
    };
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
