// Writes a model with the shapes of a 1.1B-parameter LLaMA (TinyLlama's) and random weights in
// one of the quantized mixes the benchmark compares: Q4_0, Q8_0 or Q4_K_M.
#include <cstdio>
#include <string>

#include "cuda_llama/llama_file.hpp"

int main(int argc, char** argv) {
  using namespace ost::testing;
  if (argc != 3) {
    std::fprintf(stderr, "usage: engine-make-model Q4_0|Q8_0|Q4_K_M OUT.gguf\n");
    return 2;
  }
  const std::string mix = argv[1];
  LlamaFileOptions s;
  s.n_embd = 2048;
  s.n_layer = 22;
  s.n_head = 32;
  s.n_kv_head = 4;
  s.n_ff = 5632;
  s.vocab = 32000;
  s.rope_dim = 64;
  s.weight_scale = 0.02f;
  if (mix == "Q4_0") {
    s.matrix_type = ElemType::Q4_0;
    s.output_type = ElemType::Q6_K;
  } else if (mix == "Q8_0") {
    s.matrix_type = ElemType::Q8_0;
  } else if (mix == "Q4_K_M") {
    s.matrix_type = ElemType::Q4_K;
    s.output_type = ElemType::Q6_K;
    s.attn_v_type = ElemType::Q6_K;
    s.ffn_down_type = ElemType::Q6_K;
  } else {
    std::fprintf(stderr, "unknown mix %s\n", mix.c_str());
    return 2;
  }
  if (!llama_file(s).write(argv[2])) {
    std::fprintf(stderr, "cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}
