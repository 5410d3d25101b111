/*
 * Rearranges block-quantized weight rows, kPackRows at a time, into group records that hold each
 * block field for all rows of the group side by side, and multiplies activations by such records.
 * A caller checks packable, sizes each group with packed_group_bytes, fills it with pack_group
 * from the group's stored rows, and runs the function from packed_matmul_at over the groups laid
 * end to end. The portable kernels here walk the same records one value at a time and are chosen
 * only when no vector table has a kernel for the type.
 */
#include "tensor/packed.hpp"

#include <cstring>

#include "tensor/blocks.hpp"
#include "tensor/quants.hpp"

namespace ost::tensor {

bool packable(ElemType type, size_t rows, size_t cols) {
  // Rows must fill whole groups and columns whole blocks; only Q4_0, Q8_0, Q4_K and Q6_K have
  // record layouts, so any other type, or zero rows, is refused.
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
      // One record per block column covers all rows of the group, so a group takes blocks-per-row
      // records; a type with no layout gives 0.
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

namespace {

// Hands fill(record, block, r) every stored block of the 16 rows with the group record of its
// column range. Row by row, so the stored rows are read in order; the group is small enough to
// stay in cache while its records fill.
template <class Pack, class Block, size_t kBlockElems, class Fill>
void pack_rows(const uint8_t* src, size_t row_bytes, size_t cols, uint8_t* dst, Fill fill) {
  // out[i] is the record of block column i; each block is copied to a local first, so src needs no
  // alignment.
  Pack* out = reinterpret_cast<Pack*>(dst);
  for (int r = 0; r < kPackRows; ++r)
    for (size_t i = 0; i < cols / kBlockElems; ++i) {
      Block b;
      std::memcpy(&b, src + r * row_bytes + i * sizeof b, sizeof b);
      fill(out[i], b, r);
    }
}

// How one stored block fills row r of its group record, per type.
void fill_q4_0(PackQ4_0& o, const BlockQ4_0& b, int r) {
  o.d[r] = b.d;
  // Quant bytes go in 4-byte runs: qs[k][r] takes bytes 4k..4k + 3 of row r, so for each k the
  // runs of all rows lie next to each other.
  for (int k = 0; k < 4; ++k) std::memcpy(o.qs[k][r], b.qs + 4 * k, 4);
}

void fill_q8_0(PackQ8_0& o, const BlockQ8_0& b, int r) {
  o.d[r] = b.d;
  for (int k = 0; k < 8; ++k) std::memcpy(o.qs[k][r], b.qs + 4 * k, 4);
}

void fill_q4_k(PackQ4_K& o, const BlockQ4_K& b, int r) {
  o.d[r] = b.d;
  o.dmin[r] = b.dmin;
  // Sub-block j's unpacked scale goes to sc[j][r] and its min into the pair mn[j / 2][r], the
  // layout the portable Q4_K kernel reads back.
  for (int j = 0; j < 8; ++j) scale_min_k4(j, b.scales, o.sc[j][r], o.mn[j / 2][r][j % 2]);
  for (int c = 0; c < 4; ++c)
    for (int k = 0; k < 8; ++k) std::memcpy(o.qs[c][k][r], b.qs + 32 * c + 4 * k, 4);
}

void fill_q6_k(PackQ6_K& o, const BlockQ6_K& b, int r) {
  o.d[r] = b.d;
  // Scales are stored two per row as sc[j / 2][r]; ql and qh are split into 4-byte runs like the
  // Q4_0 quants.
  for (int j = 0; j < 16; ++j) o.sc[j / 2][r][j % 2] = b.scales[j];
  for (int k = 0; k < 32; ++k) std::memcpy(o.ql[k][r], b.ql + 4 * k, 4);
  for (int k = 0; k < 16; ++k) std::memcpy(o.qh[k][r], b.qh + 4 * k, 4);
}

}  // namespace

// src points at the first of the group's rows, row_bytes apart; a type without a layout writes
// nothing.
void pack_group(ElemType type, const uint8_t* src, size_t row_bytes, size_t cols, uint8_t* dst) {
  switch (type) {
    case ElemType::Q4_0:
      return pack_rows<PackQ4_0, BlockQ4_0, 32>(src, row_bytes, cols, dst, fill_q4_0);
    case ElemType::Q8_0:
      return pack_rows<PackQ8_0, BlockQ8_0, 32>(src, row_bytes, cols, dst, fill_q8_0);
    case ElemType::Q4_K:
      return pack_rows<PackQ4_K, BlockQ4_K, 256>(src, row_bytes, cols, dst, fill_q4_k);
    case ElemType::Q6_K:
      return pack_rows<PackQ6_K, BlockQ6_K, 256>(src, row_bytes, cols, dst, fill_q6_k);
    default:
      return;
  }
}

namespace {

// In nibble mode each byte gives (w >> shift) & 15, so shift 0 reads the low nibble and 4 the
// high; otherwise the byte is read as signed.
inline int32_t dot4(const uint8_t* w, const int8_t* a, int shift, bool nibble) {
  int32_t s = 0;
  for (int j = 0; j < 4; ++j) {
    int q = nibble ? (w[j] >> shift) & 15 : int8_t(w[j]);
    s += q * a[j];
  }
  return s;
}

// The portable kernels follow the same sums as the vector ones: integer sums per block, the
// constant offsets taken off through the activation sums. Each type gives the product of one
// group record's row r with one activation block; the walk over groups, tokens, rows and
// blocks is shared.
template <class Pack, class Act, size_t kBlockElems, class BlockDot>
void portable_groups(size_t cols, const uint8_t* w, size_t gb, size_t groups, const uint8_t* a,
                     size_t as, size_t m, float* y, size_t ldy, BlockDot dot) {
  // Token t, group g and row r write column g · kPackRows + r of output row t; with 16 rows a
  // group, group 2 row 5 lands in column 37. Groups lie gb bytes apart and activation rows as
  // bytes apart.
  const size_t nb = cols / kBlockElems;
  for (size_t g = 0; g < groups; ++g) {
    const Pack* p = reinterpret_cast<const Pack*>(w + g * gb);
    for (size_t t = 0; t < m; ++t) {
      const Act* x = reinterpret_cast<const Act*>(a + t * as);
      for (int r = 0; r < kPackRows; ++r) {
        float acc = 0;
        for (size_t i = 0; i < nb; ++i) acc += dot(p[i], x[i], r);
        y[t * ldy + g * kPackRows + r] = acc;
      }
    }
  }
}

void q4_0_portable(size_t cols, const uint8_t* w, size_t gb, size_t groups, const uint8_t* a,
                   size_t as, size_t m, float* y, size_t ldy) {
  portable_groups<PackQ4_0, ActQ8, 32>(cols, w, gb, groups, a, as, m, y, ldy,
                                       [](const PackQ4_0& p, const ActQ8& x, int r) {
                                         int32_t s = 0;
                                         for (int k = 0; k < 4; ++k)
                                           s += dot4(p.qs[k][r], x.qs + 4 * k, 0, true) +
                                                dot4(p.qs[k][r], x.qs + 16 + 4 * k, 4, true);
                                         // Low nibbles pair with activations 0..15 and high
                                         // nibbles with 16..31; the offset 8 comes off through x.s
                                         // as in the vector kernel.
                                         return fp16_to_f32(p.d[r]) * (x.d * float(s) - 8.0f * x.s);
                                       });
}

void q8_0_portable(size_t cols, const uint8_t* w, size_t gb, size_t groups, const uint8_t* a,
                   size_t as, size_t m, float* y, size_t ldy) {
  portable_groups<PackQ8_0, ActQ8, 32>(
      cols, w, gb, groups, a, as, m, y, ldy, [](const PackQ8_0& p, const ActQ8& x, int r) {
        int32_t s = 0;
        for (int k = 0; k < 8; ++k)
          s += dot4(reinterpret_cast<const uint8_t*>(p.qs[k][r]), x.qs + 4 * k, 0, false);
        return fp16_to_f32(p.d[r]) * (x.d * float(s));
      });
}

void q4_k_portable(size_t cols, const uint8_t* w, size_t gb, size_t groups, const uint8_t* a,
                   size_t as, size_t m, float* y, size_t ldy) {
  portable_groups<PackQ4_K, ActQ8K, 256>(
      cols, w, gb, groups, a, as, m, y, ldy, [](const PackQ4_K& b, const ActQ8K& x, int r) {
        int32_t sum_q = 0, sum_m = 0;
        for (int c = 0; c < 4; ++c)
          for (int part = 0; part < 2; ++part) {
            int32_t s = 0;
            for (int k = 0; k < 8; ++k)
              s += dot4(b.qs[c][k][r], x.qs + 64 * c + 32 * part + 4 * k, 4 * part, true);
            sum_q += b.sc[2 * c + part][r] * s;
          }
        for (int j = 0; j < 8; ++j)
          sum_m += b.mn[j / 2][r][j % 2] * (x.bsums[2 * j] + x.bsums[2 * j + 1]);
        return fp16_to_f32(b.d[r]) * x.d * float(sum_q) -
               fp16_to_f32(b.dmin[r]) * x.d * float(sum_m);
      });
}

void q6_k_portable(size_t cols, const uint8_t* w, size_t gb, size_t groups, const uint8_t* a,
                   size_t as, size_t m, float* y, size_t ldy) {
  portable_groups<PackQ6_K, ActQ8K, 256>(
      cols, w, gb, groups, a, as, m, y, ldy, [](const PackQ6_K& b, const ActQ8K& x, int r) {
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
              sum += b.sc[e / 32][r][(e / 16) % 2] * (nib | top << 4) * x.qs[e];
            }
        int32_t offset = 0;
        for (int j = 0; j < 16; ++j) offset += b.sc[j / 2][r][j % 2] * x.bsums[j];
        // As in the vector kernel, the -32 bias of each 6-bit quant comes off through the 16
        // activation bsums.
        return fp16_to_f32(b.d[r]) * x.d * float(sum - 32 * offset);
      });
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

// Tries the widest table that level allows first and falls through whenever a table has no kernel
// for the type; AVX-VNNI is also skipped unless cpu_level_runs confirms it. The portable table
// comes last and still gives nullptr for a type it lacks.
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
