#pragma once
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace ost::zip {

// Decodes one whole Deflate64 stream: Deflate with a 64 KiB window, length code 285 meaning
// 3 + a 16-bit extra value, and distance codes 30 and 31 (14 extra bits each). Output that would
// grow beyond `limit` bytes is an error; so is a stream that ends before its final block does.
// Input after the final block is ignored.
std::expected<std::string, std::string> inflate64(std::string_view in, std::uint64_t limit);

}  // namespace ost::zip
