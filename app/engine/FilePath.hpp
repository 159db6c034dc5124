#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace plenzo {

// File-system path pieces as the application names them: the last component, the
// extension after its last dot (empty when there is none), and the rest.
std::string lastPathComponent(std::string_view path);
std::string pathExtension(std::string_view path);
std::string deletingPathExtension(std::string_view name);
std::string deletingLastPathComponent(std::string_view path);
std::string appendingPathComponent(std::string_view folder, std::string_view name);

// Length of the valid UTF-8 sequence that starts at `at` in `bytes`, or 0 when the
// byte there starts none (a stray byte of a name that is not UTF-8).
std::size_t utf8SequenceLength(std::string_view bytes, std::size_t at);

// Unicode lower-casing of UTF-8 text (invalid UTF-8 comes out as U+FFFD).
std::string lowercased(std::string_view text);

} // namespace plenzo
