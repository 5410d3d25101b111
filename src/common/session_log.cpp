/*
 * Appends timestamped lines to the session log: each append opens the file in append mode, reads
 * the replaceable clock under its own mutex and writes one formatted line, all inside the session
 * log lock so lines from threads of this process do not interleave.
 */
#include "common/session_log.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <mutex>

#include "common/paths.hpp"

namespace ost {

GuardedUnit& session_log_lock() {
  static GuardedUnit lock;
  return lock;
}

static std::int64_t system_seconds() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
               .count();
  return s < 0 ? 0 : s;
}

static std::mutex clock_mutex;
static std::function<std::int64_t()>& clock_fn() {
  static std::function<std::int64_t()> fn = system_seconds;
  return fn;
}

void set_log_clock(std::function<std::int64_t()> clock) {
  std::lock_guard<std::mutex> l(clock_mutex);
  // An empty function restores the system clock, so passing nullptr undoes a test's replacement.
  clock_fn() = clock ? std::move(clock) : std::function<std::int64_t()>(system_seconds);
}

std::string format_log_line(std::string_view message, std::int64_t unix_seconds) {
  std::uint64_t s = unix_seconds < 0 ? 0 : static_cast<std::uint64_t>(unix_seconds);
  // Shifts by nine hours and wraps at a day: 0 gives [09:00:00], and 54000 (15:00 UTC) gives
  // [00:00:00].
  std::uint64_t h = (s / 3600 + 9) % 24, m = (s / 60) % 60, sec = s % 60;
  return fmt::format("[{:02}:{:02}:{:02}] {}\n", h, m, sec, message);
}

void append_session_log(std::string_view message) {
  session_log_lock().with([&] {
    auto path = logs_dir() / kSessionLogName;
    std::FILE* f = std::fopen(path.c_str(), "ab");
    if (!f) return;
    std::int64_t now;
    {
      std::lock_guard<std::mutex> l(clock_mutex);
      now = clock_fn()();
    }
    std::string line = format_log_line(message, now);
    std::fwrite(line.data(), 1, line.size(), f);
    std::fclose(f);
  });
}

}  // namespace ost
