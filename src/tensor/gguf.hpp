#pragma once
// GGUF files (versions 2 and 3): the header, the typed metadata and the tensor directory, read
// from a memory-mapped file. Tensor data stays in the mapping; nothing is copied.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "tensor/device.hpp"
#include "tensor/types.hpp"

namespace ost::tensor {

// A read-only memory mapping of a whole file; the file descriptor is closed once mapped.
class MappedFile {
 public:
  static std::expected<std::shared_ptr<const MappedFile>, std::string> open(
      const std::filesystem::path& path);
  // Bytes held in memory instead of a file (for tests and callers that already read the file).
  static std::shared_ptr<const MappedFile> from_bytes(std::vector<uint8_t> bytes);
  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  // Drops the resident pages wholly inside [p, p + n) of a mapped file; they are read again
  // from the file if touched later. Does nothing for bytes held in memory.
  void release(const uint8_t* p, size_t n) const;

 private:
  MappedFile() = default;
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
  bool mapped_ = false;
  std::vector<uint8_t> owned_;
};

enum class GgufType : uint32_t {
  U8 = 0,
  I8 = 1,
  U16 = 2,
  I16 = 3,
  U32 = 4,
  I32 = 5,
  F32 = 6,
  Bool = 7,
  String = 8,
  Array = 9,
  U64 = 10,
  I64 = 11,
  F64 = 12,
};

struct GgufValue;
struct GgufArray {
  GgufType elem_type;
  std::vector<GgufValue> items;
};
struct GgufValue {
  GgufType type;
  std::variant<uint64_t, int64_t, double, bool, std::string, GgufArray> value;
};
// A short text of a value, e.g. "u64 22", "f64 10000", "string \"llama\"", "array of 3 u32".
std::string gguf_value_text(const GgufValue& v);

std::expected<uint32_t, std::string> gguf_value_to_u32(const GgufValue& v);  // "not a u32 {}"
std::expected<float, std::string> gguf_value_to_f32(const GgufValue& v);     // "not a f32 {}"

struct GgufTensorInfo {
  std::string name;
  std::vector<uint64_t> dims;  // innermost (contiguous) dimension first, as in the file
  uint32_t type = 0;           // element type id
  uint64_t offset = 0;         // from the start of the data section
  uint64_t nbytes = 0;
};

struct GgufContent {
  uint32_t version = 0;
  uint32_t alignment = 32;
  std::map<std::string, GgufValue> metadata;
  std::vector<GgufTensorInfo> tensors;  // in file order
  std::unordered_map<std::string, size_t> tensor_index;
  uint64_t data_start = 0;  // absolute file offset of the data section

  const GgufTensorInfo* find(const std::string& name) const;
};

// Parses the header, metadata and tensor directory; checks that every tensor lies inside the
// file. Malformed input of any kind gives an error, never a crash.
std::expected<GgufContent, std::string> gguf_read_content(const MappedFile& file);
std::expected<GgufContent, std::string> gguf_parse(std::span<const uint8_t> bytes);

// A tensor as stored in the file: its element type, its shape (outermost dimension first, so a
// matrix is (rows, columns)) and its bytes, which stay in the file's mapping.
struct QuantizedTensor {
  ElemType type = ElemType::F32;
  std::vector<size_t> shape;
  const uint8_t* data = nullptr;
  size_t nbytes = 0;
  std::shared_ptr<const MappedFile> file;  // keeps the bytes alive
  ComputeDevice device;

  size_t elems() const;
};

// Looks the tensor up ("cannot find tensor info for {}") and places it on the device; an element
// type this library cannot compute with is an error naming the type.
std::expected<QuantizedTensor, std::string> gguf_load_tensor(
    const GgufContent& content, const std::shared_ptr<const MappedFile>& reader,
    const std::string& name, const ComputeDevice& device);

}  // namespace ost::tensor
