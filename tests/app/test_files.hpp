#pragma once
#include <filesystem>
#include <string>

#include "app/history.hpp"
#include "common/files.hpp"
#include "common/paths.hpp"
#include "common/session_log.hpp"

namespace ost::testing {

inline std::filesystem::path log_path() { return logs_dir() / kSessionLogName; }
inline std::filesystem::path history_path() { return data_dir() / kHistoryFileName; }

inline std::string slurp(const std::filesystem::path& p) {
  return read_file(p).value_or("<missing>");
}

// Each test starts with no log, no history file and an empty history.
inline void reset_files() {
  std::filesystem::remove(log_path());
  std::filesystem::remove(history_path());
  history().lock()->clear();
  set_log_clock(nullptr);
}

}  // namespace ost::testing
