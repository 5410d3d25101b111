/*
 * Chooses between portable loops and the AVX2 forms from the tensor CPU level; the portable loops
 * double as the tests' reference, and the getters give tests the AVX2 form or null.
 */
#include <cmath>
#include <cstdlib>
#include <limits>

#include "cuda_llama/block_kernels.hpp"
#include "tensor/cpu_level.hpp"

namespace ost::llama::kernels {

// Defined in block_kernels_avx2.cpp, built for AVX2/FMA and entered only after a CPU check.
void attend_group_avx2_impl(const GroupAttention& a);
void silu_mul_avx2_impl(float* g, const float* u, size_t n);

namespace {

// The AVX2 forms run where the tensor kernels' level allows them (OSTRELLE_CPU caps both).
bool avx2_runs() { return tensor::cpu_level_runs(tensor::CpuLevel::Avx2); }
bool avx2_chosen() { return tensor::cpu_level() >= tensor::CpuLevel::Avx2; }

}  // namespace

void attend_group_portable(const GroupAttention& a) {
  const size_t hd = a.hd, len = a.len;
  for (size_t r = 0; r < a.n_rep; ++r) {
    const float* q = a.q + r * hd;
    float* s = a.scores + r * len;
    // Subtracting the head's largest score keeps every exp at most 1; with len 0 the head is left
    // with mx -inf, z 0 and a zero acc.
    float mx = -std::numeric_limits<float>::infinity();
    for (size_t p = 0; p < len; ++p) {
      const float* kp = a.k + p * hd;
      float dot = 0;
      for (size_t d = 0; d < hd; ++d) dot += q[d] * kp[d];
      s[p] = dot * a.scale;
      mx = std::max(mx, s[p]);
    }
    float z = 0;
    for (size_t p = 0; p < len; ++p) {
      s[p] = std::exp(s[p] - mx);
      z += s[p];
    }
    float* acc = a.acc + r * hd;
    for (size_t d = 0; d < hd; ++d) acc[d] = 0;
    for (size_t p = 0; p < len; ++p) {
      const float w = s[p];
      const float* vp = a.v + p * hd;
      for (size_t d = 0; d < hd; ++d) acc[d] += w * vp[d];
    }
    a.mx[r] = mx;
    a.z[r] = z;
  }
}

void silu_mul_portable(float* g, const float* u, size_t n) {
  // silu is g / (1 + exp(-g)); at g = -100, exp(100) overflows float to infinity, giving zero.
  for (size_t i = 0; i < n; ++i) g[i] = (g[i] / (1.0f + std::exp(-g[i]))) * u[i];
}

AttendFn attend_group_avx2() { return avx2_runs() ? &attend_group_avx2_impl : nullptr; }
SiluFn silu_mul_avx2() { return avx2_runs() ? &silu_mul_avx2_impl : nullptr; }

void attend_group(const GroupAttention& a) {
  // The AVX2 form reads each head in whole groups of eight floats (hd / 8 chunks), so a head size
  // such as 100 goes to the portable loop.
  if (avx2_chosen() && a.hd % 8 == 0) return attend_group_avx2_impl(a);
  attend_group_portable(a);
}

void silu_mul(float* g, const float* u, size_t n) {
  if (avx2_chosen()) return silu_mul_avx2_impl(g, u, n);
  silu_mul_portable(g, u, n);
}

}  // namespace ost::llama::kernels
