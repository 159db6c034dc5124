#pragma once
// Pieces shared by the seeded random-sequence drivers: answers given later
// from a thread of their own, the seed list a run takes, a seeded choice, and
// the bodies the peers serve.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace sequences {

inline std::vector<std::uint8_t> readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The fault server's body: byte i is i % 251.
inline std::vector<std::uint8_t> pattern(std::size_t n) {
    std::vector<std::uint8_t> d(n);
    for (std::size_t i = 0; i < n; ++i) d[i] = static_cast<std::uint8_t>(i % 251);
    return d;
}

// Runs closures at their time on one thread. Stopping runs what is left at
// once, so every answer handed over is given before the run is judged.
class Later {
public:
    Later() : thread_([this] { loop(); }) {}
    ~Later() { stop(); }

    void after(std::chrono::milliseconds delay, std::function<void()> work) {
        {
            std::lock_guard lock(mutex_);
            if (!stopping_) {
                queue_.emplace(std::chrono::steady_clock::now() + delay, std::move(work));
                cv_.notify_all();
                return;
            }
        }
        work();
    }

    void stop() {
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
            stopping_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }

private:
    void loop() {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (queue_.empty()) {
                if (stopping_) return;
                cv_.wait(lock);
                continue;
            }
            auto first = queue_.begin();
            if (!stopping_ && first->first > std::chrono::steady_clock::now()) {
                cv_.wait_until(lock, first->first);
                continue;
            }
            auto work = std::move(first->second);
            queue_.erase(first);
            lock.unlock();
            work();
            work = nullptr; // what it held goes here, outside the lock
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> queue_;
    bool stopping_ = false;
    std::thread thread_;
};

// A seeded source of choices, safe to share between threads.
class Dice {
public:
    explicit Dice(std::uint64_t seed) : engine_(seed) {}
    int below(int n) {
        std::lock_guard lock(mutex_);
        return std::uniform_int_distribution<int>(0, n - 1)(engine_);
    }
    bool chance(int percent) { return below(100) < percent; }
    std::uint64_t next() {
        std::lock_guard lock(mutex_);
        return engine_();
    }

private:
    std::mutex mutex_;
    std::mt19937_64 engine_;
};

// Polls until `busy` answers false, for at most `limit`; answers whether it did.
template <class Busy>
bool waitWhile(Busy busy, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (busy()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Objects that must go once a run lets go of them: waits for them (bounded)
// and names, with their counts, those still alive.
class Leftovers {
public:
    template <class T>
    void watch(const std::string& what, std::weak_ptr<T> object) {
        watched_.emplace_back(what, [object] { return !object.expired(); });
    }
    std::vector<std::string> after(std::chrono::milliseconds limit) const {
        waitWhile([&] { return !alive().empty(); }, limit);
        std::vector<std::string> out;
        for (const auto& [what, n] : alive()) out.push_back(std::to_string(n) + " x " + what + " still alive at the end");
        return out;
    }

private:
    std::map<std::string, int> alive() const {
        std::map<std::string, int> left;
        for (const auto& [what, isAlive] : watched_)
            if (isAlive()) ++left[what];
        return left;
    }
    std::vector<std::pair<std::string, std::function<bool()>>> watched_;
};

// Runs `call`, a cancel of some kind, and answers whether it moved the
// request from running to cancelled (not one that came after its end).
template <class R, class F>
bool cancelledBy(const R& request, F call) {
    using State = typename R::State;
    const auto before = request.state();
    call();
    return before != State::finished && before != State::cancelled && request.state() == State::cancelled;
}

// One failure for a seed's faults, naming how to run that seed again.
inline void report(std::uint64_t seed, const std::vector<std::string>& faults, const std::string& more = {}) {
    if (faults.empty()) return;
    std::string text;
    for (const auto& f : faults) text += "\n  " + f;
    ADD_FAILURE() << "seed " << seed << " (run again with DZ_SEQ_FIRST=" << seed << " DZ_SEQ_SEEDS=1):" << text
                  << more;
}

// The seeds a run takes: a fixed few by default (a few seconds under
// ThreadSanitizer, with eight suites at once); DZ_SEQ_SEEDS=N runs N seeds
// from DZ_SEQ_FIRST (default 1), to search by hand for a failing one.
inline std::vector<std::uint64_t> seeds(int byDefault) {
    int count = byDefault;
    std::uint64_t first = 1;
    if (const char* n = std::getenv("DZ_SEQ_SEEDS")) count = std::atoi(n);
    if (const char* f = std::getenv("DZ_SEQ_FIRST")) first = std::strtoull(f, nullptr, 10);
    std::vector<std::uint64_t> out;
    for (int i = 0; i < count; ++i) out.push_back(first + static_cast<std::uint64_t>(i));
    return out;
}

// Runs one driver a seed, made by `make(seed, folder)`, in a folder of the
// run's own that is removed after: its run's faults and those of letting it
// go are reported together.
template <class Make>
void runSeeds(const std::string& name, Make make) {
    const std::string folder = testing::TempDir() + name + "-" + std::to_string(::getpid());
    std::filesystem::create_directories(folder);
    for (auto seed : seeds(4)) {
        auto driver = make(seed, folder);
        auto faults = driver->run();
        for (auto& f : driver->released()) faults.push_back(f);
        report(seed, faults);
    }
    std::filesystem::remove_all(folder);
}

} // namespace sequences
