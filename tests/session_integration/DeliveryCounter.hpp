#pragma once
// Counts how often each handler of a test was called.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

namespace dz::testsupport {

// Counts deliveries per handler; a handler called twice or never shows as a
// count other than one.
struct DeliveryCounter {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<int> calls;
    std::size_t add() {
        std::lock_guard lock(mutex);
        calls.push_back(0);
        return calls.size() - 1;
    }
    void called(std::size_t i) {
        std::lock_guard lock(mutex);
        calls[i] += 1;
        changed.notify_all();
    }
    bool allCalledWithin(std::chrono::seconds limit) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, limit, [&] {
            return std::all_of(calls.begin(), calls.end(), [](int c) { return c >= 1; });
        });
    }
    std::vector<int> snapshot() {
        std::lock_guard lock(mutex);
        return calls;
    }
};

} // namespace dz::testsupport
