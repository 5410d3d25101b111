// The forward pass. Every block runs as a few fused loops over plain buffers; each loop computes
// what the elementary tensor operations it replaces would (the same products; sums in the
// attention are taken in vector lanes and over ranges of rows), so results equal the composed
// form within float rounding. Work that no returned logit depends on is skipped: after the last
// block's keys and values reach the cache, only the last position of every batch row goes on.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "cuda_llama/block_kernels.hpp"
#include "cuda_llama/model.hpp"
#include "tensor/thread_pool.hpp"

namespace ost::llama {

using namespace ost::tensor;

struct LlamaModel::Scratch {
  std::vector<float> x, h, q, k, v, y, o, g, u, last, normed;
  std::vector<float> part;  // attention pieces over separate ranges of cached rows
  // Per (batch row, group): pieces not yet done.
  std::unique_ptr<std::atomic<uint32_t>[]> pending;
  size_t pending_n = 0;
};

std::vector<uint8_t> causal_mask(size_t t) {
  std::vector<uint8_t> m(t * t);
  for (size_t i = 0; i < t; ++i)
    for (size_t j = 0; j < t; ++j) m[i * t + j] = j > i ? 1 : 0;
  return m;
}

// ---- the composed operations ---------------------------------------------------------------

std::expected<Tensor, std::string> rms_norm_forward(const RmsNorm& norm, const Tensor& x) {
  const DType in_type = x.dtype();
  auto xf = tensor_to_dtype(x, DType::F32);
  if (!xf) return xf;
  auto sq = tensor_unary(*xf, Unary::Sqr);
  if (!sq) return sq;
  auto ms = tensor_reduce(*sq, Reduce::Mean);
  if (!ms) return ms;
  auto shifted = tensor_scalar_affine(*ms, 1.0, norm.eps);
  if (!shifted) return shifted;
  auto r = tensor_unary(*shifted, Unary::Sqrt);
  if (!r) return r;
  auto xn = tensor_broadcast_elementwise(*xf, *r, Binary::Div);
  if (!xn) return xn;
  auto back = tensor_to_dtype(*xn, in_type);
  if (!back) return back;
  return tensor_broadcast_elementwise(*back, norm.weight, Binary::Mul);
}

std::expected<Tensor, std::string> apply_rotary(const LlamaBlock& block, const Tensor& x,
                                                size_t index_pos) {
  auto dims = tensor_dims(x, 4);
  if (!dims) return std::unexpected(dims.error());
  const size_t b = (*dims)[0], heads = (*dims)[1], t = (*dims)[2], d = (*dims)[3];
  auto c = tensor_narrow(block.cos, 0, index_pos, t);
  if (!c) return c;
  auto s = tensor_narrow(block.sin, 0, index_pos, t);
  if (!s) return s;
  auto pairs = tensor_reshape(tensor_contiguous(x), {b, heads, t, d / 2, 2});
  if (!pairs) return pairs;
  auto x0 = tensor_index(*pairs, 4, 0);
  if (!x0) return x0;
  auto x1 = tensor_index(*pairs, 4, 1);
  if (!x1) return x1;
  auto cb = tensor_broadcast_as(*c, x0->shape());
  if (!cb) return cb;
  auto sb = tensor_broadcast_as(*s, x0->shape());
  if (!sb) return sb;
  auto x0c = tensor_mul(*x0, *cb), x1s = tensor_mul(*x1, *sb);
  auto x1c = tensor_mul(*x1, *cb), x0s = tensor_mul(*x0, *sb);
  if (!x0c || !x1s || !x1c || !x0s) return std::unexpected(std::string("rotary: product failed"));
  auto y0 = tensor_binary(*x0c, *x1s, Binary::Sub);
  auto y1 = tensor_binary(*x1c, *x0s, Binary::Add);
  if (!y0 || !y1) return std::unexpected(std::string("rotary: sum failed"));
  auto y0u = tensor_unsqueeze(*y0, 4), y1u = tensor_unsqueeze(*y1, 4);
  if (!y0u || !y1u) return std::unexpected(std::string("rotary: unsqueeze failed"));
  auto joined = tensor_cat({*y0u, *y1u}, 4);
  if (!joined) return joined;
  return tensor_reshape(*joined, {b, heads, t, d});
}

std::expected<Tensor, std::string> masked_fill(const Tensor& scores, const Tensor& mask,
                                               const Tensor& neg_inf) {
  auto fill = tensor_broadcast_as(neg_inf, mask.shape());
  if (!fill) return fill;
  return tensor_select_by_mask(mask, *fill, scores);
}

// ---- the fused pass -------------------------------------------------------------------------

namespace {

std::string mismatch(const char* what, const QuantizedWeight& w, size_t want_in) {
  return fmt::format("matmul: {} weight {} does not take inputs of width {}", what,
                     shape_text(w.tensor.shape), want_in);
}

// Every shape the step will meet, checked before any cache changes.
std::expected<void, std::string> check_step(const LlamaModel& m, size_t b, size_t t,
                                            size_t index_pos) {
  const size_t n_embd = m.token_embedding.table.cols;
  auto norm_fits = [&](const RmsNorm& n) -> std::expected<void, std::string> {
    if (n.weight.elems() != n_embd || n.weight.rank() != 1)
      return std::unexpected(fmt::format("broadcast: shapes {} and {} do not broadcast",
                                         shape_text({b, t, n_embd}), shape_text(n.weight.shape())));
    return {};
  };
  for (const LlamaBlock& blk : m.blocks) {
    const size_t h = blk.n_head, hk = blk.n_kv_head, hd = blk.head_dim;
    if (auto r = norm_fits(blk.attn_norm); !r) return r;
    if (blk.wq.cols != n_embd) return std::unexpected(mismatch("attn_q", blk.wq, n_embd));
    if (blk.wk.cols != n_embd) return std::unexpected(mismatch("attn_k", blk.wk, n_embd));
    if (blk.wv.cols != n_embd) return std::unexpected(mismatch("attn_v", blk.wv, n_embd));
    if (blk.wq.rows != h * hd)
      return std::unexpected(fmt::format("reshape: cannot reshape {} to {}",
                                         shape_text({b, t, blk.wq.rows}),
                                         shape_text({b, t, h, hd})));
    if (blk.wk.rows != hk * hd || blk.wv.rows != hk * hd)
      return std::unexpected(fmt::format("reshape: cannot reshape {} to {}",
                                         shape_text({b, t, blk.wk.rows}),
                                         shape_text({b, t, hk, hd})));
    // Rotary step: the table rows of this step, then the pair split and the table columns.
    if (index_pos > MAX_POSITIONS || index_pos + t > MAX_POSITIONS) {
      auto e = tensor_narrow(blk.cos, 0, index_pos, t);
      return std::unexpected(e ? std::string("narrow failed") : e.error());
    }
    if (hd % 2 != 0)
      return std::unexpected(fmt::format("reshape: cannot reshape {} to {}",
                                         shape_text({b, h, t, hd}),
                                         shape_text({b, h, t, hd / 2, 2})));
    if (blk.cos.dim(1) != hd / 2)
      return std::unexpected(fmt::format("broadcast: cannot broadcast {} to {}",
                                         shape_text({t, blk.cos.dim(1)}),
                                         shape_text({b, h, t, hd / 2})));
    size_t kv_len = t;
    if (blk.kv_cache && index_pos != 0) {
      if (blk.kv_cache->b != b)
        return std::unexpected(fmt::format("cat: shape mismatch {} and {} along dimension 2",
                                           shape_text(blk.kv_cache->keys().shape()),
                                           shape_text({b, hk, t, hd})));
      kv_len += blk.kv_cache->len;
    }
    // Head repeat: each key/value head serves n_rep consecutive query heads.
    const size_t n_rep = h / hk;
    if (n_rep > 1 && hk * n_rep != h)
      return std::unexpected(fmt::format("reshape: cannot reshape {} to {}",
                                         shape_text({b, hk, n_rep, kv_len, hd}),
                                         shape_text({b, h, kv_len, hd})));
    if (n_rep <= 1 && h != hk)
      return std::unexpected(fmt::format("matmul: shape mismatch {} and {}",
                                         shape_text({b, h, t, hd}),
                                         shape_text({b, hk, hd, kv_len})));
    if (h * hd != n_embd)
      return std::unexpected(fmt::format("reshape: cannot reshape {} to {}",
                                         shape_text({b, t, h, hd}), shape_text({b, t, n_embd})));
    if (blk.wo.cols != n_embd) return std::unexpected(mismatch("attn_output", blk.wo, n_embd));
    if (blk.wo.rows != n_embd)
      return std::unexpected(fmt::format("binary: shape mismatch {} and {}",
                                         shape_text({b, t, blk.wo.rows}),
                                         shape_text({b, t, n_embd})));
    if (auto r = norm_fits(blk.ffn_norm); !r) return r;
    if (blk.w_gate.cols != n_embd) return std::unexpected(mismatch("ffn_gate", blk.w_gate, n_embd));
    if (blk.w_up.cols != n_embd) return std::unexpected(mismatch("ffn_up", blk.w_up, n_embd));
    if (blk.w_up.rows != blk.w_gate.rows)
      return std::unexpected(fmt::format("binary: shape mismatch {} and {}",
                                         shape_text({b, t, blk.w_gate.rows}),
                                         shape_text({b, t, blk.w_up.rows})));
    if (blk.w_down.cols != blk.w_gate.rows)
      return std::unexpected(mismatch("ffn_down", blk.w_down, blk.w_gate.rows));
    if (blk.w_down.rows != n_embd)
      return std::unexpected(fmt::format("binary: shape mismatch {} and {}",
                                         shape_text({b, t, blk.w_down.rows}),
                                         shape_text({b, t, n_embd})));
  }
  if (auto r = norm_fits(m.final_norm); !r) return r;
  if (m.output.cols != n_embd) return std::unexpected(mismatch("output", m.output, n_embd));
  return {};
}

// x (rows x n) normed into out, row by row.
void rms_norm_rows(const RmsNorm& norm, const float* x, float* out, size_t rows, size_t n) {
  const float* w = norm.weight.data<float>();
  for (size_t r = 0; r < rows; ++r) {
    const float* xr = x + r * n;
    float* o = out + r * n;
    float ss = 0;
    for (size_t i = 0; i < n; ++i) ss += xr[i] * xr[i];
    const float ms = ss / float(n);
    const float rr = std::sqrt(float(double(ms) * 1.0 + norm.eps));
    for (size_t i = 0; i < n; ++i) o[i] = (xr[i] / rr) * w[i];
  }
}

// Rotates the adjacent pairs of every head of one row (heads x hd) in place, for position pos.
void rotate_row(const LlamaBlock& blk, float* row, size_t heads, size_t pos) {
  const size_t hd = blk.head_dim, cols = blk.cos.dim(1);
  const float* c = blk.cos.data<float>() + pos * cols;
  const float* s = blk.sin.data<float>() + pos * cols;
  for (size_t hh = 0; hh < heads; ++hh) {
    float* v = row + hh * hd;
    for (size_t i = 0; i < hd / 2; ++i) {
      const float x0 = v[2 * i], x1 = v[2 * i + 1];
      const float a = x0 * c[i], bb = x1 * s[i];
      const float cc = x1 * c[i], d = x0 * s[i];
      v[2 * i] = a - bb;
      v[2 * i + 1] = cc + d;
    }
  }
}

// Runs fn(begin, end) over rows on the pool when the rows hold enough work to pay for the
// threads' meeting, else on the calling thread.
template <class F>
void for_rows(ThreadPool& pool, size_t rows, size_t work_per_row, F&& fn) {
  if (rows < 2 || rows * work_per_row < (size_t(1) << 15) || pool.threads() == 1) {
    fn(size_t(0), rows);
    return;
  }
  pool.run(rows, std::max<size_t>(1, rows / (pool.threads() * 4)), fn);
}

// The cache of a step at position 0: the block's old room when its shape fits (its pages are
// already backed by memory), else new room for MAX_POSITIONS positions.
void start_cache(std::optional<KvCache>& c, size_t b, size_t hk, size_t hd) {
  if (c && c->b == b && c->hk == hk && c->hd == hd && c->cap == MAX_POSITIONS) {
    c->len = 0;
    return;
  }
  c.reset();  // the old room goes before the new is reserved
  const size_t n = b * hk * MAX_POSITIONS * hd;
  c.emplace();
  c->b = b, c->hk = hk, c->hd = hd, c->cap = MAX_POSITIONS;
  c->k = KvBuffer(n);
  c->v = KvBuffer(n);
}

// More room, for a caller whose positions outrun the cache's (steps that restart at a position
// other than 0 keep appending): the held positions move to room twice as large.
void ensure_capacity(KvCache& c, size_t need) {
  if (need <= c.cap) return;
  size_t cap = std::max<size_t>(c.cap, 64);
  while (cap < need) cap *= 2;
  KvBuffer k(c.b * c.hk * cap * c.hd), v(k.size());
  for (size_t i = 0; c.len > 0 && i < c.b * c.hk; ++i) {
    std::memcpy(k.data() + i * cap * c.hd, c.k.data() + i * c.cap * c.hd, c.len * c.hd * 4);
    std::memcpy(v.data() + i * cap * c.hd, c.v.data() + i * c.cap * c.hd, c.len * c.hd * 4);
  }
  c.k = std::move(k);
  c.v = std::move(v);
  c.cap = cap;
  c.backed = c.len;
}

// Backs the cache's pages up to `need` positions, and a stretch beyond, before the rows are
// written: a first write to each page would otherwise stop for the system to supply it, which
// costs far more per page than asking for a stretch of pages at once.
void back_rows(KvCache& c, size_t need) {
  constexpr size_t kStretch = 128;  // positions
  if (need <= c.backed) return;
  const size_t end = std::min(c.cap, (need + kStretch - 1) / kStretch * kStretch);
  for (size_t i = 0; i < c.b * c.hk; ++i) {
    c.k.back((i * c.cap + c.backed) * c.hd, (i * c.cap + end) * c.hd);
    c.v.back((i * c.cap + c.backed) * c.hd, (i * c.cap + end) * c.hd);
  }
  c.backed = end;
}

}  // namespace

std::expected<Tensor, std::string> llama_forward(LlamaModel& model, const Tensor& ids,
                                                 size_t index_pos) {
  if (ids.rank() != 2)
    return std::unexpected(fmt::format("expected rank 2, got shape {}", shape_text(ids.shape())));
  if (ids.dtype() != DType::U32) return std::unexpected(std::string("forward: ids must be u32"));
  const size_t b = ids.dim(0), t = ids.dim(1);
  if (t == 0 || b == 0)
    return std::unexpected(std::string("forward: a step needs at least one position"));
  const size_t n_embd = model.token_embedding.table.cols;
  const size_t vocab = model.token_embedding.vocab();
  for (size_t i = 0; i < b * t; ++i) {
    uint32_t id = ids.data<uint32_t>()[i];
    if (id >= vocab)
      return std::unexpected(
          fmt::format("embedding: token id {} is out of range for a vocabulary of {}", id, vocab));
  }
  if (auto r = check_step(model, b, t, index_pos); !r) return std::unexpected(r.error());

  // Causal mask for steps of several positions, made once per length and kept on the model.
  // The attention below applies the same rule by position (a query sees the rows up to its own).
  if (t > 1) {
    auto it = model.mask_cache.find(uint32_t(t));
    if (it == model.mask_cache.end()) {
      auto m = tensor_from_host_u8(causal_mask(t), {t, t});
      if (!m) return std::unexpected(m.error());
      model.mask_cache.emplace(uint32_t(t), std::move(*m));
    }
  }

  if (!model.scratch) model.scratch = std::make_shared<LlamaModel::Scratch>();
  LlamaModel::Scratch& s = *model.scratch;
  ThreadPool& pool = default_pool();
  const size_t M = b * t;

  s.x.resize(M * n_embd);
  s.h.resize(M * n_embd);
  for (size_t i = 0; i < M; ++i)
    dequantize_matrix_row(model.token_embedding.table, ids.data<uint32_t>()[i],
                          s.x.data() + i * n_embd);

  // The residual stream: all M rows until the last block's attention, then only the rows whose
  // logits are returned (the last position of every batch row).
  float* xs = s.x.data();
  size_t rows = M;
  if (!model.blocks.empty())
    for_rows(pool, M, 3 * n_embd, [&](size_t r0, size_t r1) {
      rms_norm_rows(model.blocks[0].attn_norm, xs + r0 * n_embd, s.h.data() + r0 * n_embd, r1 - r0,
                    n_embd);
    });

  for (size_t li = 0; li < model.blocks.size(); ++li) {
    LlamaBlock& blk = model.blocks[li];
    const bool last_block = li + 1 == model.blocks.size();
    const size_t h = blk.n_head, hk = blk.n_kv_head, hd = blk.head_dim;
    // s.h holds the attention norm of the M rows.
    s.q.resize(M * h * hd);
    s.k.resize(M * hk * hd);
    s.v.resize(M * hk * hd);
    {
      const QuantizedWeight* const ws[] = {&blk.wq, &blk.wk, &blk.wv};
      float* const ys[] = {s.q.data(), s.k.data(), s.v.data()};
      quantized_matmul_many(ws, s.h.data(), M, ys, pool);
    }

    // Cache join: older positions first; a step at position 0 starts over.
    if (!blk.kv_cache || index_pos == 0) start_cache(blk.kv_cache, b, hk, hd);
    KvCache& c = *blk.kv_cache;
    ensure_capacity(c, c.len + t);
    back_rows(c, c.len + t);
    const size_t len0 = c.len;
    for_rows(pool, M, (h + 2 * hk) * hd, [&](size_t r0, size_t r1) {
      for (size_t r = r0; r < r1; ++r) {
        const size_t bi = r / t, ti = r % t;
        rotate_row(blk, s.q.data() + r * h * hd, h, index_pos + ti);
        rotate_row(blk, s.k.data() + r * hk * hd, hk, index_pos + ti);
        for (size_t kh = 0; kh < hk; ++kh) {
          const size_t src = (r * hk + kh) * hd;
          const size_t dst = ((bi * hk + kh) * c.cap + len0 + ti) * hd;
          std::memcpy(c.k.data() + dst, s.k.data() + src, hd * 4);
          std::memcpy(c.v.data() + dst, s.v.data() + src, hd * 4);
        }
      }
    });
    c.len += t;
    const size_t kv_len = c.len, past = kv_len - t;  // cached before this step

    // Attention. In the last block only the last position of each batch row is asked (its
    // keys and values above were still needed for the cache). Query position ti sees every
    // row cached before the step and the step's own up to itself: past + ti + 1 rows.
    const size_t q0 = last_block ? t - 1 : 0, tq = t - q0;
    const size_t n_rep = h / hk;
    const float scale = float(1.0 / std::sqrt(double(hd)));
    const size_t out_rows = b * tq;
    s.y.resize(out_rows * h * hd);
    const bool parallel = b * h * tq * kv_len * hd >= (size_t(1) << 15) && pool.threads() > 1;
    // A single query position per group splits its rows over the threads, in pieces of at
    // least 64 rows, joined when the last piece of each group is done.
    size_t splits = 1;
    if (parallel && tq == 1)
      splits = std::max<size_t>(
          1, std::min((kv_len + 63) / 64, (4 * pool.threads() + b * hk - 1) / (b * hk)));
    const size_t part_size = n_rep * (hd + 2);
    const size_t tasks = b * hk * tq * splits;
    if (splits > 1) s.part.resize(tasks * part_size);
    // The pieces of one (batch row, group) joined: each rescaled to the largest maximum. The
    // task that finishes a group's last piece joins it, so no thread waits for another step.
    auto join = [&](size_t bg) {
      const size_t bi = bg / hk, g = bg % hk;
      for (size_t r = 0; r < n_rep; ++r) {
        float mx = -std::numeric_limits<float>::infinity();
        for (size_t sp = 0; sp < splits; ++sp)
          mx = std::max(mx, s.part[(bg * splits + sp) * part_size + n_rep * hd + r]);
        float* out = s.y.data() + (bi * h + g * n_rep + r) * hd;
        std::fill(out, out + hd, 0.0f);
        float z = 0;
        for (size_t sp = 0; sp < splits; ++sp) {
          const float* part = s.part.data() + (bg * splits + sp) * part_size;
          const float f = std::exp(part[n_rep * hd + r] - mx);
          z += f * part[n_rep * hd + n_rep + r];
          for (size_t d = 0; d < hd; ++d) out[d] += f * part[r * hd + d];
        }
        const float inv = 1.0f / z;
        for (size_t d = 0; d < hd; ++d) out[d] *= inv;
      }
    };
    if (splits > 1) {
      if (s.pending_n < b * hk) {
        s.pending = std::make_unique<std::atomic<uint32_t>[]>(b * hk);
        s.pending_n = b * hk;
      }
      for (size_t bg = 0; bg < b * hk; ++bg)
        s.pending[bg].store(uint32_t(splits), std::memory_order_relaxed);
    }
    auto attend = [&](size_t begin, size_t end) {
      thread_local std::vector<float> scores, stats;
      for (size_t task = begin; task < end; ++task) {
        const size_t sp = task % splits, qi = (task / splits) % tq;
        const size_t g = (task / (splits * tq)) % hk, bi = task / (splits * tq * hk);
        const size_t ti = q0 + qi;
        const size_t visible = past + ti + 1;
        const size_t p0 = visible * sp / splits, p1 = visible * (sp + 1) / splits;
        const size_t cache_row = (bi * hk + g) * c.cap;
        kernels::GroupAttention a;
        a.q = s.q.data() + ((bi * t + ti) * h + g * n_rep) * hd;
        a.k = c.k.data() + (cache_row + p0) * hd;
        a.v = c.v.data() + (cache_row + p0) * hd;
        a.n_rep = n_rep;
        a.hd = hd;
        a.len = p1 - p0;
        a.scale = scale;
        if (scores.size() < n_rep * a.len) scores.resize(n_rep * a.len);
        a.scores = scores.data();
        if (splits > 1) {
          float* part = s.part.data() + task * part_size;
          a.acc = part;
          a.mx = part + n_rep * hd;
          a.z = a.mx + n_rep;
          kernels::attend_group(a);
          // (tq is 1 here: the group's pieces are tasks bg * splits .. + splits - 1.)
          const size_t bg = task / splits;
          if (s.pending[bg].fetch_sub(1, std::memory_order_acq_rel) == 1) join(bg);
        } else {
          if (stats.size() < 2 * n_rep) stats.resize(2 * n_rep);
          a.acc = s.y.data() + ((bi * tq + qi) * h + g * n_rep) * hd;
          a.mx = stats.data();
          a.z = stats.data() + n_rep;
          kernels::attend_group(a);
          for (size_t r = 0; r < n_rep; ++r) {
            const float inv = 1.0f / a.z[r];
            for (size_t d = 0; d < hd; ++d) a.acc[r * hd + d] *= inv;
          }
        }
      }
    };
    if (parallel) {
      pool.run(tasks, 1, attend);
    } else {
      attend(0, tasks);
    }
    if (out_rows != rows) {
      // From here on only the rows that are read.
      s.last.resize(out_rows * n_embd);
      for (size_t bi = 0; bi < b; ++bi)
        std::memcpy(s.last.data() + bi * n_embd, xs + (bi * t + t - 1) * n_embd, n_embd * 4);
      xs = s.last.data();
      rows = out_rows;
    }

    s.o.resize(rows * n_embd);
    quantized_matmul_raw(blk.wo, s.y.data(), rows, s.o.data(), pool);
    for_rows(pool, rows, 4 * n_embd, [&](size_t r0, size_t r1) {
      for (size_t i = r0 * n_embd; i < r1 * n_embd; ++i) xs[i] = s.o[i] + xs[i];
      rms_norm_rows(blk.ffn_norm, xs + r0 * n_embd, s.h.data() + r0 * n_embd, r1 - r0, n_embd);
    });
    // The feed-forward takes the rows kFfnRows at a time: its two wide products would otherwise
    // hold 2 x rows x ff floats (23 MiB for 512 rows of a 1.1B model) for a pass over the
    // weights that a piece of this size runs as fast.
    constexpr size_t kFfnRows = 128;
    const size_t ff = blk.w_gate.rows, piece = std::min(rows, kFfnRows);
    s.g.resize(piece * ff);
    s.u.resize(piece * ff);
    for (size_t p0 = 0; p0 < rows; p0 += piece) {
      const size_t n = std::min(piece, rows - p0);
      const QuantizedWeight* const ws[] = {&blk.w_gate, &blk.w_up};
      float* const ys[] = {s.g.data(), s.u.data()};
      quantized_matmul_many(ws, s.h.data() + p0 * n_embd, n, ys, pool);
      for_rows(pool, n, 8 * ff, [&](size_t r0, size_t r1) {
        kernels::silu_mul(s.g.data() + r0 * ff, s.u.data() + r0 * ff, (r1 - r0) * ff);
      });
      quantized_matmul_raw(blk.w_down, s.g.data(), n, s.o.data() + p0 * n_embd, pool);
    }
    // The residual, joined with the next block's attention norm.
    const RmsNorm* next_norm = last_block ? nullptr : &model.blocks[li + 1].attn_norm;
    for_rows(pool, rows, 4 * n_embd, [&](size_t r0, size_t r1) {
      for (size_t i = r0 * n_embd; i < r1 * n_embd; ++i) xs[i] = s.o[i] + xs[i];
      if (next_norm)
        rms_norm_rows(*next_norm, xs + r0 * n_embd, s.h.data() + r0 * n_embd, r1 - r0, n_embd);
    });
  }

  // The last position of every batch row is normed and projected to the vocabulary.
  if (rows != b) {  // no blocks: the rows were never narrowed
    s.last.resize(b * n_embd);
    for (size_t bi = 0; bi < b; ++bi)
      std::memcpy(s.last.data() + bi * n_embd, xs + (bi * t + t - 1) * n_embd, n_embd * 4);
    xs = s.last.data();
  }
  s.normed.resize(b * n_embd);
  rms_norm_rows(model.final_norm, xs, s.normed.data(), b, n_embd);
  Tensor logits(DType::F32, {b, model.output.rows});
  quantized_matmul_raw(model.output, s.normed.data(), b, logits.data<float>(), pool);
  return logits;
}

}  // namespace ost::llama
