#pragma once
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

namespace ost::tensor {

// A borrowed reference to a callable taking (begin, end): no copy, no allocation. It must not
// outlive the callable it was made from.
class RangeFn {
 public:
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, RangeFn>)
  RangeFn(F&& f)  // NOLINT(google-explicit-constructor): lambdas convert where a job is taken
      : obj_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* o, size_t b, size_t e) { (*static_cast<std::remove_reference_t<F>*>(o))(b, e); }) {}
  void operator()(size_t begin, size_t end) const { call_(obj_, begin, end); }

 private:
  void* obj_;
  void (*call_)(void*, size_t, size_t);
};

// A fixed set of worker threads that split ranges of work with the calling thread. A job costs
// one barrier: the caller returns once every piece is done. Between jobs the workers spin for a
// short while (the forward pass issues many short jobs back to back) and then sleep; nothing is
// allocated per job.
class ThreadPool {
 public:
  explicit ThreadPool(size_t threads);  // threads counts the caller; 0 means 1
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  size_t threads() const { return workers_.size() + 1; }
  // Calls fn(begin, end) over [0, n) in pieces of at most `chunk`, on every thread; returns when
  // all pieces are done. Pieces are handed out in order from a shared counter, so a thread that
  // was held up by another process simply takes fewer. Not reentrant: one job at a time, and fn
  // must not call run again.
  void run(size_t n, size_t chunk, RangeFn fn);

 private:
  void worker();
  // Claims and runs pieces of job `gen` until none is left or another job has started.
  void work(uint32_t gen);

  std::vector<std::thread> workers_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::atomic<uint32_t> generation_{0};
  std::atomic<uint32_t> sleepers_{0};  // workers waiting on cv_ (or about to)
  std::atomic<bool> stop_{false};
  // The job's generation (high half) and its next unclaimed piece (low half), in one word, so
  // that a thread that wakes late can never claim a piece of a job it has not read.
  std::atomic<uint64_t> ticket_{0};
  std::atomic<size_t> done_{0};
  std::atomic<size_t> n_{0}, chunk_{1}, pieces_{0};
  std::atomic<const RangeFn*> fn_{nullptr};
};

// The pool the tensor operations use: as many threads as the machine has cores, unless
// set_num_threads chose another count.
ThreadPool& default_pool();
void set_num_threads(size_t threads);  // 0 restores the machine's core count
size_t num_threads();

}  // namespace ost::tensor
