#pragma once
// The async runtime of the command layer: a few worker threads run command tasks; bodies that
// block run on a growing pool of threads, so no worker waits while a body works.
#include <cstddef>
#include <functional>

namespace ost {

// The most threads the blocking pool runs at once; one body holds one thread for its whole run.
inline constexpr std::size_t kBlockingPoolBound = 512;

// Runs a task on one of the runtime's worker threads.
void spawn_task(std::function<void()> task);

// Runs body once on a blocking-pool thread (a new one when none is idle and the pool is below its
// bound; otherwise the body waits for a free thread), then done(true) when it returned and
// done(false) when it threw (the body's "panic"). done runs on the pool thread; the worker that
// started the body is free meanwhile.
void run_on_blocking_pool(std::function<void()> body, std::function<void(bool ok)> done);

}  // namespace ost
