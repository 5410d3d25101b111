#pragma once
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace ost::tensor {

// A fixed set of worker threads that split ranges of work with the calling thread. Workers spin
// briefly between jobs (the forward pass issues many short jobs back to back) and then sleep.
class ThreadPool {
 public:
  explicit ThreadPool(size_t threads);  // threads counts the caller; 0 means 1
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  size_t threads() const { return workers_.size() + 1; }
  // Calls fn(begin, end) over [0, n) in pieces of at most `chunk`, on every thread; returns when
  // all pieces are done. Not reentrant: one job at a time, and fn must not call run again.
  void run(size_t n, size_t chunk, const std::function<void(size_t, size_t)>& fn);

 private:
  void worker();
  // Claims and runs pieces of job `gen` until none is left or another job has started.
  void work(uint32_t gen);

  std::vector<std::thread> workers_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::atomic<uint32_t> generation_{0};
  std::atomic<bool> stop_{false};
  // The job's generation (high half) and its next unclaimed piece (low half), in one word, so
  // that a thread that wakes late can never claim a piece of a job it has not read.
  std::atomic<uint64_t> ticket_{0};
  std::atomic<size_t> done_{0};
  std::atomic<size_t> n_{0}, chunk_{1}, pieces_{0};
  std::atomic<const std::function<void(size_t, size_t)>*> fn_{nullptr};
};

// The pool the tensor operations use: as many threads as the machine has cores, unless
// set_num_threads chose another count.
ThreadPool& default_pool();
void set_num_threads(size_t threads);  // 0 restores the machine's core count
size_t num_threads();

}  // namespace ost::tensor
