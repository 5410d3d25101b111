// Time to the first new token of a long prompt through the generation path of the chat command:
// the model goes into the slot as a CPU load puts it there, then quant_generate runs with a budget
// of one token. The prompt is a text of N ids (BOS included).
//   engine-first-token MODEL.gguf [--threads N] [--prompt N]
// The tokenizer file must lie next to the model, as for a load.
#include <fmt/format.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "quant_ai/generate.hpp"
#include "quant_ai/model_slot.hpp"
#include "tensor/thread_pool.hpp"

using namespace ost;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: engine-first-token MODEL.gguf [--threads N] [--prompt N]\n", stderr);
    return 2;
  }
  const std::string path = argv[1];
  size_t threads = 0, want = 1000;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--threads") {
      threads = std::stoul(argv[i + 1]);
    } else if (a == "--prompt") {
      want = std::stoul(argv[i + 1]);
    } else {
      std::fprintf(stderr, "unknown option %s\n", a.c_str());
      return 2;
    }
  }
  tensor::set_num_threads(threads);
  auto loaded = load_gguf_model(path, false);
  if (!loaded) {
    std::fprintf(stderr, "%s\n", loaded.error().c_str());
    return 1;
  }
  *QUANT.lock() = std::move(*loaded);
  // "the" is one id with its leading space, so each word adds one id to the BOS.
  std::string text;
  size_t n = 0;
  {
    auto slot = QUANT.lock();
    for (size_t words = want > 1 ? want - 1 : 0;;) {
      text.clear();
      for (size_t w = 0; w < words; ++w) text += w ? " the" : "the";
      auto ids = tokenizer_encode(*(*slot)->tokenizer, text, true);
      if (!ids) {
        std::fprintf(stderr, "Tokenize: %s\n", ids.error().c_str());
        return 1;
      }
      n = ids->size();
      if (n == want || n > want + words || words == 0) break;
      words = n < want ? words + (want - n) : words - std::min(words, n - want);
    }
  }
  auto t0 = Clock::now();
  auto reply = quant_generate(text, 1);
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  if (!reply) {
    std::fprintf(stderr, "%s\n", reply.error().c_str());
    return 1;
  }
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("threads %zu prompt_ids %zu first_token_s %.3f peak_rss_mb %.1f\n",
              tensor::num_threads(), n, seconds, double(ru.ru_maxrss) / 1024.0);
  return 0;
}
