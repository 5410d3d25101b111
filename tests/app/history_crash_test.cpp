// The history file under SIGKILL: a child process saves the history again and again and is
// killed at random moments; the file must always be one whole version, and the temporaries of
// the interrupted saves must be gone after the next start-up.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "app/history.hpp"
#include "common/files.hpp"
#include "support/temp_dir.hpp"

namespace ost {
namespace {

namespace fs = std::filesystem;

// Runs the writer copy in dir with one argument; returns its pid.
pid_t spawn_writer(const fs::path& exe, const char* mode) {
  std::string program = exe.string();
  char* argv[] = {program.data(), const_cast<char*>(mode), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) return -1;
  return pid;
}

ino_t inode_of(const fs::path& file) {
  struct stat st {};
  return ::stat(file.c_str(), &st) == 0 ? st.st_ino : 0;
}

std::vector<fs::path> temporaries(const fs::path& data) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(data))
    if (e.path().filename().string().starts_with(std::string(kHistoryFileName) + "."))
      out.push_back(e.path());
  return out;
}

// The file is one complete save: whole lines of consecutive entries, the last 500 of the list
// (or all of them from entry 0). Returns the number of the last entry, or -1 for no file.
long check_whole(const fs::path& file) {
  if (!fs::exists(file)) return -1;
  auto text = read_file(file);
  EXPECT_TRUE(text.has_value());
  if (!text) return -1;
  EXPECT_FALSE(text->empty()) << "the history file was left empty";
  EXPECT_TRUE(text->ends_with('\n')) << "the last line was cut";
  auto lines = split_lines(*text);
  static const std::regex shape("entry (\\d+) x{500}");
  long first = -1, prev = -1;
  for (const auto& line : lines) {
    std::smatch m;
    if (!std::regex_match(line, m, shape)) {
      ADD_FAILURE() << "a cut or mixed line of " << line.size() << " bytes";
      return -1;
    }
    long n = std::stol(m[1]);
    if (first < 0) first = n;
    if (prev >= 0) {
      EXPECT_EQ(n, prev + 1);
    }
    prev = n;
  }
  EXPECT_TRUE(first == 0 || lines.size() == kHistoryFileLimit)
      << lines.size() << " lines from entry " << first;
  return prev;
}

TEST(HistoryFileUnderSigkill, AlwaysWholeAndNoTemporariesAfterStartUp) {
  const test::TempDir dir("ost-history-kill");
  const fs::path exe = dir / "history_writer";
  fs::copy_file(HISTORY_WRITER, exe);
  const fs::path data = dir / "data", file = data / kHistoryFileName;
  // Start near the file's limit of 500 entries, so that the saves soon drop the oldest ones.
  fs::create_directories(data);
  std::string start;
  for (int i = 0; i < 490; ++i)
    start += "entry " + std::to_string(i) + " " + std::string(500, 'x') + "\n";
  ASSERT_TRUE(write_file(file, start));

  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> delay_us(0, 10'000);
  int interrupted = 0;
  long last = 489;
  for (int round = 0; round < 25; ++round) {
    // Each finished save renames a new file into place: once the file is another one, the
    // writer is past its start-up (slow under sanitizers) and saving in a loop. Kill it then or
    // a little later, so the kill lands inside some save or between two.
    const ino_t before = inode_of(file);
    pid_t pid = spawn_writer(exe, "write");
    ASSERT_GT(pid, 0);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (inode_of(file) == before && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    ASSERT_NE(inode_of(file), before) << "the writer finished no save in 60 s";
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended by itself";
    long now = check_whole(file);
    ASSERT_FALSE(::testing::Test::HasFailure()) << "after kill " << round + 1;
    EXPECT_GE(now, last);
    last = now;
    if (!temporaries(data).empty()) ++interrupted;

    // The next start-up clears what the killed save left behind.
    pid = spawn_writer(exe, "start");
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(temporaries(data).empty()) << "a temporary survived the start-up";
    EXPECT_EQ(check_whole(file), now) << "start-up changed the file";
  }
  EXPECT_GT(last, 500) << "the writer made too little progress to test anything";
  EXPECT_GT(interrupted, 0) << "no kill landed inside a save";
  std::printf("%d of 25 kills interrupted a save; last entry %ld\n", interrupted, last);
}

}  // namespace
}  // namespace ost
