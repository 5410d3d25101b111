/*
 * Builds pre-tokenizers from their JSON description and runs them on a list of pieces, each a text
 * plus a flag saying whether it begins the input. Every pre-tokenizer rewrites the list in place,
 * and most cut each piece through split_pieces, which keeps the flag only on the part starting at
 * offset 0 of a flagged piece. ByteLevel, byte_to_char and char_to_byte share one lazily built
 * table that maps each byte to a printable code point. make_pre_tokenizer picks the class by the
 * object's type field, fills defaults for absent fields and returns an error for any type it does
 * not know.
 */
#include <array>
#include <optional>

#include "tokenizer/components.hpp"
#include "tokenizer/pattern.hpp"
#include "tokenizer/unicode.hpp"

namespace ost::tok {

namespace {

// Bytes 0x21–0x7E, 0xA1–0xAC and 0xAE–0xFF keep their own value as code point. The 68 others
// (0x00–0x20, 0x7F–0xA0 and 0xAD) get 0x100, 0x101, … in byte order, so byte 0x00 becomes 0x100
// and byte 0x20 becomes 0x120; to_char holds each code point's UTF-8.
struct ByteTable {
  std::array<std::string, 256> to_char;
  std::array<char32_t, 256> cp{};
  ByteTable() {
    char32_t next = 0x100;
    for (int b = 0; b < 256; ++b) {
      bool self = (b >= 0x21 && b <= 0x7E) || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE);
      cp[b] = self ? static_cast<char32_t>(b) : next++;
      append_cp(to_char[b], cp[b]);
    }
  }
};

// A function-local static, initialised once on the first call by the language's rule for such
// statics, and shared by ByteLevel, byte_to_char and char_to_byte.
const ByteTable& byte_table() {
  static const ByteTable t;
  return t;
}

// Replaces each piece by the pieces that split_spans keeps of it.
template <class FindSpans>
void split_pieces(Pieces& pieces, FindSpans find, Behavior behavior, bool invert) {
  Pieces out;
  out.reserve(pieces.size());
  for (auto& p : pieces) {
    // A piece may yield several spans or none; each span becomes its own piece, cut from the
    // piece's text by byte offsets.
    for (auto [s, e] : split_spans(find(p.text), behavior, invert)) {
      out.push_back({p.text.substr(s, e - s), p.at_start && s == 0});
    }
  }
  pieces = std::move(out);
}

// Alternatives are tried in order: the listed apostrophe suffixes, an optional space followed by
// letters, by digits or by other non-space characters, whitespace not followed by a non-space,
// then any whitespace. The lookahead leaves the last space of a run to begin the next word, so "a
// b" matches as "a", "  " and " b".
constexpr const char* kGpt2Regex =
    R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";

class ByteLevel : public PreTokenizer {
 public:
  ByteLevel(bool prefix, std::optional<Pattern> re) : prefix_(prefix), re_(std::move(re)) {}
  void pre_tokenize(Pieces& pieces) const override {
    if (prefix_) {
      for (auto& p : pieces) {
        // Every piece, not only the first, gains one leading space unless it is empty or already
        // starts with one.
        if (!p.text.empty() && p.text[0] != ' ') p.text.insert(0, 1, ' ');
      }
    }
    // The split runs on the original UTF-8 text, before bytes are remapped, so the pattern's
    // letter and digit classes see real characters.
    if (re_) {
      split_pieces(
          pieces, [&](const std::string& s) { return re_->find_matches(s); }, Behavior::Isolated,
          false);
    }
    auto& t = byte_table();
    for (auto& p : pieces) {
      std::string m;
      // Every mapped code point is below 0x144 and so takes one or two UTF-8 bytes, which bounds
      // the output at twice the input.
      m.reserve(p.text.size() * 2);
      for (unsigned char b : p.text) m += t.to_char[b];
      p.text = std::move(m);
    }
  }

 private:
  bool prefix_;
  std::optional<Pattern> re_;
};

class Split : public PreTokenizer {
 public:
  Split(Pattern p, Behavior b, bool invert) : p_(std::move(p)), b_(b), invert_(invert) {}
  void pre_tokenize(Pieces& pieces) const override {
    split_pieces(
        pieces, [&](const std::string& s) { return p_.find_matches(s); }, b_, invert_);
  }

 private:
  Pattern p_;
  Behavior b_;
  bool invert_;
};

enum class PrependScheme { Always, First, Never };

class Metaspace : public PreTokenizer {
 public:
  Metaspace(char32_t rep, PrependScheme scheme, bool split)
      : scheme_(scheme), split_(split), rep_cp_(rep) {
    append_cp(rep_, rep);
  }
  void pre_tokenize(Pieces& pieces) const override {
    for (auto& p : pieces) {
      std::string t;
      t.reserve(p.text.size() + rep_.size());
      for (char c : p.text) {
        // Only the ASCII space byte is replaced, and other whitespace stays. With the default
        // replacement U+2581, "a b" becomes "a▁b".
        if (c == ' ') {
          t += rep_;
        } else {
          t += c;
        }
      }
      // Always prepends to every piece, First only to a piece flagged as starting the input, and
      // Never to none. A piece already beginning with the replacement is left alone, so "hello"
      // becomes "▁hello" only once.
      bool prepend =
          scheme_ == PrependScheme::Always || (scheme_ == PrependScheme::First && p.at_start);
      if (prepend && !t.empty() && !t.starts_with(rep_)) t.insert(0, rep_);
      p.text = std::move(t);
    }
    // The cut points are found by comparing whole code points with the replacement, so a
    // multi-byte replacement is matched as one character.
    if (split_) {
      char32_t rep = rep_cp_;
      split_pieces(
          pieces,
          [rep](const std::string& s) {
            return find_char_matches(s, [rep](char32_t c) { return c == rep; });
          },
          Behavior::MergedWithNext, false);
    }
  }

 private:
  PrependScheme scheme_;
  bool split_;
  char32_t rep_cp_;
  std::string rep_;
};

class CharSplit : public PreTokenizer {
 public:
  CharSplit(bool (*pred)(char32_t), Behavior b) : pred_(pred), b_(b) {}
  void pre_tokenize(Pieces& pieces) const override {
    auto pred = pred_;
    split_pieces(
        pieces, [pred](const std::string& s) { return find_char_matches(s, pred); }, b_, false);
  }

 private:
  bool (*pred_)(char32_t);
  Behavior b_;
};

// Keeps runs of word characters and runs of other non-space characters.
class Whitespace : public PreTokenizer {
 public:
  void pre_tokenize(Pieces& pieces) const override {
    Pieces out;
    for (auto& p : pieces) {
      const std::string& s = p.text;
      std::size_t i = 0;
      while (i < s.size()) {
        std::size_t start = i;
        char32_t c = next_cp(s, i);
        // A whitespace code point that is not a word character is dropped. next_cp has already
        // moved i past it, so the loop just continues.
        if (is_whitespace(c) && !is_word(c)) continue;
        bool word = is_word(c);
        std::size_t end = i;
        while (end < s.size()) {
          std::size_t j = end;
          char32_t d = next_cp(s, j);
          bool dw = is_word(d);
          // A word run ends at the first non-word code point; any other run ends at a word code
          // point or at whitespace. So "hi, you!" gives "hi", ",", "you", "!".
          if (word ? !dw : (dw || is_whitespace(d))) break;
          end = j;
        }
        out.push_back({s.substr(start, end - start), p.at_start && start == 0});
        i = end;
      }
    }
    pieces = std::move(out);
  }
};

class SequencePre : public PreTokenizer {
 public:
  explicit SequencePre(std::vector<std::unique_ptr<PreTokenizer>> v) : v_(std::move(v)) {}
  void pre_tokenize(Pieces& pieces) const override {
    // Each stage receives the pieces the previous one produced, in the order the JSON lists them.
    for (auto& p : v_) p->pre_tokenize(pieces);
  }

 private:
  std::vector<std::unique_ptr<PreTokenizer>> v_;
};

bool is_digit_char(char32_t c) { return is_numeric(c); }
bool is_ws_char(char32_t c) { return is_whitespace(c); }
bool is_punct_char(char32_t c) { return is_punctuation(c); }

// Accepts a string of exactly one code point and returns that code point; an empty string fails
// before any counting.
Result<char32_t> single_char(const json& j, const char* what) {
  auto s = j.get<std::string>();
  if (s.empty() || count_cps(s) != 1) return fail(std::string(what) + " must be one character");
  std::size_t i = 0;
  return next_cp(s, i);
}

}  // namespace

const std::string& byte_to_char(unsigned char b) { return byte_table().to_char[b]; }

int char_to_byte(char32_t c) {
  // Inverse of the byte table, built once. The 0x144 slots cover code points up to 0x143, the last
  // one given to a non-self byte, and every other slot stays -1. For example char_to_byte(0x120)
  // is 0x20, while char_to_byte(0x20) is -1 because byte 0x20 is not mapped to itself.
  static const auto rev = [] {
    std::array<int, 0x144> r;
    r.fill(-1);
    auto& t = byte_table();
    for (int b = 0; b < 256; ++b) r[t.cp[b]] = b;
    return r;
  }();
  return c < rev.size() ? rev[c] : -1;
}

Result<std::unique_ptr<PreTokenizer>> make_pre_tokenizer(const json& j) {
  // A null value means no pre-tokenizer: success with a null pointer, which encode then skips.
  if (j.is_null()) return nullptr;
  auto type = type_of(j);
  if (type == "Sequence") {
    auto parts = make_each(j, "pretokenizers", make_pre_tokenizer);
    if (!parts) return fail(parts.error());
    return std::make_unique<SequencePre>(std::move(*parts));
  }
  if (type == "ByteLevel") {
    std::optional<Pattern> re;
    // use_regex and add_prefix_space both default to true when absent.
    if (field_or(j, "use_regex", true)) {
      auto r = Pattern::regex(kGpt2Regex);
      if (!r) return fail(r.error());
      re = std::move(*r);
    }
    return std::make_unique<ByteLevel>(field_or(j, "add_prefix_space", true), std::move(re));
  }
  if (type == "Split") {
    auto p = Pattern::from_json(j.at("pattern"));
    if (!p) return fail("Split pre-tokenizer: " + p.error());
    auto b = behavior_from_json(j.at("behavior"));
    if (!b) return fail("Split pre-tokenizer: " + b.error());
    return std::make_unique<Split>(std::move(*p), *b, field_or(j, "invert", false));
  }
  if (type == "Metaspace") {
    char32_t rep = U'\u2581';
    if (j.contains("replacement")) {
      auto r = single_char(j.at("replacement"), "Metaspace replacement");
      if (!r) return fail(r.error());
      rep = *r;
    }
    PrependScheme scheme = PrependScheme::Always;
    // An explicit non-null prepend_scheme takes precedence. Only without it does add_prefix_space
    // set to false select Never, and with neither the scheme stays Always.
    if (j.contains("prepend_scheme") && !j.at("prepend_scheme").is_null()) {
      auto s = j.at("prepend_scheme").get<std::string>();
      if (s == "always") {
        scheme = PrependScheme::Always;
      } else if (s == "first") {
        scheme = PrependScheme::First;
      } else if (s == "never") {
        scheme = PrependScheme::Never;
      } else {
        return fail("Metaspace: unknown prepend_scheme \"" + s + "\"");
      }
    } else if (!field_or(j, "add_prefix_space", true)) {
      scheme = PrependScheme::Never;
    }
    return std::make_unique<Metaspace>(rep, scheme, field_or(j, "split", true));
  }
  if (type == "Digits") {
    // Isolated when individual_digits is true, otherwise Contiguous; the field defaults to false.
    return std::make_unique<CharSplit>(is_digit_char, field_or(j, "individual_digits", false)
                                                          ? Behavior::Isolated
                                                          : Behavior::Contiguous);
  }
  if (type == "Whitespace") return std::make_unique<Whitespace>();
  if (type == "WhitespaceSplit") return std::make_unique<CharSplit>(is_ws_char, Behavior::Removed);
  if (type == "Punctuation") {
    // behavior is optional here and defaults to Isolated, whereas Split reads it with at and so
    // requires it.
    Behavior b = Behavior::Isolated;
    if (j.contains("behavior")) {
      auto r = behavior_from_json(j.at("behavior"));
      if (!r) return fail("Punctuation pre-tokenizer: " + r.error());
      b = *r;
    }
    return std::make_unique<CharSplit>(is_punct_char, b);
  }
  // type_of yields "(not an object)" or "(no type)" in place of a missing type, so this message
  // still names the problem.
  return fail("unsupported pre-tokenizer \"" + type + "\"");
}

}  // namespace ost::tok
