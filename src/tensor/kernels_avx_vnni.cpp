// Kernels for CPUs with AVX2 and the 256-bit byte dot products of AVX-VNNI. Built with those
// instruction sets; entered only after the CPU was checked for them.
#define OST_WIDTH 256
#define OST_VNNI 1
#include "tensor/kernels_packed.inc"

namespace ost::tensor {
PackedMatmulFn packed_matmul_avx_vnni(ElemType type) { return packed_table(type); }
}  // namespace ost::tensor
