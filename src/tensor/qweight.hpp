#pragma once
// Matrix-product weights kept in their file encoding, and their products with f32 activations.
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "tensor/gguf.hpp"
#include "tensor/tensor.hpp"
#include "tensor/thread_pool.hpp"

namespace ost::tensor {

// A weight matrix (out, in) in its stored encoding, and for the types the kernels prefer in
// another layout also repacked into groups of 16 interleaved rows. Cheap to copy: it shares the
// bytes.
struct QuantizedWeight {
  QuantizedTensor tensor;
  size_t rows = 0;  // out
  size_t cols = 0;  // in
  size_t row_bytes = 0;
  std::shared_ptr<const uint8_t> packed;  // null: the products read the stored rows
  size_t group_bytes = 0;                 // of one group of 16 rows in `packed`
};

std::expected<QuantizedWeight, std::string> quantized_weight_new(const QuantizedTensor& t);
// Repacks the rows for the kernels of the current CPU level when that layout exists for the
// type and shape (never at the portable level) and gives the mapped pages of the stored rows
// back, so the model occupies its file size once. The stored bytes stay readable.
void quantized_weight_pack(QuantizedWeight& w, ThreadPool& pool);

// y (m, rows) = x (m, cols) times the weight transposed. The activation rows are quantized to the
// encoding the weight type pairs with; rows of the weight are split over the pool's threads.
void quantized_matmul_raw(const QuantizedWeight& w, const float* x, size_t m, float* y,
                          ThreadPool& pool);
// Several weights applied to the same input in one pass over the threads (for example the
// query, key and value projections): ys[i] (m, ws[i]->rows) = x times ws[i] transposed.
// Takes spans so that a caller can pass arrays of its own: nothing is allocated per call.
void quantized_matmul_many(std::span<const QuantizedWeight* const> ws, const float* x, size_t m,
                           std::span<float* const> ys, ThreadPool& pool);
// x (..., in) -> (..., out).
Result<Tensor> quantized_matmul(const QuantizedWeight& w, const Tensor& x);

// The values as dense f32 of the same shape.
Result<Tensor> quantized_tensor_dequantize(const QuantizedTensor& t, const ComputeDevice& device);
// One row (index along the outermost dimension) of a matrix, decoded into out (cols floats).
void dequantize_matrix_row(const QuantizedWeight& w, size_t row, float* out);

}  // namespace ost::tensor
