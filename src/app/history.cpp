/*
 * Keeps the command history in a process-wide locked vector, loads it from the data folder at
 * start and rewrites the file on each add. Also returns the tail of the session log and the
 * version text. split_lines serves both the history and the log readers.
 */
#include "app/history.hpp"

#include "app/version.hpp"
#include "common/files.hpp"
#include "common/paths.hpp"
#include "common/session_log.hpp"
#include "common/utf8.hpp"

namespace ost {

// A function-local static is built on first use, so its initialisation is thread-safe.
Guarded<std::vector<std::string>>& history() {
  static Guarded<std::vector<std::string>> h;
  return h;
}

std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t lf = text.find('\n', start);
    std::size_t end = lf == std::string_view::npos ? text.size() : lf;
    std::size_t cut = end;
    // "a\r\nb" gives "a" and "b", while "a\n\nb" gives "a", "" and "b"; a CR that no LF follows is
    // kept.
    if (lf != std::string_view::npos && cut > start && text[cut - 1] == '\r') --cut;
    out.emplace_back(text.substr(start, cut - start));
    // After a final LF, start reaches the end and the loop stops without adding an empty line.
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  return out;
}

void load_history_file() {
  const auto path = data_dir() / kHistoryFileName;
  remove_stale_temporaries(path);
  auto text = read_file(path);
  if (!text || !valid_utf8(*text)) return;
  auto lines = split_lines(*text);
  auto h = history().lock();
  h->clear();
  for (auto& line : lines)
    if (!line.empty()) h->push_back(std::move(line));
}

void add_history(std::string cmd) {
  {
    auto h = history().lock();
    // Only consecutive repeats are dropped: "ls", "pwd", "ls" keeps all three.
    if (h->empty() || h->back() != cmd) h->push_back(std::move(cmd));
  }
  auto path = data_dir() / kHistoryFileName;
  // Held through the write, so that a later list never loses the rename race to an earlier one.
  auto h = history().lock();
  std::string text;
  // With 620 entries, start is 120, so the last 500 are written, each followed by a LF.
  std::size_t start = h->size() >= kHistoryFileLimit ? h->size() - kHistoryFileLimit : 0;
  for (std::size_t i = start; i < h->size(); ++i) {
    text += (*h)[i];
    text += '\n';
  }
  // A crash during the write leaves the previous file whole; a failed write is dropped.
  (void)replace_file(path, text);
}

std::vector<std::string> get_history() { return *history().lock(); }

std::string read_log(std::optional<std::uint64_t> lines) {
  auto text = read_file(logs_dir() / kSessionLogName);
  if (!text || !valid_utf8(*text)) return kNoLogFile;
  auto all = split_lines(*text);
  // For example, with 10 lines and n = 3, start is 7; n = 0 gives an empty text; n of at least the
  // line count gives the whole file.
  std::uint64_t n = lines.value_or(50);
  std::size_t start = n >= all.size() ? 0 : all.size() - n;
  std::string out;
  for (std::size_t i = start; i < all.size(); ++i) {
    // The lines are joined by LF with no trailing LF.
    if (i > start) out += '\n';
    out += all[i];
  }
  return out;
}

std::string get_version() {
  return std::string("Ostrelle v") + kVersion + " (C++ + WebKitGTK 2.0)";
}

}  // namespace ost
