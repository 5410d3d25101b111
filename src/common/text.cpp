/*
 * Text helpers: trimming uses the strict UTF-8 decoder with ICU's white-space test, lower-casing
 * takes an ASCII shortcut before ICU's full mapping, and sizes use decimal units.
 */
#include "common/text.hpp"

#include <fmt/format.h>
#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/uchar.h>

#include <algorithm>

#include "common/utf8.hpp"

namespace ost {

std::string_view trim_unicode_space(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  auto space = [](char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0; };
  std::size_t start = 0, end = s.size();
  char32_t c = 0;
  while (start < end) {
    std::size_t n = utf8_sequence(p + start, end - start, c);
    if (n == 0 || !space(c)) break;
    start += n;
  }
  while (end > start) {
    std::size_t at = end - 1;
    while (at > start && end - at < 4 && (p[at] & 0xC0) == 0x80) --at;
    std::size_t n = utf8_sequence(p + at, end - at, c);
    if (n != end - at || !space(c)) break;
    end = at;
  }
  return s.substr(start, end - start);
}

std::string lower_text(std::string_view text) {
  bool ascii = std::all_of(text.begin(), text.end(),
                           [](char ch) { return static_cast<unsigned char>(ch) < 0x80; });
  if (ascii) {
    std::string out(text);
    for (char& ch : out)
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + ('a' - 'A'));
    return out;
  }
  std::string out;
  out.reserve(text.size());
  icu::StringByteSink<std::string> sink(&out);
  UErrorCode err = U_ZERO_ERROR;
  // The root locale: the language-independent full mapping, with the final-sigma rule.
  icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(text.data(), static_cast<int32_t>(text.size())),
                            sink, nullptr, err);
  // On an ICU error the input comes back unchanged.
  if (U_FAILURE(err)) return std::string(text);
  return out;
}

std::string size_text(std::uint64_t bytes) {
  // Megabytes are truncated, so 999,999 bytes gives "0 MB" and exactly 1,000,000,000 gives "1000
  // MB"; 1,500,000,000 gives "1.5 GB".
  if (bytes <= 1'000'000'000ULL) return fmt::format("{} MB", bytes / 1'000'000ULL);
  return fmt::format("{:.1f} GB", static_cast<double>(bytes) / 1e9);
}

}  // namespace ost
