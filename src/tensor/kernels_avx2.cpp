// Dot-product kernels for CPUs with AVX2, FMA and F16C. This file is built with those
// instruction sets enabled; it is only entered after the CPU was checked for them.
#include <immintrin.h>

#include <cstring>

#include "tensor/blocks.hpp"
#include "tensor/lanes_avx2.hpp"
#include "tensor/quants.hpp"

namespace ost::tensor {

namespace {

// Converts one half-precision value with the F16C instruction; the weight and block scales stored
// as 16 bits go through it.
inline float half(uint16_t h) { return _cvtsh_ss(h); }

using lanes::hmax;
using lanes::hsum;
using lanes::hsum_i32;

// Signed 8-bit dot of 32 pairs, as eight 32-bit partial sums. a must not hold -128 in lanes
// where b is negative (activations never hold -128).
inline __m256i dot_i8(__m256i w, __m256i a) {
  // maddubs needs an unsigned first operand, so w gives its magnitude and its sign moves onto a,
  // leaving each byte product equal to w times a; a zero in w zeroes the product, and w = -128
  // reads as unsigned 128.
  __m256i aw = _mm256_sign_epi8(w, w);
  __m256i sa = _mm256_sign_epi8(a, w);
  // maddubs adds neighbouring byte products into saturating 16-bit lanes, each at most 2 · 128 ·
  // 127 = 32512 in magnitude under the stated rule, so nothing saturates; madd with ones then
  // joins pairs, four products per 32-bit lane.
  return _mm256_madd_epi16(_mm256_maddubs_epi16(aw, sa), _mm256_set1_epi16(1));
}

// Two accumulators of 16 elements a step keep consecutive FMAs independent; the n % 16 leftover
// elements take the scalar loop, so n = 37 gives two vector steps and five scalar ones. Loads are
// unaligned, so neither pointer needs alignment.
float dot_f32(size_t n, const void* w, const void* a) {
  const float* x = static_cast<const float*>(w);
  const float* y = static_cast<const float*>(a);
  __m256 s0 = _mm256_setzero_ps(), s1 = _mm256_setzero_ps();
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    s0 = _mm256_fmadd_ps(_mm256_loadu_ps(x + i), _mm256_loadu_ps(y + i), s0);
    s1 = _mm256_fmadd_ps(_mm256_loadu_ps(x + i + 8), _mm256_loadu_ps(y + i + 8), s1);
  }
  float s = hsum(_mm256_add_ps(s0, s1));
  // The tail is added after the lanes are reduced, so the order of additions, and thus the
  // rounding, differs from a plain left-to-right loop.
  for (; i < n; ++i) s += x[i] * y[i];
  return s;
}

// Same structure as dot_f32, with the weights held as half-precision bits and widened eight at a
// time before the multiply.
float dot_f16(size_t n, const void* w, const void* a) {
  const uint16_t* x = static_cast<const uint16_t*>(w);
  const float* y = static_cast<const float*>(a);
  __m256 s0 = _mm256_setzero_ps(), s1 = _mm256_setzero_ps();
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    __m256 w0 = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(x + i)));
    __m256 w1 = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(x + i + 8)));
    s0 = _mm256_fmadd_ps(w0, _mm256_loadu_ps(y + i), s0);
    s1 = _mm256_fmadd_ps(w1, _mm256_loadu_ps(y + i + 8), s1);
  }
  float s = hsum(_mm256_add_ps(s0, s1));
  for (; i < n; ++i) s += half(x[i]) * y[i];
  return s;
}

// Brain floats are the upper halves of binary32 values.
inline __m256 bf16x8(const uint16_t* p) {
  // Widens eight 16-bit values to 32 bits with zeros above, then shifts them into the top half:
  // the bits 0x3F80 become 0x3F800000, which is 1.0f.
  const __m256i w = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
  return _mm256_castsi256_ps(_mm256_slli_epi32(w, 16));
}

float dot_bf16(size_t n, const void* w, const void* a) {
  const uint16_t* x = static_cast<const uint16_t*>(w);
  const float* y = static_cast<const float*>(a);
  __m256 s0 = _mm256_setzero_ps(), s1 = _mm256_setzero_ps();
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    s0 = _mm256_fmadd_ps(bf16x8(x + i), _mm256_loadu_ps(y + i), s0);
    s1 = _mm256_fmadd_ps(bf16x8(x + i + 8), _mm256_loadu_ps(y + i + 8), s1);
  }
  float s = hsum(_mm256_add_ps(s0, s1));
  for (; i < n; ++i) {
    const uint32_t bits = uint32_t(x[i]) << 16;
    float v;
    std::memcpy(&v, &bits, 4);
    s += v * y[i];
  }
  return s;
}

// Splits 16 bytes into 32 values 0..15: low nibbles give elements 0..15 in the lower 128 bits,
// high nibbles elements 16..31 in the upper. The 16-bit shift pulls in bits of the neighbouring
// byte, but the mask of 15 drops them.
inline __m256i unpack_nibbles(const uint8_t* p) {
  __m128i raw = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  __m128i m = _mm_set1_epi8(15);
  __m128i lo = _mm_and_si128(raw, m);
  __m128i hi = _mm_and_si128(_mm_srli_epi16(raw, 4), m);
  return _mm256_set_m128i(hi, lo);
}

// The kernels below take R activation rows (a, a + stride, ...) and read each weight block
// once for all of them. Every row gets exactly the arithmetic of R = 1, so a product does not
// depend on how many rows were served together.
// Q4_0: the unsigned nibbles (0..15) multiply the activations directly; the offset of 8 comes
// off at the end through the activation block sums: sum((q - 8) a) = sum(q a) - 8 sum(a).
template <int R>
void dot_q4_0(size_t n, const void* w, const void* a, size_t stride, float* out) {
  // stride is the byte distance between activation rows; the single-row wrapper passes 0, and only
  // row 0 is read then.
  const BlockQ4_0* x = static_cast<const BlockQ4_0*>(w);
  const ActQ8* y[R];
  for (int r = 0; r < R; ++r)
    y[r] = reinterpret_cast<const ActQ8*>(static_cast<const uint8_t*>(a) + r * stride);
  // Only whole 32-element blocks are read; elements past the last whole block do not count.
  const size_t nb = n / 32;
  const __m256i ones = _mm256_set1_epi16(1);
  __m256 acc[R];
  float offset[R];
  for (int r = 0; r < R; ++r) {
    acc[r] = _mm256_setzero_ps();
    offset[r] = 0;
  }
  for (size_t i = 0; i < nb; ++i) {
    const __m256i q = unpack_nibbles(x[i].qs);
    const float d = half(x[i].d);
    for (int r = 0; r < R; ++r) {
      const __m256i av = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(y[r][i].qs));
      const __m256i p = _mm256_madd_epi16(_mm256_maddubs_epi16(q, av), ones);
      acc[r] = _mm256_fmadd_ps(_mm256_set1_ps(d * y[r][i].d), _mm256_cvtepi32_ps(p), acc[r]);
      offset[r] += d * y[r][i].s;
    }
  }
  // One block with both scales 1, all nibbles 9 and all activations 1: hsum gives 288, offset 32,
  // and 288 - 256 = 32, which is 32 · (9 - 8) · 1.
  for (int r = 0; r < R; ++r) out[r] = hsum(acc[r]) - 8.0f * offset[r];
}

template <int R>
void dot_q8_0(size_t n, const void* w, const void* a, size_t stride, float* out) {
  const BlockQ8_0* x = static_cast<const BlockQ8_0*>(w);
  const ActQ8* y[R];
  for (int r = 0; r < R; ++r)
    y[r] = reinterpret_cast<const ActQ8*>(static_cast<const uint8_t*>(a) + r * stride);
  const size_t nb = n / 32;
  __m256 acc[R];
  for (int r = 0; r < R; ++r) acc[r] = _mm256_setzero_ps();
  for (size_t i = 0; i < nb; ++i) {
    // Both operands are signed here, so dot_i8 replaces the unsigned multiply of Q4_0, and no
    // offset term is needed.
    const __m256i q = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x[i].qs));
    const float d = half(x[i].d);
    for (int r = 0; r < R; ++r) {
      __m256i p = dot_i8(q, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(y[r][i].qs)));
      acc[r] = _mm256_fmadd_ps(_mm256_set1_ps(d * y[r][i].d), _mm256_cvtepi32_ps(p), acc[r]);
    }
  }
  for (int r = 0; r < R; ++r) out[r] = hsum(acc[r]);
}

// Unsigned weights (0..63) times signed activations, as eight 32-bit sums weighted by the
// 16-bit scale vector sc (one scale per 16-bit lane).
inline __m256i dot_u8_scaled(__m256i w, __m256i a, __m256i sc) {
  // Weights 0..63 against activations up to 128 in magnitude keep each 16-bit pair within 2 · 63 ·
  // 128 = 16128, so maddubs cannot saturate; madd then multiplies each pair by its 16-bit scale
  // and adds neighbours into 32 bits.
  return _mm256_madd_epi16(_mm256_maddubs_epi16(w, a), sc);
}

template <bool Five, int R>
void dot_q45_k(size_t n, const void* w, const void* a, size_t stride, float* out) {
  // The block is walked as raw bytes: d and dmin are the first two 16-bit values, twelve bytes of
  // packed scales and mins start at 4, then (Q5_K only) 32 bytes of fifth bits at 16, and the 128
  // quant bytes at 16 or 48.
  constexpr size_t bytes = Five ? sizeof(BlockQ5_K) : sizeof(BlockQ4_K);
  const uint8_t* p = static_cast<const uint8_t*>(w);
  const ActQ8K* y[R];
  for (int r = 0; r < R; ++r)
    y[r] = reinterpret_cast<const ActQ8K*>(static_cast<const uint8_t*>(a) + r * stride);
  const __m256i m4 = _mm256_set1_epi8(15);
  __m256 acc[R];
  float mins[R];
  for (int r = 0; r < R; ++r) {
    acc[r] = _mm256_setzero_ps();
    mins[r] = 0;
  }
  for (size_t i = 0; i < n / 256; ++i, p += bytes) {
    uint16_t dh, mh;
    std::memcpy(&dh, p, 2);
    std::memcpy(&mh, p + 2, 2);
    const uint8_t* s = p + 4;
    uint8_t sc[8], mn[8];
    // The first four scales and mins sit in the low six bits of bytes 0..3 and 4..7; the last four
    // take their low bits from the nibbles of bytes 8..11 and their top two from bits 6 and 7 of
    // bytes 0..7. With s[0] = 0xC5 and s[8] = 0x3A, sc[0] = 5 and sc[4] = 10 | 3 << 4 = 58.
    for (int j = 0; j < 4; ++j) {
      sc[j] = s[j] & 63;
      mn[j] = s[j + 4] & 63;
      sc[j + 4] = (s[j + 8] & 15) | ((s[j] >> 6) << 4);
      mn[j + 4] = (s[j + 8] >> 4) | ((s[j + 4] >> 6) << 4);
    }
    const uint8_t* qs = Five ? p + 48 : p + 16;
    __m256i hbits = Five ? _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 16))
                         : _mm256_setzero_si256();
    __m256i sumi[R];
    for (int r = 0; r < R; ++r) sumi[r] = _mm256_setzero_si256();
    // The low nibbles of chunk c are elements 64c..64c+31 (sub-block 2c), the high nibbles
    // 64c+32..64c+63 (sub-block 2c+1), hence activations read at 64c and 64c + 32.
    for (int c = 0; c < 4; ++c) {
      __m256i raw = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(qs + 32 * c));
      __m256i lo = _mm256_and_si256(raw, m4);
      __m256i hi = _mm256_and_si256(_mm256_srli_epi16(raw, 4), m4);
      if constexpr (Five) {
        const __m256i one = _mm256_set1_epi8(1);
        // Bit 2c of fifth-bit byte l belongs to element 64c + l and bit 2c + 1 to element 64c + 32
        // + l; the mask of 1 keeps only each byte's own bit after the 16-bit shift, which then
        // becomes bit 4 of a value 0..31.
        __m256i b0 = _mm256_and_si256(_mm256_srli_epi16(hbits, 2 * c), one);
        __m256i b1 = _mm256_and_si256(_mm256_srli_epi16(hbits, 2 * c + 1), one);
        lo = _mm256_or_si256(lo, _mm256_slli_epi16(b0, 4));
        hi = _mm256_or_si256(hi, _mm256_slli_epi16(b1, 4));
      }
      const __m256i sc0 = _mm256_set1_epi16(sc[2 * c]), sc1 = _mm256_set1_epi16(sc[2 * c + 1]);
      for (int r = 0; r < R; ++r) {
        __m256i a0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(y[r][i].qs + 64 * c));
        __m256i a1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(y[r][i].qs + 64 * c + 32));
        sumi[r] = _mm256_add_epi32(sumi[r], dot_u8_scaled(lo, a0, sc0));
        sumi[r] = _mm256_add_epi32(sumi[r], dot_u8_scaled(hi, a1, sc1));
      }
    }
    const float d = half(dh), dmin = half(mh);
    for (int r = 0; r < R; ++r) {
      const ActQ8K& b = y[r][i];
      int sum_m = 0;
      // Each min covers 32 activations, whose sum is two 16-element bsums; the result is
      // d·da·sum(sc·q·a) minus dmin·da·sum(mn·sum a).
      for (int j = 0; j < 8; ++j) sum_m += mn[j] * (b.bsums[2 * j] + b.bsums[2 * j + 1]);
      acc[r] = _mm256_fmadd_ps(_mm256_set1_ps(d * b.d), _mm256_cvtepi32_ps(sumi[r]), acc[r]);
      mins[r] += dmin * b.d * float(sum_m);
    }
  }
  for (int r = 0; r < R; ++r) out[r] = hsum(acc[r]) - mins[r];
}

template <int R>
void dot_q6_k(size_t n, const void* w, const void* a, size_t stride, float* out) {
  const BlockQ6_K* x = static_cast<const BlockQ6_K*>(w);
  const ActQ8K* y[R];
  for (int r = 0; r < R; ++r)
    y[r] = reinterpret_cast<const ActQ8K*>(static_cast<const uint8_t*>(a) + r * stride);
  const __m256i m4 = _mm256_set1_epi8(15);
  const __m256i m2 = _mm256_set1_epi8(3);
  __m256 acc[R];
  for (int r = 0; r < R; ++r) acc[r] = _mm256_setzero_ps();
  for (size_t i = 0; i < n / 256; ++i) {
    const BlockQ6_K& bw = x[i];
    __m256i sumi[R];
    for (int r = 0; r < R; ++r) sumi[r] = _mm256_setzero_si256();
    // Half h covers 128 elements: the low nibbles of A and B give elements 128h + l and 128h + 32
    // + l, their high nibbles 128h + 64 + l and 128h + 96 + l, in the order of nib.
    for (int h = 0; h < 2; ++h) {
      __m256i A = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bw.ql + 64 * h));
      __m256i B = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bw.ql + 64 * h + 32));
      __m256i Q = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bw.qh + 32 * h));
      __m256i nib[4] = {_mm256_and_si256(A, m4), _mm256_and_si256(B, m4),
                        _mm256_and_si256(_mm256_srli_epi16(A, 4), m4),
                        _mm256_and_si256(_mm256_srli_epi16(B, 4), m4)};
      for (int g = 0; g < 4; ++g) {
        // Bits 2g and 2g + 1 of qh byte 32h + l are the top bits of element 128h + 32g + l, giving
        // an unsigned 0..63 that stands for q - 32.
        __m256i top = _mm256_and_si256(_mm256_srli_epi16(Q, 2 * g), m2);
        __m256i q = _mm256_or_si256(nib[g], _mm256_slli_epi16(top, 4));
        // Elements 128h + 32g + l lie in sub-block j for l < 16 and j + 1 above, so the lower half
        // of the scale vector carries scales[j] and the upper scales[j + 1].
        int j = 8 * h + 2 * g;
        __m256i sc =
            _mm256_set_m128i(_mm_set1_epi16(bw.scales[j + 1]), _mm_set1_epi16(bw.scales[j]));
        for (int r = 0; r < R; ++r) {
          __m256i av =
              _mm256_loadu_si256(reinterpret_cast<const __m256i*>(y[r][i].qs + 128 * h + 32 * g));
          sumi[r] = _mm256_add_epi32(sumi[r], dot_u8_scaled(q, av, sc));
        }
      }
    }
    const float d = half(bw.d);
    for (int r = 0; r < R; ++r) {
      const ActQ8K& b = y[r][i];
      int offset = 0;
      // The -32 bias of each quant comes off as 32 · sum(scale · bsum); it goes into lane 0 only,
      // since hsum adds all lanes and only the total matters.
      for (int j = 0; j < 16; ++j) offset += bw.scales[j] * b.bsums[j];
      __m256i s = _mm256_sub_epi32(sumi[r], _mm256_setr_epi32(32 * offset, 0, 0, 0, 0, 0, 0, 0));
      acc[r] = _mm256_fmadd_ps(_mm256_set1_ps(d * b.d), _mm256_cvtepi32_ps(s), acc[r]);
    }
  }
  for (int r = 0; r < R; ++r) out[r] = hsum(acc[r]);
}

// ---- activation rows ---------------------------------------------------------------------

// Rounds half away from zero, as roundf.
inline __m256 round_away(__m256 v) {
  // Truncates, then adds 1 with the sign of v when the dropped fraction is at least 0.5: v = -2.5
  // gives t = -2, diff 0.5, result -3; v = 2.4 stays 2.
  const __m256 t = _mm256_round_ps(v, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
  const __m256 sign = _mm256_and_ps(v, _mm256_set1_ps(-0.0f));
  const __m256 diff = _mm256_andnot_ps(_mm256_set1_ps(-0.0f), _mm256_sub_ps(v, t));
  const __m256 up = _mm256_and_ps(_mm256_cmp_ps(diff, _mm256_set1_ps(0.5f), _CMP_GE_OQ),
                                  _mm256_or_ps(_mm256_set1_ps(1.0f), sign));
  return _mm256_add_ps(t, up);
}

// Packs 32 rounded values (int32 in four registers) into 32 bytes in order.
inline __m256i pack32(__m256i a, __m256i b, __m256i c, __m256i d) {
  // Each 128-bit half ends up as groups a0-3 b0-3 c0-3 d0-3 and a4-7 b4-7 c4-7 d4-7, so the
  // permutation (0,4,1,5,2,6,3,7) below restores a, b, c, d.
  const __m256i ab = _mm256_packs_epi32(a, b), cd = _mm256_packs_epi32(c, d);
  const __m256i p = _mm256_packs_epi16(ab, cd);
  // packs works within 128-bit halves: put the 4-byte groups back in order.
  return _mm256_permutevar8x32_epi32(p, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

// The same values as the portable quantizer, bit for bit.
void quantize_q8(const float* x, void* dst, size_t n) {
  ActQ8* out = static_cast<ActQ8*>(dst);
  const __m256 abs_mask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
  for (size_t i = 0; i < n / 32; ++i) {
    const float* v = x + 32 * i;
    __m256 x0 = _mm256_loadu_ps(v), x1 = _mm256_loadu_ps(v + 8), x2 = _mm256_loadu_ps(v + 16),
           x3 = _mm256_loadu_ps(v + 24);
    __m256 m = _mm256_max_ps(_mm256_max_ps(_mm256_and_ps(x0, abs_mask), _mm256_and_ps(x1, abs_mask)),
                             _mm256_max_ps(_mm256_and_ps(x2, abs_mask), _mm256_and_ps(x3, abs_mask)));
    const float amax = hmax(m);
    const float d = amax / 127.0f;
    // An all-zero block gives d = 0; id = 0 then makes every quant 0 rather than dividing by zero.
    // amax = 254 gives d = 2, id = 0.5, and x = 3 becomes round_away(1.5) = 2.
    const float id = d != 0 ? 1.0f / d : 0.0f;
    const __m256 vid = _mm256_set1_ps(id);
    __m256i q0 = _mm256_cvttps_epi32(round_away(_mm256_mul_ps(x0, vid)));
    __m256i q1 = _mm256_cvttps_epi32(round_away(_mm256_mul_ps(x1, vid)));
    __m256i q2 = _mm256_cvttps_epi32(round_away(_mm256_mul_ps(x2, vid)));
    __m256i q3 = _mm256_cvttps_epi32(round_away(_mm256_mul_ps(x3, vid)));
    const int sum = hsum_i32(_mm256_add_epi32(_mm256_add_epi32(q0, q1), _mm256_add_epi32(q2, q3)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out[i].qs), pack32(q0, q1, q2, q3));
    // d is rounded through half precision while the quants came from the unrounded id; s uses that
    // rounded d, the scale the kernels apply.
    out[i].d = _cvtsh_ss(_cvtss_sh(d, _MM_FROUND_TO_NEAREST_INT));
    out[i].s = out[i].d * float(sum);
  }
}

void quantize_q8k(const float* x, void* dst, size_t n) {
  ActQ8K* out = static_cast<ActQ8K*>(dst);
  const __m256 abs_mask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
  for (size_t i = 0; i < n / 256; ++i) {
    const float* v = x + 256 * i;
    ActQ8K& b = out[i];
    __m256 m = _mm256_setzero_ps();
    for (int j = 0; j < 256; j += 8) m = _mm256_max_ps(m, _mm256_and_ps(_mm256_loadu_ps(v + j), abs_mask));
    const float amax = hmax(m);
    // An all-zero block is written as zeros and skipped, which also keeps max below from being
    // zero.
    if (amax == 0) {
      b.d = 0;
      std::memset(b.qs, 0, sizeof b.qs);
      std::memset(b.bsums, 0, sizeof b.bsums);
      continue;
    }
    // The first element of the largest magnitude, with its sign.
    float max = 0;
    for (int j = 0; j < 256; ++j) {
      if (v[j] == amax || v[j] == -amax) {
        max = v[j];
        break;
      }
    }
    // Dividing by the signed max maps that element to -127 and the others into about [-127, 127],
    // with the positive side clamped below. d = 1 / iscale carries the sign back: max = 127 gives
    // iscale = -1, d = -1, and 2.5 becomes -2 (half to even), decoded as 2.
    const float iscale = -127.0f / max;
    const __m256 vs = _mm256_set1_ps(iscale);
    const __m256i top = _mm256_set1_epi32(127);
    for (int j = 0; j < 256; j += 32) {
      __m256i q[4];
      for (int k = 0; k < 4; ++k) {
        __m256 r = _mm256_round_ps(_mm256_mul_ps(_mm256_loadu_ps(v + j + 8 * k), vs),
                                   _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
        q[k] = _mm256_min_epi32(_mm256_cvtps_epi32(r), top);
      }
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(b.qs + j), pack32(q[0], q[1], q[2], q[3]));
      // Each 32-value step gives the sums of its two 16-element halves, at most 16 · 127 = 2032 in
      // magnitude, so int16 holds them.
      b.bsums[j / 16] = int16_t(hsum_i32(_mm256_add_epi32(q[0], q[1])));
      b.bsums[j / 16 + 1] = int16_t(hsum_i32(_mm256_add_epi32(q[2], q[3])));
    }
    b.d = 1.0f / iscale;
  }
}

// Adapts a multi-row kernel with R = 1 to the single-row signature; stride 0 is harmless since
// only row 0 is read.
template <void (*K)(size_t, const void*, const void*, size_t, float*)>
float one_row(size_t n, const void* w, const void* a) {
  float out;
  K(n, w, a, 0, &out);
  return out;
}

}  // namespace

// Single-row dot for each type with a kernel here; any other type gives nullptr.
VecDotFn vec_dot_avx2(ElemType type) {
  switch (type) {
    case ElemType::F32:
      return dot_f32;
    case ElemType::F16:
      return dot_f16;
    case ElemType::BF16:
      return dot_bf16;
    case ElemType::Q4_0:
      return one_row<dot_q4_0<1>>;
    case ElemType::Q8_0:
      return one_row<dot_q8_0<1>>;
    case ElemType::Q4_K:
      return one_row<dot_q45_k<false, 1>>;
    case ElemType::Q5_K:
      return one_row<dot_q45_k<true, 1>>;
    case ElemType::Q6_K:
      return one_row<dot_q6_k<1>>;
    default:
      return nullptr;
  }
}

QuantizeFn quantize_q8_avx2() { return quantize_q8; }
QuantizeFn quantize_q8k_avx2() { return quantize_q8k; }

// Four-row variants exist only for the block-quantized types; the float types and any other type
// give nullptr.
VecDot4Fn vec_dot4_avx2(ElemType type) {
  switch (type) {
    case ElemType::Q4_0:
      return dot_q4_0<4>;
    case ElemType::Q8_0:
      return dot_q8_0<4>;
    case ElemType::Q4_K:
      return dot_q45_k<false, 4>;
    case ElemType::Q5_K:
      return dot_q45_k<true, 4>;
    case ElemType::Q6_K:
      return dot_q6_k<4>;
    default:
      return nullptr;
  }
}

}  // namespace ost::tensor
