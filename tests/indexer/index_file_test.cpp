#include "indexer/index_file.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/files.hpp"
#include "indexer/search.hpp"
#include "support.hpp"

namespace ost {
namespace {

std::string le32(std::uint32_t v) {
  return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                     static_cast<char>(v >> 24)};
}

std::string record(std::string_view path, std::string_view text) {
  return le32(static_cast<std::uint32_t>(path.size())) + std::string(path) +
         le32(static_cast<std::uint32_t>(text.size())) + std::string(text);
}

std::string file_image(std::uint32_t count, const std::string& records) {
  return "OIDX" + le32(count) + records;
}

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

TEST_F(IndexFile, LoadKeepsOnlyCompleteRecords) {
  const std::string r1 = record("one", "first text"), r2 = record("two", "second text");
  const std::string r3 = record("three", "third text");
  struct Case {
    const char* name;
    std::string bytes;
    std::size_t docs;
  };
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
  ASSERT_EQ(::chmod(dir.path().c_str(), 0555), 0);
  const std::string reply = save_index(target);
  ::chmod(dir.path().c_str(), 0755);
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
  EXPECT_EQ(reply, "Save failed: Permission denied");
  EXPECT_EQ(read_file(target), before);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST_F(IndexFile, FailedWriteOnAFullDiskLeavesTheOldFileIntact) {
  // /dev/full accepts opening and refuses every write; a link to it stands in for a full disk
  // only where the temporary file would land, so use a folder whose temp name is that link.
  const std::string target = dir.file("full.oidx");
  test::hold(test::make_index({{"old", "old content"}}));
  ASSERT_EQ(save_index(target), "Index saved: 1 docs, 0KB");
  const auto before = read_file(target);
  std::filesystem::create_symlink("/dev/full", target + "." + std::to_string(::getpid()) + ".tmp");
  test::hold(test::make_index({{"new", "new content"}}));
  const std::string reply = save_index(target);
  EXPECT_EQ(reply, "Save failed: No space left on device");
  EXPECT_EQ(read_file(target), before);
}

TEST_F(IndexFile, MissingParentFolderFailsTheSave) {
  test::hold(DocumentIndex{});
  EXPECT_EQ(save_index(dir.file("no/such/folder.oidx")), "Save failed: No such file or directory");
}

TEST_F(IndexFile, AutoIndexPathIsInTheDataFolderNextToTheExecutable) {
  const std::filesystem::path p = auto_index_path();
  EXPECT_EQ(p.filename(), "auto_index.oidx");
  EXPECT_EQ(p.parent_path().filename(), "data");
  EXPECT_TRUE(std::filesystem::is_directory(p.parent_path()));
}

}  // namespace
}  // namespace ost
