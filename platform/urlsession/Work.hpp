#pragma once
// A move-only callable that keeps small closures in place. Internal to platform/urlsession.
//
// The transfer thread queues a few closures for every request (commands to
// itself, events for the delegate); most capture two to four shared pointers,
// which std::function would put on the heap. Here they live in the object.
#include <cstddef>
#include <functional>
#include <new>
#include <type_traits>
#include <utility>

namespace platform::engine {

template <class Signature, std::size_t Room = 64>
class Work;

template <class R, class... A, std::size_t Room>
class Work<R(A...), Room> {
public:
    Work() noexcept = default;
    Work(std::nullptr_t) noexcept {}
    template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, Work> &&
                                                std::is_invocable_r_v<R, std::decay_t<F>&, A...>>>
    Work(F&& f) { // NOLINT: converts like std::function
        using D = std::decay_t<F>;
        if constexpr (fitsInPlace<D>) {
            ::new (static_cast<void*>(room_)) D(std::forward<F>(f));
            ops_ = &inPlace<D>;
        } else {
            ::new (static_cast<void*>(room_)) D*(new D(std::forward<F>(f)));
            ops_ = &onHeap<D>;
        }
    }
    Work(Work&& other) noexcept { take(other); }
    Work& operator=(Work&& other) noexcept {
        if (this != &other) {
            reset();
            take(other);
        }
        return *this;
    }
    Work(const Work&) = delete;
    Work& operator=(const Work&) = delete;
    ~Work() { reset(); }

    explicit operator bool() const noexcept { return ops_ != nullptr; }
    R operator()(A... args) { return ops_->call(room_, std::forward<A>(args)...); }

private:
    struct Ops {
        R (*call)(void*, A&&...);
        void (*relocate)(void* from, void* to) noexcept; // moves into `to`, ends `from`
        void (*destroy)(void*) noexcept;
    };
    template <class D>
    static constexpr bool fitsInPlace = sizeof(D) <= Room && alignof(D) <= alignof(std::max_align_t) &&
                                        std::is_nothrow_move_constructible_v<D>;
    template <class D>
    static constexpr Ops inPlace = {
        [](void* p, A&&... args) -> R { return std::invoke(*static_cast<D*>(p), std::forward<A>(args)...); },
        [](void* from, void* to) noexcept {
            D* f = static_cast<D*>(from);
            ::new (to) D(std::move(*f));
            f->~D();
        },
        [](void* p) noexcept { static_cast<D*>(p)->~D(); }};
    template <class D>
    static constexpr Ops onHeap = {
        [](void* p, A&&... args) -> R { return std::invoke(**static_cast<D**>(p), std::forward<A>(args)...); },
        [](void* from, void* to) noexcept { ::new (to) D*(*static_cast<D**>(from)); },
        [](void* p) noexcept { delete *static_cast<D**>(p); }};

    void take(Work& other) noexcept {
        if (!other.ops_) return;
        other.ops_->relocate(other.room_, room_);
        ops_ = std::exchange(other.ops_, nullptr);
    }
    void reset() noexcept {
        if (auto* ops = std::exchange(ops_, nullptr)) ops->destroy(room_);
    }

    alignas(std::max_align_t) unsigned char room_[Room];
    const Ops* ops_ = nullptr;
};

} // namespace platform::engine
