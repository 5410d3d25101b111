/*
 * Metadata entries are encoded as soon as they are added and appended to one byte string, with a
 * running count. Tensors are kept whole until bytes() lays the image out: a fixed header word, the
 * version, the tensor count, the entry count, the entries, and then one descriptor per tensor.
 * Each descriptor holds reversed dims, a type id and an offset into the data area. The header is
 * zero-padded to 32 bytes, and each tensor's data starts at a multiple of 32 after it.
 * random_tensor_bytes builds payloads: plain float types get scaled normal values, and block types
 * get random bytes whose half-precision scale fields are overwritten.
 */
#pragma once
// Writes GGUF files for tests and benchmarks: typed metadata, tensors in any supported encoding
// (random blocks with sensible scales, or given bytes), aligned as readers expect.
#include <cstdint>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "tensor/gguf.hpp"
#include "tensor/quants.hpp"
#include "tensor/types.hpp"

namespace ost::test {

using tensor::ElemType;
using tensor::GgufType;

class GgufWriter {
 public:
  // The version is written verbatim after the header word; nothing else in the layout depends on
  // it.
  explicit GgufWriter(uint32_t version = 3) : version_(version) {}

  void add_u32(const std::string& key, uint32_t v) { add_raw(key, GgufType::U32, pod(v)); }
  void add_i32(const std::string& key, int32_t v) { add_raw(key, GgufType::I32, pod(v)); }
  void add_u64(const std::string& key, uint64_t v) { add_raw(key, GgufType::U64, pod(v)); }
  void add_f32(const std::string& key, float v) { add_raw(key, GgufType::F32, pod(v)); }
  void add_f64(const std::string& key, double v) { add_raw(key, GgufType::F64, pod(v)); }
  void add_string(const std::string& key, const std::string& v) {
    add_raw(key, GgufType::String, str(v));
  }
  void add_u32_array(const std::string& key, const std::vector<uint32_t>& v) {
    // An array value is the element type id, then a 64-bit count, then the elements back to back;
    // e.g. {7, 9} encodes as 4 + 8 + 4 + 4 = 20 bytes.
    std::string b = pod(uint32_t(GgufType::U32)) + pod(uint64_t(v.size()));
    for (uint32_t x : v) b += pod(x);
    add_raw(key, GgufType::Array, b);
  }
  // A value given as its type id and encoded bytes (for malformed-file tests as well).
  void add_raw(const std::string& key, GgufType type, const std::string& value) {
    // Every add_ method goes through here, so the entry count written to the header always matches
    // the number of entries appended to kv_.
    ++kv_count_;
    // Entry layout: length-prefixed key, 32-bit type id, then the value bytes unchanged, so the
    // caller must already have encoded the value.
    kv_ += str(key) + pod(uint32_t(type)) + value;
  }

  // shape is outermost first, e.g. (rows, cols); the file stores it innermost first.
  void add_tensor(const std::string& name, std::vector<uint64_t> shape, ElemType type,
                  std::string bytes) {
    // The type is stored as the element type's numeric value, and the bytes are kept as given;
    // their length is never checked against shape or type.
    Tensor t{name, std::move(shape), uint32_t(type), std::move(bytes)};
    tensors_.push_back(std::move(t));
  }

  std::vector<uint8_t> bytes() const {
    // Both the end of the header and the start of every tensor's data are rounded to this
    // boundary.
    const uint32_t align = 32;
    std::string head = pod(uint32_t(0x46554747u)) + pod(version_) + pod(uint64_t(tensors_.size())) +
                       pod(kv_count_) + kv_;
    // Offsets are relative to the start of the data area, not to the start of the file.
    uint64_t offset = 0;
    std::vector<uint64_t> offsets;
    for (const Tensor& t : tensors_) {
      head += str(t.name) + pod(uint32_t(t.shape.size()));
      // Dims are written last to first, so a {rows, cols} shape is stored as cols, rows.
      for (size_t i = t.shape.size(); i-- > 0;) head += pod(t.shape[i]);
      head += pod(t.type) + pod(offset);
      offsets.push_back(offset);
      // Each tensor's slot is rounded up to a multiple of 32, e.g. 40 bytes occupy 64, so the next
      // offset stays aligned.
      offset += (t.bytes.size() + align - 1) / align * align;
    }
    // Padding the header to 32 bytes makes every data-relative offset 32-aligned within the whole
    // file too.
    head.resize((head.size() + align - 1) / align * align, '\0');
    std::vector<uint8_t> out(head.begin(), head.end());
    // Gaps between tensors, and the tail of each slot, are left as zero bytes.
    out.resize(head.size() + offset, 0);
    for (size_t i = 0; i < tensors_.size(); ++i)
      std::memcpy(out.data() + head.size() + offsets[i], tensors_[i].bytes.data(),
                  tensors_[i].bytes.size());
    return out;
  }

  bool write(const std::string& path) const {
    std::vector<uint8_t> b = bytes();
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
    // Returns true only if the stream is still good after the write, which also covers a path that
    // could not be opened.
    return bool(f);
  }

  template <class T>
  static std::string pod(T v) {
    // Copies the object's bytes in host byte order, with sizeof v bytes per value.
    return std::string(reinterpret_cast<const char*>(&v), sizeof v);
  }
  // A string is a 64-bit length followed by its bytes, with no terminator.
  static std::string str(const std::string& s) { return pod(uint64_t(s.size())) + s; }

 private:
  struct Tensor {
    std::string name;
    std::vector<uint64_t> shape;
    uint32_t type;
    std::string bytes;
  };
  uint32_t version_;
  uint64_t kv_count_ = 0;
  std::string kv_;
  std::vector<Tensor> tensors_;
};

// Random blocks of a type for a rows x cols matrix, with scales chosen so that the values lie
// roughly within +-scale (a plain float type gets normal values times scale).
inline std::string random_tensor_bytes(ElemType type, size_t rows, size_t cols,
                                       std::mt19937_64& rng, float scale) {
  const tensor::TypeTraits tt = tensor::type_traits(uint32_t(type));
  const size_t n = rows * cols;
  // Only whole blocks are allocated: n / block_elems blocks of block_bytes each, e.g. 1024
  // elements of a 256-element type give 4 blocks.
  std::string out(n / tt.block_elems * tt.block_bytes, '\0');
  std::normal_distribution<float> normal(0.0f, 1.0f);
  auto put_half = [&](size_t at, float v) {
    uint16_t h = tensor::f32_to_fp16(v);
    std::memcpy(out.data() + at, &h, 2);
  };
  // Float types are filled element by element and returned directly, so none of the block fix-ups
  // below apply to them.
  if (type == ElemType::F32 || type == ElemType::F16 || type == ElemType::BF16) {
    for (size_t i = 0; i < n; ++i) {
      float v = normal(rng) * scale;
      if (type == ElemType::F32) {
        std::memcpy(out.data() + 4 * i, &v, 4);
      } else {
        uint16_t h = type == ElemType::F16 ? tensor::f32_to_fp16(v) : tensor::f32_to_bf16(v);
        std::memcpy(out.data() + 2 * i, &h, 2);
      }
    }
    return out;
  }
  // Every other type starts as random bytes, 8 at a time with the tail filled byte by byte, so
  // indices and sub-scales are arbitrary.
  for (size_t i = 0; i + 8 <= out.size(); i += 8) {
    uint64_t r = rng();
    std::memcpy(out.data() + i, &r, 8);
  }
  for (size_t i = out.size() / 8 * 8; i < out.size(); ++i) out[i] = char(rng());
  std::uniform_real_distribution<float> jitter(0.5f, 1.5f);
  // Each block then gets its half-precision scale fields overwritten with scale divided by a
  // per-type factor, times a jitter drawn per block from 0.5 to 1.5.
  for (size_t at = 0; at < out.size(); at += tt.block_bytes) {
    float j = jitter(rng);
    switch (type) {
      case ElemType::Q4_0:
        // Q4_0 decodes as (q - 8) * d, so with d = scale/8 * j the 4-bit indices span -scale*j to
        // 0.875*scale*j.
        put_half(at, scale / 8 * j);
        break;
      case ElemType::Q4_1:
        // The min is set to -scale*j, so with d = scale/8 * j and indices 0..15 the values run
        // from -scale*j to 0.875*scale*j.
        put_half(at, scale / 8 * j);
        put_half(at + 2, -scale * j);
        break;
      case ElemType::Q5_0:
        put_half(at, scale / 16 * j);
        break;
      case ElemType::Q5_1:
        put_half(at, scale / 16 * j);
        put_half(at + 2, -scale * j);
        break;
      case ElemType::Q8_0:
        // Signed bytes -128..127 times scale/128 * j stay within about +-scale*j.
        put_half(at, scale / 128 * j);
        break;
      case ElemType::Q2_K:
        put_half(at + 80, scale / 24 * j);
        put_half(at + 82, scale / 16 * j);
        break;
      case ElemType::Q3_K:
        put_half(at + 108, scale / 64 * j);
        break;
      case ElemType::Q4_K:
        put_half(at, scale / 400 * j);
        put_half(at + 2, scale / 64 * j);
        break;
      case ElemType::Q5_K:
        put_half(at, scale / 800 * j);
        put_half(at + 2, scale / 64 * j);
        break;
      case ElemType::Q6_K:
        put_half(at + 208, scale / 2000 * j);
        break;
      // Any other type keeps its random bytes with no scale fix-up.
      default:
        break;
    }
  }
  return out;
}

}  // namespace ost::test
