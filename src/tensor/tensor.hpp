#pragma once
// Dense tensors on the CPU: f32 values (and u8 / u32 for masks, ids and positions), row-major,
// shared by reference-counted handles. Operations return new tensors; none changes its inputs.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace ost::tensor {

enum class DType { F32, U8, U32 };
size_t dtype_size(DType t);
const char* dtype_name(DType t);

using Shape = std::vector<size_t>;
std::string shape_text(const Shape& s);
size_t shape_elems(const Shape& s);

class Tensor {
 public:
  Tensor() = default;
  // A zero-filled tensor.
  Tensor(DType dtype, Shape shape);

  DType dtype() const { return dtype_; }
  const Shape& shape() const { return shape_; }
  size_t rank() const { return shape_.size(); }
  size_t elems() const { return shape_elems(shape_); }
  size_t dim(size_t i) const { return shape_[i]; }

  template <class T>
  T* data() {
    return reinterpret_cast<T*>(bytes_->data());
  }
  template <class T>
  const T* data() const {
    return reinterpret_cast<const T*>(bytes_->data());
  }
  // Whether two handles share one buffer.
  bool same_storage(const Tensor& o) const { return bytes_ == o.bytes_; }
  // The values as host floats (any element type converted).
  std::vector<float> to_vector() const;

 private:
  friend std::expected<Tensor, std::string> tensor_reshape(const Tensor&, const Shape&);
  DType dtype_ = DType::F32;
  Shape shape_;
  std::shared_ptr<std::vector<uint8_t>> bytes_;
};

// Construction.
Tensor tensor_from_host(const std::vector<float>& values);  // 1-D
Tensor tensor_from_host(float value);                       // rank 0
Result<Tensor> tensor_from_host(const std::vector<float>& values, const Shape& shape);
Result<Tensor> tensor_from_host_u8(const std::vector<uint8_t>& values, const Shape& shape);
Result<Tensor> tensor_from_host_u32(const std::vector<uint32_t>& values, const Shape& shape);
Tensor tensor_arange_u32(uint32_t start, uint32_t end);  // start .. end - 1

// Shapes.
Result<std::vector<size_t>> tensor_dims(const Tensor& t, size_t rank);
Result<Tensor> tensor_to_dtype(const Tensor& t, DType dtype);
Result<Tensor> tensor_reshape(const Tensor& t, const Shape& shape);
Result<Tensor> tensor_transpose(const Tensor& t, size_t d0, size_t d1);
Tensor tensor_contiguous(const Tensor& t);
// Elements start .. start + len - 1 of dimension dim.
Result<Tensor> tensor_narrow(const Tensor& t, size_t dim, size_t start, size_t len);
Result<Tensor> tensor_squeeze(const Tensor& t, size_t dim);
Result<Tensor> tensor_unsqueeze(const Tensor& t, size_t dim);
Result<Tensor> tensor_cat(const std::vector<Tensor>& parts, size_t dim);
// Size-1 dimensions and missing leading dimensions stretched to shape.
Result<Tensor> tensor_broadcast_as(const Tensor& t, const Shape& shape);
// The slice at index i of dimension dim, that dimension removed.
Result<Tensor> tensor_index(const Tensor& t, size_t dim, size_t i);

// Arithmetic (f32).
enum class Unary { Neg, Exp, Sqr, Sqrt, Cos, Sin };
enum class Binary { Add, Sub, Mul, Div };
enum class Reduce { Max, Sum, Mean };
Result<Tensor> tensor_unary(const Tensor& t, Unary op);
Result<Tensor> tensor_scalar_affine(const Tensor& t, double mul, double add);
// Over the last dimension, which stays with size 1.
Result<Tensor> tensor_reduce(const Tensor& t, Reduce op);
// With broadcasting of both operands to a common shape.
Result<Tensor> tensor_broadcast_elementwise(const Tensor& a, const Tensor& b, Binary op);
// On equal shapes only.
Result<Tensor> tensor_binary(const Tensor& a, const Tensor& b, Binary op);
Result<Tensor> tensor_add(const Tensor& a, const Tensor& b);
Result<Tensor> tensor_mul(const Tensor& a, const Tensor& b);
Result<Tensor> tensor_div(const Tensor& a, const Tensor& b);
// (..., m, k) x (..., k, n) -> (..., m, n); the leading dimensions must be equal.
Result<Tensor> tensor_matmul(const Tensor& a, const Tensor& b);
// Where mask (u8) is non-zero the value of on_true, else of on_false; all three of one shape.
Result<Tensor> tensor_select_by_mask(const Tensor& mask, const Tensor& on_true,
                                     const Tensor& on_false);
// Rows of a (vocab, n) table for (...) u32 ids -> (..., n).
Result<Tensor> embedding_lookup(const Tensor& table, const Tensor& ids);

}  // namespace ost::tensor
