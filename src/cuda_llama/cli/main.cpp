// ostrelle-llama: runs a GGUF model from the command line.
//   ostrelle-llama logits MODEL.gguf --ids 1,2,3 [--threads N] [--batch] --out FILE
//   ostrelle-llama bench MODEL.gguf [--threads N] [--tokens N] [--prompt N[,N...]] [--depth N]
#include <fmt/format.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "cuda_llama/model.hpp"
#include "tensor/cpu_level.hpp"
#include "tensor/thread_pool.hpp"

namespace {

using namespace ost;
using Clock = std::chrono::steady_clock;

// Prints both command forms to stderr and returns 2; main passes that straight out as the exit
// status for any command line it cannot use.
int usage() {
  std::fputs(
      "usage: ostrelle-llama logits MODEL.gguf --ids 1,2,3 [--threads N] [--batch] --out FILE\n"
      "       ostrelle-llama bench MODEL.gguf [--threads N] [--tokens N] [--prompt N[,N...]]"
      " [--depth N]\n",
      stderr);
  return 2;
}

// Sums user and system time of the whole process, so time spent by every pool thread counts; bench
// divides a token count by the difference of two readings.
double cpu_seconds() {
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Pairs the model with the wall time from opening the file to finished weights, which bench
// reports as load_s.
struct Loaded {
  llama::LlamaModel model;
  double seconds = 0;
};

// Each stage's error text is prefixed with the stage's name. The mapped file is handed to
// load_llama_model along with the parsed content, and the weights go to the CPU device.
std::expected<Loaded, std::string> load(const std::string& path) {
  auto t0 = Clock::now();
  auto file = tensor::MappedFile::open(path);
  if (!file) return std::unexpected(fmt::format("Open: {}", file.error()));
  auto content = tensor::gguf_read_content(**file);
  if (!content) return std::unexpected(fmt::format("GGUF parse: {}", content.error()));
  auto model = llama::load_llama_model(std::move(*content), *file, tensor::ComputeDevice::cpu());
  if (!model) return std::unexpected(fmt::format("Load weights: {}", model.error()));
  return Loaded{std::move(*model), seconds_since(t0)};
}

// Wraps the ids as a single batch row (shape 1 x n) and runs one forward pass starting at position
// pos. The model's cache carries over between calls, and a call at position 0 starts it over.
std::expected<tensor::Tensor, std::string> step(llama::LlamaModel& m,
                                                const std::vector<uint32_t>& ids, size_t pos) {
  auto t = tensor::tensor_from_host_u32(ids, {1, ids.size()});
  if (!t) return std::unexpected(t.error());
  return llama::llama_forward(m, *t, pos);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  const std::string cmd = argv[1], path = argv[2];
  std::vector<uint32_t> ids;
  std::string out;
  size_t threads = 0, tokens = 64, depth = 0;
  std::vector<size_t> prompts{64};
  bool batch = false;
  for (int i = 3; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    // Splits a comma list into numbers, so "128,512" gives {128, 512}. After the last item p
    // passes the end of the string, which ends the loop.
    auto numbers = [&]() {
      std::string list = next();
      std::vector<size_t> v;
      size_t p = 0;
      while (p < list.size()) {
        size_t q = list.find(',', p);
        if (q == std::string::npos) q = list.size();
        v.push_back(std::stoul(list.substr(p, q - p)));
        p = q + 1;
      }
      return v;
    };
    if (a == "--ids") {
      for (size_t v : numbers()) ids.push_back(uint32_t(v));
    } else if (a == "--threads") {
      threads = std::stoul(next());
    } else if (a == "--tokens") {
      tokens = std::stoul(next());
    } else if (a == "--prompt") {
      prompts = numbers();
      // Zero lengths are dropped because llama_forward rejects a step with no positions.
      std::erase(prompts, size_t(0));
    } else if (a == "--depth") {
      depth = std::stoul(next());
    } else if (a == "--batch") {
      batch = true;
    } else if (a == "--out") {
      out = next();
    } else {
      return usage();
    }
  }
  tensor::set_num_threads(threads);

  auto loaded = load(path);
  if (!loaded) {
    std::fprintf(stderr, "%s\n", loaded.error().c_str());
    return 1;
  }
  llama::LlamaModel& model = loaded->model;

  if (cmd == "logits") {
    if (ids.empty() || out.empty()) return usage();
    std::expected<tensor::Tensor, std::string> logits;
    // With --batch, all ids go in one call at position 0. Otherwise each id goes in its own call
    // at the next position, so the cache grows one row per call. Either way the returned logits
    // are those of the last position only.
    if (batch) {
      logits = step(model, ids, 0);
    } else {
      for (size_t p = 0; p < ids.size(); ++p) {
        logits = step(model, {ids[p]}, p);
        // On the first failed call logits keeps the error, which the check below reports.
        if (!logits) break;
      }
    }
    if (!logits) {
      std::fprintf(stderr, "Forward: %s\n", logits.error().c_str());
      return 1;
    }
    // The file holds the raw floats of the 1 x vocabulary logits in host byte order, with no
    // header.
    std::ofstream f(out, std::ios::binary);
    f.write(reinterpret_cast<const char*>(logits->data<float>()),
            std::streamsize(logits->elems() * sizeof(float)));
    if (!f) {
      std::fprintf(stderr, "cannot write %s\n", out.c_str());
      return 1;
    }
    return 0;
  }

  if (cmd == "bench") {
    const uint32_t vocab = uint32_t(model.token_embedding.vocab());
    // Gives spread-out ids that are always below the vocabulary size. With a vocabulary of 32000,
    // i = 5 gives (1 + 39595) % 32000 = 7596.
    auto id_at = [&](size_t i) { return uint32_t((1 + i * 7919) % vocab); };
    auto fail = [](const std::string& e) {
      std::fprintf(stderr, "Forward: %s\n", e.c_str());
      return 1;
    };
    // Context of `depth` positions from position 0, fed in calls of up to 512 ids.
    auto fill = [&]() -> std::expected<void, std::string> {
      // With depth 1200 there are three calls: 512 ids at 0, 512 at 512 and 176 at 1024. The first
      // call is at position 0, so it also empties the cache.
      for (size_t at = 0; at < depth; at += 512) {
        std::vector<uint32_t> chunk;
        for (size_t i = at; i < std::min(depth, at + 512); ++i) chunk.push_back(id_at(i));
        if (auto r = step(model, chunk, at); !r) return std::unexpected(r.error());
      }
      return {};
    };
    // Prompt: one call of n positions after the context. Without a context one warm-up call of
    // up to 64 ids goes first: it touches every weight once, as any longer call would.
    std::vector<double> prompt_tps;
    // The warm-up runs only without a context, because with one, fill already runs before each
    // timed prompt.
    if (depth == 0 && !prompts.empty()) {
      std::vector<uint32_t> w(std::min<size_t>(64, prompts.front()));
      for (size_t i = 0; i < w.size(); ++i) w[i] = id_at(i);
      if (auto r = step(model, w, 0); !r) return fail(r.error());
    }
    for (size_t n : prompts) {
      std::vector<uint32_t> p(n);
      for (size_t i = 0; i < n; ++i) p[i] = id_at(depth + i);
      // Each prompt length refills the context, since the previous prompt's positions were
      // appended to the cache. The refill lies outside the timed span.
      if (depth > 0) {
        if (auto r = fill(); !r) return fail(r.error());
      }
      auto t0 = Clock::now();
      if (auto r = step(model, p, depth); !r) return fail(r.error());
      prompt_tps.push_back(double(n) / seconds_since(t0));
    }
    // Decode: one token per call, the cache growing from the context (one warm-up step first
    // when there is none).
    double decode_tps = 0, decode_cpu_tps = 0;
    if (tokens > 0) {
      // After this warm-up, the first decode step is again at position 0 and starts the cache
      // over.
      if (depth == 0) {
        if (auto r = step(model, {id_at(0)}, 0); !r) return fail(r.error());
      } else if (auto r = fill(); !r) {
        return fail(r.error());
      }
      const double cpu0 = cpu_seconds();
      auto t0 = Clock::now();
      for (size_t i = 0; i < tokens; ++i) {
        if (auto r = step(model, {id_at(depth + i)}, depth + i); !r) return fail(r.error());
      }
      decode_tps = double(tokens) / seconds_since(t0);
      decode_cpu_tps = double(tokens) / (cpu_seconds() - cpu0);
    }
    // ru_maxrss is in kilobytes on Linux, so dividing it by 1024 gives peak_rss_mb.
    struct rusage ru {};
    getrusage(RUSAGE_SELF, &ru);
    // Tokens per second of processor time (all threads together): on a busy machine this
    // tracks the work done better than wall time, though only at one thread is it comparable.
    // prompt_tps is the first prompt length's rate; promptN_tps names each length.
    std::string line = fmt::format(
        "threads {} load_s {:.3f} decode_tps {:.2f} prompt_tps {:.2f} peak_rss_mb {:.1f} "
        "decode_cpu_tps {:.2f} depth {}",
        tensor::num_threads(), loaded->seconds, decode_tps,
        prompt_tps.empty() ? 0.0 : prompt_tps.front(), double(ru.ru_maxrss) / 1024.0,
        decode_cpu_tps, depth);
    // prompt_tps has one rate for each entry of prompts, because every loop pass either pushes a
    // rate or returns.
    for (size_t i = 0; i < prompts.size(); ++i)
      line += fmt::format(" prompt{}_tps {:.2f}", prompts[i], prompt_tps[i]);
    line += fmt::format(" kernels {}", tensor::cpu_level_name(tensor::cpu_level()));
    std::printf("%s\n", line.c_str());
    return 0;
  }
  // An unknown command is reported only after the model has been loaded.
  return usage();
}
