/*
 * Builds in-memory GGUF writers for LLaMA-style models with random weights. LlamaFileOptions sets
 * the shape, the element type of each tensor group, and edits that make a file break one rule.
 * llama_file writes the metadata keys first, then token_embd, output_norm, the optional output
 * matrix, and each block's seven matrices and two norms. All random values come from one
 * mt19937_64 seeded from the options, in that fixed order. A tensor dropped through omit_tensors
 * draws nothing, so it shifts the weights of every later tensor.
 */
#pragma once
// Small LLaMA-architecture GGUF files with random weights, for tests and benchmarks.
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>

#include "tensor/gguf_writer.hpp"

namespace ost::test {

struct LlamaFileOptions {
  // The head size is n_embd / n_head, so n_embd should divide by n_head. The defaults give heads
  // of 16.
  uint32_t n_embd = 64, n_layer = 2, n_head = 4, n_kv_head = 2, n_ff = 96, vocab = 64;
  uint32_t rope_dim = 16;
  float eps = 1e-5f;
  std::optional<float> freq_base = 10000.0f;  // none: the key is left out
  ElemType matrix_type = ElemType::F32;       // attention and feed-forward matrices
  // attn_v_type and ffn_down_type apply only in blocks where q6_in_mix holds. output_type and
  // embd_type fall back to matrix_type.
  std::optional<ElemType> attn_v_type, ffn_down_type, output_type, embd_type;
  ElemType norm_type = ElemType::F32;
  bool tied = false;  // no output.weight
  float weight_scale = 0.05f;
  uint64_t seed = 1;
  // Edits for files that break one rule: keys left out, keys written with another type (type
  // id and encoded value), tensors left out, tensors stored in another type.
  std::set<std::string> omit_keys;
  // Keeps the key's name but replaces both its type id and its already-encoded value.
  std::map<std::string, std::pair<GgufType, std::string>> key_overrides;
  std::set<std::string> omit_tensors;
  std::map<std::string, ElemType> tensor_types;
};

// A mix like the usual "Q4_K_M" files: Q4_K matrices, Q6_K for the output and for every other
// block's attn_v and ffn_down.
inline bool q6_in_mix(uint32_t block) { return block % 2 == 0; }

inline GgufWriter llama_file(const LlamaFileOptions& s) {
  GgufWriter w;
  std::mt19937_64 rng(s.seed);
  // A key named in omit_keys is dropped even if it also has an override.
  auto key = [&](const std::string& k, GgufType type, const std::string& value) {
    if (s.omit_keys.contains(k)) return;
    if (auto it = s.key_overrides.find(k); it != s.key_overrides.end()) {
      w.add_raw(k, it->second.first, it->second.second);
    } else {
      w.add_raw(k, type, value);
    }
  };
  auto u32 = [&](const std::string& k, uint32_t v) { key(k, GgufType::U32, GgufWriter::pod(v)); };
  key("general.architecture", GgufType::String, GgufWriter::str("llama"));
  u32("llama.attention.head_count", s.n_head);
  u32("llama.attention.head_count_kv", s.n_kv_head);
  u32("llama.block_count", s.n_layer);
  u32("llama.embedding_length", s.n_embd);
  u32("llama.feed_forward_length", s.n_ff);
  u32("llama.rope.dimension_count", s.rope_dim);
  key("llama.attention.layer_norm_rms_epsilon", GgufType::F32, GgufWriter::pod(s.eps));
  if (s.freq_base) key("llama.rope.freq_base", GgufType::F32, GgufWriter::pod(*s.freq_base));
  // hd is 0 when n_head is 0, which avoids dividing by zero. The attention matrices then have zero
  // rows or columns.
  const uint32_t hd = s.n_head ? s.n_embd / s.n_head : 0;
  auto matrix = [&](const std::string& name, uint64_t rows, uint64_t cols, ElemType type) {
    if (s.omit_tensors.contains(name)) return;
    // An entry in tensor_types wins over the type chosen by role, including the Q6_K mix.
    if (auto it = s.tensor_types.find(name); it != s.tensor_types.end()) type = it->second;
    w.add_tensor(name, {rows, cols}, type,
                 random_tensor_bytes(type, rows, cols, rng, s.weight_scale));
  };
  auto norm = [&](const std::string& name) {
    if (s.omit_tensors.contains(name)) return;
    // Norm weights are drawn near 1 with spread 0.1. The draws happen before the type check, so
    // each norm takes n_embd values whatever its type.
    std::normal_distribution<float> nd(1.0f, 0.1f);
    std::vector<float> v(s.n_embd);
    for (float& x : v) x = nd(rng);
    std::string bytes;
    if (s.norm_type == ElemType::F32) {
      bytes.assign(reinterpret_cast<const char*>(v.data()), v.size() * 4);
    } else {
      // Any norm type other than F32 is written as 2-byte fp16 values.
      for (float x : v) bytes += GgufWriter::pod(tensor::f32_to_fp16(x));
    }
    w.add_tensor(name, {s.n_embd}, s.norm_type, bytes);
  };
  matrix("token_embd.weight", s.vocab, s.n_embd, s.embd_type.value_or(s.matrix_type));
  norm("output_norm.weight");
  // When tied is set, no output tensor is written and no random values are drawn for it.
  if (!s.tied) matrix("output.weight", s.vocab, s.n_embd, s.output_type.value_or(s.matrix_type));
  for (uint32_t i = 0; i < s.n_layer; ++i) {
    const std::string p = "blk." + std::to_string(i);
    const bool mix = q6_in_mix(i);
    matrix(p + ".attn_q.weight", uint64_t(s.n_head) * hd, s.n_embd, s.matrix_type);
    matrix(p + ".attn_k.weight", uint64_t(s.n_kv_head) * hd, s.n_embd, s.matrix_type);
    // With attn_v_type set to Q6_K and two blocks, blk.0 gets Q6_K and blk.1 keeps matrix_type.
    matrix(p + ".attn_v.weight", uint64_t(s.n_kv_head) * hd, s.n_embd,
           mix && s.attn_v_type ? *s.attn_v_type : s.matrix_type);
    // attn_output has the transposed shape of attn_q: n_embd rows by n_head*hd columns.
    matrix(p + ".attn_output.weight", s.n_embd, uint64_t(s.n_head) * hd, s.matrix_type);
    norm(p + ".attn_norm.weight");
    matrix(p + ".ffn_gate.weight", s.n_ff, s.n_embd, s.matrix_type);
    matrix(p + ".ffn_down.weight", s.n_embd, s.n_ff,
           mix && s.ffn_down_type ? *s.ffn_down_type : s.matrix_type);
    matrix(p + ".ffn_up.weight", s.n_ff, s.n_embd, s.matrix_type);
    norm(p + ".ffn_norm.weight");
  }
  return w;
}

}  // namespace ost::test
