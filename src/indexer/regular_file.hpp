#pragma once
// Reading a file the user named, with care: only a regular file, only as much as it held when
// opened, and never waiting on a FIFO or a device.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>
#include <string>
#include <string_view>

#include "common/page_buffer.hpp"

namespace ost {

inline constexpr const char* kNotRegularFile = "Not a regular file";

// The bytes of path when it is a regular file (links followed) of at most max_size bytes; reads
// at most the size it had when opened, so a file that grows meanwhile cannot make it read on.
// Errors: the system's text ("Is a directory" for a folder), "Not a regular file" for a FIFO,
// socket or device, "File too large" when the size is above max_size.
std::expected<std::string, std::string> read_regular_file(
    const std::filesystem::path& path,
    std::uint64_t max_size = std::numeric_limits<std::uint64_t>::max());

// The same into a PageBuffer, for a large file that is read once and dropped soon after.
std::expected<PageBuffer, std::string> read_regular_file_large(
    const std::filesystem::path& path,
    std::uint64_t max_size = std::numeric_limits<std::uint64_t>::max());

}  // namespace ost
