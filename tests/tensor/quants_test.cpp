// Decoding of every block layout against hand-checked values, and the products of quantized
// weights with activations against plain float sums.
#include "tensor/quants.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "tensor/blocks.hpp"
#include "tensor/cpu_level.hpp"
#include "tensor/gguf_writer.hpp"
#include "tensor/packed.hpp"
#include "tensor/qweight.hpp"

namespace ost::tensor {
namespace {

// Block scale fields are half-precision bit patterns, so the tests set them through this
// conversion.
uint16_t h(float f) { return f32_to_fp16(f); }

template <class B>
std::vector<float> decode(const B& b, ElemType type, size_t n) {
  std::vector<float> y(n);
  // The address of a single block is passed in, so n must equal that block's element count.
  dequantize_row(type, &b, y.data(), n);
  return y;
}

TEST(Dequantize, LegacyBlocks) {
  {
    BlockQ4_0 b{};
    b.d = h(0.5f);
    // Byte k holds element k in its low nibble and element 16+k in its high nibble. With (q - 8) *
    // d, element 0 is (0 - 8) * 0.5 = -4 and element 16 is (15 - 8) * 0.5 = 3.5.
    for (int k = 0; k < 16; ++k) b.qs[k] = uint8_t(k | ((15 - k) << 4));
    auto y = decode(b, ElemType::Q4_0, 32);
    for (int k = 0; k < 16; ++k) {
      EXPECT_EQ(y[k], -4.0f + 0.5f * k);
      EXPECT_EQ(y[16 + k], 3.5f - 0.5f * k);
    }
  }
  {
    BlockQ4_1 b{};
    b.d = h(0.25f);
    b.m = h(-1.0f);
    // 0xF3: low nibble 3 gives 3 * 0.25 - 1 = -0.25 at element 0, and high nibble 15 gives 2.75 at
    // element 16. The zero bytes decode to the min, -1.
    b.qs[0] = 0xF3;
    auto y = decode(b, ElemType::Q4_1, 32);
    EXPECT_EQ(y[0], -0.25f);
    EXPECT_EQ(y[16], 2.75f);
    EXPECT_EQ(y[1], -1.0f);
  }
  {
    BlockQ5_0 b{};
    b.d = h(1.0f);
    // Bit j of qh is the fifth bit of element j. With bits 0 and 16 set, element 0 is (1 | 16) -
    // 16 = 1 and element 16 is (2 | 16) - 16 = 2; every other element is 0 - 16 = -16.
    uint32_t qh = 0x00010001;
    std::memcpy(b.qh, &qh, 4);
    b.qs[0] = 0x21;
    auto y = decode(b, ElemType::Q5_0, 32);
    EXPECT_EQ(y[0], 1.0f);
    EXPECT_EQ(y[16], 2.0f);
    for (int j = 0; j < 32; ++j)
      if (j != 0 && j != 16) {
        EXPECT_EQ(y[j], -16.0f) << j;
      }
  }
  {
    BlockQ5_1 b{};
    b.d = h(0.5f);
    b.m = h(2.0f);
    // Only bit 31 is set, giving element 31 its fifth bit. 0x4F makes element 15 = 15 * 0.5 + 2 =
    // 9.5 and element 31 = (4 + 16) * 0.5 + 2 = 12.
    uint32_t qh = 0x80000000u;
    std::memcpy(b.qh, &qh, 4);
    b.qs[15] = 0x4F;
    auto y = decode(b, ElemType::Q5_1, 32);
    EXPECT_EQ(y[15], 9.5f);
    EXPECT_EQ(y[31], 12.0f);
    EXPECT_EQ(y[0], 2.0f);
  }
  {
    BlockQ8_0 b{};
    b.d = h(0.1f);
    b.qs[0] = -128;
    b.qs[1] = 127;
    auto y = decode(b, ElemType::Q8_0, 32);
    // d is rounded to half precision (0.0999755859375), so -128 * d is -12.796875 rather than
    // -12.8.
    EXPECT_EQ(y[0], -12.796875f);
    EXPECT_NEAR(y[1], 12.6968994f, 1e-6);
  }
}

TEST(Dequantize, KQuantBlocks) {
  {
    BlockQ2_K b{};
    b.d = h(0.5f);
    b.dmin = h(0.25f);
    // Each scales byte holds a 4-bit scale (low) and a 4-bit min (high) for 16 elements. Element 0
    // is 0.5*1*3 - 0.25*2 = 1, element 1 (q 0) is -0.5, and element 16 uses the zero scales[1].
    // Element 200 is in sub-block 12, giving 0.5*15*2 - 0.25 = 14.75.
    b.scales[0] = 0x21;
    b.scales[12] = 0x1F;
    b.qs[0] = 0x03;
    b.qs[40] = 0x20;
    auto y = decode(b, ElemType::Q2_K, 256);
    EXPECT_EQ(y[0], 1.0f);
    EXPECT_EQ(y[1], -0.5f);
    EXPECT_EQ(y[16], 0.0f);
    EXPECT_EQ(y[200], 14.75f);
  }
  {
    BlockQ3_K b{};
    b.d = h(0.5f);
    // Sub-block scales are 6-bit values minus 32. Sub-block 0 is 3 | (2 << 4) = 35, i.e. 3, so
    // element 0 with a cleared hmask bit is (1 - 4) * 0.5 * 3 = -4.5. Sub-block 9 is 11 | 16 = 27,
    // i.e. -5, so element 144 with its hmask bit set is 2 * 0.5 * -5 = -5.
    const uint8_t sc[12] = {0x03, 0xb0, 0, 0, 0, 0, 0, 0, 0x02, 0x10, 0, 0};
    std::memcpy(b.scales, sc, 12);
    b.qs[0] = 0x01;
    b.qs[48] = 0x02;
    b.hmask[16] = 0x10;
    auto y = decode(b, ElemType::Q3_K, 256);
    EXPECT_EQ(y[0], -4.5f);
    EXPECT_EQ(y[1], -6.0f);
    EXPECT_EQ(y[144], -5.0f);
  }
  const uint8_t k4_scales[12] = {0x0a, 0x80, 0, 0, 0x03, 0x40, 0, 0, 0, 0x35, 0, 0};
  {
    BlockQ4_K b{};
    b.d = h(1.0f);
    b.dmin = h(0.5f);
    std::memcpy(b.scales, k4_scales, 12);
    b.qs[0] = 0x0C;
    b.qs[64] = 0x70;
    auto y = decode(b, ElemType::Q4_K, 256);
    // Sub-block 0 has scale 10 and min 3, so 12 * 10 - 0.5 * 3 = 118.5. Sub-block 5 takes scale 5
    // | (2 << 4) = 37 and min 3 | (1 << 4) = 19 from the split fields, and element 160 reads the
    // high nibble 7 of qs[64]: 7 * 37 - 9.5 = 249.5.
    EXPECT_EQ(y[0], 118.5f);
    EXPECT_EQ(y[32], 0.0f);
    EXPECT_EQ(y[128], 0.0f);
    EXPECT_EQ(y[160], 249.5f);
  }
  {
    BlockQ5_K b{};
    b.d = h(1.0f);
    b.dmin = h(0.5f);
    std::memcpy(b.scales, k4_scales, 12);
    b.qs[0] = 0x0C;
    b.qs[64] = 0x70;
    b.qh[0] = 0x20;
    auto y = decode(b, ElemType::Q5_K, 256);
    EXPECT_EQ(y[0], 118.5f);
    // qh bit 5 adds 16 to element 160's index: (7 + 16) * 37 - 9.5 = 841.5.
    EXPECT_EQ(y[160], 841.5f);
  }
  {
    BlockQ6_K b{};
    b.d = h(0.25f);
    b.ql[0] = 0xA5;
    b.qh[0] = 0x23;
    b.scales[0] = 2;
    b.scales[4] = -3;
    auto y = decode(b, ElemType::Q6_K, 256);
    // Index is 4 low bits from ql plus 2 high bits from qh, minus 32. Element 0 is 5 | (3 << 4) =
    // 53, i.e. 21, and 21 * 2 * 0.25 = 10.5. Element 64 is 10 | (2 << 4) = 42, i.e. 10, giving 10
    // * -3 * 0.25 = -7.5.
    EXPECT_EQ(y[0], 10.5f);
    EXPECT_EQ(y[64], -7.5f);
    EXPECT_EQ(y[1], -16.0f);
  }
}

TEST(HalfFloats, RoundTripAndRounding) {
  const float exact[] = {
      0.0f, -0.0f, 1.0f, -2.5f, 65504.0f, 6.103515625e-05f, 5.960464477539063e-08f};
  for (float f : exact) EXPECT_EQ(fp16_to_f32(f32_to_fp16(f)), f) << f;
  EXPECT_EQ(f32_to_fp16(1.0f + 1.0f / 2048), 0x3C00);  // tie to even: down
  EXPECT_EQ(f32_to_fp16(1.0f + 3.0f / 2048), 0x3C02);  // tie to even: up
  EXPECT_EQ(f32_to_fp16(1e6f), 0x7C00);                // overflow to infinity
  EXPECT_TRUE(std::isnan(fp16_to_f32(f32_to_fp16(NAN))));
  EXPECT_EQ(bf16_to_f32(f32_to_bf16(1.0f + 1.0f / 256)), 1.0f);  // tie to even
  EXPECT_EQ(bf16_to_f32(f32_to_bf16(-3.0f)), -3.0f);
  EXPECT_TRUE(std::isnan(bf16_to_f32(f32_to_bf16(NAN))));
}

// The activation row as the kernels see it, decoded back to floats.
std::vector<float> decoded_activation(ElemType wtype, const std::vector<uint8_t>& act, size_t n) {
  std::vector<float> out(n);
  // The encoding is told apart by row size: 4 bytes per element means plain floats, 32-element
  // ActQ8 blocks come next, and anything else is read as 256-element ActQ8K blocks.
  const size_t bytes = act_row_bytes(wtype, n);
  if (bytes == n * 4) {
    std::memcpy(out.data(), act.data(), bytes);
  } else if (bytes == n / 32 * sizeof(ActQ8)) {
    const ActQ8* b = reinterpret_cast<const ActQ8*>(act.data());
    for (size_t i = 0; i < n; ++i) out[i] = b[i / 32].d * b[i / 32].qs[i % 32];
  } else {
    const ActQ8K* b = reinterpret_cast<const ActQ8K*>(act.data());
    for (size_t i = 0; i < n; ++i) out[i] = b[i / 256].d * b[i / 256].qs[i % 256];
  }
  return out;
}

const ElemType kAllTypes[] = {ElemType::F32,  ElemType::F16,  ElemType::BF16, ElemType::Q4_0,
                              ElemType::Q4_1, ElemType::Q5_0, ElemType::Q5_1, ElemType::Q8_0,
                              ElemType::Q2_K, ElemType::Q3_K, ElemType::Q4_K, ElemType::Q5_K,
                              ElemType::Q6_K};

// Every kernel (portable and SIMD) must give the float dot product of the decoded weight row and
// the decoded activation row; only the order of the float sums may differ.
TEST(VecDot, EveryTypeMatchesDecodedProduct) {
  std::mt19937_64 rng(7);
  std::normal_distribution<float> nd(0.0f, 1.0f);
  const size_t n = 1024;
  for (ElemType type : kAllTypes) {
    SCOPED_TRACE(type_name(uint32_t(type)));
    for (int trial = 0; trial < 4; ++trial) {
      std::string w = test::random_tensor_bytes(type, 1, n, rng, 0.1f);
      std::vector<float> x(n);
      // Trial 3 scales inputs by 100 to test large activation scales.
      for (float& v : x) v = nd(rng) * (trial == 3 ? 100.0f : 1.0f);
      if (trial == 2) std::fill(x.begin(), x.begin() + 256, 0.0f);  // an all-zero block
      std::vector<uint8_t> act(act_row_bytes(type, n));
      quantize_act_row(type, x.data(), act.data(), n);
      std::vector<float> wf(n), af = decoded_activation(type, act, n);
      dequantize_row(type, w.data(), wf.data(), n);
      double want = 0, mag = 0;
      for (size_t i = 0; i < n; ++i) {
        want += double(wf[i]) * af[i];
        mag += std::fabs(double(wf[i]) * af[i]);
      }
      // The tolerance scales with the sum of absolute products, so heavy cancellation in the sum
      // does not make it unreachably tight.
      const double tol = 1e-5 * mag + 1e-6;
      EXPECT_NEAR(vec_dot_generic(type)(n, w.data(), act.data()), want, tol);
      // The level-selected kernel is only compared when the CPU can run the SIMD paths; otherwise
      // only the portable kernel is checked.
      if (cpu_level() >= CpuLevel::Avx2) {
        EXPECT_NEAR(vec_dot_for(type)(n, w.data(), act.data()), want, tol);
      }
      // The activation encoding itself stays close to the input.
      double err = 0, in = 0;
      for (size_t i = 0; i < n; ++i) {
        err = std::max(err, double(std::fabs(af[i] - x[i])));
        in = std::max(in, double(std::fabs(x[i])));
      }
      // The worst element error must stay within 1% of the largest input magnitude.
      EXPECT_LE(err, in / 100) << "activation quantization error";
    }
  }
}

QuantizedTensor matrix_of(ElemType type, size_t rows, size_t cols, const std::string& bytes) {
  QuantizedTensor qt;
  qt.type = type;
  qt.shape = {rows, cols};
  qt.data = reinterpret_cast<const uint8_t*>(bytes.data());
  qt.nbytes = bytes.size();
  return qt;
}

// Restores the kernel level a test changed.
struct LevelGuard {
  // The level is captured at construction, and the destructor restores it even when an ASSERT
  // leaves the test early.
  CpuLevel saved = cpu_level();
  ~LevelGuard() { set_cpu_level(saved); }
};

// Matrix products over several activation rows and threads give every row exactly what it gets
// alone, for stored and for repacked weights (37 rows stay as stored, 48 are repacked).
TEST(QuantizedMatmul, RowsAndThreadsAgree) {
  std::mt19937_64 rng(11);
  std::normal_distribution<float> nd(0.0f, 1.0f);
  const size_t cols = 512;
  for (ElemType type :
       {ElemType::Q4_0, ElemType::Q8_0, ElemType::Q4_K, ElemType::Q6_K, ElemType::F16}) {
    for (size_t rows : {size_t(37), size_t(48)}) {
      SCOPED_TRACE(type_name(uint32_t(type)) + " rows " + std::to_string(rows));
      std::string bytes = test::random_tensor_bytes(type, rows, cols, rng, 0.1f);
      auto w = quantized_weight_new(matrix_of(type, rows, cols, bytes));
      ASSERT_TRUE(w) << w.error();
      ThreadPool one(1);
      quantized_weight_pack(*w, one);
      for (size_t m : {size_t(1), size_t(3), size_t(17)}) {
        std::vector<float> x(m * cols);
        for (float& v : x) v = nd(rng);
        std::vector<float> want(m * rows);
        // The reference runs each activation row alone on one thread; the batched, threaded
        // results below must match it bit for bit.
        for (size_t i = 0; i < m; ++i)
          quantized_matmul_raw(*w, x.data() + i * cols, 1, want.data() + i * rows, one);
        for (size_t threads : {1, 3, 8}) {
          ThreadPool pool(threads);
          // Outputs start as NaN, so any entry the product never writes fails the exact
          // comparison.
          std::vector<float> y(m * rows, NAN);
          quantized_matmul_raw(*w, x.data(), m, y.data(), pool);
          EXPECT_EQ(y, want) << "m " << m << " threads " << threads;
        }
      }
    }
  }
}

// Every kernel level this CPU runs gives the products of the portable kernels (up to the order
// of float sums) for every weight type, repacked where the level repacks, for one activation
// row and for many.
class KernelLevel : public ::testing::TestWithParam<CpuLevel> {};

TEST_P(KernelLevel, MatchesPortable) {
  const CpuLevel level = GetParam();
  if (!cpu_level_runs(level))
    GTEST_SKIP() << "this CPU cannot run the " << cpu_level_name(level) << " kernels";
  LevelGuard guard;
  std::mt19937_64 rng(23);
  std::normal_distribution<float> nd(0.0f, 1.0f);
  const size_t rows = 48, cols = 768;
  ThreadPool pool(3);
  for (ElemType type : kAllTypes) {
    SCOPED_TRACE(type_name(uint32_t(type)));
    std::string bytes = test::random_tensor_bytes(type, rows, cols, rng, 0.1f);
    const QuantizedTensor qt = matrix_of(type, rows, cols, bytes);
    set_cpu_level(CpuLevel::Portable);
    auto plain = quantized_weight_new(qt);
    ASSERT_TRUE(plain) << plain.error();
    quantized_weight_pack(*plain, pool);
    // The weights are packed while the level is Portable, so they must stay in their stored
    // layout.
    EXPECT_FALSE(plain->packed) << "the portable level uses the stored rows";
    set_cpu_level(level);
    auto fast = quantized_weight_new(qt);
    ASSERT_TRUE(fast) << fast.error();
    quantized_weight_pack(*fast, pool);
    // At a faster level, packing happens exactly when packable() allows it for this type and
    // shape.
    EXPECT_EQ(bool(fast->packed), packable(type, rows, cols));
    for (size_t m : {size_t(1), size_t(4), size_t(11), size_t(29)}) {
      std::vector<float> x(m * cols);
      // The m = 11 batch is scaled by 50 to cover large activations.
      for (float& v : x) v = nd(rng) * (m == 11 ? 50.0f : 1.0f);
      std::vector<float> want(m * rows), got(m * rows);
      set_cpu_level(CpuLevel::Portable);
      quantized_matmul_raw(*plain, x.data(), m, want.data(), pool);
      set_cpu_level(level);
      quantized_matmul_raw(*fast, x.data(), m, got.data(), pool);
      float scale = 0;
      // The tolerance is relative to the largest reference output.
      for (float v : want) scale = std::max(scale, std::fabs(v));
      for (size_t i = 0; i < want.size(); ++i)
        ASSERT_NEAR(got[i], want[i], 1e-5f * scale + 1e-6f)
            << "m " << m << " token " << i / rows << " row " << i % rows;
      // The repacked weights also give the portable products when the level is lowered after
      // loading.
      if (fast->packed) {
        set_cpu_level(CpuLevel::Portable);
        quantized_matmul_raw(*fast, x.data(), m, got.data(), pool);
        set_cpu_level(level);
        for (size_t i = 0; i < want.size(); ++i)
          ASSERT_NEAR(got[i], want[i], 1e-5f * scale + 1e-6f) << "portable on repacked rows";
      }
    }
  }
}

// The activation rows are the same bytes at every level, ties of the rounding included.
TEST_P(KernelLevel, QuantizesActivationsLikePortable) {
  const CpuLevel level = GetParam();
  if (!cpu_level_runs(level))
    GTEST_SKIP() << "this CPU cannot run the " << cpu_level_name(level) << " kernels";
  LevelGuard guard;
  std::mt19937_64 rng(5);
  std::normal_distribution<float> nd(0.0f, 1.0f);
  const size_t n = 512;
  std::vector<std::vector<float>> rows;
  for (int r = 0; r < 3; ++r) {
    std::vector<float> x(n);
    for (float& v : x) v = nd(rng) * (r == 2 ? 1e-3f : 1.0f);
    rows.push_back(x);
  }
  // Exact halves after scaling by 1 (the largest magnitude is 127), and an all-zero block.
  std::vector<float> ties(n, 0.0f);
  const float halves[] = {127.0f, 0.5f, 1.5f, -2.5f, -0.5f, 3.5f, -127.0f, 126.5f};
  for (size_t i = 0; i < 256; ++i) ties[i] = halves[i % 8];
  rows.push_back(ties);
  for (ElemType type : {ElemType::Q4_0, ElemType::Q4_K}) {
    SCOPED_TRACE(type_name(uint32_t(type)));
    for (const auto& x : rows) {
      std::vector<uint8_t> want(act_row_bytes(type, n)), got(want.size());
      set_cpu_level(CpuLevel::Portable);
      quantize_act_row(type, x.data(), want.data(), n);
      set_cpu_level(level);
      quantize_act_row(type, x.data(), got.data(), n);
      EXPECT_EQ(got, want);
    }
  }
}

// Each level becomes one instantiation named by its level name; levels the CPU cannot run skip at
// run time.
INSTANTIATE_TEST_SUITE_P(Levels, KernelLevel,
                         ::testing::Values(CpuLevel::Avx2, CpuLevel::AvxVnni, CpuLevel::Avx512),
                         [](const auto& info) { return std::string(cpu_level_name(info.param)); });

TEST(KernelLevel, NamesAndCaps) {
  LevelGuard guard;
  for (CpuLevel l : {CpuLevel::Portable, CpuLevel::Avx2, CpuLevel::AvxVnni, CpuLevel::Avx512})
    EXPECT_EQ(cpu_level_from_name(cpu_level_name(l)), l);
  // An unknown name gives an empty result instead of a level.
  EXPECT_FALSE(cpu_level_from_name("sse9"));
  EXPECT_TRUE(cpu_level_runs(CpuLevel::Portable));
  // Asking for more than the CPU has gives what it has.
  EXPECT_LE(set_cpu_level(CpuLevel::Avx512), cpu_level_supported());
  EXPECT_EQ(set_cpu_level(CpuLevel::Portable), CpuLevel::Portable);
  EXPECT_EQ(cpu_level(), CpuLevel::Portable);
}

TEST(QuantizedMatmul, ShapeErrors) {
  // Two rows of one Q4_0 block each, 18 bytes per block: a 2-byte scale plus 16 bytes of nibbles.
  std::string bytes(18 * 2, '\0');
  QuantizedTensor qt;
  qt.type = ElemType::Q4_0;
  qt.shape = {2, 32};
  qt.data = reinterpret_cast<const uint8_t*>(bytes.data());
  qt.nbytes = bytes.size();
  auto w = quantized_weight_new(qt);
  ASSERT_TRUE(w);
  auto y = quantized_matmul(*w, Tensor(DType::F32, {3, 32}));
  ASSERT_TRUE(y);
  // The output is tokens by weight rows: 3 activation rows against 2 weight rows.
  EXPECT_EQ(y->shape(), (Shape{3, 2}));
  // The activation width must equal the weight row length (31 against 32).
  EXPECT_FALSE(quantized_matmul(*w, Tensor(DType::F32, {3, 31})));
  qt.shape = {2, 16};  // a row shorter than a block
  EXPECT_FALSE(quantized_weight_new(qt));
}

TEST(ThreadPool, CoversEveryIndexOnce) {
  for (size_t threads : {1, 2, 8}) {
    ThreadPool pool(threads);
    for (size_t n : {1, 5, 1000}) {
      std::vector<std::atomic<int>> hits(n);
      for (int round = 0; round < 50; ++round)
        pool.run(n, 7, [&](size_t b, size_t e) {
          for (size_t i = b; i < e; ++i) hits[i]++;
        });
      // Fifty rounds each covering every index once give exactly 50 hits per index; a skipped or
      // repeated range changes the count.
      for (size_t i = 0; i < n; ++i) ASSERT_EQ(hits[i], 50) << i;
    }
  }
}

}  // namespace
}  // namespace ost::tensor
