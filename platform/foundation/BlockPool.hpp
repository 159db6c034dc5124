#pragma once
// Equal-sized blocks kept for objects that are made and dropped in bursts.
//
// A session keeps many transfers in flight, each with a few objects of the
// same size that live as long as it does. When a burst of them ends together,
// the allocator's per-thread cache takes only a handful of each size and
// sends the rest through its slower general bins, and the next burst pays
// for that again. A pool per block size keeps those blocks for the next
// objects of the same type. It is safe from any thread (an object may be
// dropped on another thread than the one that made it) and holds at most
// `kKept` free blocks of a size; further ones go back to the allocator.
// Each thread keeps a few blocks of its own in front of it, taken and given
// back without the lock: on the thread that makes and drops most of them (a
// session's transfer thread) the pool costs about what the allocator's own
// per-thread cache would.
#include <algorithm>
#include <cstddef>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

namespace platform {

template <std::size_t Size, std::size_t Align>
class BlockPool {
public:
    static constexpr std::size_t kKept = 256;
    // Blocks a thread keeps for itself: a burst of a loop turn's worth, about
    // 16 KiB of each size at most.
    static constexpr std::size_t kLocal = std::clamp<std::size_t>((16 << 10) / Size, 8, 64);

    static BlockPool& shared() {
        // Never destroyed: objects dropped during exit may still hand blocks back.
        static auto* pool = new BlockPool;
        return *pool;
    }

    void* take() {
        if (local_.count > 0) return local_.blocks[--local_.count];
        {
            std::lock_guard lock(mutex_);
            if (!free_.empty()) {
                void* block = free_.back();
                free_.pop_back();
                return block;
            }
        }
        if constexpr (Align > __STDCPP_DEFAULT_NEW_ALIGNMENT__) return ::operator new(Size, std::align_val_t(Align));
        else return ::operator new(Size);
    }

    void give(void* block) noexcept {
        if (!local_.closed && local_.count < kLocal) {
            if (!local_.armed) {
                local_.armed = true;
                (void)&handBack_; // makes the thread's hand-back at its end
            }
            local_.blocks[local_.count++] = block;
            return;
        }
        giveShared(block);
    }

private:
    BlockPool() { free_.reserve(kKept); }

    void giveShared(void* block) noexcept {
        {
            std::lock_guard lock(mutex_);
            if (free_.size() < kKept) {
                free_.push_back(block); // capacity reserved: cannot throw
                return;
            }
        }
        if constexpr (Align > __STDCPP_DEFAULT_NEW_ALIGNMENT__) ::operator delete(block, Size, std::align_val_t(Align));
        else ::operator delete(block, Size);
    }

    // A thread's own blocks. Nothing to destroy, so that it still serves
    // while the thread ends (objects dropped then by its other thread-locals).
    struct Local {
        void* blocks[kLocal];
        std::size_t count;
        bool armed;  // the hand-back below is set up
        bool closed; // the thread is ending: blocks go to the shared pool
    };
    // At the thread's end its blocks go to the shared pool.
    struct HandBack {
        ~HandBack() {
            local_.closed = true;
            while (local_.count > 0) shared().giveShared(local_.blocks[--local_.count]);
        }
    };
    static inline thread_local constinit Local local_{};
    static inline thread_local HandBack handBack_;

    std::mutex mutex_;
    std::vector<void*> free_;
};

// An allocator over BlockPool for std::allocate_shared: single objects come
// from the pool of their (rebound) type's size, arrays from the heap.
template <class T>
struct PoolAllocator {
    using value_type = T;
    PoolAllocator() = default;
    template <class U>
    PoolAllocator(const PoolAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        if (n == 1) return static_cast<T*>(BlockPool<sizeof(T), alignof(T)>::shared().take());
        return std::allocator<T>().allocate(n);
    }
    void deallocate(T* p, std::size_t n) noexcept {
        if (n == 1) BlockPool<sizeof(T), alignof(T)>::shared().give(p);
        else std::allocator<T>().deallocate(p, n);
    }
    template <class U>
    bool operator==(const PoolAllocator<U>&) const noexcept { return true; }
};

// make_shared with the object and its count in one pooled block.
template <class T, class... Args>
std::shared_ptr<T> makePooled(Args&&... args) {
    return std::allocate_shared<T>(PoolAllocator<T>(), std::forward<Args>(args)...);
}

} // namespace platform
