#pragma once
// Inner loops of the forward pass that are not matrix products: attention of a group of query
// heads over their shared key/value rows, and the gated activation. Each has a portable form
// and an AVX2/FMA form, chosen once from the processor (OSTRELLE_CPU=portable keeps the
// portable one).
#include <cstddef>

namespace ost::llama::kernels {

// Attention of the n_rep query heads that share one key/value head, over `len` consecutive
// cached rows. q holds the heads one after another (n_rep x hd); k and v hold the rows
// (len x hd). Results are left unnormalised so that pieces over separate ranges of rows can
// be joined: for head r, mx[r] is the largest scaled score, z[r] the sum of exp(score - mx[r])
// and acc[r * hd ...] the sum of those weights times the value rows. `scores` is room for
// n_rep x len floats.
struct GroupAttention {
  const float* q = nullptr;
  const float* k = nullptr;
  const float* v = nullptr;
  size_t n_rep = 0, hd = 0, len = 0;
  float scale = 1;
  float* scores = nullptr;
  float* acc = nullptr;
  float* mx = nullptr;
  float* z = nullptr;
};

void attend_group(const GroupAttention& a);

// g[i] = silu(g[i]) * u[i].
void silu_mul(float* g, const float* u, size_t n);

// The forms behind the two calls above, for tests that compare them.
void attend_group_portable(const GroupAttention& a);
void silu_mul_portable(float* g, const float* u, size_t n);
// Null where the processor (or OSTRELLE_CPU) rules the AVX2 form out.
using AttendFn = void (*)(const GroupAttention&);
using SiluFn = void (*)(float*, const float*, size_t);
AttendFn attend_group_avx2();
SiluFn silu_mul_avx2();

}  // namespace ost::llama::kernels
