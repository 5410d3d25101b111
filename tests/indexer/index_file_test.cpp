/*
 * Checks saving the global index to a binary file and loading it back. The file holds the magic
 * "OIDX" and a little-endian 32-bit count, then for each document a 32-bit path length, the path,
 * a 32-bit text length and the text. Loading rebuilds postings and averages from those texts;
 * embeddings and the keyword graph come back empty. save_index writes to a temporary file named
 * after the target and the process id, so a failed or killed save keeps the old file. load_index
 * replaces the held index only when the header is valid, and both calls report their outcome as a
 * message.
 */
#include "indexer/index_file.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include "common/files.hpp"
#include "indexer/search.hpp"
#include "support.hpp"

namespace ost {
namespace {

// Four bytes, least significant first, in the form the file stores every length and count.
std::string le32(std::uint32_t v) {
  return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                     static_cast<char>(v >> 24)};
}

// Each of path and text is preceded by its byte length.
std::string record(std::string_view path, std::string_view text) {
  return le32(static_cast<std::uint32_t>(path.size())) + std::string(path) +
         le32(static_cast<std::uint32_t>(text.size())) + std::string(text);
}

// The count need not match the records that follow, and several load cases rely on that.
std::string file_image(std::uint32_t count, const std::string& records) {
  return "OIDX" + le32(count) + records;
}

// Gives size_t(-1) when no index is held, so an absent index never passes for one with zero
// documents.
std::size_t held_docs() {
  return INDEX.with([](auto& held) { return held ? held->docs.size() : std::size_t(-1); });
}

class IndexFile : public ::testing::Test {
 protected:
  void SetUp() override { clear_index(); }
  test::TempDir dir;
};

TEST_F(IndexFile, SavingWithoutAnIndexWritesNothing) {
  EXPECT_EQ(save_index(dir.file("x.oidx")), "No index to save");
  EXPECT_FALSE(std::filesystem::exists(dir.file("x.oidx")));
}

TEST_F(IndexFile, OneDocumentIsThirtyTwoBytesExactly) {
  test::hold(test::make_index({{"a.txt", "hello world"}}));
  EXPECT_EQ(save_index(dir.file("one.oidx")), "Index saved: 1 docs, 0KB");
  auto bytes = read_file(dir.file("one.oidx"));
  ASSERT_TRUE(bytes);
  // The 32 bytes are 4 of magic, 4 of count, 4 + 5 for "a.txt" and 4 + 11 for the text, with no
  // postings or padding.
  EXPECT_EQ(*bytes, std::string("OIDX\x01\0\0\0\x05\0\0\0a.txt\x0b\0\0\0hello world", 32));
}

TEST_F(IndexFile, EmptyIndexRoundTripsAsEightBytes) {
  test::hold(DocumentIndex{});
  EXPECT_EQ(save_index(dir.file("empty.oidx")), "Index saved: 0 docs, 0KB");
  EXPECT_EQ(std::filesystem::file_size(dir.file("empty.oidx")), 8u);
  clear_index();
  EXPECT_EQ(load_index(dir.file("empty.oidx")), "Index loaded: 0 docs");
  EXPECT_EQ(held_docs(), 0u);  // an index without documents, not the absence of one
  EXPECT_EQ(save_index(dir.file("again.oidx")), "Index saved: 0 docs, 0KB");
}

TEST_F(IndexFile, SizeIsReportedInWholeKilobytes) {
  // 8 + 8 + 1 + n bytes: 1023 rounds down to 0KB, 1024 is 1KB, 2047 is 1KB.
  for (auto [text_len, kb] : {std::pair{1006, 0}, {1007, 1}, {2030, 1}, {2031, 2}}) {
    test::hold(test::make_index({{"p", std::string(text_len, 'x')}}));
    EXPECT_EQ(save_index(dir.file("kb.oidx")), fmt::format("Index saved: 1 docs, {}KB", kb))
        << text_len;
  }
}

TEST_F(IndexFile, SavedIndexLoadsBackWithTheSameDocumentsAndPostings) {
  // Multibyte paths, an empty text and an embedding that the file does not keep.
  DocumentIndex original = test::make_index({{"b.md", "Pie crust"},
                                             {"a.txt", "Apple apple pie"},
                                             {"한.txt", "한국어 텍스트 ΣΑΣ"},
                                             {"empty", ""}});
  set_embedding(original, 1, {1.0f});
  test::hold(original);
  ASSERT_EQ(save_index(dir.file("round.oidx")), "Index saved: 4 docs, 0KB");
  clear_index();
  ASSERT_EQ(load_index(dir.file("round.oidx")), "Index loaded: 4 docs");
  INDEX.with([&](std::optional<DocumentIndex>& held) {
    ASSERT_TRUE(held);
    ASSERT_EQ(held->docs.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(held->docs[i].path, original.docs[i].path);
      EXPECT_EQ(held->docs[i].text, original.docs[i].text);
      EXPECT_EQ(held->docs[i].token_count, original.docs[i].token_count);
    }
    EXPECT_EQ(held->avg_doc_len, original.avg_doc_len);
    // Postings are not stored, so matching ids and frequencies show that loading rebuilds them
    // from the texts in file order.
    EXPECT_EQ(held->postings.size(), original.postings.size());
    for (const auto& [term, list] : original.postings) {
      auto it = held->postings.find(term);
      ASSERT_NE(it, held->postings.end()) << term;
      ASSERT_EQ(it->second.size(), list.size());
      for (std::size_t i = 0; i < list.size(); ++i) {
        EXPECT_EQ(it->second[i].id, list[i].id);
        EXPECT_EQ(it->second[i].tf, list[i].tf);
      }
    }
    EXPECT_TRUE(held->embeddings.empty());
    EXPECT_TRUE(held->keyword_graph.empty());
  });
}

TEST_F(IndexFile, InvalidFilesLeaveTheHeldIndexAlone) {
  test::hold(test::make_index({{"keep", "kept document"}}));
  // Fewer than eight header bytes, or a different magic including a different letter case, is
  // rejected before the held index is touched.
  const std::pair<const char*, std::string> cases[] = {
      {"seven bytes", std::string("OIDX\0\0\0", 7)},
      {"other magic", std::string("OIDY\0\0\0\0", 8)},
      {"lower-case magic", std::string("oidx\0\0\0\0", 8)},
      {"empty", ""},
  };
  for (const auto& [name, bytes] : cases) {
    ASSERT_TRUE(write_file(dir.file("bad.oidx"), bytes));
    EXPECT_EQ(load_index(dir.file("bad.oidx")), "Invalid index file") << name;
    EXPECT_EQ(held_docs(), 1u) << name;
  }
}

TEST_F(IndexFile, MissingFileReportsTheSystemError) {
  test::hold(test::make_index({{"keep", "kept"}}));
  EXPECT_EQ(load_index(dir.file("missing.oidx")), "Load failed: No such file or directory");
  EXPECT_EQ(load_index(dir.path().string()), "Load failed: Is a directory");
  EXPECT_EQ(held_docs(), 1u);
}

// A FIFO with no writer, an endless device and a file whose size says 0 whatever it shows: the
// load neither waits nor reads past the size, and the held index stays.
TEST_F(IndexFile, OnlyRegularFilesAreRead) {
  test::hold(test::make_index({{"keep", "kept"}}));
  ASSERT_EQ(::mkfifo(dir.file("pipe.oidx").c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/zero", dir.file("zero.oidx"));
  EXPECT_EQ(load_index(dir.file("pipe.oidx")), "Load failed: Not a regular file");
  // A FIFO or /dev/zero, whether named directly or through a symbolic link, is refused before any
  // read.
  EXPECT_EQ(load_index("/dev/zero"), "Load failed: Not a regular file");
  EXPECT_EQ(load_index(dir.file("zero.oidx")), "Load failed: Not a regular file");
  // The file reports a size of 0, so no header bytes are read.
  EXPECT_EQ(load_index("/proc/self/status"), "Invalid index file");  // size 0: nothing read
  EXPECT_EQ(held_docs(), 1u);
}

TEST_F(IndexFile, LoadKeepsOnlyCompleteRecords) {
  const std::string r1 = record("one", "first text"), r2 = record("two", "second text");
  const std::string r3 = record("three", "third text");
  // A file of megabytes is read into memory of its own mapping; its last byte counts the same.
  std::string words;
  for (int i = 0; i < 300000; ++i) words += "word" + std::to_string(i % 1000) + ' ';
  const std::string large = record("large", words);
  struct Case {
    const char* name;
    std::string bytes;
    std::size_t docs;
  };
  // Records are read while the count lasts and the bytes suffice. A record cut anywhere, even one
  // byte short, is dropped, and bytes after the last counted record are ignored. A length of
  // 0xFFFFFFFF with one byte left ends the load rather than landing inside the buffer.
  const Case cases[] = {
      {"third record cut inside its text", file_image(3, r1 + r2 + r3.substr(0, r3.size() - 3)), 2},
      {"third record cut inside its path", file_image(3, r1 + r2 + r3.substr(0, 6)), 2},
      {"third record cut inside its text length", file_image(3, r1 + r2 + r3.substr(0, 4 + 5 + 2)),
       2},
      {"third record ends exactly at the end", file_image(3, r1 + r2 + r3), 3},
      {"count larger than the records", file_image(9, r1 + r2), 2},
      {"count smaller than the records", file_image(1, r1 + r2 + r3), 1},
      {"trailing bytes ignored", file_image(2, r1 + r2 + "junk"), 2},
      {"count zero", file_image(0, r1), 0},
      {"huge path length cannot wrap", file_image(2, r1 + le32(0xFFFFFFFF) + "x"), 1},
      {"huge text length cannot wrap", file_image(2, r1 + le32(1) + "p" + le32(0xFFFFFFF0) + "x"),
       1},
      {"large file, last record ends exactly at the end", file_image(3, r1 + r2 + large), 3},
      {"large file cut one byte short", file_image(3, r1 + r2 + large.substr(0, large.size() - 1)),
       2},
  };
  for (const Case& c : cases) {
    clear_index();
    ASSERT_TRUE(write_file(dir.file("cut.oidx"), c.bytes));
    EXPECT_EQ(load_index(dir.file("cut.oidx")), fmt::format("Index loaded: {} docs", c.docs))
        << c.name;
    EXPECT_EQ(held_docs(), c.docs) << c.name;
  }
}

TEST_F(IndexFile, InvalidUtf8IsReplacedAndTheRecordStillLoads) {
  // Invalid bytes do not reject the record: each bad sequence in path and text is replaced and the
  // text is then tokenised as usual.
  ASSERT_TRUE(
      write_file(dir.file("bad.oidx"), file_image(1, record("p\xff", "caf\xc3 bad\xe2\x82 word"))));
  EXPECT_EQ(load_index(dir.file("bad.oidx")), "Index loaded: 1 docs");
  INDEX.with([](std::optional<DocumentIndex>& held) {
    EXPECT_EQ(held->docs[0].path, "p\xEF\xBF\xBD");
    EXPECT_EQ(held->docs[0].text, "caf\xEF\xBF\xBD bad\xEF\xBF\xBD word");
    EXPECT_EQ(held->docs[0].token_count, 3u);  // caf, bad, word
  });
}

TEST_F(IndexFile, FailedSaveLeavesTheOldFileIntact) {
  const std::string target = dir.file("keep.oidx");
  test::hold(test::make_index({{"old", "old content"}}));
  ASSERT_EQ(save_index(target), "Index saved: 1 docs, 0KB");
  const auto before = read_file(target);

  // The folder refuses new files, so the temporary file cannot be made.
  test::hold(test::make_index({{"new", "new content"}, {"more", "more"}}));
  // The folder is made read-only only after the first save and restored before any check or skip,
  // so the temporary folder can still be removed.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0555), 0);
  const std::string reply = save_index(target);
  ::chmod(dir.path().c_str(), 0755);
  // As root the folder's permissions are not enforced, so the save would succeed and the
  // expectations could not hold.
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
  EXPECT_EQ(reply, "Save failed: Permission denied");
  EXPECT_EQ(read_file(target), before);
  // Only the old file remains: no temporary was created.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST_F(IndexFile, FailedWriteOnAFullDiskLeavesTheOldFileIntact) {
  // /dev/full accepts opening and refuses every write; a link to it stands in for a full disk
  // only where the temporary file would land, so use a folder whose temp name is that link.
  const std::string target = dir.file("full.oidx");
  test::hold(test::make_index({{"old", "old content"}}));
  ASSERT_EQ(save_index(target), "Index saved: 1 docs, 0KB");
  const auto before = read_file(target);
  // The save's temporary path is this process's pid plus ".tmp", so its writes reach /dev/full and
  // fail with ENOSPC.
  std::filesystem::create_symlink("/dev/full", target + "." + std::to_string(::getpid()) + ".tmp");
  test::hold(test::make_index({{"new", "new content"}}));
  const std::string reply = save_index(target);
  EXPECT_EQ(reply, "Save failed: No space left on device");
  EXPECT_EQ(read_file(target), before);
}

std::size_t temporaries_in(const std::filesystem::path& dir) {
  std::size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().extension() == ".tmp") ++n;
  return n;
}

// Saves killed with SIGKILL at random moments, again and again: the file is always the complete
// old or new image, and what the killed saves left behind is gone after the next save.
TEST_F(IndexFile, SavesKilledHalfWayLeaveAValidFileAndNoLitter) {
  test::Docs docs;
  // There are 400 records of 12,000 bytes each, with 8 length bytes and a 4- to 6-byte path per
  // record, plus the 8-byte header. That totals 4,805,498 bytes, which the report floors to
  // 4692KB, and this size keeps each save under way long enough to be killed part-way.
  for (int i = 0; i < 400; ++i)
    docs.emplace_back("doc" + std::to_string(i), std::string(12'000, static_cast<char>('a' + i % 26)));
  test::hold(test::make_index(docs));
  const std::string target = dir.file("killed.oidx");
  ASSERT_EQ(save_index(target), "Index saved: 400 docs, 4692KB");
  const auto good = read_file(target);

  std::mt19937 rng(5);
  int kills = 0, left = 0;
  // There are at least 25 and at most 100 kills. After 25, the loop stops once the leftover
  // temporaries it has counted reach three.
  for (; kills < 100 && (kills < 25 || left < 3); ++kills) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child saves until killed. The pipe byte tells the parent that the save loop is about to
    // start.
    if (child == 0) {
      ::close(ready[0]);
      char one = 1;
      (void)!::write(ready[1], &one, 1);  // about to save
      for (;;) save_index(target);
    }
    ::close(ready[1]);
    char got = 0;
    ASSERT_EQ(::read(ready[0], &got, 1), 1);  // the child is saving now
    ::close(ready[0]);
    // Its temporary file is there: the write is under way. Kill it then or a little later.
    const std::string tmp = target + "." + std::to_string(child) + ".tmp";
    while (!std::filesystem::exists(tmp)) std::this_thread::sleep_for(std::chrono::microseconds(200));
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 5'000));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    // After every kill the target still holds the first save's bytes, never a partial image.
    ASSERT_EQ(read_file(target), good) << "after kill " << kills;
    // The next save removed what the one before left; this one may have left its own.
    const std::size_t now = temporaries_in(dir.path());
    ASSERT_LE(now, 1u) << "after kill " << kills;
    left += static_cast<int>(now);
  }
  // Without a kill that left a temporary, the cleanup by the next save would never have been
  // exercised.
  EXPECT_GE(left, 1) << kills << " kills left no temporary file behind";
  // A complete save removes the last killed child's temporary and leaves none of its own.
  ASSERT_EQ(save_index(target), "Index saved: 400 docs, 4692KB");
  EXPECT_EQ(temporaries_in(dir.path()), 0u);
  EXPECT_EQ(read_file(target), good);
}

// A temporary file of a save still running in another process is left alone.
TEST_F(IndexFile, TemporariesOfLiveSavesStay) {
  const std::string target = dir.file("live.oidx");
  // getppid names the process that started this test, which is still running, so its temporary
  // counts as a live save. The other file has a different base name and is not this target's
  // temporary.
  const std::string live = target + "." + std::to_string(::getppid()) + ".tmp";
  const std::string other = dir.file("other.oidx.99999999.tmp");
  ASSERT_TRUE(write_file(live, "partial"));
  ASSERT_TRUE(write_file(other, "another file's"));
  remove_stale_temporaries(target);
  EXPECT_TRUE(std::filesystem::exists(live));
  EXPECT_TRUE(std::filesystem::exists(other));
}

TEST_F(IndexFile, MissingParentFolderFailsTheSave) {
  test::hold(DocumentIndex{});
  // A missing folder fails the save with the system error; the folders are not created.
  EXPECT_EQ(save_index(dir.file("no/such/folder.oidx")), "Save failed: No such file or directory");
}

TEST_F(IndexFile, AutoIndexPathIsInTheDataFolderNextToTheExecutable) {
  const std::filesystem::path p = auto_index_path();
  EXPECT_EQ(p.filename(), "auto_index.oidx");
  EXPECT_EQ(p.parent_path().filename(), "data");
  // The data folder must exist after the call.
  EXPECT_TRUE(std::filesystem::is_directory(p.parent_path()));
}

}  // namespace
}  // namespace ost
