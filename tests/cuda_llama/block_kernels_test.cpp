// The attention and activation loops of the forward pass: the AVX2 forms against the portable
// ones, and long contexts, where the attention of one position is split over the threads.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "cuda_llama/block_kernels.hpp"
#include "cuda_llama/support.hpp"
#include "tensor/thread_pool.hpp"

namespace ost::test {
namespace {

namespace k = llama::kernels;

double rel_diff(const std::vector<float>& a, const std::vector<float>& b) {
  return max_diff(a, b) / std::max(1e-30, max_abs(b));
}

TEST(BlockKernels, Avx2AttentionMatchesPortable) {
  k::AttendFn avx2 = k::attend_group_avx2();
  if (!avx2) GTEST_SKIP() << "AVX2/FMA not available on this machine (or OSTRELLE_CPU=portable)";
  struct Case {
    size_t n_rep, hd, len;
  };
  // One row; fewer rows than a block of eight; many rows; short heads; one head per group.
  const Case cases[] = {{8, 64, 1}, {8, 64, 7}, {8, 64, 1003}, {4, 16, 33}, {1, 128, 65},
                        {2, 40, 200}};
  std::mt19937 rng(7);
  std::normal_distribution<float> nd(0.0f, 1.0f);
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.n_rep << " heads of " << c.hd << ", " << c.len << " rows");
    std::vector<float> q(c.n_rep * c.hd), kk(c.len * c.hd), v(c.len * c.hd);
    for (float& x : q) x = 3 * nd(rng);  // scores spread wide enough to exercise the exponent
    for (float& x : kk) x = nd(rng);
    for (float& x : v) x = nd(rng);
    struct Out {
      std::vector<float> scores, acc, mx, z;
    };
    auto run = [&](k::AttendFn fn) {
      Out o{std::vector<float>(c.n_rep * c.len), std::vector<float>(c.n_rep * c.hd, NAN),
            std::vector<float>(c.n_rep, NAN), std::vector<float>(c.n_rep, NAN)};
      k::GroupAttention a;
      a.q = q.data();
      a.k = kk.data();
      a.v = v.data();
      a.n_rep = c.n_rep;
      a.hd = c.hd;
      a.len = c.len;
      a.scale = 0.125f;
      a.scores = o.scores.data();
      a.acc = o.acc.data();
      a.mx = o.mx.data();
      a.z = o.z.data();
      fn(a);
      return o;
    };
    const Out want = run(&k::attend_group_portable), got = run(avx2);
    EXPECT_LE(rel_diff(got.mx, want.mx), 1e-5);
    EXPECT_LE(rel_diff(got.z, want.z), 1e-5);
    EXPECT_LE(rel_diff(got.acc, want.acc), 1e-5);
  }
}

TEST(BlockKernels, Avx2GatedActivationMatchesPortable) {
  k::SiluFn avx2 = k::silu_mul_avx2();
  if (!avx2) GTEST_SKIP() << "AVX2/FMA not available on this machine (or OSTRELLE_CPU=portable)";
  // Far tails (the exponent under- and overflows), zero, and ordinary values; 37 is not a
  // multiple of the vector width.
  std::vector<float> g = {-200, -90, -88, -30, -1, -0.5f, 0, 1e-8f, 0.5f, 1, 30, 88, 90, 200};
  std::mt19937 rng(3);
  std::normal_distribution<float> nd(0.0f, 4.0f);
  while (g.size() < 37) g.push_back(nd(rng));
  std::vector<float> u(g.size());
  for (float& x : u) x = nd(rng);
  std::vector<float> want = g, got = g;
  k::silu_mul_portable(want.data(), u.data(), want.size());
  avx2(got.data(), u.data(), got.size());
  for (size_t i = 0; i < g.size(); ++i)
    EXPECT_NEAR(got[i], want[i], 1e-6 * std::max(1.0f, std::fabs(want[i]))) << "g " << g[i];
}

LlamaFileOptions long_context_model() {
  LlamaFileOptions s;
  s.n_embd = 256;
  s.n_head = 8;
  s.n_kv_head = 2;  // groups of four query heads, heads of 32
  s.n_ff = 384;
  s.vocab = 300;
  s.rope_dim = 32;
  return s;
}

std::vector<uint32_t> ids_for(size_t n) {
  std::vector<uint32_t> ids(n);
  for (size_t i = 0; i < n; ++i) ids[i] = uint32_t((1 + i * 37) % 300);
  return ids;
}

// A prompt of several hundred positions in one call: only its last position reaches the last
// block's feed-forward and the output, and that position's logits are those of the same ids fed
// one per call, where every position runs the whole way.
TEST(Forward, LongPromptLastRowEqualsPositionByPosition) {
  const auto ids = ids_for(300);
  for (size_t threads : {1, 4}) {
    SCOPED_TRACE(::testing::Message() << threads << " threads");
    tensor::set_num_threads(threads);
    auto batch_model = load_file(long_context_model());
    auto single_model = load_file(long_context_model());
    ASSERT_TRUE(batch_model && single_model);
    auto batch = step(*batch_model, ids, 0);
    ASSERT_TRUE(batch) << batch.error();
    std::vector<float> single;
    for (size_t p = 0; p < ids.size(); ++p) {
      auto r = step(*single_model, {ids[p]}, p);
      ASSERT_TRUE(r) << r.error();
      single = *r;
    }
    EXPECT_LE(rel_diff(*batch, single), 1e-5);
    EXPECT_EQ(kv_lengths(*batch_model), kv_lengths(*single_model));
    // The caches the prompt left behind serve the next position like the per-position ones.
    auto next_b = step(*batch_model, {5}, ids.size());
    auto next_s = step(*single_model, {5}, ids.size());
    ASSERT_TRUE(next_b && next_s);
    EXPECT_LE(rel_diff(*next_b, *next_s), 1e-5);
  }
  tensor::set_num_threads(0);
}

// Decoding at a depth of 1,000: the attention of the one new position is split into pieces
// over the threads and joined; the result is that of one thread.
TEST(Forward, DeepDecodeSplitOverThreadsEqualsOneThread) {
  const auto ids = ids_for(1000);
  std::vector<std::vector<float>> results;
  for (size_t threads : {1, 3, 8}) {
    tensor::set_num_threads(threads);
    auto m = load_file(long_context_model());
    ASSERT_TRUE(m);
    ASSERT_TRUE(step(*m, ids, 0));
    std::vector<float> logits;
    for (size_t p = ids.size(); p < ids.size() + 3; ++p) {
      auto r = step(*m, {uint32_t(p % 300)}, p);
      ASSERT_TRUE(r) << r.error();
      logits.insert(logits.end(), r->begin(), r->end());
    }
    results.push_back(std::move(logits));
  }
  tensor::set_num_threads(0);
  EXPECT_LE(rel_diff(results[1], results[0]), 1e-5);
  EXPECT_LE(rel_diff(results[2], results[0]), 1e-5);
}

}  // namespace
}  // namespace ost::test
