// The forward pass against the double-precision oracle, and its caches and limits.
#include <gtest/gtest.h>

#include "tensor/cpu_level.hpp"

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "cuda_llama/oracle.hpp"
#include "cuda_llama/support.hpp"
#include "support/temp_dir.hpp"
#include "tensor/quants.hpp"

namespace ost::test {
namespace {

using llama::LlamaModel;
using tensor::ElemType;

const std::vector<uint32_t> kIds = {1, 17, 5, 42, 9, 63};

// Feeds ids one per call and, separately, in one call; both must follow the oracle. The
// tolerance is relative to the largest logit: float encodings only see float rounding, quantized
// ones also the 8-bit quantization of the activations, which the oracle leaves out (random
// k-quant blocks, with their uncentred minimums, show up to about 5 %; a wrong scale, element
// order or head mapping shows as much as the logits themselves).
void check_against_oracle(const LlamaFileOptions& options, double rel_tol) {
  const std::vector<uint8_t> bytes = llama_file(options).bytes();
  auto want = Oracle(bytes, options).run(kIds);
  auto model = load_bytes(bytes);
  ASSERT_TRUE(model) << model.error();
  for (size_t p = 0; p < kIds.size(); ++p) {
    auto got = step(*model, {kIds[p]}, p);
    ASSERT_TRUE(got) << got.error();
    EXPECT_LE(max_diff(*got, want[p]), rel_tol * max_abs(want[p])) << "position " << p;
  }
  auto batch = step(*model, kIds, 0);
  ASSERT_TRUE(batch) << batch.error();
  EXPECT_LE(max_diff(*batch, want.back()), rel_tol * max_abs(want.back())) << "one call";
}

LlamaFileOptions options256(ElemType type) {
  LlamaFileOptions s;
  s.n_embd = 256;
  s.n_head = 4;
  s.n_kv_head = 2;
  s.n_ff = 512;
  s.vocab = 96;
  s.rope_dim = 64;
  s.matrix_type = type;
  return s;
}

TEST(OracleForward, EveryEncoding) {
  struct Case {
    ElemType type;
    double tol;
  };
  const Case cases[] = {
      {ElemType::F32, 1e-5},  {ElemType::F16, 1e-5},  {ElemType::BF16, 1e-5},
      {ElemType::Q4_0, 0.08}, {ElemType::Q4_1, 0.08}, {ElemType::Q5_0, 0.08},
      {ElemType::Q5_1, 0.08}, {ElemType::Q8_0, 0.08}, {ElemType::Q2_K, 0.08},
      {ElemType::Q3_K, 0.08}, {ElemType::Q4_K, 0.08}, {ElemType::Q5_K, 0.08},
      {ElemType::Q6_K, 0.08},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(tensor::type_name(uint32_t(c.type)));
    check_against_oracle(options256(c.type), c.tol);
  }
}

TEST(OracleForward, PortableKernelsToo) {
  const tensor::CpuLevel level = tensor::cpu_level();
  tensor::set_cpu_level(tensor::CpuLevel::Portable);
  for (ElemType t :
       {ElemType::Q4_0, ElemType::Q8_0, ElemType::Q4_K, ElemType::Q6_K, ElemType::F16}) {
    SCOPED_TRACE(tensor::type_name(uint32_t(t)));
    check_against_oracle(options256(t), t == ElemType::F16 ? 1e-5 : 0.08);
  }
  tensor::set_cpu_level(level);
}

TEST(OracleForward, GroupedQueryHeads32To8) {
  LlamaFileOptions s = options256(ElemType::F32);
  s.n_head = 32;
  s.n_kv_head = 8;
  s.rope_dim = 8;
  check_against_oracle(s, 1e-5);
  s.n_kv_head = 32;  // equal counts: no repeat
  check_against_oracle(s, 1e-5);
}

TEST(OracleForward, TiedEmbeddingsAndMixedTypes) {
  LlamaFileOptions s = options256(ElemType::Q4_K);
  s.tied = true;
  s.attn_v_type = ElemType::Q6_K;
  s.ffn_down_type = ElemType::Q6_K;
  s.embd_type = ElemType::Q6_K;
  check_against_oracle(s, 0.08);
}

TEST(OracleForward, NoBlocks) {
  LlamaFileOptions s = options256(ElemType::F32);
  s.n_layer = 0;
  check_against_oracle(s, 1e-5);
}

LlamaFileOptions small() {
  LlamaFileOptions s;  // n_embd 64, 2 blocks, heads 4 / 2, head_dim 16, rope_dim 16
  return s;
}

TEST(Forward, KvCacheGrowsAndRestarts) {
  auto m = load_file(small());
  ASSERT_TRUE(m);
  EXPECT_EQ(kv_lengths(*m), (std::vector<size_t>{0, 0}));
  // A cache that has seen nothing yet has no buffers; reading it gives empty tensors.
  llama::KvCache empty;
  empty.b = 1, empty.hk = 2, empty.hd = 16;
  EXPECT_EQ(empty.keys().shape(), (tensor::Shape{1, 2, 0, 16}));
  EXPECT_EQ(empty.values().elems(), 0u);
  for (size_t p = 0; p < 3; ++p) ASSERT_TRUE(step(*m, {uint32_t(p + 3)}, p));
  EXPECT_EQ(kv_lengths(*m), (std::vector<size_t>{3, 3}));
  const auto& kc = *m->blocks[1].kv_cache;
  EXPECT_EQ(kc.keys().shape(), (tensor::Shape{1, 2, 3, 16}));
  auto again = step(*m, {3}, 0);
  ASSERT_TRUE(again);
  EXPECT_EQ(kv_lengths(*m), (std::vector<size_t>{1, 1}));
  // A restart gives exactly the logits of a fresh model.
  auto fresh = load_file(small());
  EXPECT_EQ(*again, *step(*fresh, {3}, 0));
  // A call of three positions equals three calls of one.
  auto three = step(*fresh, {3, 4, 5}, 0);
  auto m2 = load_file(small());
  std::vector<float> last;
  for (size_t p = 0; p < 3; ++p) last = *step(*m2, {uint32_t(p + 3)}, p);
  EXPECT_LE(max_diff(*three, last), 1e-5);
  EXPECT_LE(max_diff(fresh->blocks[0].kv_cache->keys().to_vector(),
                     m2->blocks[0].kv_cache->keys().to_vector()),
            1e-5);
  // A call of several positions on a filled cache sees the cached ones and its own up to each:
  // three, then two more, equal five calls of one.
  auto two = step(*fresh, {6, 7}, 3);
  ASSERT_TRUE(two) << two.error();
  for (size_t p = 3; p < 5; ++p) last = *step(*m2, {uint32_t(p + 3)}, p);
  EXPECT_LE(max_diff(*two, last), 1e-5);
  EXPECT_EQ(kv_lengths(*fresh), (std::vector<size_t>{5, 5}));
}

// Steps that keep appending at late positions take the cache past the room reserved for the
// positions a model can number: the held rows move to larger room unchanged and later steps
// still see them.
TEST(Forward, KvCacheOutgrowsItsRoom) {
  auto m = load_file(small());
  ASSERT_TRUE(m);
  std::vector<uint32_t> ids(512);
  for (size_t i = 0; i < ids.size(); ++i) ids[i] = uint32_t(i % 64);
  ASSERT_TRUE(step(*m, ids, 0));
  const auto keys = m->blocks[1].kv_cache->keys().to_vector();
  const auto values = m->blocks[1].kv_cache->values().to_vector();
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(step(*m, ids, llama::MAX_POSITIONS - 512));
  const llama::KvCache& c = *m->blocks[1].kv_cache;
  ASSERT_EQ(c.len, 9 * 512u);
  EXPECT_GE(c.cap, c.len);
  const auto grown_keys = c.keys().to_vector(), grown_values = c.values().to_vector();
  // Batch 1, two key/value heads: each head's first 512 rows are the rows of the first step.
  const size_t hd = c.hd, per_head = 512 * hd;
  for (size_t h = 0; h < c.hk; ++h) {
    EXPECT_TRUE(std::equal(keys.begin() + h * per_head, keys.begin() + (h + 1) * per_head,
                           grown_keys.begin() + h * c.len * hd))
        << "head " << h;
    EXPECT_TRUE(std::equal(values.begin() + h * per_head, values.begin() + (h + 1) * per_head,
                           grown_values.begin() + h * c.len * hd))
        << "head " << h;
  }
  // Back to position 0: the cache starts over and gives a fresh model's logits.
  auto again = step(*m, {3}, 0);
  ASSERT_TRUE(again);
  EXPECT_EQ(kv_lengths(*m), (std::vector<size_t>{1, 1}));
  auto fresh = load_file(small());
  EXPECT_EQ(*again, *step(*fresh, {3}, 0));
}

TEST(Forward, MaskCacheBuiltOncePerLength) {
  auto m = load_file(small());
  ASSERT_TRUE(m);
  ASSERT_TRUE(step(*m, {1}, 0));
  EXPECT_TRUE(m->mask_cache.empty());
  ASSERT_TRUE(step(*m, {1, 2, 3}, 0));
  ASSERT_EQ(m->mask_cache.size(), 1u);
  const tensor::Tensor mask = m->mask_cache.at(3);
  EXPECT_EQ(mask.dtype(), tensor::DType::U8);
  EXPECT_EQ(mask.to_vector(), (std::vector<float>{0, 1, 1, 0, 0, 1, 0, 0, 0}));
  ASSERT_TRUE(step(*m, {4, 5, 6}, 0));
  EXPECT_TRUE(m->mask_cache.at(3).same_storage(mask));
  ASSERT_TRUE(step(*m, {4, 5}, 0));
  EXPECT_EQ(m->mask_cache.size(), 2u);
  EXPECT_EQ(llama::causal_mask(2), (std::vector<uint8_t>{0, 1, 0, 0}));
}

TEST(Forward, LastPositionsAndCachesUnchangedOnFailure) {
  auto m = load_file(small());
  ASSERT_TRUE(m);
  ASSERT_TRUE(step(*m, {7}, 4094));  // no cache yet: the step stands alone
  ASSERT_TRUE(step(*m, {8}, 4095));
  EXPECT_EQ(kv_lengths(*m), (std::vector<size_t>{2, 2}));
  const auto keys = m->blocks[0].kv_cache->keys().to_vector();
  struct Case {
    std::vector<uint32_t> ids;
    size_t pos;
    const char* error;
  };
  const Case cases[] = {
      {{9}, 4096, "start + len > dim_len"},
      {{9}, 4097, "start > dim_len"},
      {{9, 9}, 4095, "start + len > dim_len"},
      {{64}, 5, "out of range"},  // the vocabulary has 64 ids
      {{}, 5, "at least one position"},
  };
  for (const Case& c : cases) {
    auto r = step(*m, c.ids, c.pos);
    ASSERT_FALSE(r) << c.pos;
    EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
    EXPECT_EQ(kv_lengths(*m), (std::vector<size_t>{2, 2}));
    EXPECT_EQ(m->blocks[0].kv_cache->keys().to_vector(), keys);
  }
  EXPECT_TRUE(m->mask_cache.empty() || m->mask_cache.size() == 1);
}

TEST(Forward, ShapesThatDoNotFitFailInTheFirstStep) {
  struct Case {
    uint32_t rope_dim, n_head, n_kv_head;
    const char* error;
  };
  const Case cases[] = {
      {8, 4, 2, "broadcast"},   // 4 table columns for heads of 16
      {17, 4, 2, "broadcast"},  // 9 columns
      {16, 4, 3, "matmul"},     // 4 query heads over 3 key/value heads: no repeat
      {8, 8, 3, "reshape"},     // 8 query heads over 3: a repeat of 2 gives 6 heads
      {32, 2, 4, "matmul"},     // more key/value heads than query heads
  };
  for (const Case& c : cases) {
    LlamaFileOptions s = small();
    s.rope_dim = c.rope_dim;
    s.n_head = c.n_head;
    s.n_kv_head = c.n_kv_head;
    auto m = load_file(s);
    ASSERT_TRUE(m) << m.error();
    auto r = step(*m, {1}, 0);
    ASSERT_FALSE(r) << c.rope_dim << " " << c.n_head << " " << c.n_kv_head;
    EXPECT_NE(r.error().find(c.error), std::string::npos)
        << c.rope_dim << " " << c.n_head << " " << c.n_kv_head << ": " << r.error();
    EXPECT_EQ(kv_lengths(*m), (std::vector<size_t>{0, 0}));
  }
}

TEST(Forward, BatchRowsAreIndependent) {
  auto m = load_file(small());
  ASSERT_TRUE(m);
  auto ids = tensor::tensor_from_host_u32({1, 2, 3, 4, 5, 6}, {2, 3}).value();
  auto both = llama::llama_forward(*m, ids, 0);
  ASSERT_TRUE(both) << both.error();
  EXPECT_EQ(both->shape(), (tensor::Shape{2, 64}));
  auto m2 = load_file(small());
  auto second = step(*m2, {4, 5, 6}, 0);
  const std::vector<float> all = both->to_vector();
  std::vector<float> row(all.begin() + 64, all.end());
  EXPECT_LE(max_diff(row, *second), 1e-6);
}

TEST(BlockOps, NormRotaryAndMask) {
  llama::RmsNorm norm{tensor::tensor_from_host({1, 2, 3, 4}), 1e-5};
  auto zero = llama::rms_norm_forward(norm, tensor::Tensor(tensor::DType::F32, {2, 4}));
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->to_vector(), std::vector<float>(8, 0.0f));
  auto n = llama::rms_norm_forward(norm, tensor::tensor_from_host({2, 2, 2, 2}, {1, 4}).value());
  ASSERT_TRUE(n);
  const float r = std::sqrt(4.0f + 1e-5f);
  EXPECT_EQ(n->to_vector(), (std::vector<float>{2 / r, 2 / r * 2, 2 / r * 3, 2 / r * 4}));

  llama::LlamaBlock blk;
  auto tables = llama::rotary_tables(4, 10000.0f, tensor::ComputeDevice::cpu());
  ASSERT_TRUE(tables);
  blk.cos = tables->first;
  blk.sin = tables->second;
  auto x = tensor::tensor_from_host({1, 2, 3, 4}, {1, 1, 1, 4}).value();
  EXPECT_EQ(llama::apply_rotary(blk, x, 0)->to_vector(), x.to_vector());
  auto y = llama::apply_rotary(blk, x, 3)->to_vector();
  const float a0 = 3.0f, a1 = 3.0f * (1.0f / ::powf(10000.0f, 0.5f));
  EXPECT_FLOAT_EQ(y[0], 1 * std::cos(a0) - 2 * std::sin(a0));
  EXPECT_FLOAT_EQ(y[1], 2 * std::cos(a0) + 1 * std::sin(a0));
  EXPECT_FLOAT_EQ(y[2], 3 * std::cos(a1) - 4 * std::sin(a1));
  EXPECT_FLOAT_EQ(y[3], 4 * std::cos(a1) + 3 * std::sin(a1));
  EXPECT_NE(llama::apply_rotary(blk, x, 4096).error().find("start + len > dim_len"),
            std::string::npos);

  auto scores = tensor::tensor_from_host({1, 2, 3, 4}, {2, 2}).value();
  auto mask = tensor::tensor_from_host_u8(llama::causal_mask(2), {2, 2}).value();
  auto filled = llama::masked_fill(scores, mask, tensor::tensor_from_host(-INFINITY));
  ASSERT_TRUE(filled);
  EXPECT_EQ(filled->to_vector(), (std::vector<float>{1, -INFINITY, 3, 4}));
}

TEST(Tool, LogitsFileMatchesTheEngine) {
  const test::TempDir dir("ost-llama-tool");
  const auto model = dir / "m.gguf", out = dir / "logits.f32";
  LlamaFileOptions s = options256(ElemType::Q8_0);
  ASSERT_TRUE(llama_file(s).write(model));
  auto m = load_file(s);
  std::vector<float> want;
  for (size_t p = 0; p < 3; ++p) want = *step(*m, {kIds[p]}, p);
  auto m2 = load_file(s);
  auto batch_want = *step(*m2, {kIds[0], kIds[1], kIds[2]}, 0);
  for (bool batch : {false, true}) {
    std::string cmd = std::string(OST_LLAMA_TOOL) + " logits " + model.string() +
                      " --ids 1,17,5 --threads 2 " + (batch ? "--batch " : "") + "--out " +
                      out.string();
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::ifstream f(out, std::ios::binary);
    std::vector<float> got(96);
    f.read(reinterpret_cast<char*>(got.data()), 96 * 4);
    ASSERT_EQ(f.gcount(), 96 * 4);
    EXPECT_EQ(got, batch ? batch_want : want);
  }
}

}  // namespace
}  // namespace ost::test
