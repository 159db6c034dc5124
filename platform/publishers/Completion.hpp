#pragma once
#include <optional>
#include <variant>

namespace platform::Subscribers {

// How a publisher ended: finished normally, or failed with an error.
template <class Failure>
class Completion {
public:
    static Completion finished() { return Completion(); }
    static Completion failure(Failure error) { return Completion(std::move(error)); }

    bool isFinished() const { return !error_.has_value(); }
    // The error of a failure; nullptr when finished.
    const Failure* error() const { return error_ ? &*error_ : nullptr; }

private:
    Completion() = default;
    explicit Completion(Failure error) : error_(std::move(error)) {}
    std::optional<Failure> error_;
};

} // namespace platform::Subscribers
