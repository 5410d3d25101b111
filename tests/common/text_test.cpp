/*
 * Tests the UTF-8 helpers and the text utilities with tables of inputs and expected results. They
 * cover validity checking and lossy repair of ill-formed bytes, and stepping through valid text,
 * where several decoders must agree on each sequence. They also cover trimming Unicode white space
 * from both ends and rendering a byte count as MB or GB text. Each loop passes the case's label or
 * input to the failure message, so the failing row is named.
 */
#include "common/text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "common/utf8.hpp"

namespace ost {
namespace {

// Every way a sequence can be ill-formed, with the repair the lossy form makes of it.
TEST(Utf8, ChecksAndRepairsEachKindOfIllFormedSequence) {
  // Each row gives the input bytes, whether valid_utf8 must accept them, and the exact string
  // lossy_utf8 must return. The overlong C0 80 becomes two U+FFFD, one per byte, but the truncated
  // tail E2 82 becomes a single U+FFFD.
  struct Case {
    const char* what;
    std::string bytes;
    bool valid;
    std::string lossy;
  };
  const Case cases[] = {
      {"empty", "", true, ""},
      {"ASCII", "plain text", true, "plain text"},
      {"two to four bytes", "é€🙂", true, "é€🙂"},
      {"largest code point", "\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF"},
      {"lone continuation byte", "a\x80z", false, "a\uFFFDz"},
      {"overlong two-byte form", "\xC0\x80", false, "\uFFFD\uFFFD"},
      {"overlong three-byte form", "\xE0\x80\x80", false, "\uFFFD\uFFFD\uFFFD"},
      {"surrogate", "\xED\xA0\x80", false, "\uFFFD\uFFFD\uFFFD"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false, "\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"lead byte F5", "\xF5", false, "\uFFFD"},
      {"cut short at the end", "a\xE2\x82", false, "a\uFFFD"},
      {"cut short before ASCII", "\xF0\x9F\x99x", false, "\uFFFDx"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(valid_utf8(c.bytes), c.valid) << c.what;
    EXPECT_EQ(lossy_utf8(c.bytes), c.lossy) << c.what;
  }
}

TEST(Utf8, SteppingValidTextAgreesWithTheCheckingDecoder) {
  const std::string text = "aé€🙂\x7F\xDF\xBF\xEF\xBF\xBF\xF4\x8F\xBF\xBF";
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  std::string rebuilt;
  std::size_t i = 0, count = 0;
  while (i < text.size()) {
    char32_t checked = 0;
    // utf8_sequence returns the sequence length, never 0 for this valid text, and writes the
    // decoded code point into checked. cp_len, which reads only the lead byte, and next_cp, which
    // advances j, must both agree with it.
    const std::size_t len = utf8_sequence(p + i, text.size() - i, checked);
    ASSERT_NE(len, 0u) << i;
    EXPECT_EQ(cp_len(p[i]), len) << i;
    std::size_t j = i;
    EXPECT_EQ(next_cp(text, j), checked) << i;
    EXPECT_EQ(j, i + len) << i;
    // Re-encoding every decoded code point must rebuild the input exactly, and the number of steps
    // must equal count_cps.
    append_cp(rebuilt, checked);
    i += len;
    ++count;
  }
  EXPECT_EQ(rebuilt, text);
  EXPECT_EQ(count_cps(text), count);
}

TEST(TrimUnicodeSpace, DropsWhiteSpaceOfEveryKindAtBothEndsOnly) {
  struct Case {
    std::string text;
    std::string trimmed;
  };
  // The last three rows expect trimming to stop at ill-formed bytes and keep them, at either end.
  const Case cases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {"\u00A0\u3000name\u2028\u205F", "name"},
      {"\u0085\u1680\u2000x y\u200A\u202F", "x y"},
      {"\u200Bkept\u200B", "\u200Bkept\u200B"},  // a zero-width space is no white space
      {" qwen2.5:7b \n", "qwen2.5:7b"},
      // Trimming stops at an ill-formed sequence.
      {" \x80 a ", "\x80 a"},
      {" a\xE2\x80", "a\xE2\x80"},
      {"a \xC2", "a \xC2"},
  };
  for (const Case& c : cases) EXPECT_EQ(trim_unicode_space(c.text), c.trimmed) << c.text;
}

// The rows expect whole megabytes of 10^6 bytes, rounded down, up to and including 10^9 bytes.
// Above that the result is gigabytes with one decimal: 1,000,000,000 gives "1000 MB", but one more
// byte gives "1.0 GB". The largest uint64_t must print without wrapping.
TEST(SizeText, MegabytesUpToOneGigabyteThenOneDecimal) {
  struct Case {
    std::uint64_t bytes;
    const char* want;
  } cases[] = {
      {0, "0 MB"},
      {999'999, "0 MB"},
      {1'000'000, "1 MB"},
      {639'999'999, "639 MB"},
      {1'000'000'000, "1000 MB"},
      {1'000'000'001, "1.0 GB"},
      {1'250'000'000, "1.2 GB"},
      {1'350'000'000, "1.4 GB"},
      {1'500'000'000, "1.5 GB"},
      {4'683'087'332, "4.7 GB"},
      {7'960'000'000, "8.0 GB"},
      {13'020'000'000, "13.0 GB"},
      {18'446'744'073'709'551'615ull, "18446744073.7 GB"},
  };
  for (const auto& c : cases) EXPECT_EQ(size_text(c.bytes), c.want) << c.bytes;
}

}  // namespace
}  // namespace ost
