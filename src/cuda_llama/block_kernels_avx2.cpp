// AVX2/FMA forms of the block kernels. Built with those instruction sets; called only after the
// processor check in block_kernels.cpp.
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "cuda_llama/block_kernels.hpp"
#include "tensor/lanes_avx2.hpp"

namespace ost::llama::kernels {

namespace {

using tensor::lanes::exp8;
using tensor::lanes::hmax;
using tensor::lanes::hsum;

// Eight dot-product accumulators to one vector of their eight sums.
inline __m256 reduce8(const __m256 a[8]) {
  const __m256 t0 = _mm256_hadd_ps(a[0], a[1]), t1 = _mm256_hadd_ps(a[2], a[3]);
  const __m256 t2 = _mm256_hadd_ps(a[4], a[5]), t3 = _mm256_hadd_ps(a[6], a[7]);
  const __m256 u0 = _mm256_hadd_ps(t0, t1), u1 = _mm256_hadd_ps(t2, t3);
  return _mm256_add_ps(_mm256_permute2f128_ps(u0, u1, 0x20), _mm256_permute2f128_ps(u0, u1, 0x31));
}

}  // namespace

void attend_group_avx2_impl(const GroupAttention& a) {
  const size_t hd = a.hd, len = a.len, n_rep = a.n_rep, nc = hd / 8;
  const __m256 scale = _mm256_set1_ps(a.scale);
  // Scores. Eight key rows at a time serve every query head of the group while they sit in
  // the first-level cache.
  size_t p = 0;
  for (; p + 8 <= len; p += 8) {
    const float* kb = a.k + p * hd;
    for (size_t r = 0; r < n_rep; ++r) {
      const float* q = a.q + r * hd;
      __m256 acc[8];
      for (int j = 0; j < 8; ++j) acc[j] = _mm256_setzero_ps();
      for (size_t c = 0; c < nc; ++c) {
        const __m256 qc = _mm256_loadu_ps(q + c * 8);
        for (int j = 0; j < 8; ++j)
          acc[j] = _mm256_fmadd_ps(qc, _mm256_loadu_ps(kb + j * hd + c * 8), acc[j]);
      }
      _mm256_storeu_ps(a.scores + r * len + p, _mm256_mul_ps(reduce8(acc), scale));
    }
  }
  for (; p < len; ++p) {
    const float* kp = a.k + p * hd;
    for (size_t r = 0; r < n_rep; ++r) {
      const float* q = a.q + r * hd;
      __m256 acc = _mm256_setzero_ps();
      for (size_t c = 0; c < nc; ++c)
        acc = _mm256_fmadd_ps(_mm256_loadu_ps(q + c * 8), _mm256_loadu_ps(kp + c * 8), acc);
      a.scores[r * len + p] = hsum(acc) * a.scale;
    }
  }
  // Softmax weights (unnormalised) and the weighted sum of value rows, per head.
  for (size_t r = 0; r < n_rep; ++r) {
    float* s = a.scores + r * len;
    __m256 vmx = _mm256_set1_ps(-std::numeric_limits<float>::infinity());
    size_t i = 0;
    for (; i + 8 <= len; i += 8) vmx = _mm256_max_ps(vmx, _mm256_loadu_ps(s + i));
    float mx = hmax(vmx);
    for (; i < len; ++i) mx = std::max(mx, s[i]);
    const __m256 m8 = _mm256_set1_ps(mx);
    __m256 vz = _mm256_setzero_ps();
    i = 0;
    for (; i + 8 <= len; i += 8) {
      const __m256 e = exp8(_mm256_sub_ps(_mm256_loadu_ps(s + i), m8));
      _mm256_storeu_ps(s + i, e);
      vz = _mm256_add_ps(vz, e);
    }
    float z = hsum(vz);
    for (; i < len; ++i) {
      s[i] = std::exp(s[i] - mx);
      z += s[i];
    }
    a.mx[r] = mx;
    a.z[r] = z;

    float* out = a.acc + r * hd;
    size_t c = 0;
    for (; c + 4 <= nc; c += 4) {
      __m256 o0 = _mm256_setzero_ps(), o1 = o0, o2 = o0, o3 = o0;
      const float* vb = a.v + c * 8;
      for (size_t pp = 0; pp < len; ++pp) {
        const __m256 w = _mm256_broadcast_ss(s + pp);
        const float* vp = vb + pp * hd;
        o0 = _mm256_fmadd_ps(w, _mm256_loadu_ps(vp), o0);
        o1 = _mm256_fmadd_ps(w, _mm256_loadu_ps(vp + 8), o1);
        o2 = _mm256_fmadd_ps(w, _mm256_loadu_ps(vp + 16), o2);
        o3 = _mm256_fmadd_ps(w, _mm256_loadu_ps(vp + 24), o3);
      }
      _mm256_storeu_ps(out + c * 8, o0);
      _mm256_storeu_ps(out + c * 8 + 8, o1);
      _mm256_storeu_ps(out + c * 8 + 16, o2);
      _mm256_storeu_ps(out + c * 8 + 24, o3);
    }
    for (; c < nc; ++c) {
      __m256 o = _mm256_setzero_ps();
      for (size_t pp = 0; pp < len; ++pp)
        o = _mm256_fmadd_ps(_mm256_broadcast_ss(s + pp), _mm256_loadu_ps(a.v + pp * hd + c * 8), o);
      _mm256_storeu_ps(out + c * 8, o);
    }
  }
}

void silu_mul_avx2_impl(float* g, const float* u, size_t n) {
  const __m256 one = _mm256_set1_ps(1.0f), zero = _mm256_setzero_ps();
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 x = _mm256_loadu_ps(g + i);
    const __m256 e = exp8(_mm256_sub_ps(zero, x));
    const __m256 y = _mm256_mul_ps(_mm256_div_ps(x, _mm256_add_ps(one, e)), _mm256_loadu_ps(u + i));
    _mm256_storeu_ps(g + i, y);
  }
  for (; i < n; ++i) g[i] = (g[i] / (1.0f + std::exp(-g[i]))) * u[i];
}

}  // namespace ost::llama::kernels
