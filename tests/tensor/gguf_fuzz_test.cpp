// Mutations of valid files (flipped bytes, overwritten counts and offsets, truncations) must
// give an error or a consistent result, never a crash or a read outside the file.
#include <gtest/gtest.h>

#include <random>

#include "tensor/gguf.hpp"
#include "tensor/gguf_writer.hpp"
#include "tensor/qweight.hpp"

namespace ost::tensor {
namespace {

std::vector<uint8_t> seed_file() {
  test::GgufWriter w;
  w.add_string("general.architecture", "llama");
  w.add_u32("llama.block_count", 1);
  w.add_u32_array("ids", {1, 2, 3, 4});
  w.add_f32("eps", 1e-5f);
  std::mt19937_64 rng(3);
  w.add_tensor("a", {2, 64}, ElemType::Q4_0,
               test::random_tensor_bytes(ElemType::Q4_0, 2, 64, rng, 1));
  w.add_tensor("b", {256}, ElemType::Q6_K,
               test::random_tensor_bytes(ElemType::Q6_K, 1, 256, rng, 1));
  w.add_tensor("c", {3, 4}, ElemType::F32, std::string(48, '\0'));
  return w.bytes();
}

// Uses everything a parse returned: each tensor is loaded and decoded in full.
void exercise(const std::vector<uint8_t>& bytes) {
  auto file = MappedFile::from_bytes(bytes);
  auto c = gguf_read_content(*file);
  if (!c) return;
  for (const auto& [key, value] : c->metadata) (void)gguf_value_text(value);
  for (const GgufTensorInfo& info : c->tensors) {
    ASSERT_LE(c->data_start + info.offset + info.nbytes, bytes.size());
    auto t = gguf_load_tensor(*c, file, info.name, ComputeDevice::cpu());
    if (!t || t->elems() > (1u << 20)) continue;
    auto d = quantized_tensor_dequantize(*t, ComputeDevice::cpu());
    ASSERT_TRUE(d);
    EXPECT_EQ(d->elems(), t->elems());
  }
}

TEST(GgufFuzz, MutatedFilesNeverCrash) {
  const std::vector<uint8_t> seed = seed_file();
  std::mt19937_64 rng(12345);
  const uint64_t interesting[] = {
      0,          1,          4,          31,         32,           255,
      0x7fffffff, 0xffffffff, 1ull << 32, 1ull << 62, ~uint64_t(0), ~uint64_t(0) - 31};
  for (int round = 0; round < 3000; ++round) {
    std::vector<uint8_t> b = seed;
    const int edits = 1 + int(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      size_t at = rng() % b.size();
      switch (rng() % 4) {
        case 0:
          b[at] ^= uint8_t(1u << (rng() % 8));
          break;
        case 1:
          b[at] = uint8_t(rng());
          break;
        case 2: {  // a count, length, offset or type replaced by an edge value
          uint64_t v = interesting[rng() % std::size(interesting)];
          size_t width = rng() % 2 ? 8 : 4;
          at = std::min(at, b.size() - width);
          std::memcpy(b.data() + at, &v, width);
          break;
        }
        default:
          b.resize(at);
          break;
      }
      if (b.empty()) break;
    }
    exercise(b);
  }
}

}  // namespace
}  // namespace ost::tensor
