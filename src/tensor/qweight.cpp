#include "tensor/qweight.hpp"

#include <fmt/format.h>

#include <algorithm>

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

void quantized_matmul_many(const std::vector<const QuantizedWeight*>& ws, const float* x, size_t m,
                           const std::vector<float*>& ys, ThreadPool& pool) {
  if (m == 0 || ws.empty()) return;
  const size_t cols = ws[0]->cols;
  // One activation encoding per distinct weight type (usually one for all).
  struct Act {
    ElemType type;
    size_t bytes;
    std::vector<uint8_t>* buf;
  };
  thread_local std::vector<std::vector<uint8_t>> bufs(4);
  if (bufs.size() < ws.size()) bufs.resize(ws.size());  // before any pointer into it is taken
  std::vector<Act> acts;
  std::vector<size_t> act_of(ws.size());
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
  // The rows of all weights form one range split over the threads.
  size_t total = 0;
  std::vector<size_t> first(ws.size() + 1);
  std::vector<VecDotFn> dots(ws.size());
  std::vector<VecDot4Fn> dots4(ws.size());
  for (size_t i = 0; i < ws.size(); ++i) {
    first[i] = total;
    total += ws[i]->rows;
    dots[i] = vec_dot_for(ws[i]->tensor.type);
    dots4[i] = vec_dot4_for(ws[i]->tensor.type);
  }
  first[ws.size()] = total;
  const size_t threads = pool.threads();
  const size_t chunk = std::max<size_t>(4, total / (threads * (m > 1 ? 4 : 8)));
  pool.run(total, chunk, [&](size_t b, size_t e) {
    size_t wi = 0;
    while (first[wi + 1] <= b) ++wi;
    for (size_t g = b; g < e;) {
      while (first[wi + 1] <= g) ++wi;
      const QuantizedWeight& w = *ws[wi];
      const Act& a = acts[act_of[wi]];
      const size_t r_begin = g - first[wi];
      const size_t r_end = std::min(e, first[wi + 1]) - first[wi];
      const uint8_t* wd = w.tensor.data;
      const size_t rows = w.rows, rb = w.row_bytes;
      const VecDotFn dot = dots[wi];
      float* y = ys[wi];
      // Tiles of a few weight rows stay in the first-level cache while every activation row
      // passes over them.
      const VecDot4Fn dot4 = m >= 4 ? dots4[wi] : nullptr;
      for (size_t r0 = r_begin; r0 < r_end; r0 += 4) {
        const size_t r1 = std::min(r_end, r0 + 4);
        size_t i = 0;
        if (dot4) {
          // Four activation rows per pass over a weight row.
          for (; i + 4 <= m; i += 4) {
            const uint8_t* ai = a.buf->data() + i * a.bytes;
            for (size_t r = r0; r < r1; ++r) {
              float o[4];
              dot4(cols, wd + r * rb, ai, a.bytes, o);
              for (size_t k = 0; k < 4; ++k) y[(i + k) * rows + r] = o[k];
            }
          }
        }
        for (; i < m; ++i) {
          const uint8_t* ai = a.buf->data() + i * a.bytes;
          float* yi = y + i * rows;
          for (size_t r = r0; r < r1; ++r) yi[r] = dot(cols, wd + r * rb, ai);
        }
      }
      g = first[wi] + r_end;
    }
  });
}

void quantized_matmul_raw(const QuantizedWeight& w, const float* x, size_t m, float* y,
                          ThreadPool& pool) {
  if (w.rows == 0) return;
  quantized_matmul_many({&w}, x, m, {y}, pool);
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
