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

// acc of heads r0 .. r0 + H - 1, floats 8 c0 .. 8 (c0 + C) - 1: the sum over the rows of each
// head's weight times the value row. The rows are summed in order, as in the portable form.
template <int H, int C>
inline void weigh_values(const GroupAttention& a, size_t r0, size_t c0) {
  const size_t hd = a.hd, len = a.len;
  __m256 o[H][C];
  for (int h = 0; h < H; ++h)
    for (int c = 0; c < C; ++c) o[h][c] = _mm256_setzero_ps();
  const float* s = a.scores + r0 * len;
  const float* vb = a.v + c0 * 8;
  for (size_t p = 0; p < len; ++p) {
    __m256 v[C];
    for (int c = 0; c < C; ++c) v[c] = _mm256_loadu_ps(vb + p * hd + c * 8);
    for (int h = 0; h < H; ++h) {
      const __m256 w = _mm256_broadcast_ss(s + h * len + p);
      for (int c = 0; c < C; ++c) o[h][c] = _mm256_fmadd_ps(w, v[c], o[h][c]);
    }
  }
  for (int h = 0; h < H; ++h)
    for (int c = 0; c < C; ++c) _mm256_storeu_ps(a.acc + (r0 + h) * hd + (c0 + c) * 8, o[h][c]);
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
  // Softmax weights (unnormalised), per head.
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
  }
  // The weighted sums of the value rows, in tiles of four heads by sixteen floats (one cache
  // line of each row): every value row is read once per four heads instead of once per head.
  size_t r = 0;
  for (; r + 4 <= n_rep; r += 4) {
    size_t c = 0;
    for (; c + 2 <= nc; c += 2) weigh_values<4, 2>(a, r, c);
    for (; c < nc; ++c) weigh_values<4, 1>(a, r, c);
  }
  for (; r < n_rep; ++r) {
    size_t c = 0;
    for (; c + 4 <= nc; c += 4) weigh_values<1, 4>(a, r, c);
    for (; c < nc; ++c) weigh_values<1, 1>(a, r, c);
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
