/*
 * Compiles Oniguruma expressions in UTF-8 and finds literal, regex or per-character matches, each
 * time as a list of spans that alternate gaps and matches and cover the whole text. split_spans
 * turns such a list into the pieces kept under a split behavior, and replace_matches rebuilds the
 * text with each match replaced. The library is initialised once, before the first compile.
 */
#include "tokenizer/pattern.hpp"

#include <oniguruma.h>

#include <algorithm>
#include <mutex>

#include "tokenizer/unicode.hpp"

namespace ost::tok {

namespace {

void init_onig() {
  static std::once_flag once;
  // call_once runs the initialisation a single time, even when compile is called from several
  // threads.
  std::call_once(once, [] {
    OnigEncoding enc = ONIG_ENCODING_UTF8;
    onig_initialize(&enc, 1);
  });
}

}  // namespace

std::expected<std::shared_ptr<Regex>, std::string> Regex::compile(std::string_view pattern) {
  init_onig();
  regex_t* re = nullptr;
  OnigErrorInfo info{};
  auto p = reinterpret_cast<const OnigUChar*>(pattern.data());
  int r = onig_new(&re, p, p + pattern.size(), ONIG_OPTION_NONE, ONIG_ENCODING_UTF8,
                   ONIG_SYNTAX_ONIGURUMA, &info);
  if (r != ONIG_NORMAL) {
    OnigUChar msg[ONIG_MAX_ERROR_MESSAGE_LEN];
    onig_error_code_to_str(msg, r, &info);
    return std::unexpected("bad regular expression \"" + std::string(pattern) +
                           "\": " + reinterpret_cast<char*>(msg));
  }
  // Shared so copies of a Pattern use one compiled expression; the destructor frees it once.
  return std::shared_ptr<Regex>(new Regex(re));
}

Regex::~Regex() { onig_free(static_cast<regex_t*>(re_)); }

// Each search starts at pos. An empty match ending where the previous match ended is skipped by
// moving one code point (one byte past the end), so the loop ends. Example, "a*" on "ba": (0,0) is
// kept, the repeat at 0 is skipped, (1,2) is kept, the empty match at 2 is skipped, and pos=3
// stops the loop.
std::vector<std::pair<std::size_t, std::size_t>> Regex::find_all(std::string_view text) const {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  auto re = static_cast<regex_t*>(re_);
  OnigRegion* region = onig_region_new();
  auto str = reinterpret_cast<const OnigUChar*>(text.data());
  auto end = str + text.size();
  std::size_t pos = 0;
  bool have_last = false;
  std::size_t last_end = 0;
  while (pos <= text.size()) {
    onig_region_clear(region);
    int r = onig_search(re, str, end, str + pos, end, region, ONIG_OPTION_NONE);
    // A negative result (no match or an error) ends the search.
    if (r < 0) break;
    auto s = static_cast<std::size_t>(region->beg[0]);
    auto e = static_cast<std::size_t>(region->end[0]);
    if (s == e && have_last && last_end == e) {
      pos += pos < text.size() ? cp_len(static_cast<unsigned char>(text[pos])) : 1;
      continue;
    }
    pos = e;
    have_last = true;
    last_end = e;
    out.emplace_back(s, e);
  }
  onig_region_free(region, 1);
  return out;
}

std::expected<Pattern, std::string> Pattern::regex(std::string_view re) {
  auto r = Regex::compile(re);
  if (!r) return std::unexpected(r.error());
  Pattern p;
  p.regex_ = std::move(*r);
  return p;
}

std::expected<Pattern, std::string> Pattern::from_json(const nlohmann::json& j) {
  if (!j.is_object()) return std::unexpected(std::string("pattern must be an object"));
  if (j.contains("String")) return literal(j.at("String").get<std::string>());
  if (j.contains("Regex")) return regex(j.at("Regex").get<std::string>());
  return std::unexpected(std::string("pattern must be {\"String\": ...} or {\"Regex\": ...}"));
}

// Empty text gives one empty gap, so callers always get at least one span. add puts the gap before
// each match. Example, literal "ab" in "xabab": gap [0,1), match [1,3), match [3,5).
std::vector<Span> Pattern::find_matches(std::string_view text) const {
  std::vector<Span> spans;
  if (text.empty()) {
    spans.push_back({0, 0, false});
    return spans;
  }
  std::size_t prev = 0;
  auto add = [&](std::size_t s, std::size_t e) {
    if (prev != s) spans.push_back({prev, s, false});
    spans.push_back({s, e, true});
    prev = e;
  };
  if (regex_) {
    for (auto [s, e] : regex_->find_all(text)) add(s, e);
  } else if (!literal_.empty()) {
    for (std::size_t at = text.find(literal_); at != std::string_view::npos;
         at = text.find(literal_, at + literal_.size())) {
      add(at, at + literal_.size());
    }
  }
  if (prev != text.size()) spans.push_back({prev, text.size(), false});
  return spans;
}

std::vector<Span> find_char_matches(std::string_view text,
                                    const std::function<bool(char32_t)>& pred) {
  std::vector<Span> spans;
  if (text.empty()) {
    spans.push_back({0, 0, false});
    return spans;
  }
  std::size_t last = 0;
  // Each matching code point becomes a one-character match, with the unmatched run before it as a
  // gap.
  for (std::size_t i = 0; i < text.size();) {
    std::size_t b = i;
    char32_t c = next_cp(text, i);
    if (pred(c)) {
      if (last < b) spans.push_back({last, b, false});
      spans.push_back({b, i, true});
      last = i;
    }
  }
  if (last < text.size()) spans.push_back({last, text.size(), false});
  return spans;
}

std::expected<Behavior, std::string> behavior_from_json(const nlohmann::json& j) {
  auto s = j.get<std::string>();
  if (s == "Removed") return Behavior::Removed;
  if (s == "Isolated") return Behavior::Isolated;
  if (s == "MergedWithPrevious") return Behavior::MergedWithPrevious;
  if (s == "MergedWithNext") return Behavior::MergedWithNext;
  if (s == "Contiguous") return Behavior::Contiguous;
  return std::unexpected("unknown split behavior \"" + s + "\"");
}

std::vector<std::pair<std::size_t, std::size_t>> split_spans(std::vector<Span> spans,
                                                             Behavior behavior, bool invert) {
  if (invert) {
    for (auto& s : spans) s.is_match = !s.is_match;
  }
  // Pieces as (span, remove).
  std::vector<Span> acc;
  acc.reserve(spans.size());
  switch (behavior) {
    case Behavior::Isolated:
      for (auto& s : spans) acc.push_back({s.start, s.end, false});
      break;
    case Behavior::Removed:
      // Spans are kept as they are, so every match is dropped and only gaps survive.
      acc = std::move(spans);
      break;
    case Behavior::Contiguous: {
      bool prev_match = false;
      for (auto& s : spans) {
        // Runs of matches join into one piece (and runs of gaps into one).
        if (s.is_match == prev_match && !acc.empty()) {
          acc.back().end = s.end;
        } else {
          acc.push_back({s.start, s.end, false});
        }
        prev_match = s.is_match;
      }
      break;
    }
    case Behavior::MergedWithPrevious: {
      bool prev_match = false;
      for (auto& s : spans) {
        // A match joins the piece before it unless that piece is itself a match. Example: gap
        // [0,3), match [3,4), gap [4,7) give [0,4) and [4,7).
        if (s.is_match && !prev_match && !acc.empty()) {
          acc.back().end = s.end;
        } else {
          acc.push_back({s.start, s.end, false});
        }
        prev_match = s.is_match;
      }
      break;
    }
    case Behavior::MergedWithNext: {
      bool prev_match = false;
      // Mirror of the previous case: walking backward, a match joins the piece after it, giving
      // [0,3) and [3,7) for the same spans; the reverse restores text order.
      for (auto it = spans.rbegin(); it != spans.rend(); ++it) {
        if (it->is_match && !prev_match && !acc.empty()) {
          acc.back().start = it->start;
        } else {
          acc.push_back({it->start, it->end, false});
        }
        prev_match = it->is_match;
      }
      std::reverse(acc.begin(), acc.end());
      break;
    }
  }
  std::vector<std::pair<std::size_t, std::size_t>> out;
  out.reserve(acc.size());
  for (auto& s : acc) {
    // Empty pieces are dropped as well as removed ones.
    if (!s.is_match && s.end > s.start) out.emplace_back(s.start, s.end);
  }
  return out;
}

std::string replace_matches(std::string_view text, const std::vector<Span>& spans,
                            std::string_view content) {
  std::string out;
  out.reserve(text.size());
  for (auto& s : spans) {
    if (s.is_match) {
      out += content;
    } else {
      out += text.substr(s.start, s.end - s.start);
    }
  }
  return out;
}

}  // namespace ost::tok
