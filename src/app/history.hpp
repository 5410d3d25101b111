#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/guarded.hpp"

namespace ost {

inline constexpr const char* kHistoryFileName = "cmd_history.txt";
inline constexpr std::size_t kHistoryFileLimit = 500;
inline constexpr const char* kNoLogFile = "No log file.";

// The command history, oldest first. Unbounded in memory; the file keeps the last 500.
Guarded<std::vector<std::string>>& history();

// Splits at line feeds; a CR right before a LF goes with it; a final LF makes no empty line.
std::vector<std::string> split_lines(std::string_view text);

// Start-up: removes the temporaries of saves that a crash interrupted, then replaces HISTORY with
// the non-empty lines of data/cmd_history.txt; a missing, unreadable or invalid UTF-8 file
// leaves the history as it is.
void load_history_file();

// Appends cmd unless it repeats the last entry, then replaces the history file whole (a new file
// beside it, flushed and renamed over it), so that a crash never leaves it empty or cut.
void add_history(std::string cmd);
std::vector<std::string> get_history();
std::string read_log(std::optional<std::uint64_t> lines);
std::string get_version();

}  // namespace ost
