#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "cuda_llama/block_kernels.hpp"

namespace ost::llama::kernels {

// Defined in block_kernels_avx2.cpp, built for AVX2/FMA and entered only after a CPU check.
void attend_group_avx2_impl(const GroupAttention& a);
void silu_mul_avx2_impl(float* g, const float* u, size_t n);

namespace {

bool avx2_allowed() {
#if defined(__x86_64__) || defined(__i386__)
  if (const char* cap = std::getenv("OSTRELLE_CPU"); cap && std::strcmp(cap, "portable") == 0)
    return false;
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#else
  return false;
#endif
}

const bool g_avx2 = avx2_allowed();

}  // namespace

void attend_group_portable(const GroupAttention& a) {
  const size_t hd = a.hd, len = a.len;
  for (size_t r = 0; r < a.n_rep; ++r) {
    const float* q = a.q + r * hd;
    float* s = a.scores + r * len;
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
  for (size_t i = 0; i < n; ++i) g[i] = (g[i] / (1.0f + std::exp(-g[i]))) * u[i];
}

AttendFn attend_group_avx2() { return g_avx2 ? &attend_group_avx2_impl : nullptr; }
SiluFn silu_mul_avx2() { return g_avx2 ? &silu_mul_avx2_impl : nullptr; }

void attend_group(const GroupAttention& a) {
  if (g_avx2 && a.hd % 8 == 0) return attend_group_avx2_impl(a);
  attend_group_portable(a);
}

void silu_mul(float* g, const float* u, size_t n) {
  if (g_avx2) return silu_mul_avx2_impl(g, u, n);
  silu_mul_portable(g, u, n);
}

}  // namespace ost::llama::kernels
