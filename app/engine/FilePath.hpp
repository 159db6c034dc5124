#pragma once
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

// Unicode lower-casing of UTF-8 text (invalid UTF-8 comes out as U+FFFD).
std::string lowercased(std::string_view text);

} // namespace plenzo
