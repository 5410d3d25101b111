#pragma once
// Weight matrices repacked into groups of 16 interleaved rows (layouts in blocks.hpp), and the
// kernels that multiply such groups with prepared activation rows.
#include <cstddef>
#include <cstdint>

#include "tensor/cpu_level.hpp"
#include "tensor/types.hpp"

namespace ost::tensor {

// Whether a (rows, cols) matrix of this type has a repacked layout.
bool packable(ElemType type, size_t rows, size_t cols);
// Bytes of one group of 16 rows in the repacked layout.
size_t packed_group_bytes(ElemType type, size_t cols);
// Repacks 16 stored rows (row_bytes apart) into one group.
void pack_group(ElemType type, const uint8_t* src, size_t row_bytes, size_t cols, uint8_t* dst);

// Products of `groups` consecutive row groups (group_bytes apart, starting at w) with m
// activation rows prepared by quantize_act_row (a_stride bytes apart): the result of token t
// and row r of group g goes to y[t * ldy + 16 g + r]. Every token gets the same arithmetic
// however many are served together.
using PackedMatmulFn = void (*)(size_t cols, const uint8_t* w, size_t group_bytes, size_t groups,
                                const uint8_t* a, size_t a_stride, size_t m, float* y,
                                size_t ldy);
// The kernel of the given level (the best lower one that has the type when that level has
// none); the portable one always exists for a packable type.
PackedMatmulFn packed_matmul_at(CpuLevel level, ElemType type);

// Per-level kernel tables, each defined in a file built for its instruction sets.
PackedMatmulFn packed_matmul_avx2(ElemType type);
PackedMatmulFn packed_matmul_avx_vnni(ElemType type);
PackedMatmulFn packed_matmul_avx512(ElemType type);

}  // namespace ost::tensor
