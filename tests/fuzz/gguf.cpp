// The GGUF reader: any bytes give an error or a header whose tensors lie inside the file at
// aligned addresses and decode in full; a header that passes goes on to the model loader.
#include <algorithm>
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
  auto model = ost::llama::load_llama_model(*content, file, ComputeDevice::cpu());
  if (!model) return 0;
  // A small model that loads runs one step over its first tokens: the forward pass checks every
  // shape it meets before reading, so a damaged file gives an error, never a read out of bounds.
  if (size > 64 * 1024 || model->token_embedding.vocab() == 0) return 0;
  const uint32_t last = uint32_t(std::min<size_t>(model->token_embedding.vocab(), 3) - 1);
  auto ids = ost::tensor::tensor_from_host_u32({0, last}, {1, 2});
  if (!ids) std::abort();
  (void)ost::llama::llama_forward(*model, *ids, 0);
  return 0;
}
