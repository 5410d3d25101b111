/*
 * Drives the background indexing run end to end against a temporary folder per test.
 * index_start_body checks the path and starts a run. The run walks accepted files, adds the paths
 * not yet held to the published documents, and asks an embedding server for vectors in batches. It
 * then publishes to INDEX, saves to auto_index_path and clears INDEXING; wait_indexing blocks
 * until then. The fixture clears INDEX, PROCESSED and the saved file around every test and stops
 * any run in TearDown. Embedding points at a refused address unless a test starts a FakeServer.
 */
#include "indexer/indexing.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "app/dispatch.hpp"
#include "common/files.hpp"
#include "common/paths.hpp"
#include "common/session_log.hpp"
#include "indexer/index_file.hpp"
#include "support/fake_server.hpp"

namespace ost {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

// Waits for the indexing run to end; it has then published, saved and cleared the flag.
bool wait_for_run() {
  // True only if the flag is down once the wait returns.
  wait_indexing();
  return !INDEXING.load();
}

// Gives 0 both when nothing is published and when an empty index is published.
std::size_t published_count() {
  auto slot = INDEX.lock();
  return *slot ? (*slot)->docs.size() : 0;
}

std::vector<std::string> published_paths() {
  std::vector<std::string> paths;
  auto slot = INDEX.lock();
  if (*slot)
    for (const auto& d : (*slot)->docs) paths.push_back(d.path);
  // Sorted so the comparison does not depend on walk order.
  std::sort(paths.begin(), paths.end());
  return paths;
}

class Indexing : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep concurrent processes and tests out of each other's
    // folders.
    root_ = fs::temp_directory_path() /
            ("indexing-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    // Runs before and after each test, so no test sees the index, counter or saved file left by
    // another.
    reset();
  }
  void TearDown() override {
    // Stop, then wait, so no run is still writing INDEX or the saved file when reset clears them.
    stop_indexing();
    wait_indexing();
    reset();
    fs::remove_all(root_);
  }
  static void reset() {
    *INDEX.lock() = std::nullopt;
    PROCESSED.store(0);
    fs::remove(auto_index_path());
  }
  // Creates any missing parent folders. A failed write marks the test failed but still returns the
  // path.
  fs::path put(const std::string& rel, const std::string& text) {
    fs::path p = root_ / rel;
    fs::create_directories(p.parent_path());
    EXPECT_TRUE(write_file(p, text));
    return p;
  }
  // Returns the start reply only after the run has finished, so callers can inspect the published
  // index at once.
  std::string index(const fs::path& p) {
    std::string answer = index_start_body(p.string());
    EXPECT_TRUE(wait_for_run());
    return answer;
  }
  fs::path root_;
  // No embedding server unless a test starts one.
  test::ScopedEnv embed_{"OSTRELLE_EMBED_URL", test::refused_url()};
};

// The cases show the walk rules. Extensions match regardless of case. Text files pass at 100,000
// bytes and fail one byte over. Dot files, dot folders and .tsv files are skipped. target,
// __pycache__ and node_modules are skipped only with that exact case, since Target is walked. A
// file that is not valid UTF-8 is left out.
TEST_F(Indexing, WalkTakesAcceptedFilesOnly) {
  put("NOTES.TXT", "upper case extension");
  put("full.md", std::string(100'000, 'a'));
  put("over.md", std::string(100'001, 'a'));
  put(".env", "SECRET=1");
  put("data.tsv", "a\tb");
  put("code.hpp", "int x;");
  put(".git/config.txt", "hidden folder");
  put("target/out.txt", "skipped");
  put("__pycache__/x.py", "skipped");
  put("node_modules/m.js", "skipped");
  put("Target/kept.txt", "walked");
  put("sub/deeper/leaf.json", "{}");
  put("bad.txt", "caf\xe9");  // gives no text

  EXPECT_EQ(index(root_), "Indexing started: " + root_.string());
  auto want =
      std::vector<std::string>{(root_ / "NOTES.TXT").string(), (root_ / "Target/kept.txt").string(),
                               (root_ / "code.hpp").string(), (root_ / "full.md").string(),
                               (root_ / "sub/deeper/leaf.json").string()};
  EXPECT_EQ(published_paths(), want);
  EXPECT_EQ(indexing_status(), "Ready: 5 files indexed (cumulative)");
  EXPECT_EQ(PROCESSED.load(), 5u);
  // The run saved what it published: the next start loads it.
  *INDEX.lock() = std::nullopt;
  load_index(auto_index_path());
  EXPECT_EQ(published_paths(), want);
}

// accepted_file takes the size as an argument, so only big.pdf needs to exist. PDF and office
// files pass at 20,000,000 bytes and fail one byte over. Text stops at 100,000, and a name without
// an extension is refused.
TEST_F(Indexing, OfficeAndPdfSizeLimits) {
  fs::path big = root_ / "big.pdf";
  ASSERT_TRUE(write_file(big, ""));
  fs::resize_file(big, 20'000'001);
  EXPECT_FALSE(accepted_file(big, 20'000'001));
  EXPECT_TRUE(accepted_file(root_ / "x.PDF", 20'000'000));
  EXPECT_TRUE(accepted_file(root_ / "x.docx", 20'000'000));
  EXPECT_FALSE(accepted_file(root_ / "x.txt", 100'001));
  EXPECT_FALSE(accepted_file(root_ / "noext", 1));
}

// The second run adds only b.txt. Then root_/"." differs from root_ as text, so both files are
// added again: 2 + 2 = 4.
TEST_F(Indexing, ASecondRunAddsOnlyNewPaths) {
  put("a.txt", "alpha");
  index(root_);
  put("b.txt", "beta");
  index(root_);
  EXPECT_EQ(published_count(), 2u);
  // The same folder written differently is a different path text.
  index(root_ / ".");
  EXPECT_EQ(published_count(), 4u);
}

// A file given as the path is accepted, but the run adds no document. It still publishes and saves
// an empty index, which the status reports as no index.
TEST_F(Indexing, StartsWithoutWork) {
  fs::path file = put("only.txt", "text");
  EXPECT_EQ(index(file), "Indexing started: " + file.string());
  EXPECT_EQ(published_count(), 0u);
  EXPECT_TRUE(INDEX.lock()->has_value());  // an empty index is published
  EXPECT_TRUE(fs::exists(auto_index_path()));
  EXPECT_EQ(indexing_status(), "No index. Use: index <path>");

  std::string missing = (root_ / "nope").string();
  // A missing path is refused without starting a run.
  EXPECT_EQ(index_start_body(missing), "Path not found: " + missing);

  // The flag is set by hand to stand for a running run, then lowered so TearDown's stop and wait
  // see none.
  INDEXING.store(true);
  EXPECT_EQ(index_start_body(root_.string()), "Indexing already in progress");
  INDEXING.store(false);
}

// Not running with nothing published gives the no-index text whatever PROCESSED holds. While
// running, the text splits total and new (processed minus published) only when something is
// published and processed exceeds it. Otherwise it shows processed alone.
TEST_F(Indexing, StatusTexts) {
  struct Case {
    std::size_t published;
    bool running;
    std::size_t processed;
    const char* want;
  } cases[] = {
      {0, false, 7, "No index. Use: index <path>"},
      {3, false, 0, "Ready: 3 files indexed (cumulative)"},
      {10, true, 15, "Indexing... 15 total (5 new)"},
      {0, true, 5, "Indexing... 5 files processed"},
      {10, true, 10, "Indexing... 10 files processed"},
      {10, true, 0, "Indexing... 0 files processed"},  // index_clear during a run
  };
  for (const auto& c : cases) {
    DocumentIndex idx;
    for (std::size_t i = 0; i < c.published; ++i)
      add_document(idx, "p" + std::to_string(i), "some words");
    *INDEX.lock() = c.published ? std::optional<DocumentIndex>(std::move(idx)) : std::nullopt;
    INDEXING.store(c.running);
    PROCESSED.store(c.processed);
    EXPECT_EQ(indexing_status(), c.want);
  }
  INDEXING.store(false);
}

// alias reaches doc.txt under a second path text, so it is added twice. real/loop points back at
// the top, and the walk does not descend into it again.
TEST_F(Indexing, LinkedFoldersAreFollowedButCyclesEnd) {
  put("real/doc.txt", "linked text");
  fs::create_directory_symlink(root_ / "real", root_ / "alias");
  fs::create_directory_symlink(root_, root_ / "real/loop");  // back to the top
  index(root_);
  // Reached twice through the link, added twice; the loop is not walked again.
  EXPECT_EQ(published_count(), 2u);
}

// 100 documents are sent in batches of 64. The first reply gives text i the vector {1, i}. The
// second call answers 500, so the last 36 documents keep no vector, yet all 100 are published.
TEST_F(Indexing, VectorsForNewDocumentsInBatches) {
  for (int i = 0; i < 100; ++i)
    put("d" + std::to_string(i) + ".txt", "document number " + std::to_string(i));
  test::FakeServer server;
  std::atomic<int> calls{0};
  server.on("POST", "/embed_batch", [&](const test::RecordedRequest& r) {
    if (++calls > 1) return test::Reply::text("down", "text/plain", 500);
    json vectors = json::array();
    for (std::size_t i = 0; i < r.json()["texts"].size(); ++i)
      vectors.push_back({1.0, static_cast<double>(i)});
    return test::Reply::json({{"embeddings", vectors}});
  });
  test::ScopedEnv env("OSTRELLE_EMBED_URL", server.url());
  index(root_);
  // The slot holds the INDEX lock until the end of the test.
  auto slot = INDEX.lock();
  ASSERT_TRUE(slot->has_value());
  const auto& idx = **slot;
  EXPECT_EQ(idx.docs.size(), 100u);
  std::size_t with_vector = 0;
  for (std::size_t i = 0; i < idx.docs.size(); ++i)
    if (i < idx.embeddings.size() && !idx.embeddings[i].empty()) ++with_vector;
  EXPECT_EQ(with_vector, 64u);
  ASSERT_GE(idx.embeddings.size(), 64u);
  EXPECT_EQ(idx.embeddings[63], (std::vector<float>{1.0f, 63.0f}));
  auto first = server.requests().front().json()["texts"];
  EXPECT_EQ(first.size(), 64u);
}

// 600 three-byte syllables are cut at 512 characters, not bytes: 512 × 3 = 1536 bytes.
TEST_F(Indexing, EmbeddingTextsAreCutAt512Characters) {
  std::string korean;
  for (int i = 0; i < 600; ++i) korean += "\xea\xb0\x80";  // 가
  put("k.txt", korean);
  test::FakeServer server;
  server.on("POST", "/embed_batch", test::Reply::json({{"embeddings", {{0.5}}}}));
  test::ScopedEnv env("OSTRELLE_EMBED_URL", server.url());
  index(root_);
  auto texts = server.requests().at(0).json()["texts"];
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0].get<std::string>().size(), 512u * 3);
}

// 130 documents make a first batch of 64. The stop arrives while that batch is awaited: its reply
// is stored, no second batch is sent, and all 130 documents are still published and saved.
TEST_F(Indexing, StopEndsTheEmbeddingStepAndStillPublishes) {
  for (int i = 0; i < 130; ++i) put("d" + std::to_string(i) + ".txt", "text " + std::to_string(i));
  test::FakeServer server;
  server.on("POST", "/embed_batch", [&](const test::RecordedRequest& r) {
    stop_indexing();  // index_stop while the first batch is on its way
    json vectors = json::array();
    for (std::size_t i = 0; i < r.json()["texts"].size(); ++i) vectors.push_back({2.0});
    return test::Reply::json({{"embeddings", vectors}});
  });
  test::ScopedEnv env("OSTRELLE_EMBED_URL", server.url());
  index_start_body(root_.string());
  wait_indexing();  // the run has published and saved
  EXPECT_EQ(published_count(), 130u);
  EXPECT_TRUE(fs::exists(auto_index_path()));
  EXPECT_EQ(server.requests().size(), 1u);  // the awaited batch is stored, no further batch is sent
  EXPECT_EQ(indexing_status(), "Ready: 130 files indexed (cumulative)");
}

// index_stop while the run waits for its first batch of vectors, then a new start at once: the
// new run waits for the stopped one to publish and starts from its documents, so none is lost.
TEST_F(Indexing, AStartAfterAStopBuildsOnTheStoppedRun) {
  for (int i = 0; i < 3; ++i) put("first/a" + std::to_string(i) + ".txt", "first " + std::to_string(i));
  for (int i = 0; i < 2; ++i) put("second/b" + std::to_string(i) + ".txt", "second " + std::to_string(i));
  // asked tells the test the first batch has arrived. The handler then blocks on released until
  // the second start has been issued.
  std::promise<void> asked, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> calls{0};
  test::FakeServer server;
  server.on("POST", "/embed_batch", [&](const test::RecordedRequest& r) {
    // Only the first request blocks; later batches answer at once.
    if (++calls == 1) {
      asked.set_value();
      released.wait();
    }
    json vectors = json::array();
    for (std::size_t i = 0; i < r.json()["texts"].size(); ++i) vectors.push_back({1.0});
    return test::Reply::json({{"embeddings", vectors}});
  });
  test::ScopedEnv env("OSTRELLE_EMBED_URL", server.url());

  EXPECT_EQ(index_start_body((root_ / "first").string()),
            "Indexing started: " + (root_ / "first").string());
  asked.get_future().wait();  // the first run has walked and waits for its vectors
  stop_indexing();
  // Issued on another thread because the start may block while the stopped run is held in its
  // batch.
  auto second = std::async(std::launch::async,
                           [&] { return index_start_body((root_ / "second").string()); });
  release.set_value();
  EXPECT_EQ(second.get(), "Indexing started: " + (root_ / "second").string());
  wait_indexing();
  // 3 documents from first plus 2 from second.
  EXPECT_EQ(published_count(), 5u);
  EXPECT_EQ(indexing_status(), "Ready: 5 files indexed (cumulative)");
  *INDEX.lock() = std::nullopt;
  load_index(auto_index_path());
  EXPECT_EQ(published_count(), 5u);
}

// The callbacks set exactly one of value or rejected. Both empty means the call timed out.
struct Answer {
  std::optional<json> value;
  std::optional<std::string> rejected;
  std::string logged;  // what the session log gained meanwhile
};

// A missing log reads as empty, so the first call compares against an empty string.
std::string session_log() { return read_file(logs_dir() / kSessionLogName).value_or(""); }

// Dispatches like the shell and waits (bounded) for the answer of an asynchronous command.
Answer call(const std::string& name, json payload) {
  // The promise is shared so both callbacks keep it alive after the call object is handed to the
  // dispatcher.
  auto done = std::make_shared<std::promise<Answer>>();
  const std::string before = session_log();
  CallPtr c = std::make_unique<FunctionCall>(
      name, std::move(payload),
      [done](json v) {
        done->set_value(Answer{std::move(v), {}, {}});
      },
      [done](std::string t) {
        done->set_value(Answer{{}, std::move(t), {}});
      });
  EXPECT_TRUE(dispatch_command(c));
  auto fut = done->get_future();
  // The bounded wait turns a lost answer into failing assertions instead of a hung test.
  if (fut.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return {};
  Answer a = fut.get();
  const std::string after = session_log();
  // If the log got shorter meanwhile, this yields an empty string rather than throwing.
  a.logged = after.substr(std::min(before.size(), after.size()));
  return a;
}

TEST_F(Indexing, Commands) {
  set_log_clock([] { return std::int64_t{0}; });  // 09:00:00 at UTC+9
  put("a.txt", "alpha");

  // A payload without path is refused with the argument error and writes nothing to the session
  // log.
  auto missing = call("index_start", json::object());
  EXPECT_EQ(missing.rejected,
            "invalid args `path` for command `index_start`: command index_start missing required "
            "key path");
  EXPECT_EQ(missing.logged, "");

  auto started = call("index_start", {{"path", root_.string()}});
  EXPECT_EQ(started.value, json("Indexing started: " + root_.string()));
  // A start is logged in the shell's form "index <path>".
  EXPECT_EQ(started.logged, "[09:00:00] > index " + root_.string() + "\n");
  ASSERT_TRUE(wait_for_run());

  // Status queries leave no log line.
  auto status = call("index_status", json::object());
  EXPECT_EQ(status.value, json("Ready: 1 files indexed (cumulative)"));
  EXPECT_EQ(status.logged, "");

  auto stop = call("index_stop", json::object());
  EXPECT_EQ(stop.value, json("Indexing stopped"));
  EXPECT_EQ(stop.logged, "[09:00:00] > index stop\n");
  EXPECT_FALSE(INDEXING.load());
  // Restores the real clock for later tests.
  set_log_clock(nullptr);
}

}  // namespace
}  // namespace ost
