#include "app/runtime.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace ost {
namespace {

// A queue served by threads. Worker queues have a fixed count; the blocking pool starts a new
// thread whenever no idle one is waiting, up to its bound, and keeps idle ones for reuse. A body
// that waits on a peer that never answers holds its thread, so the bound is large: only when
// that many bodies block at once do further ones wait in the queue.
class Pool {
 public:
  // fixed > 0: that many threads. fixed == 0: a growing pool of at most `bound` threads.
  explicit Pool(unsigned fixed, std::size_t bound = 0) : bound_(fixed > 0 ? fixed : bound) {
    for (unsigned i = 0; i < fixed; ++i) start_thread();
    growing_ = fixed == 0;
  }
  void push(std::function<void()> job) {
    std::unique_lock<std::mutex> l(m_);
    jobs_.push_back(std::move(job));
    if (growing_ && idle_ < jobs_.size() && threads_ < bound_) start_thread();
    cv_.notify_one();
  }

 private:
  void start_thread() {
    try {
      std::thread([this] { loop(); }).detach();
      ++threads_;
    } catch (const std::system_error&) {
      // The system has no thread to spare: the job waits for one of the running threads.
    }
  }
  void loop() {
    std::unique_lock<std::mutex> l(m_);
    for (;;) {
      ++idle_;
      cv_.wait(l, [&] { return !jobs_.empty(); });
      --idle_;
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      l.unlock();
      job();
      l.lock();
    }
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::size_t idle_ = 0;
  std::size_t threads_ = 0;
  const std::size_t bound_;
  bool growing_ = false;
};

// Pools live for the process: their threads end with it, as nothing runs at exit.
Pool& workers() {
  static Pool* p = new Pool(std::max(2u, std::min(4u, std::thread::hardware_concurrency())));
  return *p;
}
Pool& blocking() {
  static Pool* p = new Pool(0, kBlockingPoolBound);
  return *p;
}

}  // namespace

void spawn_task(std::function<void()> task) { workers().push(std::move(task)); }

void run_on_blocking_pool(std::function<void()> body, std::function<void(bool)> done) {
  blocking().push([body = std::move(body), done = std::move(done)] {
    bool ok = true;
    try {
      body();
    } catch (...) {
      ok = false;
    }
    done(ok);
  });
}

}  // namespace ost
