#pragma once
// Tokenizers described by a tokenizer.json file: loading, encoding text to token ids and decoding
// ids back to text.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ost {

namespace tok {
struct Pipeline;
}

// A loaded tokenizer. Immutable once loaded and safe to share between threads.
class Tokenizer {
 public:
  explicit Tokenizer(std::unique_ptr<tok::Pipeline> p);
  ~Tokenizer();
  Tokenizer(const Tokenizer&) = delete;
  Tokenizer& operator=(const Tokenizer&) = delete;
  const tok::Pipeline& pipeline() const { return *p_; }

 private:
  std::unique_ptr<tok::Pipeline> p_;
};

// Reads and checks a tokenizer.json file. Unknown components and malformed content are errors.
std::expected<std::shared_ptr<Tokenizer>, std::string> tokenizer_load(
    const std::filesystem::path& path);
// The same from the file's text.
std::expected<std::shared_ptr<Tokenizer>, std::string> tokenizer_from_json(std::string_view json);

// Token ids of a UTF-8 text; add_special_tokens lets the post-processor add its tokens.
std::expected<std::vector<std::uint32_t>, std::string> tokenizer_encode(
    const Tokenizer& tok, std::string_view text, bool add_special_tokens = true);

// Text of token ids; ids unknown to the tokenizer are an error.
std::expected<std::string, std::string> tokenizer_decode(const Tokenizer& tok,
                                                         std::span<const std::uint32_t> ids,
                                                         bool skip_special_tokens = true);

}  // namespace ost
