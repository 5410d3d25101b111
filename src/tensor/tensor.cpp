/*
 * Implements the CPU tensors declared in the header: most results are freshly allocated row-major
 * buffers, while reshape (and squeeze and unsqueeze, which call it) and a few no-op cases hand
 * back a handle to the input's bytes. Transpose, narrow and broadcast all build per-dimension
 * element strides and an offset, then call one gather that copies elements out in the new shape,
 * so no view type exists. Arithmetic checks dtypes and shapes first and returns an error string in
 * the Result instead of computing on mismatched data; all arithmetic requires f32, while u8 and
 * u32 serve as masks, ids and conversion targets.
 */
#include "tensor/tensor.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace ost::tensor {

// Every type but U8 is taken as 4 bytes wide, which holds for F32 and U32; an added DType of
// another width needs its own case here.
size_t dtype_size(DType t) { return t == DType::U8 ? 1 : 4; }
// The trailing "?" is reached only for a value outside the enum's cases.
const char* dtype_name(DType t) {
  switch (t) {
    case DType::F32:
      return "f32";
    case DType::U8:
      return "u8";
    case DType::U32:
      return "u32";
  }
  return "?";
}

// For example {2, 3} gives "[2, 3]" and the rank-0 shape gives "[]".
std::string shape_text(const Shape& s) {
  std::string out = "[";
  for (size_t i = 0; i < s.size(); ++i) out += (i ? ", " : "") + std::to_string(s[i]);
  return out + "]";
}

// The empty shape yields 1, so a rank-0 tensor holds one element; any zero dimension yields 0.
size_t shape_elems(const Shape& s) {
  size_t n = 1;
  for (size_t d : s) n *= d;
  return n;
}

// shape_ is declared before bytes_, so it already holds the moved shape when the buffer is sized;
// the vector value-initialises, which makes the tensor zero-filled.
Tensor::Tensor(DType dtype, Shape shape)
    : dtype_(dtype),
      shape_(std::move(shape)),
      bytes_(std::make_shared<std::vector<uint8_t>>(shape_elems(shape_) * dtype_size(dtype))) {}

// U32 values above 2^24 cannot all be represented exactly as float and are rounded.
std::vector<float> Tensor::to_vector() const {
  std::vector<float> out(elems());
  for (size_t i = 0; i < out.size(); ++i) {
    switch (dtype_) {
      case DType::F32:
        out[i] = data<float>()[i];
        break;
      case DType::U8:
        out[i] = data<uint8_t>()[i];
        break;
      case DType::U32:
        out[i] = float(data<uint32_t>()[i]);
        break;
    }
  }
  return out;
}

namespace {

Result<void> need_f32(const Tensor& t, const char* op) {
  if (t.dtype() != DType::F32)
    return std::unexpected(fmt::format("{}: expected f32, got {}", op, dtype_name(t.dtype())));
  return {};
}

// Row-major element strides: the last dimension steps by 1 and each earlier one by the product of
// those after it, e.g. shape {2, 3, 4} gives {12, 4, 1}.
std::vector<size_t> strides_of(const Shape& s) {
  std::vector<size_t> st(s.size());
  size_t acc = 1;
  for (size_t i = s.size(); i-- > 0;) {
    st[i] = acc;
    acc *= s[i];
  }
  return st;
}

// out[idx] = src[base + sum(idx[i] * strides[i])], strides in elements of src.
Tensor gather(const Tensor& src, const Shape& out_shape, const std::vector<size_t>& strides,
              size_t base) {
  Tensor out(src.dtype(), out_shape);
  const size_t es = dtype_size(src.dtype());
  const uint8_t* in = src.data<uint8_t>();
  uint8_t* dst = out.data<uint8_t>();
  const size_t n = out.elems();
  // Needed before the loop: with n == 0 the innermost size may be 0, and `done += inner` would
  // then never advance.
  if (n == 0) return out;
  const size_t r = out_shape.size();
  // A rank-0 output has exactly one element, at base.
  if (r == 0) {
    std::memcpy(dst, in + base * es, es);
    return out;
  }
  std::vector<size_t> idx(r, 0);
  const size_t inner = out_shape[r - 1];
  const bool inner_contig = strides[r - 1] == 1;
  size_t offset = base;
  // Copies one innermost run of `inner` elements per pass, with a single memcpy when its source
  // stride is 1, then advances the outer indices like an odometer.
  for (size_t done = 0; done < n; done += inner) {
    if (inner_contig) {
      std::memcpy(dst + done * es, in + offset * es, inner * es);
    } else {
      for (size_t j = 0; j < inner; ++j)
        std::memcpy(dst + (done + j) * es, in + (offset + j * strides[r - 1]) * es, es);
    }
    // Advance the index over the outer dimensions.
    for (size_t d = r - 1; d-- > 0;) {
      // Carry: bump this dimension's offset; once its index reaches the size, undo the whole run
      // of steps and move on to the next dimension out. Zero strides from broadcasting make this
      // re-read the same source elements.
      offset += strides[d];
      if (++idx[d] < out_shape[d]) break;
      offset -= strides[d] * out_shape[d];
      idx[d] = 0;
    }
  }
  return out;
}

// On success the Result carries dim back, so callers only test it.
Result<size_t> check_dim(const Tensor& t, size_t dim, const char* op) {
  if (dim >= t.rank())
    return std::unexpected(
        fmt::format("{}: dimension {} out of range for shape {}", op, dim, shape_text(t.shape())));
  return dim;
}

// Applies f element by element into a new tensor of the same shape; the input is left untouched.
template <class F>
Result<Tensor> map_f32(const Tensor& t, const char* op, F f) {
  if (auto r = need_f32(t, op); !r) return std::unexpected(r.error());
  Tensor out(DType::F32, t.shape());
  const float* a = t.data<float>();
  float* o = out.data<float>();
  for (size_t i = 0, n = t.elems(); i < n; ++i) o[i] = f(a[i]);
  return out;
}

// Division follows IEEE floats, so x / 0 gives an infinity or NaN instead of an error.
float apply(Binary op, float a, float b) {
  switch (op) {
    case Binary::Add:
      return a + b;
    case Binary::Sub:
      return a - b;
    case Binary::Mul:
      return a * b;
    case Binary::Div:
      return a / b;
  }
  return 0;
}

}  // namespace

Tensor tensor_from_host(const std::vector<float>& values) {
  Tensor t(DType::F32, {values.size()});
  std::copy(values.begin(), values.end(), t.data<float>());
  return t;
}

// Shape {} has one element (see shape_elems), so index 0 is the whole value.
Tensor tensor_from_host(float value) {
  Tensor t(DType::F32, {});
  t.data<float>()[0] = value;
  return t;
}

Result<Tensor> tensor_from_host(const std::vector<float>& values, const Shape& shape) {
  if (shape_elems(shape) != values.size())
    return std::unexpected(
        fmt::format("from_host: {} values for shape {}", values.size(), shape_text(shape)));
  Tensor t(DType::F32, shape);
  std::copy(values.begin(), values.end(), t.data<float>());
  return t;
}

Result<Tensor> tensor_from_host_u8(const std::vector<uint8_t>& values, const Shape& shape) {
  if (shape_elems(shape) != values.size())
    return std::unexpected(
        fmt::format("from_host: {} values for shape {}", values.size(), shape_text(shape)));
  Tensor t(DType::U8, shape);
  std::copy(values.begin(), values.end(), t.data<uint8_t>());
  return t;
}

Result<Tensor> tensor_from_host_u32(const std::vector<uint32_t>& values, const Shape& shape) {
  if (shape_elems(shape) != values.size())
    return std::unexpected(
        fmt::format("from_host: {} values for shape {}", values.size(), shape_text(shape)));
  Tensor t(DType::U32, shape);
  std::copy(values.begin(), values.end(), t.data<uint32_t>());
  return t;
}

// The size is computed before subtracting so that end <= start gives an empty tensor instead of a
// wrapped count; e.g. 3, 6 gives {3, 4, 5}.
Tensor tensor_arange_u32(uint32_t start, uint32_t end) {
  Tensor t(DType::U32, {end > start ? size_t(end - start) : 0});
  for (uint32_t i = start; i < end; ++i) t.data<uint32_t>()[i - start] = i;
  return t;
}

Result<std::vector<size_t>> tensor_dims(const Tensor& t, size_t rank) {
  if (t.rank() != rank)
    return std::unexpected(
        fmt::format("expected rank {}, got shape {}", rank, shape_text(t.shape())));
  return t.shape();
}

// An unchanged dtype returns the input handle itself. Otherwise values pass through float: U8
// clamps to 0..255 and U32 floors negatives at 0, and the conversion truncates fractions, so 300
// becomes 255 in U8, -2.7 becomes 0 in U32 and 3.9 becomes 3.
Result<Tensor> tensor_to_dtype(const Tensor& t, DType dtype) {
  if (t.dtype() == dtype) return t;
  Tensor out(dtype, t.shape());
  const size_t n = t.elems();
  std::vector<float> v = t.to_vector();
  for (size_t i = 0; i < n; ++i) {
    switch (dtype) {
      case DType::F32:
        out.data<float>()[i] = v[i];
        break;
      case DType::U8:
        out.data<uint8_t>()[i] = uint8_t(std::clamp(v[i], 0.0f, 255.0f));
        break;
      case DType::U32:
        out.data<uint32_t>()[i] = uint32_t(std::max(v[i], 0.0f));
        break;
    }
  }
  return out;
}

Result<Tensor> tensor_reshape(const Tensor& t, const Shape& shape) {
  if (shape_elems(shape) != t.elems())
    return std::unexpected(fmt::format("reshape: cannot reshape {} ({} elements) to {}",
                                       shape_text(t.shape()), t.elems(), shape_text(shape)));
  // Copying the handle shares the byte buffer, so the result and t satisfy same_storage and a
  // write through either is seen by both.
  Tensor out = t;
  out.shape_ = shape;
  return out;
}

Result<Tensor> tensor_transpose(const Tensor& t, size_t d0, size_t d1) {
  // Checking the larger index covers both dimensions.
  if (auto r = check_dim(t, std::max(d0, d1), "transpose"); !r) return std::unexpected(r.error());
  Shape shape = t.shape();
  std::vector<size_t> st = strides_of(shape);
  std::swap(shape[d0], shape[d1]);
  std::swap(st[d0], st[d1]);
  // Swapping the strides together with the sizes makes gather copy out the transposed layout: for
  // shape (2, 3) the output is (3, 2) with strides {1, 3}, so its rows read source elements 0, 3
  // then 1, 4 then 2, 5.
  return gather(t, shape, st, 0);
}

// Every tensor made in this file is already contiguous row-major, so the same handle is returned.
Tensor tensor_contiguous(const Tensor& t) { return t; }

Result<Tensor> tensor_narrow(const Tensor& t, size_t dim, size_t start, size_t len) {
  if (auto r = check_dim(t, dim, "narrow"); !r) return std::unexpected(r.error());
  const size_t dim_len = t.dim(dim);
  // start == dim_len passes when len is 0 and yields an empty slice.
  if (start > dim_len)
    return std::unexpected(
        fmt::format("narrow: start > dim_len (dim {}, start {}, len {}, dim_len {}, shape {})", dim,
                    start, len, dim_len, shape_text(t.shape())));
  if (start + len > dim_len)
    return std::unexpected(fmt::format(
        "narrow: start + len > dim_len (dim {}, start {}, len {}, dim_len {}, shape {})", dim,
        start, len, dim_len, shape_text(t.shape())));
  Shape shape = t.shape();
  shape[dim] = len;
  std::vector<size_t> st = strides_of(t.shape());
  // The strides of the full shape keep the other dimensions stepping over whole rows: for (2, 5),
  // dim 1, start 1, len 3 the base is 1 and the copy takes elements 1..3 and 6..8.
  return gather(t, shape, st, start * st[dim]);
}

// Goes through tensor_reshape, so the result shares the input's storage.
Result<Tensor> tensor_squeeze(const Tensor& t, size_t dim) {
  if (auto r = check_dim(t, dim, "squeeze"); !r) return std::unexpected(r.error());
  if (t.dim(dim) != 1)
    return std::unexpected(
        fmt::format("squeeze: dimension {} of {} is not 1", dim, shape_text(t.shape())));
  Shape s = t.shape();
  s.erase(s.begin() + long(dim));
  return tensor_reshape(t, s);
}

Result<Tensor> tensor_unsqueeze(const Tensor& t, size_t dim) {
  // dim may equal the rank, which appends a trailing 1.
  if (dim > t.rank())
    return std::unexpected(
        fmt::format("unsqueeze: dimension {} out of range for {}", dim, shape_text(t.shape())));
  Shape s = t.shape();
  s.insert(s.begin() + long(dim), 1);
  return tensor_reshape(t, s);
}

Result<Tensor> tensor_cat(const std::vector<Tensor>& parts, size_t dim) {
  if (parts.empty()) return std::unexpected("cat: no tensors");
  const Tensor& first = parts[0];
  if (auto r = check_dim(first, dim, "cat"); !r) return std::unexpected(r.error());
  Shape shape = first.shape();
  // Every part, the first included, is checked below and its length along dim is added to this
  // total.
  shape[dim] = 0;
  for (const Tensor& p : parts) {
    bool ok = p.rank() == first.rank() && p.dtype() == first.dtype();
    for (size_t i = 0; ok && i < p.rank(); ++i) ok = i == dim || p.dim(i) == first.dim(i);
    if (!ok)
      return std::unexpected(fmt::format("cat: shape mismatch {} and {} along dimension {}",
                                         shape_text(first.shape()), shape_text(p.shape()), dim));
    shape[dim] += p.dim(dim);
  }
  Tensor out(first.dtype(), shape);
  const size_t es = dtype_size(first.dtype());
  // The output is outer blocks, each holding every part's slab in order; e.g. (2, 3) and (2, 1)
  // along dim 1 give outer 2 and inner 1, so each output row takes 3 floats from the first part,
  // then 1 from the second.
  size_t outer = 1, inner = 1;
  for (size_t i = 0; i < dim; ++i) outer *= shape[i];
  for (size_t i = dim + 1; i < shape.size(); ++i) inner *= shape[i];
  uint8_t* dst = out.data<uint8_t>();
  for (size_t o = 0; o < outer; ++o) {
    for (const Tensor& p : parts) {
      size_t bytes = p.dim(dim) * inner * es;
      std::memcpy(dst, p.data<uint8_t>() + o * bytes, bytes);
      dst += bytes;
    }
  }
  return out;
}

// Shapes align on the right. Missing leading dimensions and stretched size-1 dimensions keep
// stride 0, so gather re-reads one source element along them: (3) to (2, 3) gives strides {0, 1},
// and (2, 1) to (2, 4) gives {1, 0}. The result is a full copy.
Result<Tensor> tensor_broadcast_as(const Tensor& t, const Shape& shape) {
  if (t.rank() > shape.size())
    return std::unexpected(fmt::format("broadcast: cannot broadcast {} to {}",
                                       shape_text(t.shape()), shape_text(shape)));
  const size_t lead = shape.size() - t.rank();
  std::vector<size_t> st_in = strides_of(t.shape());
  std::vector<size_t> st(shape.size(), 0);
  for (size_t i = 0; i < t.rank(); ++i) {
    size_t have = t.dim(i), want = shape[lead + i];
    if (have == want) {
      st[lead + i] = st_in[i];
    } else if (have != 1) {
      return std::unexpected(fmt::format("broadcast: cannot broadcast {} to {}",
                                         shape_text(t.shape()), shape_text(shape)));
    }
  }
  return gather(t, shape, st, 0);
}

Result<Tensor> tensor_index(const Tensor& t, size_t dim, size_t i) {
  // Any narrow error is passed through unchanged.
  auto n = tensor_narrow(t, dim, i, 1);
  if (!n) return n;
  return tensor_squeeze(*n, dim);
}

Result<Tensor> tensor_unary(const Tensor& t, Unary op) {
  switch (op) {
    case Unary::Neg:
      return map_f32(t, "neg", [](float x) { return -x; });
    case Unary::Exp:
      return map_f32(t, "exp", [](float x) { return std::exp(x); });
    case Unary::Sqr:
      return map_f32(t, "sqr", [](float x) { return x * x; });
    case Unary::Sqrt:
      return map_f32(t, "sqrt", [](float x) { return std::sqrt(x); });
    case Unary::Cos:
      return map_f32(t, "cos", [](float x) { return std::cos(x); });
    case Unary::Sin:
      return map_f32(t, "sin", [](float x) { return std::sin(x); });
  }
  return std::unexpected("unary: unknown operation");
}

Result<Tensor> tensor_scalar_affine(const Tensor& t, double mul, double add) {
  // Computed in double and rounded to float once.
  return map_f32(t, "affine", [=](float x) { return float(double(x) * mul + add); });
}

Result<Tensor> tensor_reduce(const Tensor& t, Reduce op) {
  if (auto r = need_f32(t, "reduce"); !r) return std::unexpected(r.error());
  // Max seeds its accumulator from the first element, so an empty last dimension has no defined
  // result.
  if (t.rank() == 0 || t.dim(t.rank() - 1) == 0)
    return std::unexpected(
        fmt::format("reduce: empty last dimension in {}", shape_text(t.shape())));
  Shape shape = t.shape();
  const size_t n = shape.back();
  shape.back() = 1;
  Tensor out(DType::F32, shape);
  const float* a = t.data<float>();
  for (size_t row = 0, rows = out.elems(); row < rows; ++row) {
    const float* x = a + row * n;
    // Max starts at x[0]; Sum and Mean start at 0 and Mean divides once at the end. Rows [1, 2, 3]
    // and [4, 5, 6] give (2, 1) [6, 15] for Sum and [2, 5] for Mean. std::max keeps its first
    // argument when x[i] is NaN, so a NaN counts only as x[0].
    float acc = op == Reduce::Max ? x[0] : 0.0f;
    for (size_t i = op == Reduce::Max ? 1 : 0; i < n; ++i)
      acc = op == Reduce::Max ? std::max(acc, x[i]) : acc + x[i];
    if (op == Reduce::Mean) acc /= float(n);
    out.data<float>()[row] = acc;
  }
  return out;
}

Result<Tensor> tensor_broadcast_elementwise(const Tensor& a, const Tensor& b, Binary op) {
  // Shapes align on the right and a missing dimension counts as 1: (2, 1, 3) with (4, 1) gives (2,
  // 4, 3).
  const size_t r = std::max(a.rank(), b.rank());
  Shape shape(r);
  for (size_t i = 0; i < r; ++i) {
    size_t da = i + a.rank() >= r ? a.dim(i + a.rank() - r) : 1;
    size_t db = i + b.rank() >= r ? b.dim(i + b.rank() - r) : 1;
    if (da != db && da != 1 && db != 1)
      return std::unexpected(fmt::format("broadcast: shapes {} and {} do not broadcast",
                                         shape_text(a.shape()), shape_text(b.shape())));
    shape[i] = std::max(da, db);
    // A 0 against a 1 would otherwise take the max and become 1; the empty dimension must stay
    // empty.
    if (da == 0 || db == 0) shape[i] = 0;
  }
  auto ea = tensor_broadcast_as(a, shape);
  if (!ea) return ea;
  auto eb = tensor_broadcast_as(b, shape);
  if (!eb) return eb;
  return tensor_binary(*ea, *eb, op);
}

// No broadcasting here: shapes must be equal; tensor_broadcast_elementwise stretches first.
Result<Tensor> tensor_binary(const Tensor& a, const Tensor& b, Binary op) {
  if (auto r = need_f32(a, "binary"); !r) return std::unexpected(r.error());
  if (auto r = need_f32(b, "binary"); !r) return std::unexpected(r.error());
  if (a.shape() != b.shape())
    return std::unexpected(fmt::format("binary: shape mismatch {} and {}", shape_text(a.shape()),
                                       shape_text(b.shape())));
  Tensor out(DType::F32, a.shape());
  const float* x = a.data<float>();
  const float* y = b.data<float>();
  float* o = out.data<float>();
  for (size_t i = 0, n = a.elems(); i < n; ++i) o[i] = apply(op, x[i], y[i]);
  return out;
}

Result<Tensor> tensor_add(const Tensor& a, const Tensor& b) {
  return tensor_binary(a, b, Binary::Add);
}
Result<Tensor> tensor_mul(const Tensor& a, const Tensor& b) {
  return tensor_binary(a, b, Binary::Mul);
}
Result<Tensor> tensor_div(const Tensor& a, const Tensor& b) {
  return tensor_binary(a, b, Binary::Div);
}

Result<Tensor> tensor_matmul(const Tensor& a, const Tensor& b) {
  if (auto r = need_f32(a, "matmul"); !r) return std::unexpected(r.error());
  if (auto r = need_f32(b, "matmul"); !r) return std::unexpected(r.error());
  const size_t r = a.rank();
  // Leading (batch) dimensions must match exactly, with no broadcasting, and b must have a's rank.
  bool ok = r >= 2 && b.rank() == r && a.dim(r - 1) == b.dim(r - 2);
  for (size_t i = 0; ok && i + 2 < r; ++i) ok = a.dim(i) == b.dim(i);
  if (!ok)
    return std::unexpected(fmt::format("matmul: shape mismatch {} and {}", shape_text(a.shape()),
                                       shape_text(b.shape())));
  const size_t m = a.dim(r - 2), k = a.dim(r - 1), n = b.dim(r - 1);
  Shape shape = a.shape();
  shape[r - 1] = n;
  Tensor out(DType::F32, shape);
  size_t batches = 1;
  for (size_t i = 0; i + 2 < r; ++i) batches *= a.dim(i);
  for (size_t bi = 0; bi < batches; ++bi) {
    const float* x = a.data<float>() + bi * m * k;
    const float* y = b.data<float>() + bi * k * n;
    float* o = out.data<float>() + bi * m * n;
    // Loop order i, p, j makes the innermost loop walk one row of y and one row of o contiguously;
    // each output row is zeroed before it accumulates.
    for (size_t i = 0; i < m; ++i) {
      for (size_t j = 0; j < n; ++j) o[i * n + j] = 0;
      for (size_t p = 0; p < k; ++p) {
        float xv = x[i * k + p];
        for (size_t j = 0; j < n; ++j) o[i * n + j] += xv * y[p * n + j];
      }
    }
  }
  return out;
}

Result<Tensor> tensor_select_by_mask(const Tensor& mask, const Tensor& on_true,
                                     const Tensor& on_false) {
  if (mask.dtype() != DType::U8) return std::unexpected("select: the mask must be u8");
  if (auto r = need_f32(on_true, "select"); !r) return std::unexpected(r.error());
  if (auto r = need_f32(on_false, "select"); !r) return std::unexpected(r.error());
  if (mask.shape() != on_true.shape() || mask.shape() != on_false.shape())
    return std::unexpected(fmt::format("select: shape mismatch {}, {} and {}",
                                       shape_text(mask.shape()), shape_text(on_true.shape()),
                                       shape_text(on_false.shape())));
  Tensor out(DType::F32, mask.shape());
  // Any non-zero mask byte picks on_true.
  for (size_t i = 0, n = mask.elems(); i < n; ++i)
    out.data<float>()[i] =
        mask.data<uint8_t>()[i] ? on_true.data<float>()[i] : on_false.data<float>()[i];
  return out;
}

Result<Tensor> embedding_lookup(const Tensor& table, const Tensor& ids) {
  if (auto r = need_f32(table, "embedding"); !r) return std::unexpected(r.error());
  if (table.rank() != 2 || ids.dtype() != DType::U32)
    return std::unexpected(fmt::format("embedding: table {} and ids {} do not fit",
                                       shape_text(table.shape()), shape_text(ids.shape())));
  const size_t vocab = table.dim(0), n = table.dim(1);
  Shape shape = ids.shape();
  shape.push_back(n);
  Tensor out(DType::F32, shape);
  // Ids are checked while copying, so an out-of-range id returns an error and the partly filled
  // output is dropped; each hit copies one row of n floats (n * 4 bytes).
  for (size_t i = 0; i < ids.elems(); ++i) {
    uint32_t id = ids.data<uint32_t>()[i];
    if (id >= vocab)
      return std::unexpected(
          fmt::format("embedding: token id {} is out of range for a vocabulary of {}", id, vocab));
    std::memcpy(out.data<float>() + i * n, table.data<float>() + size_t(id) * n, n * 4);
  }
  return out;
}

}  // namespace ost::tensor
