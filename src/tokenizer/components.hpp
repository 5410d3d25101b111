#pragma once
// The stages of a tokenizer: normalizer, pre-tokenizer, model, post-processor and decoder, each
// built from its JSON object.
#include <cstdint>
#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"

namespace ost::tok {

using json = nlohmann::json;

// A piece of text on its way to the model. at_start: the piece begins at the start of the input.
struct Piece {
  std::string text;
  bool at_start;
};
using Pieces = std::vector<Piece>;

class Normalizer {
 public:
  virtual ~Normalizer() = default;
  virtual std::string normalize(std::string s) const = 0;
};

class PreTokenizer {
 public:
  virtual ~PreTokenizer() = default;
  virtual void pre_tokenize(Pieces& pieces) const = 0;
};

class Model {
 public:
  virtual ~Model() = default;
  // Appends the ids of one pre-tokenized word.
  virtual Result<void> tokenize(std::string_view word, std::vector<std::uint32_t>& out) const = 0;
  virtual std::optional<std::string_view> id_to_token(std::uint32_t id) const = 0;
  virtual std::optional<std::uint32_t> token_to_id(std::string_view token) const = 0;
};

class PostProcessor {
 public:
  virtual ~PostProcessor() = default;
  virtual void process(std::vector<std::uint32_t>& ids, bool add_special_tokens) const = 0;
};

class Decoder {
 public:
  virtual ~Decoder() = default;
  virtual std::vector<std::string> decode_chain(std::vector<std::string> tokens) const = 0;
};

// The model's vocabulary object and merge list, read apart from the JSON document.
struct MergeList {
  std::string text;  // all merge tokens, back to back
  struct Entry {
    std::uint32_t start, left_len, right_len;
  };
  std::vector<Entry> entries;
  void add(std::string_view left, std::string_view right) {
    entries.push_back({static_cast<std::uint32_t>(text.size()),
                       static_cast<std::uint32_t>(left.size()),
                       static_cast<std::uint32_t>(right.size())});
    text += left;
    text += right;
  }
  std::string_view left(const Entry& e) const { return {text.data() + e.start, e.left_len}; }
  std::string_view right(const Entry& e) const {
    return {text.data() + e.start + e.left_len, e.right_len};
  }
};

class Vocab;
struct ModelTables {
  ModelTables();
  ModelTables(ModelTables&&) noexcept;
  ModelTables& operator=(ModelTables&&) noexcept;
  ~ModelTables();
  // model.vocab when it is an object {token: id}.
  std::unique_ptr<Vocab> vocab;
  // model.merges.
  std::optional<MergeList> merges;
};

// Each returns nullptr for a JSON null.
Result<std::unique_ptr<Normalizer>> make_normalizer(const json& j);
Result<std::unique_ptr<PreTokenizer>> make_pre_tokenizer(const json& j);
Result<std::unique_ptr<Model>> make_model(const json& j, ModelTables tables);
Result<std::unique_ptr<PostProcessor>> make_post_processor(const json& j);
Result<std::unique_ptr<Decoder>> make_decoder(const json& j);

// The parts of a "Sequence" component: make(item) for each item of j[key], the nulls left out.
template <class T>
Result<std::vector<std::unique_ptr<T>>> make_each(const json& j, const char* key,
                                                  Result<std::unique_ptr<T>> (*make)(const json&)) {
  std::vector<std::unique_ptr<T>> parts;
  for (auto& item : j.at(key)) {
    auto part = make(item);
    if (!part) return fail(part.error());
    if (*part) parts.push_back(std::move(*part));
  }
  return parts;
}

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// Largest id a file may use; keeps a malformed file from reserving huge tables.
constexpr std::uint64_t kMaxVocabId = 1u << 26;

// Helpers for reading optional fields with defaults.
template <class T>
T field_or(const json& j, const char* key, T def) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return def;
  return it->template get<T>();
}
std::string type_of(const json& j);

// GPT-2 byte-level alphabet: each byte as a character and back.
const std::string& byte_to_char(unsigned char b);
// The byte a character stands for, or -1.
int char_to_byte(char32_t c);

}  // namespace ost::tok
