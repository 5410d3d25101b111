// The worker pool: every piece runs once, whether the workers were spinning or asleep when the
// job came, and the pool shuts down from either state.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "tensor/thread_pool.hpp"

namespace ost::tensor {
namespace {

// Jobs back to back (workers polling), and jobs after pauses long enough for every worker to
// have gone to sleep; pieces of odd sizes.
TEST(ThreadPool, JobsAfterSpinningAndAfterSleeping) {
  for (size_t threads : {2, 4, 8}) {
    ThreadPool pool(threads);
    for (auto pause : {std::chrono::microseconds(0), std::chrono::microseconds(5000)}) {
      for (int round = 0; round < 20; ++round) {
        std::this_thread::sleep_for(pause);
        const size_t n = 1 + size_t(round) * 37;
        std::vector<std::atomic<int>> hits(n);
        pool.run(n, 1 + size_t(round) % 5, [&](size_t b, size_t e) {
          ASSERT_LT(b, e);
          ASSERT_LE(e, n);
          for (size_t i = b; i < e; ++i) hits[i]++;
        });
        for (size_t i = 0; i < n; ++i) ASSERT_EQ(hits[i], 1) << threads << " threads, " << i;
      }
    }
  }
}

// The workers really take part: with pieces that wait for each other, a job of as many pieces
// as threads completes only if every thread runs one at the same time.
TEST(ThreadPool, EveryThreadTakesPart) {
  for (size_t threads : {2, 5, 8}) {
    ThreadPool pool(threads);
    for (int round = 0; round < 3; ++round) {
      if (round == 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));  // all asleep
      std::atomic<size_t> arrived{0};
      std::mutex m;
      std::set<std::thread::id> ids;
      pool.run(threads, 1, [&](size_t, size_t) {
        {
          std::lock_guard lock(m);
          ids.insert(std::this_thread::get_id());
        }
        arrived++;
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (arrived.load() < threads && std::chrono::steady_clock::now() < give_up)
          std::this_thread::yield();
      });
      EXPECT_EQ(arrived.load(), threads);
      EXPECT_EQ(ids.size(), threads);
    }
  }
}

// Short jobs back to back on more threads than cores, alternating few and many pieces: a worker
// held up between reading one job's counter and claiming from it must never claim a piece of the
// next job (it would run that piece twice, or count a piece too many and leave the caller
// waiting for ever).
TEST(ThreadPool, LateWorkersNeverClaimFromTheNextJob) {
  std::atomic<bool> finished{false};
  std::thread watchdog([&] {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!finished.load() && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!finished.load()) {
      std::fprintf(stderr, "a job never finished\n");
      std::_Exit(1);
    }
  });
  const size_t threads = 4 * std::max(2u, std::thread::hardware_concurrency());
  ThreadPool pool(threads);
  std::vector<std::atomic<int>> hits(64);
  for (int job = 0; job < 300'000; ++job) {
    const size_t n = job % 2 ? 64 : 2;
    for (size_t i = 0; i < n; ++i) hits[i].store(0, std::memory_order_relaxed);
    pool.run(n, 1, [&](size_t b, size_t e) {
      for (size_t i = b; i < e; ++i) hits[i].fetch_add(1, std::memory_order_relaxed);
    });
    size_t wrong = 0;
    while (wrong < n && hits[wrong].load() == 1) ++wrong;
    if (wrong < n) {
      ADD_FAILURE() << "job " << job << ": piece " << wrong << " ran " << hits[wrong].load()
                    << " times";
      break;
    }
  }
  finished = true;
  watchdog.join();
}

TEST(ThreadPool, ShutsDownWhileWorkersSpinOrSleep) {
  for (int sleep_ms : {0, 5}) {
    auto pool = std::make_unique<ThreadPool>(6);
    std::atomic<int> sum{0};
    pool->run(100, 3, [&](size_t b, size_t e) { sum += int(e - b); });
    std::this_thread::sleep_for(std::chrono::milliseconds(sleep_ms));
    pool.reset();  // joins every worker; a lost wake-up would hang here
    EXPECT_EQ(sum, 100);
  }
}

}  // namespace
}  // namespace ost::tensor
