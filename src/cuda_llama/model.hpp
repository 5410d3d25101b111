#pragma once
// The LLaMA engine: a model loaded from a GGUF file, and its forward pass with a key/value cache.
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/page_buffer.hpp"
#include "tensor/gguf.hpp"
#include "tensor/qweight.hpp"
#include "tensor/tensor.hpp"

namespace ost::llama {

using tensor::ComputeDevice;
using tensor::GgufContent;
using tensor::GgufValue;
using tensor::MappedFile;
using tensor::QuantizedTensor;
using tensor::QuantizedWeight;
using tensor::Tensor;

inline constexpr size_t MAX_POSITIONS = 4096;

struct RmsNorm {
  Tensor weight;  // (n_embd) f32
  double eps = 0;
};

// Room for the keys or the values of one block's cache. The whole room is reserved at once but
// the system backs it with memory only where positions have been written, so a cache never moves
// or copies what it holds and costs memory in proportion to the positions seen (small pages: a
// large one would take 2 MiB of memory at the first position written into it).
class KvBuffer {
 public:
  KvBuffer() = default;
  explicit KvBuffer(size_t floats) : room_(floats * sizeof(float), PageBuffer::Pages::normal) {}

  // Backs floats [begin, end) with memory now, in one call rather than a fault per page.
  void back(size_t begin, size_t end) {
    room_.populate(begin * sizeof(float), end * sizeof(float));
  }

  float* data() { return reinterpret_cast<float*>(room_.data()); }
  const float* data() const { return reinterpret_cast<const float*>(room_.data()); }
  size_t size() const { return room_.size() / sizeof(float); }

 private:
  PageBuffer room_;
};

// Keys after the rotary embedding and values as projected, of every position seen so far, in
// the layout (b, hk, kv_len, hd). Room for MAX_POSITIONS positions is kept from the start so that
// a step appends without copying the positions already held.
struct KvCache {
  size_t b = 0, hk = 0, hd = 0, len = 0, cap = 0;
  size_t backed = 0;  // positions whose pages have been backed by memory ahead of their writes
  KvBuffer k, v;      // [b][hk][cap][hd]

  Tensor keys() const;    // (b, hk, len, hd)
  Tensor values() const;  // (b, hk, len, hd)
};

struct LlamaBlock {
  QuantizedWeight wq, wk, wv, wo;
  QuantizedWeight w_gate, w_down, w_up;
  RmsNorm attn_norm, ffn_norm;
  Tensor cos, sin;  // (MAX_POSITIONS, ceil(rope_dim / 2)), shared by every block
  Tensor neg_inf;   // rank 0, shared
  size_t n_head = 0, n_kv_head = 0, head_dim = 0;
  std::optional<KvCache> kv_cache;
};

// The token-embedding table. Its rows are decoded from the file's encoding when looked up
// (decoding is exact, so each row equals the dense table's row).
struct TokenEmbedding {
  QuantizedWeight table;  // (vocab, n_embd)
  size_t n_embd = 0;
  size_t vocab() const { return table.rows; }
};

struct LlamaModel {
  std::vector<LlamaBlock> blocks;
  TokenEmbedding token_embedding;
  RmsNorm final_norm;
  QuantizedWeight output;
  std::map<uint32_t, Tensor> mask_cache;  // step length -> (t, t) u8 causal mask

  // Work buffers of the forward pass, reused from call to call.
  struct Scratch;
  std::shared_ptr<Scratch> scratch;
};

std::expected<GgufValue, std::string> metadata_get(const GgufContent& content,
                                                   const std::string& key);

std::expected<std::pair<Tensor, Tensor>, std::string> rotary_tables(uint32_t rope_dim,
                                                                    float freq_base,
                                                                    const ComputeDevice& device);

std::expected<RmsNorm, std::string> rms_norm_from_gguf(QuantizedTensor t, double eps);

// Builds the model from the parsed header and the mapped file; on error nothing survives.
std::expected<LlamaModel, std::string> load_llama_model(
    GgufContent content, const std::shared_ptr<const MappedFile>& reader,
    const ComputeDevice& device);

// Logits (b, vocab) of position index_pos + t - 1 for ids (b, t) of u32 token ids. Only that
// last position of each batch row is projected (and runs the last block's feed-forward); the
// others only add their keys and values to the cache, so a prompt fed in calls of many ids
// costs no more than it must.
std::expected<Tensor, std::string> llama_forward(LlamaModel& model, const Tensor& ids,
                                                 size_t index_pos);

// The operations of every block, on dense tensors.
std::expected<Tensor, std::string> rms_norm_forward(const RmsNorm& norm, const Tensor& x);
std::expected<Tensor, std::string> apply_rotary(const LlamaBlock& block, const Tensor& x,
                                                size_t index_pos);
std::expected<Tensor, std::string> masked_fill(const Tensor& scores, const Tensor& mask,
                                               const Tensor& neg_inf);
std::vector<uint8_t> causal_mask(size_t t);

}  // namespace ost::llama
