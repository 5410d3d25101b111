#include "tensor/qweight.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "common/page_buffer.hpp"
#include "tensor/blocks.hpp"
#include "tensor/cpu_level.hpp"
#include "tensor/packed.hpp"
#include "tensor/quants.hpp"

namespace ost::tensor {

std::expected<QuantizedWeight, std::string> quantized_weight_new(const QuantizedTensor& t) {
  if (t.shape.empty())
    return std::unexpected(std::string("a matrix weight needs at least one dimension"));
  TypeTraits tt = type_traits(uint32_t(t.type));
  if (!tt.supported)
    return std::unexpected(
        fmt::format("weights of type {} are not supported", type_name(uint32_t(t.type))));
  QuantizedWeight w;
  w.tensor = t;
  w.cols = t.shape.back();
  w.rows = w.cols ? t.elems() / w.cols : 0;
  w.row_bytes = w.cols / tt.block_elems * tt.block_bytes;
  if (w.cols % tt.block_elems != 0 || w.rows * w.row_bytes != t.nbytes)
    return std::unexpected(
        fmt::format("weight of shape {} does not fit its {} bytes", shape_text(t.shape), t.nbytes));
  return w;
}

namespace {

// Address space for the repacked weights, shared by all weights packed while it has room: one
// large-page buffer, so that filling it costs a fault per 2 MiB instead of per 4 KiB page and the
// kernels miss the translation cache less. Only what is handed out is ever touched; the mapping
// goes when its last weight goes.
class PackArena {
 public:
  explicit PackArena(size_t size) : room_(size) {}
  // n bytes on a cache-line boundary, or null when the arena is full.
  uint8_t* take(size_t n) {
    const size_t at = (used_ + 63) / 64 * 64;
    if (at + n > room_.size()) return nullptr;
    used_ = at + n;
    return reinterpret_cast<uint8_t*>(room_.data()) + at;
  }

 private:
  PageBuffer room_;
  size_t used_ = 0;
};

// Room for n bytes in the current arena (a new one of at least 1 GiB of address space when it
// is full or gone); the returned pointer keeps its arena alive.
std::shared_ptr<uint8_t> pack_space(size_t n) {
  static std::mutex mutex;
  static std::weak_ptr<PackArena> current;
  std::lock_guard lock(mutex);
  std::shared_ptr<PackArena> arena = current.lock();
  uint8_t* p = arena ? arena->take(n) : nullptr;
  if (!p) {
    try {
      arena = std::make_shared<PackArena>(std::max(n, size_t(1) << 30));
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
    current = arena;
    p = arena->take(n);
  }
  return std::shared_ptr<uint8_t>(arena, p);
}

}  // namespace

void quantized_weight_pack(QuantizedWeight& w, ThreadPool& pool) {
  const ElemType type = w.tensor.type;
  if (w.packed || cpu_level() == CpuLevel::Portable || !packable(type, w.rows, w.cols)) return;
  const size_t gb = packed_group_bytes(type, w.cols), groups = w.rows / kPackRows;
  std::shared_ptr<uint8_t> space = pack_space(gb * groups);
  if (!space) return;  // the stored rows still work
  uint8_t* buf = space.get();
  const uint8_t* src = w.tensor.data;
  const size_t rb = w.row_bytes, cols = w.cols;
  const QuantizedTensor& t = w.tensor;
  // Slices of a few MiB: the new pages of a slice are faulted in (and zeroed) by the threads in
  // a few calls, and the stored rows of the slice are given back right after, so that even the
  // largest matrix never occupies memory twice.
  const size_t slice = std::max<size_t>(1, (size_t(8) << 20) / gb);
  for (size_t s0 = 0; s0 < groups; s0 += slice) {
    const size_t s1 = std::min(groups, s0 + slice);
    pool.run(s1 - s0, std::max<size_t>(1, (s1 - s0) / (pool.threads() * 2)),
             [&](size_t b, size_t e) {
               populate_pages(buf + (s0 + b) * gb, (e - b) * gb);
               for (size_t g = s0 + b; g < s0 + e; ++g)
                 pack_group(type, src + g * kPackRows * rb, rb, cols, buf + g * gb);
             });
    if (t.file) t.file->release(src + s0 * kPackRows * rb, (s1 - s0) * kPackRows * rb);
  }
  w.packed = std::move(space);
  w.group_bytes = gb;
  if (t.file) t.file->release(t.data, t.nbytes);  // the pages between slices
}

void quantized_matmul_many(std::span<const QuantizedWeight* const> ws, const float* x, size_t m,
                           std::span<float* const> ys, ThreadPool& pool) {
  if (m == 0 || ws.empty()) return;
  const size_t cols = ws[0]->cols;
  const CpuLevel level = cpu_level();
  // One activation encoding per distinct weight type (usually one for all), made once for the
  // whole product.
  struct Act {
    ElemType type;
    size_t bytes;
    std::vector<uint8_t>* buf;
  };
  thread_local std::vector<std::vector<uint8_t>> bufs(4);
  if (bufs.size() < ws.size()) bufs.resize(ws.size());  // before any pointer into it is taken
  // Bookkeeping kept from call to call: nothing is allocated once the sizes are known.
  thread_local std::vector<Act> acts;
  thread_local std::vector<size_t> act_of;
  acts.clear();
  act_of.assign(ws.size(), 0);
  for (size_t i = 0; i < ws.size(); ++i) {
    size_t k = 0;
    while (k < acts.size() && acts[k].type != ws[i]->tensor.type) ++k;
    if (k == acts.size()) {
      acts.push_back({ws[i]->tensor.type, act_row_bytes(ws[i]->tensor.type, cols), &bufs[k]});
    }
    act_of[i] = k;
  }
  for (Act& a : acts) {
    if (a.buf->size() < a.bytes * m) a.buf->resize(a.bytes * m);
    uint8_t* dst = a.buf->data();
    auto quantize = [&](size_t b, size_t e) {
      for (size_t i = b; i < e; ++i)
        quantize_act_row(a.type, x + i * cols, dst + i * a.bytes, cols);
    };
    if (m >= 8) {
      pool.run(m, 1, quantize);
    } else {
      quantize(0, m);
    }
  }
  // The rows of all weights form one range split over the threads; each weight starts on a
  // multiple of 16, so that pieces of the range are whole row groups of the repacked weights.
  struct Item {
    const QuantizedWeight* w;
    const Act* act;
    size_t first;
    VecDotFn dot;
    VecDot4Fn dot4;
    PackedMatmulFn packed;
  };
  // (A reference, so that the workers see this thread's list.)
  thread_local std::vector<Item> item_list;
  std::vector<Item>& items = item_list;
  items.resize(ws.size());
  size_t total = 0, widest = 0;
  for (size_t i = 0; i < ws.size(); ++i) {
    const QuantizedWeight& w = *ws[i];
    items[i] = {&w, &acts[act_of[i]], total, vec_dot_for(w.tensor.type),
                m >= 4 ? vec_dot4_for(w.tensor.type) : nullptr,
                w.packed ? packed_matmul_at(level, w.tensor.type) : nullptr};
    total += (w.rows + kPackRows - 1) / kPackRows * kPackRows;
    widest = std::max(widest, w.row_bytes);
  }
  const size_t threads = pool.threads();
  auto round16 = [](size_t n) { return std::max<size_t>(kPackRows, n / kPackRows * kPackRows); };
  size_t chunk;
  if (m == 1) {
    chunk = round16(total / (threads * 8));
  } else {
    // Pieces small enough to stay in the second-level cache while all tokens pass over them,
    // and enough of them that threads which fall behind are not waited for.
    const size_t cache_rows = (size_t(192) << 10) / std::max<size_t>(widest, 1);
    chunk = round16(std::min(cache_rows, total / (threads * 4)));
  }
  pool.run(total, chunk, [&](size_t b, size_t e) {
    for (const Item& it : items) {
      const QuantizedWeight& w = *it.w;
      if (b >= it.first + w.rows || e <= it.first) continue;
      const size_t r_begin = std::max(b, it.first) - it.first;
      const size_t re = std::min(e - it.first, w.rows);
      const uint8_t* act = it.act->buf->data();
      const size_t abytes = it.act->bytes;
      float* y = ys[&it - items.data()];
      const size_t rows = w.rows;
      if (it.packed) {
        it.packed(cols, w.packed.get() + r_begin / kPackRows * w.group_bytes, w.group_bytes,
                  (re - r_begin) / kPackRows, act, abytes, m, y + r_begin, rows);
        continue;
      }
      const uint8_t* wd = w.tensor.data;
      const size_t rb = w.row_bytes;
      // Tiles of a few weight rows stay in the first-level cache while every activation row
      // passes over them.
      for (size_t r0 = r_begin; r0 < re; r0 += 4) {
        const size_t r1 = std::min(re, r0 + 4);
        size_t i = 0;
        if (it.dot4) {
          // Four activation rows per pass over a weight row.
          for (; i + 4 <= m; i += 4) {
            const uint8_t* ai = act + i * abytes;
            for (size_t r = r0; r < r1; ++r) {
              float o[4];
              it.dot4(cols, wd + r * rb, ai, abytes, o);
              for (size_t k = 0; k < 4; ++k) y[(i + k) * rows + r] = o[k];
            }
          }
        }
        for (; i < m; ++i) {
          const uint8_t* ai = act + i * abytes;
          float* yi = y + i * rows;
          for (size_t r = r0; r < r1; ++r) yi[r] = it.dot(cols, wd + r * rb, ai);
        }
      }
    }
  });
}

void quantized_matmul_raw(const QuantizedWeight& w, const float* x, size_t m, float* y,
                          ThreadPool& pool) {
  if (w.rows == 0) return;
  const QuantizedWeight* const one[] = {&w};
  float* const out[] = {y};
  quantized_matmul_many(one, x, m, out, pool);
}

Result<Tensor> quantized_matmul(const QuantizedWeight& w, const Tensor& x) {
  if (x.dtype() != DType::F32 || x.rank() == 0 || x.shape().back() != w.cols)
    return std::unexpected(fmt::format("matmul: input {} does not fit weight {}",
                                       shape_text(x.shape()), shape_text(w.tensor.shape)));
  Shape shape = x.shape();
  shape.back() = w.rows;
  Tensor y(DType::F32, shape);
  const size_t m = w.cols ? x.elems() / w.cols : 0;
  quantized_matmul_raw(w, x.data<float>(), m, y.data<float>(), default_pool());
  return y;
}

Result<Tensor> quantized_tensor_dequantize(const QuantizedTensor& t, const ComputeDevice& device) {
  if (!device.is_cpu()) return std::unexpected(std::string("only the CPU device is available"));
  TypeTraits tt = type_traits(uint32_t(t.type));
  if (!tt.supported)
    return std::unexpected(fmt::format("cannot dequantize type {}", type_name(uint32_t(t.type))));
  Tensor out(DType::F32, t.shape);
  // A tensor without elements has no data to read (and its pointers may be null).
  if (out.elems() > 0) dequantize_row(t.type, t.data, out.data<float>(), t.elems());
  return out;
}

void dequantize_matrix_row(const QuantizedWeight& w, size_t row, float* out) {
  dequantize_row(w.tensor.type, w.tensor.data + row * w.row_bytes, out, w.cols);
}

}  // namespace ost::tensor
