/*
 * Turns a parsed tokenizer JSON into a Pipeline and runs it to encode text into ids and decode ids
 * into text. encode first cuts out added tokens matched on the raw text and normalizes what
 * remains. It then cuts out added tokens matched in normalized form, pre-tokenizes each remaining
 * plain part and hands the pieces to the model, with the post-processor last. decode maps each id
 * to an added token's content or the model's token and joins the results through the decoder or
 * with spaces. build creates the normalizer before filling the matchers, because normalized added
 * tokens are stored in normalized form.
 */
#include "tokenizer/tokenizer.hpp"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include "common/utf8.hpp"
#include "tokenizer/components.hpp"
#include "tokenizer/json_reader.hpp"
#include "tokenizer/unicode.hpp"
#include "tokenizer/vocab.hpp"

namespace ost::tok {

// Never fails. A non-object, or a missing or non-string type, yields a parenthesised placeholder
// that error messages can quote.
std::string type_of(const json& j) {
  if (!j.is_object()) return "(not an object)";
  auto it = j.find("type");
  if (it == j.end() || !it->is_string()) return "(no type)";
  return it->get<std::string>();
}

namespace {

// single_word, lstrip and rstrip steer split_added. normalized picks which matcher holds the token
// and whether decode normalizes its content. special puts the content into the set that decode can
// skip.
struct AddedToken {
  std::uint32_t id;
  std::string content;
  bool single_word, lstrip, rstrip, normalized, special;
};

// Finds added tokens in a text: leftmost match first, the longest one at that position.
class TokenMatcher {
 public:
  // Patterns form a byte trie. An edge is keyed by its parent node shifted left 8 bits OR'd with
  // the byte, node 0 is the root, and terminal_ stores for each node the token index ending there
  // or -1. An empty pattern is ignored.
  void add(std::string_view pattern, std::size_t token) {
    if (pattern.empty()) return;
    std::uint32_t node = 0;
    for (unsigned char b : pattern) {
      auto key = (static_cast<std::uint64_t>(node) << 8) | b;
      auto it = edges_.find(key);
      if (it == edges_.end()) {
        auto next = static_cast<std::uint32_t>(terminal_.size());
        terminal_.push_back(-1);
        it = edges_.emplace(key, next).first;
      }
      node = it->second;
    }
    // When two tokens share the same bytes, the one added first keeps the node.
    if (terminal_[node] < 0) terminal_[node] = static_cast<std::int64_t>(token);
    // first_ marks the bytes that can begin a pattern, which lets find_all skip every other
    // position without a map lookup.
    first_[static_cast<unsigned char>(pattern[0])] = true;
    empty_ = false;
  }
  bool empty() const { return empty_; }

  struct Match {
    std::size_t start, end, token;
  };
  std::vector<Match> find_all(std::string_view s) const {
    std::vector<Match> out;
    if (empty_) return out;
    for (std::size_t i = 0; i < s.size();) {
      if (!first_[static_cast<unsigned char>(s[i])]) {
        ++i;
        continue;
      }
      std::uint32_t node = 0;
      std::size_t best_end = 0;
      std::int64_t best = -1;
      // Walks the trie as far as the text allows and remembers the last terminal, so the longest
      // pattern at i wins. With "ab" and "abc" present, "xabcd" gives one match 1..4.
      for (std::size_t k = i; k < s.size(); ++k) {
        auto it =
            edges_.find((static_cast<std::uint64_t>(node) << 8) | static_cast<unsigned char>(s[k]));
        if (it == edges_.end()) break;
        node = it->second;
        if (terminal_[node] >= 0) {
          best = terminal_[node];
          best_end = k + 1;
        }
      }
      if (best >= 0) {
        out.push_back({i, best_end, static_cast<std::size_t>(best)});
        // Matches never overlap: scanning resumes at the match's end, or one byte further when
        // nothing matched.
        i = best_end;
      } else {
        ++i;
      }
    }
    return out;
  }

 private:
  std::unordered_map<std::uint64_t, std::uint32_t> edges_;
  std::vector<std::int64_t> terminal_{-1};
  std::array<bool, 256> first_{};
  bool empty_ = true;
};

// Returns the last code point of a non-empty UTF-8 string by stepping back over continuation bytes
// (10xxxxxx) to the lead byte. split_added only calls it with a prefix of length start > 0.
char32_t last_cp(std::string_view s) {
  std::size_t start = s.size() - 1;
  while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  return next_cp(s, start);
}

}  // namespace

struct Segment {
  std::size_t start, end;
  std::int64_t token;  // index into added tokens, or -1 for plain text
};

struct Pipeline {
  std::vector<AddedToken> added;
  std::unordered_map<std::uint32_t, std::size_t> added_by_id;
  std::unordered_set<std::string> special_set;
  TokenMatcher raw_matcher, normalized_matcher;
  std::unique_ptr<Normalizer> normalizer;
  std::unique_ptr<PreTokenizer> pre_tokenizer;
  std::unique_ptr<Model> model;
  std::unique_ptr<PostProcessor> post_processor;
  std::unique_ptr<Decoder> decoder;

  // The text cut into added tokens and plain pieces, honouring the tokens' flags.
  std::vector<Segment> split_added(const TokenMatcher& m, std::string_view s) const {
    std::vector<Segment> out;
    std::size_t offset = 0;
    for (auto match : m.find_all(s)) {
      const AddedToken& t = added[match.token];
      std::size_t start = match.start, stop = match.end;
      // A single_word token counts only when no word character sits just before or after it.
      // Otherwise the match is dropped and its bytes stay in the surrounding plain text.
      if (t.single_word) {
        bool start_ok = start == 0 || !is_word(last_cp(s.substr(0, start)));
        std::size_t j = stop;
        bool stop_ok = stop == s.size() || !is_word(next_cp(s, j));
        if (!start_ok || !stop_ok) continue;
      }
      if (t.lstrip) {
        std::size_t b = start;
        while (b > 0) {
          std::size_t p = b - 1;
          while (p > 0 && (static_cast<unsigned char>(s[p]) & 0xC0) == 0x80) --p;
          std::size_t q = p;
          if (!is_whitespace(next_cp(s, q))) break;
          b = p;
        }
        start = std::max(b, offset);
      }
      if (t.rstrip) {
        // rstrip likewise takes the whitespace after the token into the token's segment.
        while (stop < s.size()) {
          std::size_t q = stop;
          if (!is_whitespace(next_cp(s, q))) break;
          stop = q;
        }
      }
      if (offset < start) out.push_back({offset, start, -1});
      out.push_back({start, stop, static_cast<std::int64_t>(match.token)});
      offset = stop;
    }
    // An empty text still yields one empty plain segment, so encoding "" runs the pipeline on it
    // and reaches the post-processor.
    if (offset < s.size() || s.empty()) out.push_back({offset, s.size(), -1});
    return out;
  }

  Result<std::vector<std::uint32_t>> encode(std::string_view text, bool add_special) const {
    std::vector<std::uint32_t> ids;
    Pieces pieces;
    // Tokens whose normalized flag is false live in raw_matcher and are matched before
    // normalization. The others are matched afterwards, against their normalized content.
    for (auto seg : split_added(raw_matcher, text)) {
      if (seg.token >= 0) {
        ids.push_back(added[seg.token].id);
        continue;
      }
      std::string plain(text.substr(seg.start, seg.end - seg.start));
      if (normalizer) plain = normalizer->normalize(std::move(plain));
      for (auto sub : split_added(normalized_matcher, plain)) {
        if (sub.token >= 0) {
          ids.push_back(added[sub.token].id);
          continue;
        }
        pieces.clear();
        // pieces is reused for each part. The start flag is set only for the part at byte 0 of the
        // whole input, and split_pieces and Metaspace's First scheme read that flag.
        pieces.push_back(
            {plain.substr(sub.start, sub.end - sub.start), seg.start == 0 && sub.start == 0});
        if (pre_tokenizer) pre_tokenizer->pre_tokenize(pieces);
        for (auto& p : pieces) {
          // Pre-tokenizers may leave empty pieces, and these are skipped. The model is handed ids
          // itself to extend, and its first error aborts the whole encode.
          if (p.text.empty()) continue;
          if (auto r = model->tokenize(p.text, ids); !r) return fail(r.error());
        }
      }
    }
    // The post-processor sees the complete id list, added tokens included, and add_special is
    // passed on for it to act on.
    if (post_processor) post_processor->process(ids, add_special);
    return ids;
  }

  Result<std::string> decode(std::span<const std::uint32_t> ids, bool skip_special) const {
    std::vector<std::string> tokens;
    tokens.reserve(ids.size());
    for (auto id : ids) {
      std::string token;
      if (auto it = added_by_id.find(id); it != added_by_id.end()) {
        const AddedToken& t = added[it->second];
        // An added token decodes to its content, normalized first when the token is marked
        // normalized and a normalizer exists.
        token = t.content;
        if (t.normalized && normalizer) token = normalizer->normalize(token);
      } else if (auto m = model->id_to_token(id)) {
        token = *m;
      } else {
        return fail("token id " + std::to_string(id) + " is not in the vocabulary");
      }
      // Skipping compares text, not ids: any token whose text equals a special token's content is
      // dropped, whether it came from the added list or from the model.
      if (skip_special && special_set.contains(token)) continue;
      tokens.push_back(std::move(token));
    }
    std::string out;
    if (decoder) {
      for (auto& s : decoder->decode_chain(std::move(tokens))) out += s;
    } else {
      // Without a decoder, tokens are joined by single spaces.
      for (std::size_t i = 0; i < tokens.size(); ++i) {
        if (i) out += ' ';
        out += tokens[i];
      }
    }
    return out;
  }
};

namespace {

// Components are built in a fixed order and the first failure is returned. A missing component key
// passes null to its factory.
Result<std::unique_ptr<Pipeline>> build(const json& j, ModelTables tables) {
  if (!j.is_object()) return fail("the tokenizer file is not a JSON object");
  auto p = std::make_unique<Pipeline>();
  // truncation and padding may be absent or null; any other value is an error.
  for (const char* key : {"truncation", "padding"}) {
    if (j.contains(key) && !j.at(key).is_null()) {
      return fail(std::string("unsupported ") + key + " settings (only null is supported)");
    }
  }
  if (!j.contains("model")) return fail("the tokenizer file has no model");
  auto model = make_model(j.at("model"), std::move(tables));
  if (!model) return fail(model.error());
  p->model = std::move(*model);
  auto normalizer = make_normalizer(j.value("normalizer", json()));
  if (!normalizer) return fail(normalizer.error());
  p->normalizer = std::move(*normalizer);
  auto pre = make_pre_tokenizer(j.value("pre_tokenizer", json()));
  if (!pre) return fail(pre.error());
  p->pre_tokenizer = std::move(*pre);
  auto post = make_post_processor(j.value("post_processor", json()));
  if (!post) return fail(post.error());
  p->post_processor = std::move(*post);
  auto decoder = make_decoder(j.value("decoder", json()));
  if (!decoder) return fail(decoder.error());
  p->decoder = std::move(*decoder);

  const json added = j.value("added_tokens", json::array());
  if (!added.is_array()) return fail("added_tokens must be an array");
  for (auto& t : added) {
    // id must be an unsigned JSON number and content a string; anything else rejects the whole
    // file.
    if (!t.is_object() || !t.contains("id") || !t.at("id").is_number_unsigned() ||
        !t.contains("content") || !t.at("content").is_string()) {
      return fail("an added token needs an id and a content");
    }
    AddedToken a{t.at("id").get<std::uint32_t>(),   t.at("content").get<std::string>(),
                 field_or(t, "single_word", false), field_or(t, "lstrip", false),
                 field_or(t, "rstrip", false),      false,
                 field_or(t, "special", false)};
    // normalized defaults to the opposite of special, so plain added tokens go to the normalized
    // matcher and special ones to the raw matcher.
    a.normalized = field_or(t, "normalized", !a.special);
    if (!valid_utf8(a.content)) return fail("an added token is not valid UTF-8");
    // With a repeated id, the later token is the one decode uses, and both still enter the
    // matchers below.
    p->added_by_id[a.id] = p->added.size();
    if (a.special) p->special_set.insert(a.content);
    p->added.push_back(std::move(a));
  }
  // The matchers are filled only after the whole list is read, so each stored index is a position
  // in added. Normalized tokens are stored in normalized form, since that is the text they are
  // searched in.
  for (std::size_t i = 0; i < p->added.size(); ++i) {
    const AddedToken& a = p->added[i];
    if (a.normalized) {
      p->normalized_matcher.add(p->normalizer ? p->normalizer->normalize(a.content) : a.content, i);
    } else {
      p->raw_matcher.add(a.content, i);
    }
  }
  return p;
}

}  // namespace

}  // namespace ost::tok

namespace ost {

Tokenizer::Tokenizer(std::unique_ptr<tok::Pipeline> p) : p_(std::move(p)) {}
// Defined here, where Pipeline is a complete type, because std::unique_ptr<Pipeline> needs the
// complete type to destroy the pipeline.
Tokenizer::~Tokenizer() = default;

std::expected<std::shared_ptr<Tokenizer>, std::string> tokenizer_from_json(std::string_view text) {
  // Any std::exception thrown while reading or building becomes an error string instead of leaving
  // the function.
  try {
    auto j = tok::read_tokenizer_json(text);
    if (!j) return std::unexpected(j.error());
    auto p = tok::build(j->doc, std::move(j->tables));
    if (!p) return std::unexpected(p.error());
    return std::make_shared<Tokenizer>(std::move(*p));
  } catch (const std::exception& e) {
    return std::unexpected(std::string("malformed tokenizer file: ") + e.what());
  }
}

std::expected<std::shared_ptr<Tokenizer>, std::string> tokenizer_load(
    const std::filesystem::path& path) {
  std::unique_ptr<char[]> buf;
  std::size_t size = 0;
  {
    // One read into a buffer of the file's size: growing a buffer for a file of tens of
    // megabytes costs more than parsing it.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "rb"), std::fclose);
    std::error_code ec;
    // A file that fails to open, or whose size cannot be queried, is reported with errno's text.
    size = std::filesystem::file_size(path, ec);
    if (!f || ec) return std::unexpected(path.string() + ": " + std::strerror(errno));
    buf = std::make_unique_for_overwrite<char[]>(size);
    // A read that returns fewer bytes than the queried size is an error.
    if (std::fread(buf.get(), 1, size, f.get()) != size) {
      return std::unexpected(path.string() + ": read error");
    }
  }
  auto t = tokenizer_from_json(std::string_view(buf.get(), size));
  // Errors from parsing gain the path as a prefix.
  if (!t) return std::unexpected(path.string() + ": " + t.error());
  return t;
}

std::expected<std::vector<std::uint32_t>, std::string> tokenizer_encode(const Tokenizer& tok,
                                                                        std::string_view text,
                                                                        bool add_special_tokens) {
  // The text is checked for valid UTF-8 once here, so the pipeline's code-point walks only see
  // valid input.
  if (!valid_utf8(text)) return std::unexpected(std::string("the text is not valid UTF-8"));
  return tok.pipeline().encode(text, add_special_tokens);
}

std::expected<std::string, std::string> tokenizer_decode(const Tokenizer& tok,
                                                         std::span<const std::uint32_t> ids,
                                                         bool skip_special_tokens) {
  return tok.pipeline().decode(ids, skip_special_tokens);
}

}  // namespace ost
