/*
 * Exercises the session log and the history file. For the log: how a line is stamped, appends
 * under an injected clock and from many threads, and how `read_log` takes a tail or falls back to
 * a fixed text. For the history: the rules for loading the file, for adding entries, and the
 * 500-line cap on the saved file. The `Files` fixture clears the log, the history file, the
 * in-memory history and the log clock before and after each test.
 */
#include <gtest/gtest.h>

#include <regex>
#include <thread>
#include <vector>

#include "app/history.hpp"
#include "common/files.hpp"
#include "common/session_log.hpp"
#include "test_files.hpp"

namespace ost {
namespace {

using test::history_path;
using test::log_path;
using test::slurp;

class Files : public ::testing::Test {
 protected:
  void SetUp() override { test::reset_files(); }
  void TearDown() override { test::reset_files(); }
};

// A worked case: 1,700,000,000 mod 86,400 = 80,000 s, which is 22:13:20, and nine hours on gives
// 07:13:20.
TEST(LogLine, TimeOfDayIsUtcPlusNine) {
  struct Case {
    std::int64_t seconds;
    const char* line;
  } cases[] = {
      {15 * 3600, "[00:00:00] m\n"},      // 15:00:00 UTC
      {15 * 3600 - 1, "[23:59:59] m\n"},  // 14:59:59 UTC
      {0, "[09:00:00] m\n"},              // the epoch
      {-5, "[09:00:00] m\n"},             // a clock before the epoch reads 0
      {1'700'000'000, "[07:13:20] m\n"},  // 2023-11-14 22:13:20 UTC
      {86400 * 365 + 3 * 3600 + 7, "[12:00:07] m\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_log_line("m", c.seconds), c.line) << c.seconds;
}

TEST_F(Files, AppendUsesTheClockAndKeepsLineBreaks) {
  // Fixing the clock at 15 h after the epoch stamps every line with 00:00:00.
  set_log_clock([] { return std::int64_t{15 * 3600}; });
  append_session_log("first");
  append_session_log("two\nlines");
  EXPECT_EQ(slurp(log_path()), "[00:00:00] first\n[00:00:00] two\nlines\n");
  // `read_log` drops the final line break. The stored newline inside an entry makes "lines" a line
  // of its own, so `read_log(1)` gives only that.
  EXPECT_EQ(read_log(std::nullopt), "[00:00:00] first\n[00:00:00] two\nlines");
  EXPECT_EQ(read_log(1), "lines");
}

TEST_F(Files, ConcurrentAppendsNeverInterleave) {
  constexpr int kThreads = 8, kLines = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i)
        append_session_log("thread " + std::to_string(t) + " line " + std::to_string(i) + " " +
                           std::string(200, 'a' + t));
    });
  for (auto& th : threads) th.join();
  auto lines = split_lines(slurp(log_path()));
  ASSERT_EQ(lines.size(), std::size_t{kThreads * kLines});
  // Each line must match as a whole, with 200 copies of its thread's letter, so text from two
  // appends mixed into one line fails.
  std::regex shape(R"(\[\d\d:\d\d:\d\d\] thread (\d) line \d+ ([a-h])\2{199})");
  for (const auto& l : lines) ASSERT_TRUE(std::regex_match(l, shape)) << l;
}

TEST_F(Files, ReadLogTail) {
  std::string log;
  // The lines end in CRLF, and `read_log` returns them with LF only.
  for (int i = 1; i <= 60; ++i) log += "line " + std::to_string(i) + "\r\n";
  ASSERT_TRUE(write_file(log_path(), log));
  EXPECT_EQ(read_log(0), "");
  EXPECT_EQ(read_log(2), "line 59\nline 60");
  auto fifty = read_log(std::nullopt);
  EXPECT_EQ(split_lines(fifty).size(), 50u);
  EXPECT_TRUE(fifty.starts_with("line 11\n"));
  auto all = read_log(1000);
  EXPECT_TRUE(all.starts_with("line 1\n"));
  EXPECT_TRUE(all.ends_with("line 60"));
}

// A missing log and a log with invalid UTF-8 both give the same fixed text.
TEST_F(Files, ReadLogWithoutAReadableLog) {
  EXPECT_EQ(read_log(5), "No log file.");
  ASSERT_TRUE(write_file(log_path(), "ok\n\xff\xfe bad\n"));
  EXPECT_EQ(read_log(5), "No log file.");
}

TEST_F(Files, HistoryLoadRules) {
  struct Case {
    const char* name;
    std::string file;
    std::vector<std::string> want;
  } cases[] = {
      {"LF", "a\nb\nc\n", {"a", "b", "c"}},
      {"CRLF", "a\r\nb\r\nc\r\n", {"a", "b", "c"}},
      {"empty lines skipped", "a\n\n\r\nb\n", {"a", "b"}},
      {"last line without LF", "a\nb", {"a", "b"}},
      {"lone CR kept", "a\rb\n", {"a\rb"}},
  };
  for (const auto& c : cases) {
    history().lock()->clear();
    ASSERT_TRUE(write_file(history_path(), c.file));
    load_history_file();
    EXPECT_EQ(get_history(), c.want) << c.name;
  }
}

TEST_F(Files, HistoryLoadLeavesBadFilesAlone) {
  history().lock()->assign({"kept"});
  // With no file, loading leaves the in-memory list as it was.
  load_history_file();  // no file
  EXPECT_EQ(get_history(), std::vector<std::string>{"kept"});

  // An invalid UTF-8 byte sequence makes the whole file load as nothing, even its good first line.
  const std::string bad = "good\n\xc3\x28 broken\n";
  ASSERT_TRUE(write_file(history_path(), bad));
  history().lock()->clear();
  load_history_file();
  EXPECT_TRUE(get_history().empty());
  EXPECT_EQ(slurp(history_path()), bad);  // untouched at start-up
  add_history("new");                     // the first addition replaces it
  EXPECT_EQ(slurp(history_path()), "new\n");
}

// Loading keeps all 700 lines: the 500 cap applies only when the file is saved.
TEST_F(Files, HistoryLoadHasNoLimit) {
  std::string file;
  for (int i = 0; i < 700; ++i) file += "cmd " + std::to_string(i) + "\n";
  ASSERT_TRUE(write_file(history_path(), file));
  load_history_file();
  EXPECT_EQ(get_history().size(), 700u);
}

TEST_F(Files, AddHistorySkipsOnlyARepeatOfTheLastEntry) {
  add_history("A");
  add_history("A");
  add_history("B");
  add_history("A");
  EXPECT_EQ(get_history(), (std::vector<std::string>{"A", "B", "A"}));
  EXPECT_EQ(slurp(history_path()), "A\nB\nA\n");

  // An empty entry and one with a line break are saved as given. On reload, the empty line is
  // skipped and the break splits the entry into two.
  add_history("");
  add_history("two\nlines");
  EXPECT_EQ(slurp(history_path()), "A\nB\nA\n\ntwo\nlines\n");
  history().lock()->clear();
  load_history_file();
  EXPECT_EQ(get_history(), (std::vector<std::string>{"A", "B", "A", "two", "lines"}));
}

// The in-memory list keeps all 600 entries, but the file keeps only the last 500, `cmd 100`
// through `cmd 599`.
TEST_F(Files, HistoryFileKeepsTheLast500) {
  for (int i = 0; i < 600; ++i) add_history("cmd " + std::to_string(i));
  auto all = get_history();
  ASSERT_EQ(all.size(), 600u);
  auto file = split_lines(slurp(history_path()));
  ASSERT_EQ(file.size(), 500u);
  EXPECT_EQ(file.front(), "cmd 100");
  EXPECT_EQ(file.back(), "cmd 599");

  history().lock()->clear();
  load_history_file();  // the next start
  EXPECT_EQ(get_history().size(), 500u);
}

TEST(Version, NamesLanguageAndFramework) {
  EXPECT_EQ(get_version(), "Ostrelle v2.0.0-alpha (C++ + WebKitGTK 2.0)");
}

}  // namespace
}  // namespace ost
