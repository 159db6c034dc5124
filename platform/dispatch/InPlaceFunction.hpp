#pragma once
// A move-only callable that keeps small closures in the object itself.
//
// Most closures handed between threads here capture two to four shared
// pointers; std::function would put each of them on the heap, to be freed on
// another thread. A closure of up to `Room` bytes lives in place; a larger one
// still goes to the heap. Calling an empty one throws std::bad_function_call,
// as std::function does.
#include <cstddef>
#include <functional>
#include <new>
#include <type_traits>
#include <utility>

namespace platform {

template <class Signature, std::size_t Room = 64>
class InPlaceFunction;

template <class R, class... A, std::size_t Room>
class InPlaceFunction<R(A...), Room> {
public:
    InPlaceFunction() noexcept = default;
    InPlaceFunction(std::nullptr_t) noexcept {} // NOLINT: converts like std::function
    template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, InPlaceFunction> &&
                                                std::is_invocable_r_v<R, std::decay_t<F>&, A...>>>
    InPlaceFunction(F&& f) { // NOLINT: converts like std::function
        using D = std::decay_t<F>;
        if constexpr (fitsInPlace<D>) {
            ::new (static_cast<void*>(room_)) D(std::forward<F>(f));
            ops_ = &inPlace<D>;
        } else {
            ::new (static_cast<void*>(room_)) D*(new D(std::forward<F>(f)));
            ops_ = &onHeap<D>;
        }
    }
    InPlaceFunction(InPlaceFunction&& other) noexcept { take(other); }
    InPlaceFunction& operator=(InPlaceFunction&& other) noexcept {
        if (this != &other) {
            reset();
            take(other);
        }
        return *this;
    }
    InPlaceFunction(const InPlaceFunction&) = delete;
    InPlaceFunction& operator=(const InPlaceFunction&) = delete;
    ~InPlaceFunction() { reset(); }

    explicit operator bool() const noexcept { return ops_ != nullptr; }
    R operator()(A... args) {
        if (!ops_) throw std::bad_function_call();
        return ops_->call(room_, std::forward<A>(args)...);
    }

private:
    struct Ops {
        R (*call)(void*, A&&...);
        void (*relocate)(void* from, void* to) noexcept; // moves into `to`, ends `from`
        void (*destroy)(void*) noexcept;
    };
    template <class D>
    static R invoke(D& f, A&&... args) {
        if constexpr (std::is_void_v<R>) std::invoke(f, std::forward<A>(args)...);
        else return std::invoke(f, std::forward<A>(args)...);
    }
    template <class D>
    static constexpr bool fitsInPlace = sizeof(D) <= Room && alignof(D) <= alignof(std::max_align_t) &&
                                        std::is_nothrow_move_constructible_v<D>;
    template <class D>
    static constexpr Ops inPlace = {
        [](void* p, A&&... args) -> R { return invoke(*static_cast<D*>(p), std::forward<A>(args)...); },
        [](void* from, void* to) noexcept {
            D* f = static_cast<D*>(from);
            ::new (to) D(std::move(*f));
            f->~D();
        },
        [](void* p) noexcept { static_cast<D*>(p)->~D(); }};
    template <class D>
    static constexpr Ops onHeap = {
        [](void* p, A&&... args) -> R { return invoke(**static_cast<D**>(p), std::forward<A>(args)...); },
        [](void* from, void* to) noexcept { ::new (to) D*(*static_cast<D**>(from)); },
        [](void* p) noexcept { delete *static_cast<D**>(p); }};

    void take(InPlaceFunction& other) noexcept {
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

} // namespace platform
