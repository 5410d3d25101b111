/*
 * Drives the index commands through `invoke`, by name and with JSON arguments. It checks each
 * reply and the line each command writes to the session log. The index is one global value: the
 * fixture clears it before every test and fixes the log clock at zero, so every log line carries
 * the same time stamp. Tests that need an index install one with `test::hold` before invoking.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/call.hpp"
#include "app/dispatch.hpp"
#include "app/startup.hpp"
#include "common/files.hpp"
#include "common/json_text.hpp"
#include "common/paths.hpp"
#include "common/session_log.hpp"
#include "indexer/index_file.hpp"
#include "support.hpp"
#include "support/dispatch.hpp"
#include "support/fake_server.hpp"

namespace ost {
namespace {

using test::Answer;
using test::invoke;

// Members are built before SetUp runs, so the embedding URL already points at a refused address
// when any command starts.
class IndexCommands : public ::testing::Test {
 protected:
  // With no embedding server reachable, the hybrid search cannot embed the query and gives the
  // BM25 answer.
  test::ScopedEnv no_server{"OSTRELLE_EMBED_URL", test::refused_url()};
  void SetUp() override {
    // INDEX is process-wide, so an index held by an earlier test would leak into this one without
    // this call.
    clear_index();
    set_log_clock([] { return std::int64_t{0}; });  // 09:00:00 at UTC+9
  }
  // Restores the real clock, so tests outside this fixture get real time stamps.
  void TearDown() override { set_log_clock(nullptr); }
  test::TempDir dir;
};

TEST_F(IndexCommands, SearchesLogTheirWordAndReplyWithResults) {
  test::hold(test::make_index({{"a.txt", "Apple apple pie"}, {"b.txt", "Pie crust"}}));
  // b.txt ranks first: "pie" is one of its two tokens, but only one of three in a.txt.
  const std::string results = R"([{"score":0.13194326,"source":"b.txt","text":"Pie crust"},)"
                              R"({"score":0.07803648,"source":"a.txt","text":"Apple apple pie"}])";
  const std::tuple<const char*, const char*, std::string> cases[] = {
      {"search_bm25", "[09:00:00] > kb pie\n", results},
      {"search_graph_cmd", "[09:00:00] > kbg pie\n", results},
      {"search_hybrid_cmd", "[09:00:00] > kbh pie\n", results},  // the server is down: BM25
  };
  for (const auto& [name, line, reply] : cases) {
    Answer a = invoke(name, {{"query", "pie"}});
    ASSERT_TRUE(a.accepted) << name;
    ASSERT_TRUE(a.ok) << name;
    EXPECT_EQ(json_text(*a.ok), reply) << name;
    EXPECT_NE(a.logged.find(line), std::string::npos) << name << ": " << a.logged;
  }
}

// Searching with no index still logs the query line, then replies with an empty JSON array rather
// than an error.
TEST_F(IndexCommands, SearchWithoutAnIndexLogsAndRepliesEmpty) {
  for (const auto& [name, word] : {std::pair{"search_bm25", "kb"},
                                   {"search_graph_cmd", "kbg"},
                                   {"search_hybrid_cmd", "kbh"}}) {
    Answer a = invoke(name, {{"query", "anything at all"}});
    ASSERT_TRUE(a.ok) << name;
    EXPECT_EQ(json_text(*a.ok), "[]");
    EXPECT_NE(a.logged.find(fmt::format("> {} anything at all\n", word)), std::string::npos)
        << a.logged;
  }
}

// Argument errors come back in `err` while the command still counts as accepted, and no "> "
// command line reaches the log.
TEST_F(IndexCommands, BadArgumentsAreRejectedWithoutALogLine) {
  struct Case {
    const char* name;
    nlohmann::json payload;
    const char* text;
  };
  const Case cases[] = {
      {"search_bm25", nlohmann::json::object(),
       "invalid args `query` for command `search_bm25`: command search_bm25 missing required key "
       "query"},
      {"search_bm25",
       {{"query", 5}},
       "invalid args `query` for command `search_bm25`: invalid type: integer `5`, expected a "
       "string"},
      {"search_graph_cmd",
       {{"query", nullptr}},
       "invalid args `query` for command `search_graph_cmd`: invalid type: null, expected a "
       "string"},
      {"index_load",
       {{"file", "x"}},
       "invalid args `path` for command `index_load`: command index_load missing required key "
       "path"},
      {"index_save",
       {{"path", true}},
       "invalid args `path` for command `index_save`: invalid type: boolean `true`, expected a "
       "string"},
  };
  for (const Case& c : cases) {
    Answer a = invoke(c.name, c.payload);
    EXPECT_TRUE(a.accepted) << c.name;
    EXPECT_FALSE(a.ok) << c.name;
    EXPECT_EQ(a.err, c.text);
    EXPECT_EQ(a.logged.find(std::string("> ")), std::string::npos) << a.logged;
  }
}

TEST_F(IndexCommands, SaveLoadAndClearReplyWithTheirMessages) {
  const std::string path = dir.file("index.oidx");
  test::hold(test::make_index({{"a.txt", "hello world"}}));

  Answer save = invoke("index_save", {{"path", path}});
  // The size is shown in whole KB, so this one-document index reports 0KB.
  EXPECT_EQ(save.ok, nlohmann::json("Index saved: 1 docs, 0KB"));
  EXPECT_NE(save.logged.find("[09:00:00] > index save " + path + "\n"), std::string::npos);

  Answer clear = invoke("index_clear");
  EXPECT_EQ(clear.ok, nlohmann::json("Index cleared"));
  EXPECT_NE(clear.logged.find("[09:00:00] > index clear\n"), std::string::npos);
  // After the clear, the saved file is the only copy of the index.
  EXPECT_EQ(json_text(*invoke("search_bm25", {{"query", "hello"}}).ok), "[]");

  Answer load = invoke("index_load", {{"path", path}});
  EXPECT_EQ(load.ok, nlohmann::json("Index loaded: 1 docs"));
  EXPECT_NE(load.logged.find("[09:00:00] > index load " + path + "\n"), std::string::npos);
  EXPECT_EQ(invoke("search_bm25", {{"query", "hello"}}).ok->size(), 1u);

  Answer missing = invoke("index_load", {{"path", dir.file("missing.oidx")}});
  // A failed load is still an ok reply; its text carries the system's error message.
  EXPECT_EQ(missing.ok, nlohmann::json("Load failed: No such file or directory"));

  clear_index();
  // Saving with nothing held replies with a message, not an error.
  EXPECT_EQ(invoke("index_save", {{"path", path}}).ok, nlohmann::json("No index to save"));
}

// Names are case-sensitive and not trimmed. An unknown name is not accepted and yields neither a
// reply nor an error.
TEST_F(IndexCommands, NamesMatchExactly) {
  for (const char* name :
       {"Search_bm25", " index_clear", "index_clear ", "Index_status", "index_stop "}) {
    Answer a = invoke(name);
    EXPECT_FALSE(a.accepted) << name;
    EXPECT_FALSE(a.ok || a.err) << name;
  }
}

// Uses the real auto-index path, so the file is removed first and again at the end.
TEST_F(IndexCommands, AutoLoadPrintsTheLoaderMessageOnlyWhenTheFileExists) {
  const std::string path = auto_index_path();
  std::filesystem::remove(path);
  testing::internal::CaptureStderr();
  auto_load_index();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  // A file that does not decode prints the loader's message and leaves no index held.
  ASSERT_TRUE(write_file(path, "not an index"));
  testing::internal::CaptureStderr();
  auto_load_index();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[Indexer] Auto-load: Invalid index file\n");
  EXPECT_FALSE(INDEX.with([](auto& held) { return held.has_value(); }));

  test::hold(test::make_index({{"x", "kept for the next start"}}));
  ASSERT_EQ(save_index(path), "Index saved: 1 docs, 0KB");
  clear_index();
  testing::internal::CaptureStderr();
  auto_load_index();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[Indexer] Auto-load: Index loaded: 1 docs\n");
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace ost
