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

// Replaces a file whole so that a crash at any moment leaves either its old content or the new:
// the bytes go to "{path}.{pid}.tmp" beside it, are flushed to the disk, and the temporary is
// renamed over path. On failure the temporary is removed and path is untouched.
std::expected<void, std::string> replace_file(const std::filesystem::path& path,
                                              std::string_view bytes);

// Removes the temporaries that replace_file left beside path when a process died while saving:
// files named "{name of path}.{pid}.tmp" whose process no longer runs. Errors are ignored.
void remove_stale_temporaries(const std::filesystem::path& path);

}  // namespace ost
