#pragma once
// The character classes the tokenizer components rely on.
#include <cstddef>
#include <string>
#include <string_view>

#include "common/utf8.hpp"

namespace ost::tok {

// White_Space property.
bool is_whitespace(char32_t c);
// Word character: alphabetic, mark, decimal digit, connector punctuation or join control.
bool is_word(char32_t c);
// Numeric: categories Nd, Nl, No.
bool is_numeric(char32_t c);
// ASCII punctuation or any category P*.
bool is_punctuation(char32_t c);
// Categories Cc, Cf, Cn, Co, Cs.
bool is_other(char32_t c);
// Category Zs.
bool is_space_separator(char32_t c);
// Category Mn.
bool is_nonspacing_mark(char32_t c);
// Full lowercase mapping of one character, appended to out.
void append_lower(std::string& out, char32_t c);

}  // namespace ost::tok
