// The GGUF reader: any bytes give an error or a header whose tensors lie inside the file at
// aligned addresses and decode in full; a header that passes goes on to the model loader.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "cuda_llama/model.hpp"
#include "tensor/gguf.hpp"
#include "tensor/qweight.hpp"

using namespace ost::tensor;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto file = MappedFile::from_bytes(std::vector<uint8_t>(data, data + size));
  auto content = gguf_read_content(*file);
  if (!content) return 0;
  for (const auto& [key, value] : content->metadata) (void)gguf_value_text(value);
  for (const GgufTensorInfo& info : content->tensors) {
    if (content->data_start + info.offset + info.nbytes > size) std::abort();
    auto t = gguf_load_tensor(*content, file, info.name, ComputeDevice::cpu());
    if (!t) continue;
    // Blocks are read in place: every tensor starts on an 8-byte boundary of the buffer.
    if (reinterpret_cast<uintptr_t>(t->data) % 8 != 0) std::abort();
    if (t->elems() == 0) std::abort();
    if (t->elems() <= (size_t(1) << 20)) {
      auto d = quantized_tensor_dequantize(*t, ComputeDevice::cpu());
      if (!d || d->elems() != t->elems()) std::abort();
    }
    (void)quantized_weight_new(*t);
  }
  (void)ost::llama::load_llama_model(*content, file, ComputeDevice::cpu());
  return 0;
}
