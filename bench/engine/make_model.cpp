// Writes a model with the shapes of a 1.1B-parameter LLaMA (TinyLlama's) and random weights in
// one of the quantized mixes the benchmark compares: Q4_0, Q8_0 or Q4_K_M. The file carries the
// usual llama.* metadata and the LLaMA-2 vocabulary as tokenizer.ggml.* keys, so that the peer
// engine of the benchmark reads the very same file.
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cuda_llama/llama_file.hpp"

namespace {

using namespace ost::test;

constexpr uint32_t kContext = 4096;

std::string u32(uint32_t v) { return GgufWriter::pod(v); }

// tokenizer.ggml.* from a LLaMA-2 tokenizer.json: tokens by id, a score falling with the id for
// ordinary pieces (the order in which SentencePiece prefers them), and the token kinds: 2 unknown,
// 3 control, 6 byte, 1 ordinary.
bool add_vocabulary(GgufWriter& w, const std::string& path, uint32_t vocab) {
  std::ifstream in(path);
  if (!in) return false;
  nlohmann::json j = nlohmann::json::parse(in, nullptr, false);
  if (j.is_discarded() || !j.contains("model") || !j["model"].contains("vocab")) return false;
  std::vector<std::string> tokens(vocab);
  for (auto& [text, id] : j["model"]["vocab"].items()) {
    uint32_t i = id.get<uint32_t>();
    if (i < vocab) tokens[i] = text;
  }
  std::string t = u32(uint32_t(GgufType::String)) + GgufWriter::pod(uint64_t(vocab));
  std::string s = u32(uint32_t(GgufType::F32)) + GgufWriter::pod(uint64_t(vocab));
  std::string k = u32(uint32_t(GgufType::I32)) + GgufWriter::pod(uint64_t(vocab));
  for (uint32_t i = 0; i < vocab; ++i) {
    if (tokens[i].empty()) return false;
    const std::string& tok = tokens[i];
    int32_t kind = 1;
    if (i == 0) {
      kind = 2;
    } else if (i <= 2) {
      kind = 3;
    } else if (tok.size() == 6 && tok.starts_with("<0x") && tok.back() == '>') {
      kind = 6;
    }
    t += GgufWriter::str(tok);
    s += GgufWriter::pod(kind == 1 ? -float(i) : 0.0f);
    k += GgufWriter::pod(kind);
  }
  w.add_string("tokenizer.ggml.model", "llama");
  w.add_string("tokenizer.ggml.pre", "default");
  w.add_raw("tokenizer.ggml.tokens", GgufType::Array, t);
  w.add_raw("tokenizer.ggml.scores", GgufType::Array, s);
  w.add_raw("tokenizer.ggml.token_type", GgufType::Array, k);
  w.add_u32("tokenizer.ggml.bos_token_id", 1);
  w.add_u32("tokenizer.ggml.eos_token_id", 2);
  w.add_u32("tokenizer.ggml.unknown_token_id", 0);
  w.add_raw("tokenizer.ggml.add_bos_token", GgufType::Bool, std::string(1, '\1'));
  w.add_raw("tokenizer.ggml.add_eos_token", GgufType::Bool, std::string(1, '\0'));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: engine-make-model Q4_0|Q8_0|Q4_K_M TOKENIZER.json OUT.gguf\n");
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
  GgufWriter w = llama_file(s);
  w.add_string("general.name", "bench-tiny-llama-" + mix);
  w.add_u32("llama.context_length", kContext);
  w.add_u32("llama.vocab_size", s.vocab);
  if (!add_vocabulary(w, argv[2], s.vocab)) {
    std::fprintf(stderr, "cannot read the vocabulary from %s\n", argv[2]);
    return 1;
  }
  if (!w.write(argv[3])) {
    std::fprintf(stderr, "cannot write %s\n", argv[3]);
    return 1;
  }
  return 0;
}
