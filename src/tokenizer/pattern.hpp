#pragma once
// Patterns that find pieces of a text: literal strings, Oniguruma regular expressions and
// character classes, and the ways of splitting a text around their matches.
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace ost::tok {

struct Span {
  std::size_t start, end;
  bool is_match;
};

// A compiled Oniguruma expression (UTF-8, the library's default syntax).
class Regex {
 public:
  static std::expected<std::shared_ptr<Regex>, std::string> compile(std::string_view pattern);
  ~Regex();
  // Non-overlapping matches left to right; an empty match right after the previous match is
  // skipped.
  std::vector<std::pair<std::size_t, std::size_t>> find_all(std::string_view text) const;

 private:
  explicit Regex(void* re) : re_(re) {}
  void* re_;
};

// A "String" or "Regex" pattern as written in the file: {"String": s} or {"Regex": r}.
class Pattern {
 public:
  static std::expected<Pattern, std::string> from_json(const nlohmann::json& j);
  static std::expected<Pattern, std::string> regex(std::string_view re);
  static Pattern literal(std::string s) {
    Pattern p;
    p.literal_ = std::move(s);
    return p;
  }
  // The text cut into matches and gaps covering all of it.
  std::vector<Span> find_matches(std::string_view text) const;

 private:
  std::string literal_;
  std::shared_ptr<Regex> regex_;
};

// Every character for which pred holds is a match of its own.
std::vector<Span> find_char_matches(std::string_view text,
                                    const std::function<bool(char32_t)>& pred);

enum class Behavior { Removed, Isolated, MergedWithPrevious, MergedWithNext, Contiguous };
std::expected<Behavior, std::string> behavior_from_json(const nlohmann::json& j);

// The non-empty pieces left after applying behavior to the matches (invert swaps matches and
// gaps first), as [start, end) byte ranges of the text.
std::vector<std::pair<std::size_t, std::size_t>> split_spans(std::vector<Span> spans,
                                                             Behavior behavior, bool invert);

// Every match replaced by content.
std::string replace_matches(std::string_view text, const std::vector<Span>& spans,
                            std::string_view content);

}  // namespace ost::tok
