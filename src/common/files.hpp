#pragma once
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace ost {

// Reads a whole file as bytes; the error text is the system's.
std::expected<std::string, std::string> read_file(const std::filesystem::path& path);
// Writes a whole file (created or truncated); the error text is the system's.
std::expected<void, std::string> write_file(const std::filesystem::path& path,
                                            std::string_view bytes);

}  // namespace ost
