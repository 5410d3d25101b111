// Dense tensor operations: shapes, broadcasting, slicing and their errors.
#include <gtest/gtest.h>

#include <cmath>

#include "tensor/device.hpp"
#include "tensor/tensor.hpp"

namespace ost::tensor {
namespace {

// Element values equal their flat row-major index, so every expected vector below can be read off
// as indices.
Tensor iota(const Shape& shape) {
  std::vector<float> v(shape_elems(shape));
  for (size_t i = 0; i < v.size(); ++i) v[i] = float(i);
  return tensor_from_host(v, shape).value();
}

TEST(TensorOps, NarrowBoundsAndErrors) {
  Tensor t = iota({4, 3});
  struct Case {
    size_t dim, start, len;
    const char* error;  // null: succeeds
  };
  // For dim 0 (length 4), start 4 with len 0 is an allowed empty slice at the end, but start 5 is
  // not. {0, 3, 2} fails because 3 + 2 > 4, and dim 2 does not exist in a 2-D tensor.
  const Case cases[] = {
      {0, 1, 2, nullptr},           {0, 4, 0, nullptr},
      {1, 2, 1, nullptr},           {0, 3, 2, "start + len > dim_len"},
      {0, 5, 0, "start > dim_len"}, {1, 2, 2, "start + len > dim_len"},
      {2, 0, 1, "out of range"},
  };
  for (const Case& c : cases) {
    auto r = tensor_narrow(t, c.dim, c.start, c.len);
    if (!c.error) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->dim(c.dim), c.len);
    } else {
      ASSERT_FALSE(r);
      // Only a substring of the error message has to match.
      EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
    }
  }
  // Rows 1..2 of the 4x3 iota are flat indices 3..8; narrowing column 1 picks indices 1, 4, 7, 10.
  EXPECT_EQ(tensor_narrow(t, 0, 1, 2)->to_vector(), (std::vector<float>{3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(tensor_narrow(t, 1, 1, 1)->to_vector(), (std::vector<float>{1, 4, 7, 10}));
}

TEST(TensorOps, TransposeCatIndexSqueeze) {
  Tensor t = iota({2, 3});
  auto tr = tensor_transpose(t, 0, 1);
  ASSERT_TRUE(tr);
  EXPECT_EQ(tr->shape(), (Shape{3, 2}));
  // Result (i, j) is t(j, i), so reading the 3x2 result row by row gives 0, 3, 1, 4, 2, 5.
  EXPECT_EQ(tr->to_vector(), (std::vector<float>{0, 3, 1, 4, 2, 5}));
  auto cat = tensor_cat({t, iota({2, 1})}, 1);
  ASSERT_TRUE(cat);
  // Joining along dim 1 appends iota({2,1}) = {0, 1} as a fourth column, one value per row.
  EXPECT_EQ(cat->to_vector(), (std::vector<float>{0, 1, 2, 0, 3, 4, 5, 1}));
  // Dims other than the joined one must match: 2 rows against 3 fails.
  EXPECT_FALSE(tensor_cat({t, iota({3, 1})}, 1));
  auto idx = tensor_index(t, 1, 2);
  ASSERT_TRUE(idx);
  EXPECT_EQ(idx->shape(), (Shape{2}));
  EXPECT_EQ(idx->to_vector(), (std::vector<float>{2, 5}));
  // Squeeze fails on dim 0 because its length is 2, not 1.
  EXPECT_FALSE(tensor_squeeze(t, 0));
  EXPECT_EQ(tensor_unsqueeze(t, 2)->shape(), (Shape{2, 3, 1}));
  // Reshape must keep the element count (6 against 4); a valid reshape shares storage with its
  // source instead of copying.
  EXPECT_FALSE(tensor_reshape(t, {4}));
  EXPECT_TRUE(tensor_reshape(t, {3, 2})->same_storage(t));
}

TEST(TensorOps, Broadcasting) {
  Tensor col = iota({2, 1}), row = iota({3});
  auto s = tensor_broadcast_elementwise(col, row, Binary::Add);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->shape(), (Shape{2, 3}));
  // {2,1} broadcast with {3} gives {2,3}, where row r is r + {0, 1, 2}.
  EXPECT_EQ(s->to_vector(), (std::vector<float>{0, 1, 2, 1, 2, 3}));
  auto b = tensor_broadcast_as(tensor_from_host(-INFINITY), {2, 2});
  ASSERT_TRUE(b);
  EXPECT_EQ(b->to_vector(), std::vector<float>(4, -INFINITY));
  // Trailing dims 3 and 4 are incompatible, so this broadcast fails.
  EXPECT_FALSE(tensor_broadcast_as(iota({3, 3}), {2, 3, 4}));
  EXPECT_FALSE(tensor_broadcast_elementwise(iota({2}), iota({3}), Binary::Mul));
  EXPECT_FALSE(tensor_add(iota({2}), iota({1})));  // equal shapes only
}

TEST(TensorOps, ReductionsKeepTheLastDimension) {
  Tensor t = tensor_from_host({1, -2, 5, 0, 4, 4}, {2, 3}).value();
  // The last dim is reduced and kept with length 1: row sums are 1 - 2 + 5 = 4 and 0 + 4 + 4 = 8,
  // and the mean of the first row is 4/3.
  EXPECT_EQ(tensor_reduce(t, Reduce::Max)->to_vector(), (std::vector<float>{5, 4}));
  EXPECT_EQ(tensor_reduce(t, Reduce::Sum)->to_vector(), (std::vector<float>{4, 8}));
  auto mean = tensor_reduce(t, Reduce::Mean);
  EXPECT_EQ(mean->shape(), (Shape{2, 1}));
  EXPECT_FLOAT_EQ(mean->to_vector()[0], 4.0f / 3);
}

TEST(TensorOps, BatchedMatmul) {
  Tensor a = iota({2, 2, 3}), b = iota({2, 3, 1});
  auto c = tensor_matmul(a, b);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->shape(), (Shape{2, 2, 1}));
  // batch 0: [0 1 2; 3 4 5] x [0 1 2]; batch 1: [6 7 8; 9 10 11] x [3 4 5]
  EXPECT_EQ(c->to_vector(), (std::vector<float>{5, 14, 86, 122}));
  // Inner dims must agree (3 against 2), and batch counts must match (2 against 3).
  EXPECT_FALSE(tensor_matmul(a, iota({2, 2, 1})));
  EXPECT_FALSE(tensor_matmul(a, iota({3, 3, 1})));
}

TEST(TensorOps, SelectUnaryAffineAndEmbedding) {
  Tensor mask = tensor_from_host_u8({0, 1, 1, 0}, {2, 2}).value();
  auto sel =
      tensor_select_by_mask(mask, iota({2, 2}), tensor_from_host({9, 9, 9, 9}, {2, 2}).value());
  ASSERT_TRUE(sel);
  // Where the mask is nonzero the element comes from the first value tensor (iota), and elsewhere
  // from the second (9).
  EXPECT_EQ(sel->to_vector(), (std::vector<float>{9, 1, 2, 9}));
  // A float tensor is rejected as a mask.
  EXPECT_FALSE(tensor_select_by_mask(iota({2, 2}), iota({2, 2}), iota({2, 2})));
  EXPECT_EQ(tensor_scalar_affine(iota({3}), 2.0, 1.0)->to_vector(), (std::vector<float>{1, 3, 5}));
  EXPECT_EQ(tensor_unary(iota({3}), Unary::Sqr)->to_vector(), (std::vector<float>{0, 1, 4}));
  EXPECT_FLOAT_EQ(tensor_unary(iota({2}), Unary::Exp)->to_vector()[1], std::exp(1.0f));
  Tensor ids = tensor_from_host_u32({2, 0}, {1, 2}).value();
  auto e = embedding_lookup(iota({3, 2}), ids);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->shape(), (Shape{1, 2, 2}));
  // Ids {2, 0} pick rows 2 and 0 of the 3x2 table, {4, 5} and {0, 1}, and the id shape {1,2} gains
  // the embedding width as a last dim.
  EXPECT_EQ(e->to_vector(), (std::vector<float>{4, 5, 0, 1}));
  // Id 3 is past the 3 rows of the table, so the lookup fails.
  EXPECT_FALSE(embedding_lookup(iota({3, 2}), tensor_from_host_u32({3}, {1}).value()));
}

TEST(Device, NoCudaBackEnd) {
  // Creating CUDA device 0 must fail with an error that names CUDA.
  auto d = cuda_device_new(0);
  ASSERT_FALSE(d);
  EXPECT_NE(d.error().find("CUDA"), std::string::npos);
  EXPECT_STREQ(ComputeDevice::cpu().label(), "CPU");
}

}  // namespace
}  // namespace ost::tensor
