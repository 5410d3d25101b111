/*
 * Text normalizers built from JSON: each takes a string and returns the changed string, and
 * make_normalizer picks the class by "type", building Sequence parts recursively. Unicode forms
 * and accent stripping go through ICU; the rest walk code points with helpers from unicode.hpp. A
 * null JSON value gives a null normalizer.
 */
#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>

#include "tokenizer/components.hpp"
#include "tokenizer/pattern.hpp"
#include "tokenizer/unicode.hpp"

namespace ost::tok {

namespace {

// Fast path for UnicodeForm: all four Unicode forms leave pure ASCII unchanged.
bool is_ascii(std::string_view s) {
  for (unsigned char b : s) {
    if (b >= 0x80) return false;
  }
  return true;
}

class SequenceNormalizer : public Normalizer {
 public:
  explicit SequenceNormalizer(std::vector<std::unique_ptr<Normalizer>> v) : v_(std::move(v)) {}
  std::string normalize(std::string s) const override {
    // Each output feeds the next normalizer, in the listed order.
    for (auto& n : v_) s = n->normalize(std::move(s));
    return s;
  }

 private:
  std::vector<std::unique_ptr<Normalizer>> v_;
};

class Prepend : public Normalizer {
 public:
  explicit Prepend(std::string p) : p_(std::move(p)) {}
  std::string normalize(std::string s) const override {
    // An empty string stays empty instead of becoming the prefix alone.
    if (s.empty()) return s;
    return p_ + s;
  }

 private:
  std::string p_;
};

class Replace : public Normalizer {
 public:
  Replace(Pattern p, std::string content) : p_(std::move(p)), content_(std::move(content)) {}
  std::string normalize(std::string s) const override {
    // find_matches cuts the text into matches and gaps; each match is replaced by content and each
    // gap is copied.
    return replace_matches(s, p_.find_matches(s), content_);
  }

 private:
  Pattern p_;
  std::string content_;
};

// NFC, NFD, NFKC and NFKD.
class UnicodeForm : public Normalizer {
 public:
  explicit UnicodeForm(const icu::Normalizer2* n) : n_(n) {}
  std::string normalize(std::string s) const override {
    if (is_ascii(s)) return s;
    UErrorCode err = U_ZERO_ERROR;
    // The cheap check avoids building a copy when the text is already in this form.
    if (n_->isNormalizedUTF8(s, err) && U_SUCCESS(err)) return s;
    err = U_ZERO_ERROR;
    std::string out;
    icu::StringByteSink<std::string> sink(&out, static_cast<int32_t>(s.size()));
    n_->normalizeUTF8(0, s, sink, nullptr, err);
    // On an ICU error the input is returned unchanged.
    return U_SUCCESS(err) ? out : s;
  }

 private:
  const icu::Normalizer2* n_;
};

class Lowercase : public Normalizer {
 public:
  std::string normalize(std::string s) const override {
    std::string out;
    out.reserve(s.size());
    // Per code point; the output length may differ from the input length.
    for (std::size_t i = 0; i < s.size();) append_lower(out, next_cp(s, i));
    return out;
  }
};

class Strip : public Normalizer {
 public:
  Strip(bool left, bool right) : left_(left), right_(right) {}
  // Whole whitespace code points are trimmed from the left, then from the right. The right side
  // finds the start of the last character by skipping continuation bytes, and e never goes below
  // b, so text made only of spaces becomes empty.
  std::string normalize(std::string s) const override {
    std::size_t b = 0, e = s.size();
    if (left_) {
      while (b < e) {
        std::size_t i = b;
        if (!is_whitespace(next_cp(s, i))) break;
        b = i;
      }
    }
    if (right_) {
      while (e > b) {
        std::size_t start = e - 1;
        while (start > b && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        std::size_t i = start;
        if (!is_whitespace(next_cp(s, i))) break;
        e = start;
      }
    }
    return s.substr(b, e - b);
  }

 private:
  bool left_, right_;
};

// Decomposes to NFD so accents become separate combining marks, then drops nonspacing marks: "é"
// becomes "e" plus U+0301, then "e". Nothing is recomposed afterwards, and on an ICU failure the
// input is used undecomposed.
std::string strip_accents(const std::string& s) {
  UErrorCode err = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(err);
  std::string d;
  if (U_SUCCESS(err)) {
    icu::StringByteSink<std::string> sink(&d);
    nfd->normalizeUTF8(0, s, sink, nullptr, err);
  }
  if (U_FAILURE(err)) d = s;
  std::string out;
  out.reserve(d.size());
  for (std::size_t i = 0; i < d.size();) {
    char32_t c = next_cp(d, i);
    if (!is_nonspacing_mark(c)) append_cp(out, c);
  }
  return out;
}

class StripAccents : public Normalizer {
 public:
  std::string normalize(std::string s) const override { return strip_accents(s); }
};

bool is_chinese_char(char32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) ||
         (c >= 0x20000 && c <= 0x2A6DF) || (c >= 0x2A700 && c <= 0x2B73F) ||
         (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B920 && c <= 0x2CEAF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

class BertNormalizer : public Normalizer {
 public:
  BertNormalizer(bool clean, bool chinese, bool strip, bool lower)
      : clean_(clean), chinese_(chinese), strip_(strip), lower_(lower) {}
  // The steps run in a fixed order: clean, space out ideographs, strip accents, lowercase.
  // Cleaning drops NUL, U+FFFD and other-category characters, and turns tab, newline, CR and space
  // separators into a plain space.
  std::string normalize(std::string s) const override {
    if (clean_) {
      std::string out;
      out.reserve(s.size());
      for (std::size_t i = 0; i < s.size();) {
        char32_t c = next_cp(s, i);
        bool ws_ctl = c == '\t' || c == '\n' || c == '\r';
        if (c == 0 || c == 0xFFFD || (!ws_ctl && is_other(c))) continue;
        if (ws_ctl || is_space_separator(c)) {
          out += ' ';
        } else {
          append_cp(out, c);
        }
      }
      s = std::move(out);
    }
    if (chinese_) {
      std::string out;
      out.reserve(s.size());
      for (std::size_t i = 0; i < s.size();) {
        char32_t c = next_cp(s, i);
        // Each ideograph gets a space on both sides, so every one later splits as its own word.
        if (is_chinese_char(c)) {
          out += ' ';
          append_cp(out, c);
          out += ' ';
        } else {
          append_cp(out, c);
        }
      }
      s = std::move(out);
    }
    if (strip_) s = strip_accents(s);
    if (lower_) s = Lowercase().normalize(std::move(s));
    return s;
  }

 private:
  bool clean_, chinese_, strip_, lower_;
};

Result<std::unique_ptr<Normalizer>> unicode_form(const std::string& type) {
  UErrorCode err = U_ZERO_ERROR;
  const icu::Normalizer2* n = nullptr;
  if (type == "NFC") n = icu::Normalizer2::getNFCInstance(err);
  if (type == "NFD") n = icu::Normalizer2::getNFDInstance(err);
  if (type == "NFKC") n = icu::Normalizer2::getNFKCInstance(err);
  if (type == "NFKD") n = icu::Normalizer2::getNFKDInstance(err);
  if (U_FAILURE(err) || !n) return fail("Unicode normalization " + type + " is not available");
  return std::make_unique<UnicodeForm>(n);
}

}  // namespace

Result<std::unique_ptr<Normalizer>> make_normalizer(const json& j) {
  if (j.is_null()) return nullptr;
  auto type = type_of(j);
  if (type == "Sequence") {
    auto parts = make_each(j, "normalizers", make_normalizer);
    if (!parts) return fail(parts.error());
    return std::make_unique<SequenceNormalizer>(std::move(*parts));
  }
  if (type == "Prepend") return std::make_unique<Prepend>(j.at("prepend").get<std::string>());
  if (type == "Replace") {
    auto p = Pattern::from_json(j.at("pattern"));
    if (!p) return fail("Replace normalizer: " + p.error());
    return std::make_unique<Replace>(std::move(*p), j.at("content").get<std::string>());
  }
  if (type == "NFC" || type == "NFD" || type == "NFKC" || type == "NFKD") return unicode_form(type);
  if (type == "Lowercase") return std::make_unique<Lowercase>();
  if (type == "Strip") {
    return std::make_unique<Strip>(field_or(j, "strip_left", true),
                                   field_or(j, "strip_right", true));
  }
  if (type == "StripAccents") return std::make_unique<StripAccents>();
  if (type == "BertNormalizer") {
    bool lower = field_or(j, "lowercase", true);
    return std::make_unique<BertNormalizer>(field_or(j, "clean_text", true),
                                            field_or(j, "handle_chinese_chars", true),
                                            field_or(j, "strip_accents", lower), lower);
  }
  return fail("unsupported normalizer \"" + type + "\"");
}

}  // namespace ost::tok
