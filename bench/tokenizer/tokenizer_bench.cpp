// Load time and encode throughput of one tokenizer.json on one text file.
//   tokenizer-bench TOKENIZER_JSON TEXT_FILE
// Prints one JSON object: {"load_ms": median load time, "mb_per_s": encode throughput, "ids": n}.
// The text is encoded whole, once per round, until at least two seconds have passed.
#include <algorithm>
#include <chrono>
#include <iostream>
#include <nlohmann/json.hpp>
#include <vector>

#include "common/files.hpp"
#include "tokenizer/tokenizer.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: tokenizer-bench TOKENIZER_JSON TEXT_FILE\n";
    return 1;
  }
  using clock = std::chrono::steady_clock;
  auto text = ost::read_file(argv[2]);
  if (!text) {
    std::cerr << text.error() << "\n";
    return 1;
  }
  std::vector<double> loads;
  std::shared_ptr<ost::Tokenizer> tok;
  for (int i = 0; i < 5; ++i) {
    auto t0 = clock::now();
    auto t = ost::tokenizer_load(argv[1]);
    auto t1 = clock::now();
    if (!t) {
      std::cerr << t.error() << "\n";
      return 1;
    }
    loads.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    tok = *t;
  }
  std::sort(loads.begin(), loads.end());
  std::size_t n_ids = 0;
  double bytes = 0;
  auto start = clock::now();
  double secs = 0;
  while (secs < 2.0) {
    auto ids = ost::tokenizer_encode(*tok, *text, false);
    if (!ids) {
      std::cerr << ids.error() << "\n";
      return 1;
    }
    n_ids = ids->size();
    bytes += static_cast<double>(text->size());
    secs = std::chrono::duration<double>(clock::now() - start).count();
  }
  nlohmann::json out{
      {"load_ms", loads[loads.size() / 2]}, {"mb_per_s", bytes / 1e6 / secs}, {"ids", n_ids}};
  std::cout << out.dump() << "\n";
  return 0;
}
