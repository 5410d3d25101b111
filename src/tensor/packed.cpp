#include "tensor/packed.hpp"

#include <cstring>

#include "tensor/blocks.hpp"
#include "tensor/quants.hpp"

namespace ost::tensor {

bool packable(ElemType type, size_t rows, size_t cols) {
  if (rows == 0 || rows % kPackRows != 0) return false;
  switch (type) {
    case ElemType::Q4_0:
    case ElemType::Q8_0:
      return cols % 32 == 0;
    case ElemType::Q4_K:
    case ElemType::Q6_K:
      return cols % 256 == 0;
    default:
      return false;
  }
}

size_t packed_group_bytes(ElemType type, size_t cols) {
  switch (type) {
    case ElemType::Q4_0:
      return cols / 32 * sizeof(PackQ4_0);
    case ElemType::Q8_0:
      return cols / 32 * sizeof(PackQ8_0);
    case ElemType::Q4_K:
      return cols / 256 * sizeof(PackQ4_K);
    case ElemType::Q6_K:
      return cols / 256 * sizeof(PackQ6_K);
    default:
      return 0;
  }
}

void pack_group(ElemType type, const uint8_t* src, size_t row_bytes, size_t cols, uint8_t* dst) {
  switch (type) {
    case ElemType::Q4_0: {
      // Row by row, so the stored rows are read in order; the group is small enough to stay
      // in cache while its records fill.
      PackQ4_0* out = reinterpret_cast<PackQ4_0*>(dst);
      for (int r = 0; r < kPackRows; ++r) {
        const uint8_t* s = src + r * row_bytes;
        for (size_t i = 0; i < cols / 32; ++i, s += sizeof(BlockQ4_0)) {
          std::memcpy(&out[i].d[r], s, 2);
          for (int k = 0; k < 4; ++k) std::memcpy(out[i].qs[k][r], s + 2 + 4 * k, 4);
        }
      }
      return;
    }
    case ElemType::Q8_0: {
      PackQ8_0* out = reinterpret_cast<PackQ8_0*>(dst);
      for (int r = 0; r < kPackRows; ++r) {
        const uint8_t* s = src + r * row_bytes;
        for (size_t i = 0; i < cols / 32; ++i, s += sizeof(BlockQ8_0)) {
          std::memcpy(&out[i].d[r], s, 2);
          for (int k = 0; k < 8; ++k) std::memcpy(out[i].qs[k][r], s + 2 + 4 * k, 4);
        }
      }
      return;
    }
    case ElemType::Q4_K: {
      PackQ4_K* out = reinterpret_cast<PackQ4_K*>(dst);
      for (int r = 0; r < kPackRows; ++r)
        for (size_t i = 0; i < cols / 256; ++i) {
          BlockQ4_K b;
          std::memcpy(&b, src + r * row_bytes + i * sizeof b, sizeof b);
          PackQ4_K& o = out[i];
          o.d[r] = b.d;
          o.dmin[r] = b.dmin;
          const uint8_t* s = b.scales;
          for (int j = 0; j < 8; ++j) {
            uint8_t sc, m;
            if (j < 4) {
              sc = s[j] & 63;
              m = s[j + 4] & 63;
            } else {
              sc = (s[j + 4] & 15) | ((s[j - 4] >> 6) << 4);
              m = (s[j + 4] >> 4) | ((s[j] >> 6) << 4);
            }
            o.sc[j][r] = sc;
            o.mn[j / 2][r][j % 2] = m;
          }
          for (int c = 0; c < 4; ++c)
            for (int k = 0; k < 8; ++k) std::memcpy(o.qs[c][k][r], b.qs + 32 * c + 4 * k, 4);
        }
      return;
    }
    case ElemType::Q6_K: {
      PackQ6_K* out = reinterpret_cast<PackQ6_K*>(dst);
      for (int r = 0; r < kPackRows; ++r)
        for (size_t i = 0; i < cols / 256; ++i) {
          BlockQ6_K b;
          std::memcpy(&b, src + r * row_bytes + i * sizeof b, sizeof b);
          PackQ6_K& o = out[i];
          o.d[r] = b.d;
          for (int j = 0; j < 16; ++j) o.sc[j / 2][r][j % 2] = b.scales[j];
          for (int k = 0; k < 32; ++k) std::memcpy(o.ql[k][r], b.ql + 4 * k, 4);
          for (int k = 0; k < 16; ++k) std::memcpy(o.qh[k][r], b.qh + 4 * k, 4);
        }
      return;
    }
    default:
      return;
  }
}

namespace {

inline int32_t dot4(const uint8_t* w, const int8_t* a, int shift, bool nibble) {
  int32_t s = 0;
  for (int j = 0; j < 4; ++j) {
    int q = nibble ? (w[j] >> shift) & 15 : int8_t(w[j]);
    s += q * a[j];
  }
  return s;
}

// The portable kernels follow the same sums as the vector ones: integer sums per block, the
// constant offsets taken off through the activation sums.
void q4_0_portable(size_t cols, const uint8_t* w, size_t gb, size_t groups, const uint8_t* a,
                   size_t as, size_t m, float* y, size_t ldy) {
  const size_t nb = cols / 32;
  for (size_t g = 0; g < groups; ++g) {
    const PackQ4_0* p = reinterpret_cast<const PackQ4_0*>(w + g * gb);
    for (size_t t = 0; t < m; ++t) {
      const ActQ8* x = reinterpret_cast<const ActQ8*>(a + t * as);
      for (int r = 0; r < kPackRows; ++r) {
        float acc = 0;
        for (size_t i = 0; i < nb; ++i) {
          int32_t s = 0;
          for (int k = 0; k < 4; ++k)
            s += dot4(p[i].qs[k][r], x[i].qs + 4 * k, 0, true) +
                 dot4(p[i].qs[k][r], x[i].qs + 16 + 4 * k, 4, true);
          acc += fp16_to_f32(p[i].d[r]) * (x[i].d * float(s) - 8.0f * x[i].s);
        }
        y[t * ldy + g * kPackRows + r] = acc;
      }
    }
  }
}

void q8_0_portable(size_t cols, const uint8_t* w, size_t gb, size_t groups, const uint8_t* a,
                   size_t as, size_t m, float* y, size_t ldy) {
  const size_t nb = cols / 32;
  for (size_t g = 0; g < groups; ++g) {
    const PackQ8_0* p = reinterpret_cast<const PackQ8_0*>(w + g * gb);
    for (size_t t = 0; t < m; ++t) {
      const ActQ8* x = reinterpret_cast<const ActQ8*>(a + t * as);
      for (int r = 0; r < kPackRows; ++r) {
        float acc = 0;
        for (size_t i = 0; i < nb; ++i) {
          int32_t s = 0;
          for (int k = 0; k < 8; ++k)
            s += dot4(reinterpret_cast<const uint8_t*>(p[i].qs[k][r]), x[i].qs + 4 * k, 0, false);
          acc += fp16_to_f32(p[i].d[r]) * (x[i].d * float(s));
        }
        y[t * ldy + g * kPackRows + r] = acc;
      }
    }
  }
}

void q4_k_portable(size_t cols, const uint8_t* w, size_t gb, size_t groups, const uint8_t* a,
                   size_t as, size_t m, float* y, size_t ldy) {
  const size_t nb = cols / 256;
  for (size_t g = 0; g < groups; ++g) {
    const PackQ4_K* p = reinterpret_cast<const PackQ4_K*>(w + g * gb);
    for (size_t t = 0; t < m; ++t) {
      const ActQ8K* x = reinterpret_cast<const ActQ8K*>(a + t * as);
      for (int r = 0; r < kPackRows; ++r) {
        float acc = 0;
        for (size_t i = 0; i < nb; ++i) {
          const PackQ4_K& b = p[i];
          int32_t sum_q = 0, sum_m = 0;
          for (int c = 0; c < 4; ++c)
            for (int part = 0; part < 2; ++part) {
              int32_t s = 0;
              for (int k = 0; k < 8; ++k)
                s += dot4(b.qs[c][k][r], x[i].qs + 64 * c + 32 * part + 4 * k, 4 * part, true);
              sum_q += b.sc[2 * c + part][r] * s;
            }
          for (int j = 0; j < 8; ++j)
            sum_m += b.mn[j / 2][r][j % 2] * (x[i].bsums[2 * j] + x[i].bsums[2 * j + 1]);
          acc += fp16_to_f32(b.d[r]) * x[i].d * float(sum_q) -
                 fp16_to_f32(b.dmin[r]) * x[i].d * float(sum_m);
        }
        y[t * ldy + g * kPackRows + r] = acc;
      }
    }
  }
}

void q6_k_portable(size_t cols, const uint8_t* w, size_t gb, size_t groups, const uint8_t* a,
                   size_t as, size_t m, float* y, size_t ldy) {
  const size_t nb = cols / 256;
  for (size_t g = 0; g < groups; ++g) {
    const PackQ6_K* p = reinterpret_cast<const PackQ6_K*>(w + g * gb);
    for (size_t t = 0; t < m; ++t) {
      const ActQ8K* x = reinterpret_cast<const ActQ8K*>(a + t * as);
      for (int r = 0; r < kPackRows; ++r) {
        float acc = 0;
        for (size_t i = 0; i < nb; ++i) {
          const PackQ6_K& b = p[i];
          int32_t sum = 0;
          // Element 128h + 32q + l: low bits from ql byte 64h + l + 32 (q & 1) (high nibble for
          // q >= 2), top bits 2q of qh byte 32h + l; sub-block (128h + 32q + l) / 16.
          for (int h = 0; h < 2; ++h)
            for (int q = 0; q < 4; ++q)
              for (int l = 0; l < 32; ++l) {
                const int lb = 64 * h + l + 32 * (q & 1), hb = 32 * h + l;
                const int nib = (b.ql[lb / 4][r][lb % 4] >> (q >= 2 ? 4 : 0)) & 15;
                const int top = (b.qh[hb / 4][r][hb % 4] >> (2 * q)) & 3;
                const int e = 128 * h + 32 * q + l;
                sum += b.sc[e / 32][r][(e / 16) % 2] * (nib | top << 4) * x[i].qs[e];
              }
          int32_t offset = 0;
          for (int j = 0; j < 16; ++j) offset += b.sc[j / 2][r][j % 2] * x[i].bsums[j];
          acc += fp16_to_f32(b.d[r]) * x[i].d * float(sum - 32 * offset);
        }
        y[t * ldy + g * kPackRows + r] = acc;
      }
    }
  }
}

PackedMatmulFn packed_matmul_portable(ElemType type) {
  switch (type) {
    case ElemType::Q4_0:
      return q4_0_portable;
    case ElemType::Q8_0:
      return q8_0_portable;
    case ElemType::Q4_K:
      return q4_k_portable;
    case ElemType::Q6_K:
      return q6_k_portable;
    default:
      return nullptr;
  }
}

}  // namespace

PackedMatmulFn packed_matmul_at(CpuLevel level, ElemType type) {
  PackedMatmulFn f = nullptr;
  if (level >= CpuLevel::Avx512 && !f) f = packed_matmul_avx512(type);
  if (level >= CpuLevel::AvxVnni && !f && cpu_level_runs(CpuLevel::AvxVnni))
    f = packed_matmul_avx_vnni(type);
  if (level >= CpuLevel::Avx2 && !f) f = packed_matmul_avx2(type);
  if (!f) f = packed_matmul_portable(type);
  return f;
}

}  // namespace ost::tensor
