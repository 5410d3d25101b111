#pragma once
// The session log the commands write, as the tests read it.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/files.hpp"
#include "common/paths.hpp"
#include "common/session_log.hpp"

namespace ost::test {

inline std::filesystem::path session_log_path() { return logs_dir() / kSessionLogName; }

// The whole log; empty when there is none.
inline std::string session_log() { return read_file(session_log_path()).value_or(""); }

// The session log's messages (each line without its "[HH:MM:SS] " time), oldest first.
inline std::vector<std::string> log_messages() {
  std::vector<std::string> out;
  auto text = read_file(session_log_path());
  if (!text) return out;
  std::size_t start = 0;
  while (start < text->size()) {
    std::size_t end = text->find('\n', start);
    if (end == std::string::npos) end = text->size();
    std::string line = text->substr(start, end - start);
    out.push_back(line.size() >= 11 ? line.substr(11) : line);
    start = end + 1;
  }
  return out;
}

// The session log of a single entry whose message may hold line feeds: the message alone.
inline std::optional<std::string> only_log_entry() {
  auto text = read_file(session_log_path());
  if (!text || text->size() < 12 || text->back() != '\n') return std::nullopt;
  return text->substr(11, text->size() - 12);
}

inline void remove_session_log() {
  std::error_code ec;
  std::filesystem::remove(session_log_path(), ec);
}

}  // namespace ost::test
