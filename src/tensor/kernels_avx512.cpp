// Kernels for CPUs with AVX-512 (F, BW, VL) and its byte dot products (VNNI): 16 rows of a
// repacked weight per register. Built with those instruction sets; entered only after the CPU
// was checked for them.
#define OST_WIDTH 512
#define OST_VNNI 1
#include "tensor/kernels_packed.inc"

namespace ost::tensor {
PackedMatmulFn packed_matmul_avx512(ElemType type) { return packed_table(type); }
}  // namespace ost::tensor
