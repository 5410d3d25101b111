#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace ost::tensor {

// Element encodings of GGUF tensors, by their id in the file.
enum class ElemType : uint32_t {
  F32 = 0,
  F16 = 1,
  Q4_0 = 2,
  Q4_1 = 3,
  Q5_0 = 6,
  Q5_1 = 7,
  Q8_0 = 8,
  Q8_1 = 9,
  Q2_K = 10,
  Q3_K = 11,
  Q4_K = 12,
  Q5_K = 13,
  Q6_K = 14,
  Q8_K = 15,
  BF16 = 30,
};

struct TypeTraits {
  const char* name = nullptr;  // null: the id is not a known type
  size_t block_elems = 0;
  size_t block_bytes = 0;
  bool supported = false;  // weights of this type can be loaded and multiplied
};

// Traits of a type id; `name` is null for ids no file format version ever used.
TypeTraits type_traits(uint32_t id);
// "Q4_K", or "type 77" for an unknown id.
std::string type_name(uint32_t id);

inline constexpr size_t QK_K = 256;

}  // namespace ost::tensor
