#pragma once
#include <string>

#include <tl/expected.hpp>

namespace platform::media {

// A failure of the media layer, with a sentence a user can read.
struct MediaError {
    std::string description;
    const std::string& localizedDescription() const { return description; }
};

template <class T>
using MediaResult = tl::expected<T, MediaError>;

inline tl::unexpected<MediaError> mediaFailure(std::string description) {
    return tl::unexpected<MediaError>(MediaError{std::move(description)});
}

} // namespace platform::media
