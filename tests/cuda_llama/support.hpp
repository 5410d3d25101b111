/*
 * Helpers shared by the LLaMA tests. load_file builds a fixture image from options and loads it on
 * the CPU through the program's own GGUF reader and model loader. step runs one forward call and
 * returns the logits as host floats. max_diff, max_abs and kv_lengths reduce the results to
 * numbers the assertions compare.
 */
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "cuda_llama/llama_file.hpp"
#include "cuda_llama/model.hpp"

namespace ost::test {

inline std::expected<llama::LlamaModel, std::string> load_bytes(const std::vector<uint8_t>& bytes) {
  auto file = tensor::MappedFile::from_bytes(bytes);
  auto content = tensor::gguf_read_content(*file);
  // A header parse failure is passed on with its message unchanged, so tests can compare reader
  // errors too.
  if (!content) return std::unexpected(content.error());
  return llama::load_llama_model(std::move(*content), file, tensor::ComputeDevice::cpu());
}

inline std::expected<llama::LlamaModel, std::string> load_file(const LlamaFileOptions& s) {
  return load_bytes(llama_file(s).bytes());
}

// Logits of the last position of one step of batch 1.
inline std::expected<std::vector<float>, std::string> step(llama::LlamaModel& m,
                                                           const std::vector<uint32_t>& ids,
                                                           size_t pos) {
  // The ids become a {1, n} tensor: one batch row whose n tokens start at position pos.
  auto t = tensor::tensor_from_host_u32(ids, {1, ids.size()});
  if (!t) return std::unexpected(t.error());
  auto r = llama::llama_forward(m, *t, pos);
  if (!r) return std::unexpected(r.error());
  return r->to_vector();
}

template <class A, class B>
double max_diff(const A& a, const B& b) {
  // Differing sizes fail the test, yet the maximum is still taken over the shared prefix, so the
  // caller gets a number either way.
  EXPECT_EQ(a.size(), b.size());
  double d = 0;
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i)
    d = std::max(d, std::fabs(double(a[i]) - double(b[i])));
  return d;
}

template <class A>
double max_abs(const A& a) {
  double d = 0;
  for (auto v : a) d = std::max(d, std::fabs(double(v)));
  return d;
}

inline std::vector<size_t> kv_lengths(const llama::LlamaModel& m) {
  std::vector<size_t> out;
  // A block without a cache counts as length 0, so a freshly loaded model reports all zeros.
  for (const auto& b : m.blocks) out.push_back(b.kv_cache ? b.kv_cache->len : 0);
  return out;
}

}  // namespace ost::test
