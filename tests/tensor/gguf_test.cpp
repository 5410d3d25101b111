// Reading GGUF headers, metadata and tensor directories, and the errors of malformed files.
#include "tensor/gguf.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <random>

#include "tensor/gguf_writer.hpp"
#include "tensor/qweight.hpp"
#include "support/temp_dir.hpp"

namespace ost::tensor {
namespace {

using test::GgufWriter;

// Parses an in-memory byte vector directly, with no mapped file.
std::expected<GgufContent, std::string> parse(const std::vector<uint8_t>& b) {
  return gguf_parse({b.data(), b.size()});
}

// The same keys are written under versions 2 and 3. Unsigned kinds read back as uint64_t and
// signed kinds as int64_t, while u32 and f32 are checked through the conversion functions.
TEST(GgufRead, EveryMetadataTypeInBothVersions) {
  for (uint32_t version : {2u, 3u}) {
    GgufWriter w(version);
    w.add_raw("a.u8", GgufType::U8, GgufWriter::pod(uint8_t(200)));
    w.add_raw("a.i8", GgufType::I8, GgufWriter::pod(int8_t(-5)));
    w.add_raw("a.u16", GgufType::U16, GgufWriter::pod(uint16_t(60000)));
    w.add_raw("a.i16", GgufType::I16, GgufWriter::pod(int16_t(-300)));
    w.add_u32("a.u32", 4000000000u);
    w.add_i32("a.i32", -7);
    w.add_f32("a.f32", 0.5f);
    w.add_raw("a.bool", GgufType::Bool, GgufWriter::pod(uint8_t(1)));
    w.add_string("a.str", "llama");
    w.add_u32_array("a.arr", {1, 2, 3});
    w.add_u64("a.u64", 1ull << 40);
    w.add_raw("a.i64", GgufType::I64, GgufWriter::pod(int64_t(-1) << 40));
    w.add_f64("a.f64", 10000.0);
    auto c = parse(w.bytes());
    ASSERT_TRUE(c) << c.error();
    EXPECT_EQ(c->version, version);
    const auto& m = c->metadata;
    // Thirteen keys were added, one of each kind.
    ASSERT_EQ(m.size(), 13u);
    EXPECT_EQ(std::get<uint64_t>(m.at("a.u8").value), 200u);
    EXPECT_EQ(std::get<int64_t>(m.at("a.i8").value), -5);
    EXPECT_EQ(std::get<uint64_t>(m.at("a.u16").value), 60000u);
    EXPECT_EQ(std::get<int64_t>(m.at("a.i16").value), -300);
    EXPECT_EQ(gguf_value_to_u32(m.at("a.u32")).value(), 4000000000u);
    EXPECT_EQ(std::get<int64_t>(m.at("a.i32").value), -7);
    EXPECT_EQ(gguf_value_to_f32(m.at("a.f32")).value(), 0.5f);
    EXPECT_EQ(std::get<bool>(m.at("a.bool").value), true);
    EXPECT_EQ(std::get<std::string>(m.at("a.str").value), "llama");
    const auto& arr = std::get<GgufArray>(m.at("a.arr").value);
    ASSERT_EQ(arr.items.size(), 3u);
    EXPECT_EQ(arr.elem_type, GgufType::U32);
    EXPECT_EQ(std::get<uint64_t>(arr.items[2].value), 3u);
    EXPECT_EQ(std::get<uint64_t>(m.at("a.u64").value), 1ull << 40);
    EXPECT_EQ(std::get<int64_t>(m.at("a.i64").value), int64_t(-1) << 40);
    EXPECT_EQ(std::get<double>(m.at("a.f64").value), 10000.0);
  }
}

// Each conversion accepts only its exact stored type. Errors name the expected type, the stored
// type and the value, for example "not a u32 u64 22". Even a U32 value is refused as f32.
TEST(GgufRead, ConversionsAcceptOnlyTheirOwnType) {
  struct Case {
    GgufValue v;
    const char* u32_error;
    const char* f32_error;
  };
  const Case cases[] = {
      {{GgufType::U64, uint64_t(22)}, "not a u32 u64 22", "not a f32 u64 22"},
      {{GgufType::I32, int64_t(-3)}, "not a u32 i32 -3", "not a f32 i32 -3"},
      {{GgufType::F64, 10000.0}, "not a u32 f64 10000", "not a f32 f64 10000"},
      {{GgufType::U16, uint64_t(7)}, "not a u32 u16 7", "not a f32 u16 7"},
      {{GgufType::String, std::string("x")}, "not a u32 string \"x\"", "not a f32 string \"x\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(gguf_value_to_u32(c.v).error(), c.u32_error);
    EXPECT_EQ(gguf_value_to_f32(c.v).error(), c.f32_error);
  }
  EXPECT_EQ(gguf_value_to_u32({GgufType::U32, uint64_t(5)}).value(), 5u);
  EXPECT_EQ(gguf_value_to_f32({GgufType::F32, 1.5}).value(), 1.5f);
  EXPECT_EQ(gguf_value_to_f32({GgufType::U32, uint64_t(5)}).error(), "not a f32 u32 5");
}

TEST(GgufRead, TensorDirectoryAndData) {
  GgufWriter w;
  w.add_string("general.name", "t");
  std::string a(4 * 6, '\0');
  for (int i = 0; i < 6; ++i) {
    float f = float(i);
    std::memcpy(a.data() + 4 * i, &f, 4);
  }
  w.add_tensor("a", {2, 3}, ElemType::F32, a);  // 24 bytes, padded to 32
  // 64 Q8_0 elements occupy two 34-byte blocks, which is 68 bytes.
  w.add_tensor("b", {64}, ElemType::Q8_0, std::string(68, '\1'));
  // This element type is listed in the directory, but loading it fails with an error that names
  // it.
  w.add_tensor("c", {256}, ElemType(16), std::string(66, '\0'));  // IQ2_XXS
  auto bytes = w.bytes();
  auto file = MappedFile::from_bytes(bytes);
  auto c = gguf_read_content(*file);
  ASSERT_TRUE(c) << c.error();
  ASSERT_EQ(c->tensors.size(), 3u);
  EXPECT_EQ(c->data_start % 32, 0u);
  // Dims are stored innermost first, so {3, 2} here matches the loaded shape {2, 3}.
  EXPECT_EQ(c->find("a")->dims, (std::vector<uint64_t>{3, 2}));
  // Tensor a's 24 bytes are padded to the 32-byte alignment, so b starts at offset 32.
  EXPECT_EQ(c->find("b")->offset, 32u);
  EXPECT_EQ(c->find("b")->nbytes, 68u);

  auto ta = gguf_load_tensor(*c, file, "a", ComputeDevice::cpu());
  ASSERT_TRUE(ta) << ta.error();
  EXPECT_EQ(ta->shape, (std::vector<size_t>{2, 3}));
  auto dense = quantized_tensor_dequantize(*ta, ComputeDevice::cpu());
  ASSERT_TRUE(dense);
  EXPECT_EQ(dense->to_vector(), (std::vector<float>{0, 1, 2, 3, 4, 5}));

  EXPECT_EQ(gguf_load_tensor(*c, file, "missing", ComputeDevice::cpu()).error(),
            "cannot find tensor info for missing");
  auto tc = gguf_load_tensor(*c, file, "c", ComputeDevice::cpu());
  ASSERT_FALSE(tc);
  EXPECT_NE(tc.error().find("IQ2_XXS"), std::string::npos) << tc.error();
}

// The file is written, mapped and read back. Once the file is removed, open fails, and it also
// fails on a directory.
TEST(GgufRead, FileOnDisk) {
  const ost::test::TempDir dir("ost-gguf");
  const auto path = dir / "read_test.gguf";
  GgufWriter w;
  w.add_u32("k", 1);
  w.add_tensor("x", {32}, ElemType::F16, std::string(64, '\0'));
  ASSERT_TRUE(w.write(path));
  auto f = MappedFile::open(path);
  ASSERT_TRUE(f) << f.error();
  auto c = gguf_read_content(**f);
  ASSERT_TRUE(c) << c.error();
  EXPECT_TRUE(gguf_load_tensor(*c, *f, "x", ComputeDevice::cpu()));
  std::filesystem::remove(path);
  EXPECT_FALSE(MappedFile::open(path));
  EXPECT_FALSE(MappedFile::open(std::filesystem::temp_directory_path()));  // a folder
}

// A valid header with one field replaced: (byte offset, new bytes, part of the expected error).
TEST(GgufRead, MalformedHeaders) {
  GgufWriter w;
  w.add_string("s", "abc");
  w.add_tensor("t", {32}, ElemType::F32, std::string(128, '\0'));
  const std::vector<uint8_t> good = w.bytes();
  ASSERT_TRUE(parse(good));
  // Offsets in this layout: magic 0, version 4, tensors 8, kvs 16, key length 24, key 32,
  // type 33, string length 37, string 45, tensor name length 48, name 56, rank 57, dim 61,
  // type 69, offset 73.
  struct Case {
    size_t at;
    std::string bytes;
    const char* error;
  };
  // An empty expected error matches any message, so those cases only require failure: a huge
  // tensor count, or a key count of 5 when there is only one.
  const Case cases[] = {
      {0, "GGUG", "bad magic"},
      {4, GgufWriter::pod(uint32_t(1)), "version 1"},
      {4, GgufWriter::pod(uint32_t(4)), "unsupported GGUF version 4"},
      {4, GgufWriter::pod(uint32_t(0x00030000)), "unsupported GGUF version"},
      {8, GgufWriter::pod(uint64_t(1) << 60), ""},
      {16, GgufWriter::pod(uint64_t(5)), ""},
      {24, GgufWriter::pod(uint64_t(0)), "empty"},
      {24, GgufWriter::pod(~uint64_t(0)), "runs past the end"},
      {33, GgufWriter::pod(uint32_t(13)), "unknown metadata value type 13"},
      {37, GgufWriter::pod(uint64_t(1) << 50), "runs past the end"},
      {57, GgufWriter::pod(uint32_t(5)), "dimensions"},
      {61, GgufWriter::pod(uint64_t(33)) + GgufWriter::pod(uint32_t(8)), "multiple of"},
      {61, GgufWriter::pod(uint64_t(1) << 63), "too large"},
      {61, GgufWriter::pod(uint64_t(64)), "beyond the end"},
      {69, GgufWriter::pod(uint32_t(99)), "unknown type id 99"},
      {69, GgufWriter::pod(uint32_t(4)), "no longer used"},
      {73, GgufWriter::pod(uint64_t(8)), "not aligned"},
      {73, GgufWriter::pod(~uint64_t(31)), "beyond the end"},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> b = good;
    std::memcpy(b.data() + c.at, c.bytes.data(), c.bytes.size());
    auto r = parse(b);
    ASSERT_FALSE(r) << "at " << c.at;
    EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
  }
  // Every truncation fails cleanly (the tensor data starts at byte 96).
  for (size_t n = 0; n < 96 + 128; ++n) {
    std::vector<uint8_t> b(good.begin(), good.begin() + long(n));
    EXPECT_FALSE(parse(b)) << n;
  }
}

// 64 is accepted and stored; 0 and 48 are refused.
TEST(GgufRead, AlignmentKey) {
  for (auto [value, ok] :
       {std::pair{uint32_t(64), true}, {uint32_t(0), false}, {uint32_t(48), false}}) {
    GgufWriter w;
    w.add_u32("general.alignment", value);
    auto r = parse(w.bytes());
    EXPECT_EQ(bool(r), ok) << value;
    if (ok) {
      EXPECT_EQ(r->alignment, value);
    }
  }
  GgufWriter w;
  // A u64 alignment key is refused even though 32 is otherwise a valid value.
  w.add_u64("general.alignment", 32);
  EXPECT_FALSE(parse(w.bytes()));
}

// Both a repeated metadata key and a repeated tensor name are rejected as duplicates.
TEST(GgufRead, DuplicatesAreRefused) {
  GgufWriter w;
  w.add_u32("k", 1);
  w.add_u32("k", 2);
  EXPECT_NE(parse(w.bytes()).error().find("duplicate"), std::string::npos);
  GgufWriter t;
  t.add_tensor("x", {32}, ElemType::F32, std::string(128, '\0'));
  t.add_tensor("x", {32}, ElemType::F32, std::string(128, '\0'));
  EXPECT_NE(parse(t.bytes()).error().find("duplicate"), std::string::npos);
}

}  // namespace
}  // namespace ost::tensor
