// Kernels for the repacked weights on CPUs with AVX2, FMA and F16C (no byte dot products).
// Built with those instruction sets; entered only after the CPU was checked for them.
#define OST_WIDTH 256
#define OST_VNNI 0
#include "tensor/kernels_packed.inc"

namespace ost::tensor {
PackedMatmulFn packed_matmul_avx2(ElemType type) { return packed_table(type); }
}  // namespace ost::tensor
