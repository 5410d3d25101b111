/*
 * Looks up the traits of a GGUF element-type id in a fixed table whose position is the id, and
 * formats a name for any id. Ids past the end of the table yield default traits with a null name.
 */
#include "tensor/types.hpp"

#include <fmt/format.h>

#include <array>

namespace ost::tensor {

namespace {
struct Entry {
  const char* name;
  size_t elems;
  size_t bytes;
  bool supported;
};
// Each entry's position is its type id, so the order must match the ids in ElemType. Entries with
// zero sizes still carry a name, so type_name prints it rather than the numeric fallback.
constexpr std::array<Entry, 43> kTable = {{
    {"F32", 1, 4, true},         {"F16", 1, 2, true},         {"Q4_0", 32, 18, true},
    {"Q4_1", 32, 20, true},      {"Q4_2", 0, 0, false},       {"Q4_3", 0, 0, false},
    {"Q5_0", 32, 22, true},      {"Q5_1", 32, 24, true},      {"Q8_0", 32, 34, true},
    {"Q8_1", 32, 36, false},     {"Q2_K", 256, 84, true},     {"Q3_K", 256, 110, true},
    {"Q4_K", 256, 144, true},    {"Q5_K", 256, 176, true},    {"Q6_K", 256, 210, true},
    {"Q8_K", 256, 292, false},   {"IQ2_XXS", 256, 66, false}, {"IQ2_XS", 256, 74, false},
    {"IQ3_XXS", 256, 98, false}, {"IQ1_S", 256, 50, false},   {"IQ4_NL", 32, 18, false},
    {"IQ3_S", 256, 110, false},  {"IQ2_S", 256, 82, false},   {"IQ4_XS", 256, 136, false},
    {"I8", 1, 1, false},         {"I16", 1, 2, false},        {"I32", 1, 4, false},
    {"I64", 1, 8, false},        {"F64", 1, 8, false},        {"IQ1_M", 256, 56, false},
    {"BF16", 1, 2, true},        {"Q4_0_4_4", 0, 0, false},   {"Q4_0_4_8", 0, 0, false},
    {"Q4_0_8_8", 0, 0, false},   {"TQ1_0", 256, 54, false},   {"TQ2_0", 256, 66, false},
    {"IQ4_NL_4_4", 0, 0, false}, {"IQ4_NL_4_8", 0, 0, false}, {"IQ4_NL_8_8", 0, 0, false},
    {"MXFP4", 32, 17, false},    {"NVFP4", 64, 36, false},    {"Q1_0", 128, 18, false},
    {"Q2_0", 64, 18, false},
}};
}  // namespace

TypeTraits type_traits(uint32_t id) {
  // An out-of-range id returns the default TypeTraits: null name, zero sizes, unsupported.
  if (id >= kTable.size()) return {};
  const Entry& e = kTable[id];
  return {e.name, e.elems, e.bytes, e.supported};
}

std::string type_name(uint32_t id) {
  TypeTraits t = type_traits(id);
  // A null name means the id was past the table. For example, id 77 gives "type 77", and id 12
  // gives its table name.
  return t.name ? std::string(t.name) : fmt::format("type {}", id);
}

}  // namespace ost::tensor
