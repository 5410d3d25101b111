#include "tensor/thread_pool.hpp"

#include <chrono>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define OST_PAUSE() _mm_pause()
#else
#define OST_PAUSE() std::this_thread::yield()
#endif

namespace ost::tensor {

namespace {
// How long an idle worker keeps polling for the next job before it sleeps. Within a decoded
// token jobs follow each other within microseconds; between tokens the caller samples and
// returns, which takes well under this. Sleeping and waking costs tens of microseconds.
constexpr auto kSpinTime = std::chrono::microseconds(400);
// The low half of the ticket while a job is being set up: above any piece number.
constexpr uint64_t kClosed = 0xffffffffu;
}  // namespace

ThreadPool::ThreadPool(size_t threads) {
  if (threads == 0) threads = 1;
  workers_.reserve(threads - 1);
  for (size_t i = 1; i < threads; ++i) workers_.emplace_back([this] { worker(); });
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
    generation_.fetch_add(1);
  }
  cv_.notify_all();
  for (auto& t : workers_) t.join();
}

void ThreadPool::work(uint32_t gen) {
  for (;;) {
    uint64_t t = ticket_.load(std::memory_order_acquire);
    if (uint32_t(t >> 32) != gen) return;
    const size_t pieces = pieces_.load(std::memory_order_acquire);
    const size_t n = n_.load(std::memory_order_acquire);
    const size_t chunk = chunk_.load(std::memory_order_acquire);
    const RangeFn* fn = fn_.load(std::memory_order_acquire);
    size_t piece = size_t(t & 0xffffffffu);
    if (piece >= pieces) return;
    // The claim succeeds only while the word still belongs to this job, so the values read
    // above are this job's.
    if (!ticket_.compare_exchange_weak(t, t + 1, std::memory_order_acq_rel)) continue;
    const size_t begin = piece * chunk;
    (*fn)(begin, std::min(begin + chunk, n));
    done_.fetch_add(1, std::memory_order_acq_rel);
  }
}

void ThreadPool::worker() {
  using Clock = std::chrono::steady_clock;
  uint32_t seen = 0;
  for (;;) {
    // Poll for a while: the next job usually follows within microseconds. The clock is read
    // only every so often; on a machine with more runnable threads than cores the poll yields.
    const auto until = Clock::now() + kSpinTime;
    for (unsigned i = 1; generation_.load(std::memory_order_acquire) == seen; ++i) {
      OST_PAUSE();
      if (i % 64 == 0) {
        if (Clock::now() >= until) break;
        if (i % 1024 == 0) std::this_thread::yield();
      }
    }
    if (generation_.load(std::memory_order_acquire) == seen) {
      std::unique_lock lock(mutex_);
      // Announced before the last look at the generation: the caller either sees a sleeper
      // and wakes it, or this thread sees the new job (both accesses are sequentially
      // consistent).
      sleepers_.fetch_add(1, std::memory_order_seq_cst);
      cv_.wait(lock, [&] { return generation_.load(std::memory_order_seq_cst) != seen; });
      sleepers_.fetch_sub(1, std::memory_order_relaxed);
    }
    seen = generation_.load(std::memory_order_acquire);
    if (stop_) return;
    work(seen);
  }
}

void ThreadPool::run(size_t n, size_t chunk, RangeFn fn) {
  if (n == 0) return;
  if (chunk == 0) chunk = 1;
  const size_t pieces = (n + chunk - 1) / chunk;
  if (workers_.empty() || pieces == 1 || pieces >= kClosed) {
    fn(0, n);
    return;
  }
  const uint32_t gen = generation_.load(std::memory_order_relaxed) + 1;
  // Close the counter before the job's values change: a worker still in the last job may have
  // read its counter and be about to claim from it. Its claim now fails, and one that reads any
  // of the values below also sees the counter closed. The job opens it again at piece 0.
  ticket_.store((uint64_t(gen) << 32) | kClosed, std::memory_order_seq_cst);
  fn_.store(&fn, std::memory_order_release);
  n_.store(n, std::memory_order_release);
  chunk_.store(chunk, std::memory_order_release);
  pieces_.store(pieces, std::memory_order_release);
  done_.store(0, std::memory_order_release);
  ticket_.store(uint64_t(gen) << 32, std::memory_order_release);
  generation_.store(gen, std::memory_order_seq_cst);
  if (sleepers_.load(std::memory_order_seq_cst) != 0) {
    // Taking the lock orders this wake after any sleeper's last look at the generation.
    { std::lock_guard lock(mutex_); }
    cv_.notify_all();
  }
  work(gen);
  for (unsigned i = 1; done_.load(std::memory_order_acquire) != pieces; ++i) {
    OST_PAUSE();
    if (i % 1024 == 0) std::this_thread::yield();
  }
}

namespace {
std::mutex g_pool_mutex;
std::unique_ptr<ThreadPool> g_pool;
size_t machine_threads() {
  size_t n = std::thread::hardware_concurrency();
  return n ? n : 1;
}
}  // namespace

ThreadPool& default_pool() {
  std::lock_guard lock(g_pool_mutex);
  if (!g_pool) g_pool = std::make_unique<ThreadPool>(machine_threads());
  return *g_pool;
}

void set_num_threads(size_t threads) {
  std::lock_guard lock(g_pool_mutex);
  g_pool = std::make_unique<ThreadPool>(threads ? threads : machine_threads());
}

size_t num_threads() { return default_pool().threads(); }

}  // namespace ost::tensor
