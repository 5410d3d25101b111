// Activations that are infinite or not a number (a damaged model's weights give them) pass
// through the quantized products without undefined conversions; the sanitizer build checks it.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "tensor/gguf_writer.hpp"
#include "tensor/qweight.hpp"
#include "tensor/thread_pool.hpp"

namespace ost::tensor {
namespace {

TEST(QuantizedMatmul, NonFiniteActivationsAreQuantizedWithoutUndefinedConversions) {
  std::mt19937_64 rng(5);
  const size_t rows = 4, cols = 256;
  const float inf = std::numeric_limits<float>::infinity(), nan = std::nanf("");
  for (ElemType type : {ElemType::Q4_0, ElemType::Q8_0, ElemType::Q4_K, ElemType::Q6_K}) {
    SCOPED_TRACE(type_name(uint32_t(type)));
    std::string bytes = test::random_tensor_bytes(type, rows, cols, rng, 0.1f);
    QuantizedTensor qt;
    qt.type = type;
    qt.shape = {rows, cols};
    qt.data = reinterpret_cast<const uint8_t*>(bytes.data());
    qt.nbytes = bytes.size();
    auto w = quantized_weight_new(qt);
    ASSERT_TRUE(w) << w.error();
    // Rows: one NaN, one +inf, one -inf among ordinary values, and one all NaN.
    std::vector<float> x(4 * cols, 0.5f);
    x[3] = nan;
    x[cols + 100] = inf;
    x[2 * cols + 255] = -inf;
    std::fill(x.begin() + 3 * cols, x.end(), nan);
    ThreadPool pool(2);
    std::vector<float> y(4 * rows, 0.0f);
    quantized_matmul_raw(*w, x.data(), 4, y.data(), pool);
    // Ordinary rows of the same products still give finite values.
    std::vector<float> ok(cols, 0.5f), y_ok(rows);
    quantized_matmul_raw(*w, ok.data(), 1, y_ok.data(), pool);
    for (float v : y_ok) EXPECT_TRUE(std::isfinite(v));
  }
}

}  // namespace
}  // namespace ost::tensor
