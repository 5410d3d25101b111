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

void quantized_matmul_raw(const QuantizedWeight& w, const float* x, size_t m, float* y,
                          ThreadPool& pool) {
  if (m == 0 || w.rows == 0) return;
  const ElemType type = w.tensor.type;
  const size_t cols = w.cols;
  const size_t act_bytes = act_row_bytes(type, cols);
  thread_local std::vector<uint8_t> act;
  if (act.size() < act_bytes * m) act.resize(act_bytes * m);
  uint8_t* a = act.data();
  if (m >= 8) {
    pool.run(m, 1, [&](size_t b, size_t e) {
      for (size_t i = b; i < e; ++i) quantize_act_row(type, x + i * cols, a + i * act_bytes, cols);
    });
  } else {
    for (size_t i = 0; i < m; ++i) quantize_act_row(type, x + i * cols, a + i * act_bytes, cols);
  }
  const VecDotFn dot = vec_dot_for(type);
  const uint8_t* wd = w.tensor.data;
  const size_t rows = w.rows, rb = w.row_bytes;
  const size_t threads = pool.threads();
  size_t chunk = std::max<size_t>(4, rows / (threads * 8));
  if (m > 1) chunk = std::max<size_t>(4, rows / (threads * 4));
  pool.run(rows, chunk, [&](size_t b, size_t e) {
    // Tiles of a few weight rows stay in the first-level cache while every activation row
    // passes over them.
    for (size_t r0 = b; r0 < e; r0 += 4) {
      const size_t r1 = std::min(e, r0 + 4);
      for (size_t i = 0; i < m; ++i) {
        const uint8_t* ai = a + i * act_bytes;
        float* yi = y + i * rows;
        for (size_t r = r0; r < r1; ++r) yi[r] = dot(cols, wd + r * rb, ai);
      }
    }
  });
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
  dequantize_row(t.type, t.data, out.data<float>(), t.elems());
  return out;
}

void dequantize_matrix_row(const QuantizedWeight& w, size_t row, float* out) {
  dequantize_row(w.tensor.type, w.tensor.data + row * w.row_bytes, out, w.cols);
}

}  // namespace ost::tensor
