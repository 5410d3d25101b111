#pragma once
// Byte layouts of the quantized blocks. Plain structs only: this header is also compiled into
// the SIMD kernels, so it must hold no inline code.
#include <cstdint>

namespace ost::tensor {

struct BlockQ4_0 {
  uint16_t d;
  uint8_t qs[16];
};
struct BlockQ4_1 {
  uint16_t d, m;
  uint8_t qs[16];
};
struct BlockQ5_0 {
  uint16_t d;
  uint8_t qh[4];
  uint8_t qs[16];
};
struct BlockQ5_1 {
  uint16_t d, m;
  uint8_t qh[4];
  uint8_t qs[16];
};
struct BlockQ8_0 {
  uint16_t d;
  int8_t qs[32];
};
struct BlockQ2_K {
  uint8_t scales[16];
  uint8_t qs[64];
  uint16_t d, dmin;
};
struct BlockQ3_K {
  uint8_t hmask[32];
  uint8_t qs[64];
  uint8_t scales[12];
  uint16_t d;
};
struct BlockQ4_K {
  uint16_t d, dmin;
  uint8_t scales[12];
  uint8_t qs[128];
};
struct BlockQ5_K {
  uint16_t d, dmin;
  uint8_t scales[12];
  uint8_t qh[32];
  uint8_t qs[128];
};
struct BlockQ6_K {
  uint8_t ql[128];
  uint8_t qh[64];
  int8_t scales[16];
  uint16_t d;
};

static_assert(sizeof(BlockQ4_0) == 18 && sizeof(BlockQ4_1) == 20 && sizeof(BlockQ5_0) == 22 &&
              sizeof(BlockQ5_1) == 24 && sizeof(BlockQ8_0) == 34);
static_assert(sizeof(BlockQ2_K) == 84 && sizeof(BlockQ3_K) == 110 && sizeof(BlockQ4_K) == 144 &&
              sizeof(BlockQ5_K) == 176 && sizeof(BlockQ6_K) == 210);

// Weights repacked at load for the kernels: 16 consecutive rows per record, one record per block
// of the stored type, so that a 512-bit register holds 4 consecutive quants of each of the 16
// rows (a 256-bit register: of 8 rows). qs[k][r] are bytes 4k .. 4k + 3 of row r's block, so
// the low nibbles of Q4_0's slice k are elements 4k .. 4k + 3 and the high ones 16 + 4k ...
inline constexpr int kPackRows = 16;
struct PackQ4_0 {
  uint16_t d[16];
  uint8_t qs[4][16][4];
};
struct PackQ8_0 {
  uint16_t d[16];
  int8_t qs[8][16][4];
};
// Q4_K with its 6-bit scales and minimums unpacked to bytes: sc[j][r] of sub-block j, and the
// minimums of sub-blocks 2j and 2j + 1 side by side in mn[j][r]. qs[c][k][r] are bytes
// 32c + 4k .. + 3 of row r: low nibbles in sub-block 2c, high nibbles in 2c + 1.
struct PackQ4_K {
  uint16_t d[16], dmin[16];
  uint8_t sc[8][16];
  uint8_t mn[4][16][2];
  uint8_t qs[4][8][16][4];
};
// Q6_K: the scales of sub-blocks 2p and 2p + 1 side by side in sc[p][r]; ql[k][r] and qh[k][r]
// are bytes 4k .. 4k + 3 of row r's ql and qh.
struct PackQ6_K {
  uint16_t d[16];
  int8_t sc[8][16][2];
  uint8_t ql[32][16][4];
  uint8_t qh[16][16][4];
};
static_assert(sizeof(PackQ6_K) == 16 * sizeof(BlockQ6_K));
static_assert(sizeof(PackQ4_0) == 16 * sizeof(BlockQ4_0) &&
              sizeof(PackQ8_0) == 16 * sizeof(BlockQ8_0) && sizeof(PackQ4_K) == 2368);

// Activations quantized on the fly. Their scales stay 32-bit floats (they never reach a file).
// Pairs with the 32-element types; s = d * sum(qs) serves the types with a minimum.
struct ActQ8 {
  float d;
  float s;
  int8_t qs[32];
};
// Pairs with the 256-element types; bsums[j] = sum of qs[16j .. 16j + 15].
struct ActQ8K {
  float d;
  int8_t qs[256];
  int16_t bsums[16];
};

}  // namespace ost::tensor
