/*
 * Builds a LlamaModel from a parsed GGUF header and its mapped file, and copies cached keys and
 * values out of a KvCache. load_llama_model reads the hyper-parameters through metadata_get and
 * checks them. It has rotary_tables compute the cosine and sine tables once, then loads the token
 * embedding, the final norm, the blocks and the output projection through gguf_load_tensor,
 * stopping at the first missing or bad entry. Norm weights are dequantized to dense tensors by
 * rms_norm_from_gguf, while the block and output projections stay quantized and are repacked on a
 * thread pool made for the load.
 */
#include "cuda_llama/model.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <thread>

#include "common/result.hpp"

namespace ost::llama {

using namespace ost::tensor;

// A missing key becomes an error that names it, so a caller can pass the error straight up.
std::expected<GgufValue, std::string> metadata_get(const GgufContent& content,
                                                   const std::string& key) {
  auto it = content.metadata.find(key);
  if (it == content.metadata.end())
    return std::unexpected(fmt::format("cannot find {} in metadata", key));
  return it->second;
}

std::expected<std::pair<Tensor, Tensor>, std::string> rotary_tables(uint32_t rope_dim,
                                                                    float freq_base,
                                                                    const ComputeDevice& device) {
  // Tables are built on the host only; any other device fails before any work is done.
  if (!device.is_cpu()) return std::unexpected(std::string("only the CPU device is available"));
  // n is half the rotary width rounded up: 128 gives 64, 5 gives 3.
  const uint32_t n = rope_dim - rope_dim / 2;
  std::vector<float> inv_freq;
  inv_freq.reserve(n);
  for (uint32_t k = 0; k < n; ++k) {
    // Frequency k is freq_base^(-2k/rope_dim); with rope_dim 128 and base 10000, k 0 gives 1 and k
    // 32 gives 10000^-0.5 = 0.01.
    float exponent = float(2 * k) / float(rope_dim);
    inv_freq.push_back(1.0f / ::powf(freq_base, exponent));
  }
  Tensor freqs = tensor_from_host(inv_freq);
  // Positions 0..MAX_POSITIONS-1 become a column and the frequencies a row, so their matrix
  // product is the (MAX_POSITIONS, n) table of position times frequency; with the numbers above,
  // row 3, column 32 holds 0.03.
  auto positions = tensor_to_dtype(tensor_arange_u32(0, MAX_POSITIONS), DType::F32);
  if (!positions) return std::unexpected(positions.error());
  auto column = tensor_reshape(*positions, {MAX_POSITIONS, 1});
  if (!column) return std::unexpected(column.error());
  auto row = tensor_reshape(freqs, {1, freqs.elems()});
  if (!row) return std::unexpected(row.error());
  auto angles = tensor_matmul(*column, *row);
  if (!angles) return std::unexpected(angles.error());
  auto cos = tensor_unary(*angles, Unary::Cos);
  if (!cos) return std::unexpected(cos.error());
  auto sin = tensor_unary(*angles, Unary::Sin);
  if (!sin) return std::unexpected(sin.error());
  // Row p of each table holds the cosines or the sines for position p.
  return std::pair{std::move(*cos), std::move(*sin)};
}

// Norm weights are decoded to dense values on the tensor's own device, and eps is kept beside them
// for the forward pass.
std::expected<RmsNorm, std::string> rms_norm_from_gguf(QuantizedTensor t, double eps) {
  auto w = quantized_tensor_dequantize(t, t.device);
  if (!w) return std::unexpected(w.error());
  return RmsNorm{std::move(*w), eps};
}

std::expected<LlamaModel, std::string> load_llama_model(
    GgufContent content, const std::shared_ptr<const MappedFile>& reader,
    const ComputeDevice& device) {
  // 1. Hyper-parameters, in this order.
  auto u32 = [&](const char* key) -> std::expected<uint32_t, std::string> {
    // Shared by the required integer keys: a missing key or a value gguf_value_to_u32 rejects ends
    // the load with that error.
    auto v = metadata_get(content, key);
    if (!v) return std::unexpected(v.error());
    return gguf_value_to_u32(*v);
  };
  auto n_head = u32("llama.attention.head_count");
  if (!n_head) return std::unexpected(n_head.error());
  auto n_kv_head = u32("llama.attention.head_count_kv");
  if (!n_kv_head) return std::unexpected(n_kv_head.error());
  auto block_count = u32("llama.block_count");
  if (!block_count) return std::unexpected(block_count.error());
  auto n_embd = u32("llama.embedding_length");
  if (!n_embd) return std::unexpected(n_embd.error());
  auto rope_dim = u32("llama.rope.dimension_count");
  if (!rope_dim) return std::unexpected(rope_dim.error());
  auto eps_value = metadata_get(content, "llama.attention.layer_norm_rms_epsilon");
  if (!eps_value) return std::unexpected(eps_value.error());
  auto rms_eps = gguf_value_to_f32(*eps_value);
  if (!rms_eps) return std::unexpected(rms_eps.error());
  // freq_base is optional: a missing key or one that does not convert to f32 leaves the default
  // 10000 without an error.
  float freq_base = 10000.0f;
  if (auto v = metadata_get(content, "llama.rope.freq_base")) {
    if (auto f = gguf_value_to_f32(*v)) freq_base = *f;
  }
  // Attention divides by both head counts.
  if (*n_head == 0) return fail("llama.attention.head_count is 0");
  if (*n_kv_head == 0) return fail("llama.attention.head_count_kv is 0");
  // The rotary tables hold MAX_POSITIONS rows of half the rotary width, so a width from a damaged
  // file is checked before they are made: no wider than the token embedding (the forward pass
  // needs it to match a head). Without a token embedding the load fails as it would below.
  const auto* embd_info = content.find("token_embd.weight");
  if (!embd_info) return fail("cannot find tensor info for token_embd.weight");
  // dims[0] is taken as the row width of the embedding table; a tensor with no dimensions counts
  // as width 1.
  const uint64_t width = embd_info->dims.empty() ? 1 : embd_info->dims[0];
  if (*rope_dim > width)
    return fail("llama.rope.dimension_count {} exceeds the token embedding's width {}", *rope_dim,
                width);
  const double eps = double(*rms_eps);

  // 2. Rotary tables; 3. minus infinity.
  auto tables = rotary_tables(*rope_dim, freq_base, device);
  if (!tables) return std::unexpected(tables.error());
  // One rank-0 tensor, handed to every block.
  Tensor neg_inf = tensor_from_host(-std::numeric_limits<float>::infinity());

  // 4. Token embedding.
  auto embd = gguf_load_tensor(content, reader, "token_embd.weight", device);
  if (!embd) return std::unexpected(embd.error());
  // The embedding table is wrapped but not packed; its rows are decoded when looked up.
  auto embd_weight = quantized_weight_new(*embd);
  if (!embd_weight) return std::unexpected(embd_weight.error());

  // Repacking the weights for the kernels uses every core, whatever the inference runs on.
  ThreadPool load_pool(std::max(1u, std::thread::hardware_concurrency()));

  LlamaModel model;
  model.token_embedding = TokenEmbedding{*embd_weight, *n_embd};

  // 5. Final norm.
  auto out_norm = gguf_load_tensor(content, reader, "output_norm.weight", device);
  if (!out_norm) return std::unexpected(out_norm.error());
  auto final_norm = rms_norm_from_gguf(*out_norm, eps);
  if (!final_norm) return std::unexpected(final_norm.error());
  model.final_norm = std::move(*final_norm);

  // 6. Output projection, or the token embedding's tensor when it cannot be loaded.
  QuantizedTensor output_tensor = *embd;
  // A failed load of output.weight is not an error here: the token embedding's tensor stays as the
  // projection.
  if (auto out = gguf_load_tensor(content, reader, "output.weight", device)) output_tensor = *out;

  // 7. Blocks.
  // Each block has nine tensors: a count beyond what the file holds fails at its first block.
  model.blocks.reserve(std::min<size_t>(*block_count, content.tensors.size() / 9));
  for (uint32_t i = 0; i < *block_count; ++i) {
    const std::string prefix = fmt::format("blk.{}", i);
    auto load = [&](const char* suffix) {
      return gguf_load_tensor(content, reader, fmt::format("{}{}", prefix, suffix), device);
    };
    auto weight = [&](const char* suffix) -> std::expected<QuantizedWeight, std::string> {
      auto t = load(suffix);
      if (!t) return std::unexpected(t.error());
      auto w = quantized_weight_new(*t);
      // Each projection weight is repacked on load_pool right after it is wrapped.
      if (w) quantized_weight_pack(*w, load_pool);
      return w;
    };
    auto norm = [&](const char* suffix) -> std::expected<RmsNorm, std::string> {
      auto t = load(suffix);
      if (!t) return std::unexpected(t.error());
      return rms_norm_from_gguf(*t, eps);
    };
    // All nine tensors are loaded before any is moved into b, so a failure returns without a
    // half-filled block being kept.
    LlamaBlock b;
    auto wq = weight(".attn_q.weight");
    if (!wq) return std::unexpected(wq.error());
    auto wk = weight(".attn_k.weight");
    if (!wk) return std::unexpected(wk.error());
    auto wv = weight(".attn_v.weight");
    if (!wv) return std::unexpected(wv.error());
    auto wo = weight(".attn_output.weight");
    if (!wo) return std::unexpected(wo.error());
    auto attn_norm = norm(".attn_norm.weight");
    if (!attn_norm) return std::unexpected(attn_norm.error());
    auto w_gate = weight(".ffn_gate.weight");
    if (!w_gate) return std::unexpected(w_gate.error());
    auto w_down = weight(".ffn_down.weight");
    if (!w_down) return std::unexpected(w_down.error());
    auto w_up = weight(".ffn_up.weight");
    if (!w_up) return std::unexpected(w_up.error());
    auto ffn_norm = norm(".ffn_norm.weight");
    if (!ffn_norm) return std::unexpected(ffn_norm.error());
    b.wq = std::move(*wq);
    b.wk = std::move(*wk);
    b.wv = std::move(*wv);
    b.wo = std::move(*wo);
    b.attn_norm = std::move(*attn_norm);
    b.w_gate = std::move(*w_gate);
    b.w_down = std::move(*w_down);
    b.w_up = std::move(*w_up);
    b.ffn_norm = std::move(*ffn_norm);
    // Integer division: n_embd 4096 with 32 heads gives head_dim 128.
    b.head_dim = uint32_t(*n_embd) / uint32_t(*n_head);
    // Each block gets the same cos and sin tables and the same neg_inf.
    b.cos = tables->first;
    b.sin = tables->second;
    b.neg_inf = neg_inf;
    b.n_head = *n_head;
    b.n_kv_head = *n_kv_head;
    // kv_cache is left empty; this function does not create it.
    model.blocks.push_back(std::move(b));
  }

  // 8. Output projection.
  auto output = quantized_weight_new(output_tensor);
  if (!output) return std::unexpected(output.error());
  quantized_weight_pack(*output, load_pool);
  model.output = std::move(*output);
  return model;
}

// Rows for each (batch, kv head) pair lie cap positions apart, so only the first len positions of
// each are copied into a dense tensor; with cap 4096, hd 128 and len 10, row i is read from float
// i*4096*128 and written at i*10*128, 1280 floats. With len 0 nothing is copied.
Tensor KvCache::keys() const {
  Tensor t(DType::F32, {b, hk, len, hd});
  for (size_t i = 0; len > 0 && i < b * hk; ++i)
    std::memcpy(t.data<float>() + i * len * hd, k.data() + i * cap * hd, len * hd * 4);
  return t;
}

// The same strided copy as keys(), from v.
Tensor KvCache::values() const {
  Tensor t(DType::F32, {b, hk, len, hd});
  for (size_t i = 0; len > 0 && i < b * hk; ++i)
    std::memcpy(t.data<float>() + i * len * hd, v.data() + i * cap * hd, len * hd * 4);
  return t;
}

}  // namespace ost::llama
