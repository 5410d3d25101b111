/*
 * Builds the decoder stage, in which each class maps a list of token strings to a new list.
 * make_decoder chooses the class from the JSON type field and reads its options. Sequence passes
 * the output of each part to the next in listed order. Some decoders keep one string per token and
 * others join everything into one.
 */
#include "common/utf8.hpp"
#include "tokenizer/components.hpp"
#include "tokenizer/pattern.hpp"
#include "tokenizer/unicode.hpp"

namespace ost::tok {

namespace {

const std::string kReplacementChar = "\xEF\xBF\xBD";

// Tokens are mapped character by character to bytes, and all tokens are joined into a single
// string. A token with any character outside the byte alphabet is copied unmapped. lossy_utf8 then
// repairs any invalid byte sequences in the joined result.
class ByteLevelDecoder : public Decoder {
 public:
  std::vector<std::string> decode_chain(std::vector<std::string> tokens) const override {
    std::string bytes;
    for (auto& t : tokens) {
      std::string mapped;
      bool ok = true;
      for (std::size_t i = 0; i < t.size();) {
        int b = char_to_byte(next_cp(t, i));
        if (b < 0) {
          ok = false;
          break;
        }
        mapped += static_cast<char>(b);
      }
      bytes += ok ? mapped : t;
    }
    return {lossy_utf8(bytes)};
  }
};

class MetaspaceDecoder : public Decoder {
 public:
  MetaspaceDecoder(char32_t rep, bool strip_first) : rep_(rep), strip_first_(strip_first) {}
  // The replacement character becomes a space. In the first token, when strip_first is set, it is
  // dropped instead.
  std::vector<std::string> decode_chain(std::vector<std::string> tokens) const override {
    for (std::size_t k = 0; k < tokens.size(); ++k) {
      std::string out;
      const std::string& t = tokens[k];
      for (std::size_t i = 0; i < t.size();) {
        char32_t c = next_cp(t, i);
        if (c == rep_) {
          if (k == 0 && strip_first_) continue;
          out += ' ';
        } else {
          append_cp(out, c);
        }
      }
      tokens[k] = std::move(out);
    }
    return tokens;
  }

 private:
  char32_t rep_;
  bool strip_first_;
};

class ReplaceDecoder : public Decoder {
 public:
  ReplaceDecoder(Pattern p, std::string content) : p_(std::move(p)), content_(std::move(content)) {}
  std::vector<std::string> decode_chain(std::vector<std::string> tokens) const override {
    // Each token is rewritten separately, so a match that would span two tokens is not found.
    for (auto& t : tokens) t = replace_matches(t, p_.find_matches(t), content_);
    return tokens;
  }

 private:
  Pattern p_;
  std::string content_;
};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The byte of a token written "<0xHH>", or -1.
int byte_token(const std::string& t) {
  if (t.size() != 6 || !t.starts_with("<0x") || t[5] != '>') return -1;
  int hi = hex_value(t[3]), lo = hex_value(t[4]);
  if (lo < 0) return -1;
  if (t[3] == '+') return lo;
  if (hi < 0) return -1;
  return hi * 16 + lo;
}

class ByteFallbackDecoder : public Decoder {
 public:
  // Consecutive byte tokens are gathered into one run. A run that is valid UTF-8 becomes a single
  // string; an invalid run becomes one replacement character per byte. A run is flushed before
  // each other token and at the end.
  std::vector<std::string> decode_chain(std::vector<std::string> tokens) const override {
    std::vector<std::string> out;
    out.reserve(tokens.size());
    std::string bytes;
    auto flush = [&] {
      if (bytes.empty()) return;
      if (valid_utf8(bytes)) {
        out.push_back(bytes);
      } else {
        for (std::size_t i = 0; i < bytes.size(); ++i) out.push_back(kReplacementChar);
      }
      bytes.clear();
    };
    for (auto& t : tokens) {
      int b = byte_token(t);
      if (b >= 0) {
        bytes += static_cast<char>(b);
      } else {
        flush();
        out.push_back(std::move(t));
      }
    }
    flush();
    return out;
  }
};

class FuseDecoder : public Decoder {
 public:
  // All tokens are joined into one string, and an empty input still yields one empty string.
  std::vector<std::string> decode_chain(std::vector<std::string> tokens) const override {
    std::string all;
    for (auto& t : tokens) all += t;
    return {all};
  }
};

class StripDecoder : public Decoder {
 public:
  StripDecoder(char32_t content, std::size_t start, std::size_t stop)
      : content_(content), start_(start), stop_(stop) {}
  // Each token loses up to start copies of content from its front and up to stop from its back.
  // The e > b check stops the two ends from crossing. For example, with start 1, "▁▁a" becomes
  // "▁a".
  std::vector<std::string> decode_chain(std::vector<std::string> tokens) const override {
    for (auto& t : tokens) {
      std::vector<char32_t> cps;
      for (std::size_t i = 0; i < t.size();) cps.push_back(next_cp(t, i));
      std::size_t b = 0;
      while (b < start_ && b < cps.size() && cps[b] == content_) ++b;
      std::size_t e = cps.size();
      for (std::size_t k = 0; k < stop_ && e > b && cps[e - 1] == content_; ++k) --e;
      std::string out;
      for (std::size_t i = b; i < e; ++i) append_cp(out, cps[i]);
      t = std::move(out);
    }
    return tokens;
  }

 private:
  char32_t content_;
  std::size_t start_, stop_;
};

// Replacements are made left to right without overlap. When nothing matched, pos stays 0 and s is
// left as it was.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t pos = 0;
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, pos)) {
    out.append(s, pos, at - pos);
    out += to;
    pos = at + from.size();
  }
  if (pos == 0) return;
  out.append(s, pos);
  s = std::move(out);
}

class WordPieceDecoder : public Decoder {
 public:
  WordPieceDecoder(std::string prefix, bool cleanup)
      : prefix_(std::move(prefix)), cleanup_(cleanup) {}
  std::vector<std::string> decode_chain(std::vector<std::string> tokens) const override {
    // Each token after the first either loses its continuation prefix or gains a leading space.
    // The cleanup rules then run on that single token, so " ." becomes "." only within one token.
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      auto& t = tokens[i];
      if (i != 0) {
        if (t.starts_with(prefix_)) {
          t.erase(0, prefix_.size());
        } else {
          t.insert(0, 1, ' ');
        }
      }
      if (cleanup_) {
        static const std::pair<const char*, const char*> kRules[] = {
            {" .", "."},   {" ?", "?"},     {" !", "!"},    {" ,", ","},
            {" ' ", "'"},  {" n't", "n't"}, {" 'm", "'m"},  {" do not", " don't"},
            {" 's", "'s"}, {" 've", "'ve"}, {" 're", "'re"}};
        for (auto [from, to] : kRules) replace_all(t, from, to);
      }
    }
    return tokens;
  }

 private:
  std::string prefix_;
  bool cleanup_;
};

class BpeDecoder : public Decoder {
 public:
  explicit BpeDecoder(std::string suffix) : suffix_(std::move(suffix)) {}
  // The suffix marks the end of a word. It becomes a space, except in the last token, where it is
  // removed.
  std::vector<std::string> decode_chain(std::vector<std::string> tokens) const override {
    if (suffix_.empty()) return tokens;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      replace_all(tokens[i], suffix_, i + 1 == tokens.size() ? "" : " ");
    }
    return tokens;
  }

 private:
  std::string suffix_;
};

class SequenceDecoder : public Decoder {
 public:
  explicit SequenceDecoder(std::vector<std::unique_ptr<Decoder>> v) : v_(std::move(v)) {}
  std::vector<std::string> decode_chain(std::vector<std::string> tokens) const override {
    // Each part consumes the previous part's output in listed order.
    for (auto& d : v_) tokens = d->decode_chain(std::move(tokens));
    return tokens;
  }

 private:
  std::vector<std::unique_ptr<Decoder>> v_;
};

Result<char32_t> one_char(const json& j, const char* what) {
  auto s = j.get<std::string>();
  // Counting code points rather than bytes allows a multi-byte character.
  if (count_cps(s) != 1) return fail(std::string(what) + " must be one character");
  std::size_t i = 0;
  return next_cp(s, i);
}

}  // namespace

Result<std::unique_ptr<Decoder>> make_decoder(const json& j) {
  if (j.is_null()) return nullptr;
  auto type = type_of(j);
  if (type == "ByteLevel") return std::make_unique<ByteLevelDecoder>();
  if (type == "Metaspace") {
    char32_t rep = U'\u2581';
    if (j.contains("replacement")) {
      auto r = one_char(j.at("replacement"), "Metaspace replacement");
      if (!r) return fail(r.error());
      rep = *r;
    }
    bool strip_first = true;
    // A non-null prepend_scheme takes precedence, and any value other than "never" strips.
    // Otherwise add_prefix_space decides, defaulting to true.
    if (j.contains("prepend_scheme") && !j.at("prepend_scheme").is_null()) {
      strip_first = j.at("prepend_scheme").get<std::string>() != "never";
    } else {
      strip_first = field_or(j, "add_prefix_space", true);
    }
    return std::make_unique<MetaspaceDecoder>(rep, strip_first);
  }
  if (type == "Replace") {
    auto p = Pattern::from_json(j.at("pattern"));
    if (!p) return fail("Replace decoder: " + p.error());
    return std::make_unique<ReplaceDecoder>(std::move(*p), j.at("content").get<std::string>());
  }
  if (type == "ByteFallback") return std::make_unique<ByteFallbackDecoder>();
  if (type == "Fuse") return std::make_unique<FuseDecoder>();
  if (type == "Strip") {
    auto c = one_char(j.at("content"), "Strip content");
    if (!c) return fail(c.error());
    return std::make_unique<StripDecoder>(*c, j.at("start").get<std::size_t>(),
                                          j.at("stop").get<std::size_t>());
  }
  if (type == "WordPiece") {
    return std::make_unique<WordPieceDecoder>(field_or<std::string>(j, "prefix", "##"),
                                              field_or(j, "cleanup", true));
  }
  if (type == "BPEDecoder")
    return std::make_unique<BpeDecoder>(field_or<std::string>(j, "suffix", "</w>"));
  if (type == "Sequence") {
    // Null items in the list are skipped by make_each, and the first failing item fails the whole
    // sequence.
    auto parts = make_each(j, "decoders", make_decoder);
    if (!parts) return fail(parts.error());
    return std::make_unique<SequenceDecoder>(std::move(*parts));
  }
  return fail("unsupported decoder \"" + type + "\"");
}

}  // namespace ost::tok
