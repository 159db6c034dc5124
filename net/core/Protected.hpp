#pragma once
#include <functional>
#include <mutex>
#include <type_traits>
#include <utility>

#ifndef NDEBUG
#include <atomic>
#include <thread>
#include "platform/foundation/Fatal.hpp"
#endif

namespace dz {

// Acquire / release: the two operations every lock of the library offers.
class Lock {
public:
    virtual ~Lock() = default;
    virtual void lock() = 0;
    virtual void unlock() = 0;

    // Runs `body` with the lock held; the lock is released on every way out,
    // and an exception from `body` reaches the caller after the release.
    template <class F>
    decltype(auto) around(F&& body) {
        lock();
        struct Release {
            Lock& l;
            ~Release() { l.unlock(); }
        } release{*this};
        return std::forward<F>(body)();
    }
};

// A cheap non-recursive lock. Debug builds stop the process when the owner
// tries to take it a second time instead of deadlocking silently.
class UnfairLock final : public Lock {
public:
    UnfairLock() = default;
    UnfairLock(const UnfairLock&) = delete;
    UnfairLock& operator=(const UnfairLock&) = delete;

    void lock() override {
#ifndef NDEBUG
        if (owner_.load(std::memory_order_relaxed) == std::this_thread::get_id())
            platform::fatalError("UnfairLock: recursive acquisition");
#endif
        mutex_.lock();
#ifndef NDEBUG
        owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
#endif
    }
    void unlock() override {
#ifndef NDEBUG
        owner_.store(std::thread::id(), std::memory_order_relaxed);
#endif
        mutex_.unlock();
    }

private:
    std::mutex mutex_;
#ifndef NDEBUG
    std::atomic<std::thread::id> owner_{};
#endif
};

// A value that is only ever read or written while its own lock is held.
// Every access is one short closure; no two cells share a lock.
template <class Value>
class Protected final {
public:
    Protected() = default;
    explicit Protected(Value initial) : value_(std::move(initial)) {}
    Protected(const Protected&) = delete;
    Protected& operator=(const Protected&) = delete;

    // Hands `body` the stored value to look at, under the lock, and returns its
    // result. Nothing is copied but what `body` takes: reading the size of a
    // large buffer must not cost a copy of the buffer.
    template <class F>
    auto read(F&& body) const -> std::invoke_result_t<F&, const Value&> {
        return lock_.around([&]() -> decltype(auto) { return body(std::as_const(value_)); });
    }

    // Hands `body` the stored value for modification in place. Changes made
    // before an exception stay made.
    template <class F>
    auto write(F&& body) -> std::invoke_result_t<F&, Value&> {
        return lock_.around([&]() -> decltype(auto) { return body(value_); });
    }

    void writeValue(Value newValue) {
        lock_.around([&] { value_ = std::move(newValue); });
    }

    // Member-style access: one locked step per field.
    template <class M, class V2 = Value>
    M readKeyPath(M V2::*member) const {
        return lock_.around([&] { return value_.*member; });
    }
    template <class M, class V, class V2 = Value>
    void writeKeyPath(M V2::*member, V&& newValue) {
        lock_.around([&] { value_.*member = std::forward<V>(newValue); });
    }

    // The whole value, copied under the lock.
    Value load() const {
        return lock_.around([&] { return value_; });
    }

    // Equality never holds both locks: a cell equals itself without locking,
    // and each side's value is copied under its own lock in turn, so a==b and
    // b==a on two threads cannot deadlock.
    friend bool operator==(const Protected& lhs, const Protected& rhs)
        requires requires(const Value& a, const Value& b) { a == b; }
    {
        if (&lhs == &rhs) return true;
        const Value left = lhs.load();
        const Value right = rhs.load();
        return left == right;
    }

    std::size_t hashValue() const
        requires requires(const Value& v) { std::hash<Value>{}(v); }
    {
        return lock_.around([&] { return std::hash<Value>{}(value_); });
    }

private:
    mutable UnfairLock lock_;
    Value value_{};
};

} // namespace dz
