// Loading: the hyper-parameter keys in order, their types, the tensors, tied output, tables.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>

#include "cuda_llama/support.hpp"

namespace ost::test {
namespace {

using tensor::ElemType;
using tensor::GgufType;

// The keys in the order the loader looks them up. MissingKeysReportTheFirstInOrder depends on this
// order, so reordering the array changes which key each case expects in the error.
const char* const kKeys[] = {
    "llama.attention.head_count", "llama.attention.head_count_kv",
    "llama.block_count",          "llama.embedding_length",
    "llama.rope.dimension_count", "llama.attention.layer_norm_rms_epsilon",
};

TEST(Load, MissingKeysReportTheFirstInOrder) {
  for (size_t i = 0; i < std::size(kKeys); ++i) {
    LlamaFileOptions s;
    s.omit_keys = {kKeys[i]};
    // Key i and every later key are omitted, so all earlier keys are present and the error must
    // name key i. For example, i = 2 drops block_count, embedding_length, dimension_count and the
    // epsilon, and the expected message names llama.block_count.
    for (size_t j = i + 1; j < std::size(kKeys); ++j) s.omit_keys.insert(kKeys[j]);
    auto m = load_file(s);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error(), fmt::format("cannot find {} in metadata", kKeys[i]));
  }
  LlamaFileOptions other;  // another architecture: none of the keys exist
  for (const char* k : kKeys) other.omit_keys.insert(k);
  EXPECT_EQ(load_file(other).error(), "cannot find llama.attention.head_count in metadata");
}

TEST(Load, KeysOfAnotherType) {
  struct Case {
    const char* key;
    GgufType type;
    std::string value;
    const char* error;
  };
  // Each case stores a key under a type other than the one the loader reads. The expected message
  // names the wanted type, the stored type and the value as text: a u64 holding 2 where a u32 is
  // read gives "not a u32 u64 2".
  const Case cases[] = {
      {"llama.block_count", GgufType::U64, GgufWriter::pod(uint64_t(2)), "not a u32 u64 2"},
      {"llama.attention.head_count", GgufType::I32, GgufWriter::pod(int32_t(4)), "not a u32 i32 4"},
      {"llama.attention.layer_norm_rms_epsilon", GgufType::F64, GgufWriter::pod(1e-5),
       "not a f32 f64 1e-05"},
  };
  for (const Case& c : cases) {
    LlamaFileOptions s;
    s.key_overrides[c.key] = {c.type, c.value};
    auto m = load_file(s);
    ASSERT_FALSE(m) << c.key;
    EXPECT_EQ(m.error(), c.error);
  }
}

TEST(Load, RotaryBaseDefaultsTo10000) {
  auto reference = load_file(LlamaFileOptions{});
  ASSERT_TRUE(reference);
  LlamaFileOptions missing;
  missing.freq_base.reset();
  LlamaFileOptions f64;
  f64.key_overrides["llama.rope.freq_base"] = {GgufType::F64, GgufWriter::pod(500000.0)};
  LlamaFileOptions other;
  other.freq_base = 500000.0f;
  // The missing key and an f64-typed freq_base both must give the same sine table as the default
  // options, so a base stored as f64 is treated like an absent one. Only the f32 value 500000
  // changes the table.
  for (const LlamaFileOptions* s : {&missing, &f64, &other}) {
    auto m = load_file(*s);
    ASSERT_TRUE(m) << m.error();
    const bool same = m->blocks[0].sin.to_vector() == reference->blocks[0].sin.to_vector();
    EXPECT_EQ(same, s != &other);
  }
}

TEST(Load, HeadCountsOfZeroAreRefused) {
  for (const char* key : {"llama.attention.head_count", "llama.attention.head_count_kv"}) {
    LlamaFileOptions s;
    s.key_overrides[key] = {GgufType::U32, GgufWriter::pod(uint32_t(0))};
    auto m = load_file(s);
    ASSERT_FALSE(m) << key;
    // Only the offending key has to appear in the error; the rest of its wording is not fixed
    // here.
    EXPECT_NE(m.error().find(key), std::string::npos) << m.error();
  }
}

TEST(Load, TensorsMissingOrOfUnsupportedType) {
  LlamaFileOptions missing;
  // With four layers the missing tensor sits in the last block, so the loader must check every
  // block, not just the first, and report the full tensor name.
  missing.n_layer = 4;
  missing.omit_tensors = {"blk.3.ffn_up.weight"};
  EXPECT_EQ(load_file(missing).error(), "cannot find tensor info for blk.3.ffn_up.weight");
  LlamaFileOptions norm;
  norm.omit_tensors = {"output_norm.weight"};
  EXPECT_EQ(load_file(norm).error(), "cannot find tensor info for output_norm.weight");
  LlamaFileOptions iq;
  iq.n_embd = 256;
  iq.rope_dim = 64;
  iq.tensor_types["blk.1.attn_k.weight"] = ElemType(16);
  auto m = load_file(iq);
  ASSERT_FALSE(m);
  // The check only requires the unsupported type's name somewhere in the message.
  EXPECT_NE(m.error().find("IQ2_XXS"), std::string::npos) << m.error();
}

TEST(Load, ModelStructure) {
  LlamaFileOptions s;
  s.n_layer = 3;
  s.matrix_type = ElemType::Q8_0;
  s.ffn_down_type = ElemType::F32;
  auto m = load_file(s);
  ASSERT_TRUE(m) << m.error();
  ASSERT_EQ(m->blocks.size(), 3u);
  const auto& b = m->blocks[2];
  // The expected numbers follow from the fixture options: 4 query heads, 2 key/value heads and
  // head_dim 16, so wq has 4 × 16 = 64 rows.
  EXPECT_EQ(b.n_head, 4u);
  EXPECT_EQ(b.n_kv_head, 2u);
  EXPECT_EQ(b.head_dim, 16u);
  EXPECT_EQ(b.wq.tensor.type, ElemType::Q8_0);  // kept in its encoding
  EXPECT_EQ(b.wq.rows, 64u);
  EXPECT_EQ(b.w_down.cols, 96u);
  // A freshly loaded model has no key/value cache in any block and no cached masks.
  EXPECT_FALSE(b.kv_cache);
  EXPECT_TRUE(m->mask_cache.empty());
  // The epsilon is read from an f32 key and kept as double, so the expected value is 1e-5f
  // widened, not the double 1e-5.
  EXPECT_EQ(b.attn_norm.eps, double(1e-5f));
  // One set of tables and one minus infinity, shared by every block.
  EXPECT_TRUE(b.cos.same_storage(m->blocks[0].cos));
  EXPECT_TRUE(b.neg_inf.same_storage(m->blocks[0].neg_inf));
  EXPECT_EQ(b.neg_inf.to_vector(), std::vector<float>{-INFINITY});
  // Without tying, the output projection has its own data, separate from the embedding table.
  EXPECT_NE(m->output.tensor.data, m->token_embedding.table.tensor.data);

  s.tied = true;
  auto tied = load_file(s);
  ASSERT_TRUE(tied) << tied.error();
  // With tied set, the output projection points at the very same data as the token embedding
  // table.
  EXPECT_EQ(tied->output.tensor.data, tied->token_embedding.table.tensor.data);
  // Zero layers is accepted and yields an empty block list.
  s.n_layer = 0;
  auto none = load_file(s);
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->blocks.empty());
}

TEST(RotaryTables, ColumnsAndAngles) {
  auto t128 = llama::rotary_tables(128, 10000.0f, tensor::ComputeDevice::cpu());
  ASSERT_TRUE(t128);
  // The tables are 4096 positions by ceil(dim / 2) columns, row-major: dim 128 gives 64 columns
  // and dim 5 gives 3.
  EXPECT_EQ(t128->first.shape(), (tensor::Shape{4096, 64}));
  EXPECT_EQ(t128->first.data<float>()[64], std::cos(1.0f));  // row 1, column 0: inv_freq 1
  auto t5 = llama::rotary_tables(5, 10000.0f, tensor::ComputeDevice::cpu());
  ASSERT_TRUE(t5);
  EXPECT_EQ(t5->first.shape(), (tensor::Shape{4096, 3}));
  const float* c = t5->first.data<float>();
  const float* s = t5->second.data<float>();
  for (size_t k = 0; k < 3; ++k) {
    EXPECT_EQ(c[k], 1.0f);
    EXPECT_EQ(s[k], 0.0f);
    // Column k's inverse frequency is base^(-2k / dim); with dim 5, k = 2 gives 10000^(-0.8).
    // EXPECT_EQ needs bit-identical floats, so the expectation repeats the same float arithmetic.
    // Position 0 has angle 0, hence cos 1 and sin 0 above.
    const float inv = 1.0f / ::powf(10000.0f, float(2 * k) / 5.0f);
    for (size_t p : {size_t(1), size_t(77), size_t(4095)}) {
      EXPECT_EQ(c[p * 3 + k], std::cos(float(p) * inv)) << p << " " << k;
      EXPECT_EQ(s[p * 3 + k], std::sin(float(p) * inv)) << p << " " << k;
    }
  }
}

}  // namespace
}  // namespace ost::test
