#pragma once
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace ost::zip {

// Compression methods this reader decodes (the numbers stored in the archive).
enum class Method : std::uint16_t {
  stored = 0,
  deflate = 8,
  deflate64 = 9,
  bzip2 = 12,
  lzma = 14,
  zstd = 93,
  xz = 95,
};

bool method_supported(std::uint16_t method);

// How much room to reserve for the output of an entry of the declared size: all of it, so that
// the output is never moved while it grows, but no more than 64 MiB up front, so that a size
// that lies costs nothing much (the pages are only touched when written).
constexpr std::uint64_t kMaxReserve = std::uint64_t{64} << 20;
inline std::size_t output_reserve(std::uint64_t size) {
  return static_cast<std::size_t>(size < kMaxReserve ? size : kMaxReserve);
}

// Decodes an entry's compressed data. `size` is the declared uncompressed size: output beyond
// it is an error, so a small entry can never expand without bound. `lzma_end_marker` is the
// entry's flag saying that LZMA data ends with an end marker instead of at the declared size.
// Errors describe the damage; the caller adds which entry it was.
std::expected<std::string, std::string> decode(std::uint16_t method, std::string_view data,
                                               std::uint64_t size, bool lzma_end_marker);

}  // namespace ost::zip
