/*
 * Checks Protected, a value guarded by a lock that callers reach through write, read, load and
 * key-path calls. Eight threads incrementing one counter lose no update, and appended chunks are
 * never interleaved. A write that throws keeps its partial change and frees the lock. Reads run a
 * function on the value without copying it, equality does not deadlock, and UnfairLock::around
 * releases its lock when the callable throws.
 */
#include "net/core/Protected.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using dz::Protected;

namespace {
struct Record {
    int a = 0;
    std::string b;
    bool operator==(const Record&) const = default;
};
} // namespace

TEST(Protected, NoUpdateIsLostUnderEightThreads) {
    Protected<long> counter(0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) counter.write([](long& v) { ++v; });
        });
    for (auto& t : threads) t.join();
    // 8 threads times 20000 increments each is 160000, so any lost update leaves the count short.
    EXPECT_EQ(counter.load(), 8 * 20000);
}

TEST(Protected, AppendedChunksStayWholeAndInLockOrder) {
    Protected<std::string> buffer;
    std::vector<std::thread> threads;
    for (char c : std::string("abcd"))
        threads.emplace_back([&, c] {
            for (int i = 0; i < 500; ++i) buffer.write([&](std::string& s) { s.append(16, c); });
        });
    for (auto& t : threads) t.join();
    const std::string all = buffer.load();
    ASSERT_EQ(all.size(), 4u * 500 * 16);
    // Every append is 16 letters, so whole chunks start at each multiple of 16. A chunk split by
    // another thread's append would mix two letters inside one 16-byte step.
    for (size_t i = 0; i < all.size(); i += 16) EXPECT_EQ(all.substr(i, 16), std::string(16, all[i]));
}

TEST(Protected, FailingWriteKeepsItsChangeAndReleasesTheLock) {
    Protected<Record> cell(Record{1, "x"});
    EXPECT_THROW(cell.write([](Record& r) {
        r.a = 2;
        throw std::runtime_error("boom");
    }), std::runtime_error);
    int seen = 0;
    // The read runs on a new thread, so a lock still held after the throw would block it here.
    std::thread([&] { seen = cell.read([](const Record& r) { return r.a; }); }).join();
    EXPECT_EQ(seen, 2);
}

// A value that counts its copies.
struct Counted {
    static inline int copies = 0;
    std::vector<char> bytes;
    Counted() = default;
    Counted(const Counted& other) : bytes(other.bytes) { ++copies; }
    Counted& operator=(const Counted& other) {
        bytes = other.bytes;
        ++copies;
        return *this;
    }
};

// Reading one field of a large value (the size of a growing body, say) costs
// nothing like a copy of the value.
TEST(Protected, ReadLooksAtTheValueWithoutCopyingIt) {
    Protected<Counted> cell;
    cell.write([](Counted& c) { c.bytes.assign(1 << 20, 'x'); });
    // Reset after the 1 << 20 byte fill, so the count holds only copies that read itself makes.
    Counted::copies = 0;
    for (int i = 0; i < 1000; ++i)
        EXPECT_EQ(cell.read([](const Counted& c) { return c.bytes.size(); }), 1u << 20);
    EXPECT_EQ(Counted::copies, 0);
}

TEST(Protected, KeyPathsTouchOneField) {
    Protected<Record> cell(Record{1, "keep"});
    EXPECT_EQ(cell.readKeyPath(&Record::a), 1);
    cell.writeKeyPath(&Record::a, 5);
    EXPECT_EQ(cell.load(), (Record{5, "keep"}));
    cell.writeValue(Record{7, "new"});
    EXPECT_EQ(cell.readKeyPath(&Record::b), "new");
}

TEST(Protected, EqualityNeverDeadlocks) {
    Protected<int> a(3), b(3), c(4);
    EXPECT_TRUE(a == a);  // would take a's lock twice if it locked both sides
    EXPECT_TRUE(a == b);
    EXPECT_FALSE(a == c);
    // a==b and b==a at once on two threads: opposite lock order must not deadlock.
    std::thread t1([&] { for (int i = 0; i < 50000; ++i) (void)(a == b); });
    std::thread t2([&] { for (int i = 0; i < 50000; ++i) (void)(b == a); });
    t1.join();
    t2.join();
    // Equal values must give equal hashes.
    EXPECT_EQ(a.hashValue(), b.hashValue());
}

TEST(Protected, LockAroundReleasesOnException) {
    dz::UnfairLock lock;
    EXPECT_THROW(lock.around([]() -> int { throw std::logic_error("x"); }), std::logic_error);
    // A second call returning 7 shows the throw released the lock, since a held lock would block
    // here.
    EXPECT_EQ(lock.around([] { return 7; }), 7);
}
