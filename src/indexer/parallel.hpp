#pragma once
// Running one function on several threads at once, for the index builder.
#include <exception>
#include <thread>
#include <vector>

namespace ost {

// Calls f(w) for every w below workers, each on its own thread (the caller's thread takes w = 0),
// and returns when all have returned. The first exception thrown by any of them is rethrown.
template <class F>
void run_workers(unsigned workers, F&& f) {
  if (workers <= 1) {
    f(0u);
    return;
  }
  std::vector<std::exception_ptr> failed(workers);
  {
    std::vector<std::jthread> threads;
    threads.reserve(workers - 1);
    auto guarded = [&](unsigned w) {
      try {
        f(w);
      } catch (...) {
        failed[w] = std::current_exception();
      }
    };
    for (unsigned w = 1; w < workers; ++w) threads.emplace_back(guarded, w);
    guarded(0);
  }
  for (auto& e : failed)
    if (e) std::rethrow_exception(e);
}

}  // namespace ost
