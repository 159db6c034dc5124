#pragma once
#include <atomic>
#include <cstdint>

namespace platform {

// Counts of units done and to do, safe to update and read from any thread.
class Progress {
public:
    static constexpr std::int64_t unknownCount = -1;

    explicit Progress(std::int64_t totalUnitCount = unknownCount) : total_(totalUnitCount) {}
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    std::int64_t totalUnitCount() const { return total_.load(); }
    void setTotalUnitCount(std::int64_t total) { total_.store(total); }
    std::int64_t completedUnitCount() const { return completed_.load(); }
    void setCompletedUnitCount(std::int64_t completed) { completed_.store(completed); }
    void addCompletedUnitCount(std::int64_t units) { completed_.fetch_add(units); }

    // completed / total clamped to 0...1; 0 while the total is 0 or unknown.
    double fractionCompleted() const;
    bool isFinished() const;

private:
    std::atomic<std::int64_t> total_;
    std::atomic<std::int64_t> completed_{0};
};

} // namespace platform
