#pragma once
#include <filesystem>
#include <string>

#include "app/history.hpp"
#include "common/files.hpp"
#include "common/paths.hpp"
#include "common/session_log.hpp"
#include "support/session_log.hpp"

namespace ost::test {

inline std::filesystem::path log_path() { return session_log_path(); }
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

}  // namespace ost::test
