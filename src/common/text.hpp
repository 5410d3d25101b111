#pragma once
// Text helpers every subsystem shares: Unicode trimming, lower-casing and the size text.
#include <cstdint>
#include <string>
#include <string_view>

namespace ost {

// s without Unicode white space (the White_Space property) at either end. Trimming stops at an
// ill-formed UTF-8 sequence.
std::string_view trim_unicode_space(std::string_view s);

// Full Unicode lower-casing (final sigma included).
std::string lower_text(std::string_view text);

// "{} MB" of whole megabytes up to 1,000,000,000 bytes, above that "{:.1f} GB": the size of a
// model file and of an Ollama model alike.
std::string size_text(std::uint64_t bytes);

}  // namespace ost
