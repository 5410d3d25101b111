/*
 * Converts between 32-bit floats and the two 16-bit float formats, expands each block-quantized
 * weight encoding into floats, and encodes f32 activation rows into the 8-bit blocks that the
 * weight encodings are multiplied with. Per-type helpers first unpack a block into small integers
 * in element order; dequantize_row and the portable dot kernels share these helpers and apply the
 * block's scales and minimums in the same way. quantize_act_row must run before any VecDotFn,
 * because each kernel reads the prepared activation layout chosen by act_kind for its weight type.
 * vec_dot_for and vec_dot4_for pick the AVX2 kernels when cpu_level allows it, and otherwise the
 * portable ones.
 */
#include "tensor/quants.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "tensor/blocks.hpp"
#include "tensor/cpu_level.hpp"

namespace ost::tensor {

// ---- half floats -------------------------------------------------------------------------

float fp16_to_f32(uint16_t h) {
  // The sign moves from bit 15 to bit 31. The 5 exponent bits and 10 mantissa bits are split out
  // for rebuilding.
  uint32_t sign = uint32_t(h & 0x8000) << 16;
  uint32_t exp = (h >> 10) & 0x1f;
  uint32_t mant = h & 0x3ff;
  float out;
  // Exponent 0 is zero or a subnormal, whose value is mant times 2^-24. For example, mant 1 gives
  // 2^-24, the smallest positive half.
  if (exp == 0) {
    out = std::ldexp(float(mant), -24);
    if (sign) out = -out;
    return out;
  }
  uint32_t bits;
  // Exponent 31 is infinity (mant 0) or NaN. It keeps its payload, shifted into the top of the
  // float mantissa.
  if (exp == 31) {
    bits = sign | 0x7f800000u | (mant << 13);
  } else {
    // Adding 112 turns the half bias 15 into the float bias 127. For example, half 0x3c00 has exp
    // 15, which becomes 127 and gives 1.0f.
    bits = sign | ((exp + 112) << 23) | (mant << 13);
  }
  std::memcpy(&out, &bits, 4);
  return out;
}

uint16_t f32_to_fp16(float f) {
  uint32_t x;
  std::memcpy(&x, &f, 4);
  uint16_t sign = uint16_t((x >> 16) & 0x8000);
  uint32_t absx = x & 0x7fffffffu;
  // A NaN input always comes out as a NaN with the quiet bit 0x200 set, so a payload whose bits
  // are all shifted out cannot turn into infinity.
  if (absx >= 0x7f800000u) {  // inf or NaN
    return uint16_t(sign | 0x7c00 | (absx > 0x7f800000u ? 0x200 : 0));
  }
  if (absx >= 0x477ff000u) return uint16_t(sign | 0x7c00);  // rounds beyond the largest half
  if (absx < 0x38800000u) {                                 // subnormal half or zero
    // Scale so the half's subnormal step is 1, then round to nearest even.
    float a;
    std::memcpy(&a, &absx, 4);
    // Below the smallest normal half, the scaled value is less than 1024. If r rounds up to 1024
    // (0x400), it becomes exponent 1 with mantissa 0, which is the correct smallest normal.
    float scaled = a * 16777216.0f;  // 2^24
    float r = std::nearbyint(scaled);
    return uint16_t(sign | uint16_t(r));
  }
  // The exponent is rebased from 127 to 15, and the mantissa keeps its top 10 bits. The 13 dropped
  // bits in rest decide rounding: above half a step rounds up, and exactly half rounds up only if
  // the kept value is odd. A carry out of the mantissa correctly raises the exponent.
  uint32_t mant = absx & 0x7fffff;
  uint32_t exp = (absx >> 23) - 112;
  uint32_t half = (exp << 10) | (mant >> 13);
  uint32_t rest = mant & 0x1fff;
  if (rest > 0x1000 || (rest == 0x1000 && (half & 1))) ++half;
  return uint16_t(sign | half);
}

float bf16_to_f32(uint16_t h) {
  uint32_t bits = uint32_t(h) << 16;
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

uint16_t f32_to_bf16(float f) {
  uint32_t x;
  std::memcpy(&x, &f, 4);
  // A NaN is truncated with the quiet bit forced on, so that rounding cannot carry it into
  // infinity.
  if ((x & 0x7fffffffu) > 0x7f800000u) return uint16_t((x >> 16) | 0x40);
  // This rounds to nearest even on the top 16 bits. The low half 0x8000 rounds up only when bit 16
  // is 1. Any other low half rounds up only above 0x8000.
  x += 0x7fff + ((x >> 16) & 1);
  return uint16_t(x >> 16);
}

namespace {

inline float h2f(uint16_t h) { return fp16_to_f32(h); }

inline uint32_t load_u32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// The sixteen signed 6-bit scales of a Q3_K block.
inline void q3k_scales(const uint8_t* s, int8_t out[16]) {
  for (int j = 0; j < 16; ++j) {
    // Scale j takes its low 4 bits from a nibble of bytes 0..7 and its high 2 bits from bytes
    // 8..11. For example, j=9 takes the high nibble of s[1] and bits 4..5 of s[9]. The 6-bit value
    // is then centered, so that 0..63 becomes -32..31.
    int low = j < 8 ? (s[j] & 15) : (s[j - 8] >> 4);
    int high = (s[8 + (j % 4)] >> (2 * (j / 4))) & 3;
    out[j] = int8_t((low | (high << 4)) - 32);
  }
}

// ---- integer quants of one block, in element order ----------------------------------------

void q4_0_ints(const BlockQ4_0& b, int8_t q[32]) {
  // Byte j holds element j in its low nibble and element j+16 in its high nibble. Nibbles 0..15
  // become -8..7.
  for (int j = 0; j < 16; ++j) {
    q[j] = int8_t((b.qs[j] & 15) - 8);
    q[j + 16] = int8_t((b.qs[j] >> 4) - 8);
  }
}
void q4_1_ints(const BlockQ4_1& b, int8_t q[32]) {
  for (int j = 0; j < 16; ++j) {
    q[j] = int8_t(b.qs[j] & 15);
    q[j + 16] = int8_t(b.qs[j] >> 4);
  }
}
// Bit j of the 32-bit high mask adds 16 to element j, and bit j+16 adds 16 to element j+16. An
// offset of 16 centers 0..31 to -16..15, and an offset of 0 keeps them unsigned.
void q5_ints(const uint8_t qh4[4], const uint8_t qs[16], int offset, int8_t q[32]) {
  uint32_t qh = load_u32(qh4);
  for (int j = 0; j < 16; ++j) {
    int h0 = ((qh >> j) & 1) << 4;
    int h1 = ((qh >> (j + 16)) & 1) << 4;
    q[j] = int8_t(((qs[j] & 15) | h0) - offset);
    q[j + 16] = int8_t(((qs[j] >> 4) | h1) - offset);
  }
}
// Each of the two 32-byte halves holds 128 elements. Bit pair g of byte l is element 32g+l of that
// half, with values 0..3.
void q2_k_ints(const BlockQ2_K& b, int8_t q[256]) {
  for (int h = 0; h < 2; ++h)
    for (int g = 0; g < 4; ++g)
      for (int l = 0; l < 32; ++l)
        q[128 * h + 32 * g + l] = int8_t((b.qs[32 * h + l] >> (2 * g)) & 3);
}
void q3_k_ints(const BlockQ3_K& b, int8_t q[256]) {
  for (int h = 0; h < 2; ++h)
    for (int g = 0; g < 4; ++g)
      for (int l = 0; l < 32; ++l) {
        int low2 = (b.qs[32 * h + l] >> (2 * g)) & 3;
        int hbit = (b.hmask[l] >> (4 * h + g)) & 1;
        // Two low bits come from qs and one bit from hmask. A clear hmask bit subtracts 4, so
        // values run from -4 to 3.
        q[128 * h + 32 * g + l] = int8_t(low2 - (hbit ? 0 : 4));
      }
}
// Each 32-byte chunk c yields elements 64c..64c+31 from its low nibbles and the next 32 elements
// from its high nibbles. When qh is given, bits 2c and 2c+1 of qh[l] add 16, giving 5-bit values
// 0..31. A null qh gives the 4-bit form.
void q4_k_ints(const uint8_t qs[128], const uint8_t* qh, int8_t q[256]) {
  for (int c = 0; c < 4; ++c)
    for (int l = 0; l < 32; ++l) {
      int lo = qs[32 * c + l] & 15, hi = qs[32 * c + l] >> 4;
      if (qh) {
        lo += ((qh[l] >> (2 * c)) & 1) << 4;
        hi += ((qh[l] >> (2 * c + 1)) & 1) << 4;
      }
      q[64 * c + l] = int8_t(lo);
      q[64 * c + 32 + l] = int8_t(hi);
    }
}
void q6_k_ints(const BlockQ6_K& b, int8_t q[256]) {
  for (int h = 0; h < 2; ++h)
    for (int g = 0; g < 4; ++g)
      for (int l = 0; l < 32; ++l) {
        // The low 4 bits come from ql: sub-groups 0 and 2 read the first 32 bytes of the half, and
        // sub-groups 1 and 3 read the next 32. The top 2 bits come from qh. Subtracting 32 maps
        // 0..63 to -32..31.
        uint8_t byte = b.ql[64 * h + l + 32 * (g & 1)];
        int nib = g < 2 ? (byte & 15) : (byte >> 4);
        int top = (b.qh[32 * h + l] >> (2 * g)) & 3;
        q[128 * h + 32 * g + l] = int8_t((nib | (top << 4)) - 32);
      }
}

// ---- dequantization -----------------------------------------------------------------------

template <class B, class F>
void each_block(const void* src, size_t n, size_t qk, float* dst, F f) {
  const B* b = static_cast<const B*>(src);
  // Only n / qk whole blocks are decoded. Any trailing elements short of a full block are left
  // unwritten.
  for (size_t i = 0; i < n / qk; ++i) f(b[i], dst + i * qk);
}

}  // namespace

// Sub-blocks 0..3 use the low 6 bits of bytes j and j+4. Sub-blocks 4..7 combine a nibble of byte
// j+4 with the top 2 bits of byte j-4 (for the scale) or byte j (for the minimum). For example,
// j=5 gives sc = (s[9] & 15) | (s[1] >> 6) << 4.
void scale_min_k4(int j, const uint8_t* s, uint8_t& sc, uint8_t& m) {
  if (j < 4) {
    sc = s[j] & 63;
    m = s[j + 4] & 63;
  } else {
    sc = (s[j + 4] & 15) | ((s[j - 4] >> 6) << 4);
    m = (s[j + 4] >> 4) | ((s[j] >> 6) << 4);
  }
}

void dequantize_row(ElemType type, const void* src, float* dst, size_t n) {
  // This scratch buffer is shared by every block lambda and holds the unpacked integers of one
  // block at a time, up to 256 of them.
  int8_t q[256];
  switch (type) {
    case ElemType::F32:
      std::memcpy(dst, src, n * 4);
      return;
    case ElemType::F16: {
      const uint16_t* s = static_cast<const uint16_t*>(src);
      for (size_t i = 0; i < n; ++i) dst[i] = h2f(s[i]);
      return;
    }
    case ElemType::BF16: {
      const uint16_t* s = static_cast<const uint16_t*>(src);
      for (size_t i = 0; i < n; ++i) dst[i] = bf16_to_f32(s[i]);
      return;
    }
    case ElemType::Q4_0:
      return each_block<BlockQ4_0>(src, n, 32, dst, [&](const BlockQ4_0& b, float* y) {
        float d = h2f(b.d);
        q4_0_ints(b, q);
        for (int j = 0; j < 32; ++j) y[j] = q[j] * d;
      });
    case ElemType::Q4_1:
      return each_block<BlockQ4_1>(src, n, 32, dst, [&](const BlockQ4_1& b, float* y) {
        float d = h2f(b.d), m = h2f(b.m);
        q4_1_ints(b, q);
        for (int j = 0; j < 32; ++j) y[j] = q[j] * d + m;
      });
    case ElemType::Q5_0:
      return each_block<BlockQ5_0>(src, n, 32, dst, [&](const BlockQ5_0& b, float* y) {
        float d = h2f(b.d);
        q5_ints(b.qh, b.qs, 16, q);
        for (int j = 0; j < 32; ++j) y[j] = q[j] * d;
      });
    case ElemType::Q5_1:
      return each_block<BlockQ5_1>(src, n, 32, dst, [&](const BlockQ5_1& b, float* y) {
        float d = h2f(b.d), m = h2f(b.m);
        q5_ints(b.qh, b.qs, 0, q);
        for (int j = 0; j < 32; ++j) y[j] = q[j] * d + m;
      });
    case ElemType::Q8_0:
      return each_block<BlockQ8_0>(src, n, 32, dst, [&](const BlockQ8_0& b, float* y) {
        float d = h2f(b.d);
        for (int j = 0; j < 32; ++j) y[j] = b.qs[j] * d;
      });
    case ElemType::Q2_K:
      return each_block<BlockQ2_K>(src, n, 256, dst, [&](const BlockQ2_K& b, float* y) {
        float d = h2f(b.d), dmin = h2f(b.dmin);
        q2_k_ints(b, q);
        for (int e = 0; e < 256; ++e) {
          uint8_t sc = b.scales[e / 16];
          // The low nibble of each 16-element scale byte multiplies by d, and the high nibble is a
          // minimum that multiplies by dmin and is subtracted.
          y[e] = d * (sc & 15) * q[e] - dmin * (sc >> 4);
        }
      });
    case ElemType::Q3_K:
      return each_block<BlockQ3_K>(src, n, 256, dst, [&](const BlockQ3_K& b, float* y) {
        float d = h2f(b.d);
        int8_t sc[16];
        q3k_scales(b.scales, sc);
        q3_k_ints(b, q);
        for (int e = 0; e < 256; ++e) y[e] = d * sc[e / 16] * q[e];
      });
    case ElemType::Q4_K:
    case ElemType::Q5_K: {
      const bool five = type == ElemType::Q5_K;
      const size_t bytes = five ? sizeof(BlockQ5_K) : sizeof(BlockQ4_K);
      const uint8_t* p = static_cast<const uint8_t*>(src);
      // The layout is read through byte offsets: d at 0, dmin at 2 and 12 scale bytes at 4. Q5_K's
      // high bits are at 16 and its nibbles at 48; Q4_K's nibbles start at 16.
      for (size_t i = 0; i < n / 256; ++i, p += bytes) {
        float* y = dst + i * 256;
        uint16_t dh, mh;
        std::memcpy(&dh, p, 2);
        std::memcpy(&mh, p + 2, 2);
        float d = h2f(dh), dmin = h2f(mh);
        const uint8_t* scales = p + 4;
        if (five) {
          q4_k_ints(p + 48, p + 16, q);
        } else {
          q4_k_ints(p + 16, nullptr, q);
        }
        for (int sb = 0; sb < 8; ++sb) {
          uint8_t sc, m;
          scale_min_k4(sb, scales, sc, m);
          float ds = d * sc, dm = dmin * m;
          for (int l = 0; l < 32; ++l) y[32 * sb + l] = ds * q[32 * sb + l] - dm;
        }
      }
      return;
    }
    case ElemType::Q6_K:
      return each_block<BlockQ6_K>(src, n, 256, dst, [&](const BlockQ6_K& b, float* y) {
        float d = h2f(b.d);
        q6_k_ints(b, q);
        for (int e = 0; e < 256; ++e) y[e] = d * b.scales[e / 16] * q[e];
      });
    default:
      for (size_t i = 0; i < n; ++i) dst[i] = 0.0f;  // never reached: callers check the type
      return;
  }
}

// ---- activation rows ----------------------------------------------------------------------

namespace {
enum class ActKind { F32, Q8, Q8K };
// Chooses the activation encoding for a weight type: float weights take plain f32, k-quants take
// 256-element blocks with sums, and every other type takes 32-element blocks.
ActKind act_kind(ElemType t) {
  switch (t) {
    case ElemType::F32:
    case ElemType::F16:
    case ElemType::BF16:
      return ActKind::F32;
    case ElemType::Q2_K:
    case ElemType::Q3_K:
    case ElemType::Q4_K:
    case ElemType::Q5_K:
    case ElemType::Q6_K:
      return ActKind::Q8K;
    default:
      return ActKind::Q8;
  }
}

// Activations of a damaged model can be infinite or not a number, and converting those to int is
// undefined: NaN counts as 0, and anything else is kept within the int8 range first.
inline int round_to_int8(float f) {
  return std::isnan(f) ? 0 : int(std::round(std::clamp(f, -128.0f, 127.0f)));
}

void quantize_q8(const float* x, ActQ8* out, size_t n) {
  for (size_t i = 0; i < n / 32; ++i) {
    const float* v = x + 32 * i;
    float amax = 0;
    for (int j = 0; j < 32; ++j) amax = std::max(amax, std::fabs(v[j]));
    // An all-zero block gives d = 0 and id = 0, so every quant is 0. This keeps the block free of
    // any division by zero.
    float d = amax / 127.0f;
    float id = d != 0 ? 1.0f / d : 0.0f;
    int sum = 0;
    for (int j = 0; j < 32; ++j) {
      int q = round_to_int8(v[j] * id);
      out[i].qs[j] = int8_t(q);
      sum += q;
    }
    // The scale is rounded to half precision, as in the weight blocks of the same layout.
    out[i].d = fp16_to_f32(f32_to_fp16(d));
    // s caches d times the sum of the quants. The with-min dot kernels multiply this by the weight
    // minimum, instead of summing the activation block again.
    out[i].s = out[i].d * float(sum);
  }
}

inline int nearest_int(float f) {
  // This clamps to 128, not 127, so that the caller's min(127, ...) decides the upper end.
  return std::isnan(f) ? 0 : int(std::nearbyint(std::clamp(f, -128.0f, 128.0f)));
}

void quantize_q8k(const float* x, ActQ8K* out, size_t n) {
  for (size_t i = 0; i < n / 256; ++i) {
    const float* v = x + 256 * i;
    float amax = 0, max = 0;
    for (int j = 0; j < 256; ++j) {
      float a = std::fabs(v[j]);
      if (a > amax) {
        amax = a;
        max = v[j];
      }
    }
    ActQ8K& b = out[i];
    if (amax == 0) {
      b.d = 0;
      std::memset(b.qs, 0, sizeof b.qs);
      std::memset(b.bsums, 0, sizeof b.bsums);
      continue;
    }
    // The element with the largest magnitude maps to -127. For example, max = 2.0 gives iscale =
    // -63.5, so 2.0 becomes -127, and d = 1/iscale becomes about -0.0157. A negative d is
    // therefore normal here.
    float iscale = -127.0f / max;
    for (int j = 0; j < 256; ++j) b.qs[j] = int8_t(std::min(127, nearest_int(iscale * v[j])));
    // bsums holds the quant sums of each 16 elements, at most 16·128 in magnitude, which fits
    // int16. The k-quant kernels use these sums to apply the weight minimums without a second
    // pass.
    for (int j = 0; j < 16; ++j) {
      int s = 0;
      for (int k = 0; k < 16; ++k) s += b.qs[16 * j + k];
      b.bsums[j] = int16_t(s);
    }
    b.d = 1.0f / iscale;
  }
}
}  // namespace

size_t act_row_bytes(ElemType weight_type, size_t n) {
  switch (act_kind(weight_type)) {
    case ActKind::F32:
      return n * sizeof(float);
    case ActKind::Q8:
      return n / 32 * sizeof(ActQ8);
    case ActKind::Q8K:
      return n / 256 * sizeof(ActQ8K);
  }
  // Reached only for a value outside the three kinds.
  return 0;
}

// Defined in kernels_avx2.cpp: the same values, bit for bit, with AVX2.
QuantizeFn quantize_q8_avx2();
QuantizeFn quantize_q8k_avx2();

void quantize_act_row(ElemType weight_type, const float* x, void* dst, size_t n) {
  // The AVX2 quantizers are used whenever the CPU level allows them. They are declared to give the
  // same bytes, so results do not depend on which path ran.
  const bool simd = cpu_level() >= CpuLevel::Avx2;
  switch (act_kind(weight_type)) {
    case ActKind::F32:
      std::memcpy(dst, x, n * sizeof(float));
      return;
    case ActKind::Q8:
      if (simd) return quantize_q8_avx2()(x, dst, n);
      return quantize_q8(x, static_cast<ActQ8*>(dst), n);
    case ActKind::Q8K:
      if (simd) return quantize_q8k_avx2()(x, dst, n);
      return quantize_q8k(x, static_cast<ActQ8K*>(dst), n);
  }
}

// ---- portable dot products ----------------------------------------------------------------

namespace {

// Accumulates in int. With 32 terms of at most 128·128, the sum stays far below the int limit.
inline int idot(const int8_t* a, const int8_t* b, int n) {
  int s = 0;
  for (int i = 0; i < n; ++i) s += int(a[i]) * int(b[i]);
  return s;
}

float dot_f32(size_t n, const void* w, const void* a) {
  const float* x = static_cast<const float*>(w);
  const float* y = static_cast<const float*>(a);
  float s = 0;
  for (size_t i = 0; i < n; ++i) s += x[i] * y[i];
  return s;
}
float dot_f16(size_t n, const void* w, const void* a) {
  const uint16_t* x = static_cast<const uint16_t*>(w);
  const float* y = static_cast<const float*>(a);
  float s = 0;
  for (size_t i = 0; i < n; ++i) s += h2f(x[i]) * y[i];
  return s;
}
float dot_bf16(size_t n, const void* w, const void* a) {
  const uint16_t* x = static_cast<const uint16_t*>(w);
  const float* y = static_cast<const float*>(a);
  float s = 0;
  for (size_t i = 0; i < n; ++i) s += bf16_to_f32(x[i]) * y[i];
  return s;
}

template <class B, class Ints>
float dot_legacy(size_t n, const void* w, const void* a, Ints ints, bool with_min) {
  const B* x = static_cast<const B*>(w);
  const ActQ8* y = static_cast<const ActQ8*>(a);
  int8_t q[32];
  float s = 0;
  for (size_t i = 0; i < n / 32; ++i) {
    // ints unpacks the block into q and returns its scale, using the comma operator in the lambdas
    // below.
    float dw = ints(x[i], q);
    s += dw * y[i].d * float(idot(q, y[i].qs, 32));
    if (with_min) {
      // When a weight block has a minimum m, each weight is q·dw + m. Its dot product with
      // activations q_a·d_a is dw·d_a·idot plus m·d_a·Σq_a, and the second part is exactly y.s.
      // The requires-check keeps this line from compiling for block types without an m field.
      if constexpr (requires { x[i].m; }) s += h2f(x[i].m) * y[i].s;
    }
  }
  return s;
}

float dot_q4_0(size_t n, const void* w, const void* a) {
  return dot_legacy<BlockQ4_0>(
      n, w, a, [](const BlockQ4_0& b, int8_t* q) { return q4_0_ints(b, q), h2f(b.d); }, false);
}
float dot_q4_1(size_t n, const void* w, const void* a) {
  return dot_legacy<BlockQ4_1>(
      n, w, a, [](const BlockQ4_1& b, int8_t* q) { return q4_1_ints(b, q), h2f(b.d); }, true);
}
float dot_q5_0(size_t n, const void* w, const void* a) {
  return dot_legacy<BlockQ5_0>(
      n, w, a, [](const BlockQ5_0& b, int8_t* q) { return q5_ints(b.qh, b.qs, 16, q), h2f(b.d); },
      false);
}
float dot_q5_1(size_t n, const void* w, const void* a) {
  return dot_legacy<BlockQ5_1>(
      n, w, a, [](const BlockQ5_1& b, int8_t* q) { return q5_ints(b.qh, b.qs, 0, q), h2f(b.d); },
      true);
}
float dot_q8_0(size_t n, const void* w, const void* a) {
  return dot_legacy<BlockQ8_0>(
      n, w, a,
      [](const BlockQ8_0& b, int8_t* q) {
        std::memcpy(q, b.qs, 32);
        return h2f(b.d);
      },
      false);
}

float dot_q2_k(size_t n, const void* w, const void* a) {
  const BlockQ2_K* x = static_cast<const BlockQ2_K*>(w);
  const ActQ8K* y = static_cast<const ActQ8K*>(a);
  int8_t q[256];
  float s = 0;
  for (size_t i = 0; i < n / 256; ++i) {
    q2_k_ints(x[i], q);
    int sum_q = 0, sum_m = 0;
    for (int j = 0; j < 16; ++j) {
      sum_q += (x[i].scales[j] & 15) * idot(q + 16 * j, y[i].qs + 16 * j, 16);
      sum_m += (x[i].scales[j] >> 4) * y[i].bsums[j];
    }
    // The dot of (d·sc·q − dmin·min) with d_a·q_a splits into a scaled integer dot minus the
    // minimums times the 16-element activation sums, so the minimums need no per-element work.
    s += y[i].d * (h2f(x[i].d) * float(sum_q) - h2f(x[i].dmin) * float(sum_m));
  }
  return s;
}
float dot_q3_k(size_t n, const void* w, const void* a) {
  const BlockQ3_K* x = static_cast<const BlockQ3_K*>(w);
  const ActQ8K* y = static_cast<const ActQ8K*>(a);
  int8_t q[256], sc[16];
  float s = 0;
  for (size_t i = 0; i < n / 256; ++i) {
    q3_k_ints(x[i], q);
    q3k_scales(x[i].scales, sc);
    int sum = 0;
    for (int j = 0; j < 16; ++j) sum += sc[j] * idot(q + 16 * j, y[i].qs + 16 * j, 16);
    s += h2f(x[i].d) * y[i].d * float(sum);
  }
  return s;
}
template <bool Five>
float dot_q45_k(size_t n, const void* w, const void* a) {
  const size_t bytes = Five ? sizeof(BlockQ5_K) : sizeof(BlockQ4_K);
  const uint8_t* p = static_cast<const uint8_t*>(w);
  const ActQ8K* y = static_cast<const ActQ8K*>(a);
  int8_t q[256];
  float s = 0;
  for (size_t i = 0; i < n / 256; ++i, p += bytes) {
    uint16_t dh, mh;
    std::memcpy(&dh, p, 2);
    std::memcpy(&mh, p + 2, 2);
    if (Five) {
      q4_k_ints(p + 48, p + 16, q);
    } else {
      q4_k_ints(p + 16, nullptr, q);
    }
    int sum_q = 0, sum_m = 0;
    for (int sb = 0; sb < 8; ++sb) {
      uint8_t sc, m;
      scale_min_k4(sb, p + 4, sc, m);
      sum_q += sc * idot(q + 32 * sb, y[i].qs + 32 * sb, 32);
      // A 32-element sub-block spans two 16-element activation sums, so both are added before
      // being multiplied by the sub-block minimum.
      sum_m += m * (y[i].bsums[2 * sb] + y[i].bsums[2 * sb + 1]);
    }
    s += y[i].d * (h2f(dh) * float(sum_q) - h2f(mh) * float(sum_m));
  }
  return s;
}
float dot_q6_k(size_t n, const void* w, const void* a) {
  const BlockQ6_K* x = static_cast<const BlockQ6_K*>(w);
  const ActQ8K* y = static_cast<const ActQ8K*>(a);
  int8_t q[256];
  float s = 0;
  for (size_t i = 0; i < n / 256; ++i) {
    q6_k_ints(x[i], q);
    int sum = 0;
    for (int j = 0; j < 16; ++j) sum += x[i].scales[j] * idot(q + 16 * j, y[i].qs + 16 * j, 16);
    s += h2f(x[i].d) * y[i].d * float(sum);
  }
  return s;
}

}  // namespace

VecDotFn vec_dot_generic(ElemType type) {
  switch (type) {
    case ElemType::F32:
      return dot_f32;
    case ElemType::F16:
      return dot_f16;
    case ElemType::BF16:
      return dot_bf16;
    case ElemType::Q4_0:
      return dot_q4_0;
    case ElemType::Q4_1:
      return dot_q4_1;
    case ElemType::Q5_0:
      return dot_q5_0;
    case ElemType::Q5_1:
      return dot_q5_1;
    case ElemType::Q8_0:
      return dot_q8_0;
    case ElemType::Q2_K:
      return dot_q2_k;
    case ElemType::Q3_K:
      return dot_q3_k;
    case ElemType::Q4_K:
      return dot_q45_k<false>;
    case ElemType::Q5_K:
      return dot_q45_k<true>;
    case ElemType::Q6_K:
      return dot_q6_k;
    default:
      // A null result means the type has no dot kernel. vec_dot_for returns this null as well.
      return nullptr;
  }
}

// Defined in kernels_avx2.cpp, built with the AVX2/FMA/F16C instruction sets.
VecDotFn vec_dot_avx2(ElemType type);
VecDot4Fn vec_dot4_avx2(ElemType type);

VecDot4Fn vec_dot4_for(ElemType type) {
  // Below AVX2 this is always null, and callers fall back to one-row kernels.
  return cpu_level() >= CpuLevel::Avx2 ? vec_dot4_avx2(type) : nullptr;
}

VecDotFn vec_dot_for(ElemType type) {
  if (cpu_level() >= CpuLevel::Avx2) {
    // The AVX2 table may lack a type. In that case the portable kernel is used, so a supported
    // type never gets a null result here.
    if (VecDotFn f = vec_dot_avx2(type)) return f;
  }
  return vec_dot_generic(type);
}

}  // namespace ost::tensor
