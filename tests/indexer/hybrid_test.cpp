/*
 * Checks hybrid search, which blends a BM25 ranking with the cosine between a query embedding and
 * stored document embeddings. embed_texts fetches vectors from the HTTP service at
 * OSTRELLE_EMBED_URL, which FakeServer imitates here. hybrid_search_in takes the query vector
 * directly, so the blend can be checked without a server. Each list is divided by its best score,
 * floored at 0.001, and weighted 0.4 for BM25 and 0.6 for vectors. Any failure to get a query
 * vector yields the plain BM25 ranking. The Hybrid fixture clears the global index first and
 * restores kEmbedTimeLimit afterwards.
 */
#include "indexer/hybrid.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "support.hpp"
#include "support/fake_server.hpp"

namespace ost {
namespace {

using test::FakeServer;
using test::Reply;
using test::ScopedEnv;

// One float step below 0.4f. It equals 1.0f - 0.6f computed in float, so adding kVectorPart gives
// exactly 1.0f, the score of a document leading both lists.
constexpr float kBm25Part = 0.39999998f;
constexpr float kVectorPart = 0.6f;

// An embedding server that answers every request with the one vector q.
struct EmbedServer {
  FakeServer server;
  // Declared after server, so server is built first and its URL exists when the variable is set
  // for the struct's lifetime.
  ScopedEnv env{"OSTRELLE_EMBED_URL", server.url()};
  explicit EmbedServer(std::vector<double> q) {
    server.on("POST", "/embed_batch", Reply::json({{"embeddings", nlohmann::json::array({q})}}));
  }
};

// Vector i belongs to document i. An empty vector, or a document beyond the list, leaves that
// document without an embedding.
DocumentIndex with_vectors(const std::vector<std::pair<std::string, std::string>>& docs,
                           const std::vector<std::vector<float>>& vectors) {
  DocumentIndex index = test::make_index(docs);
  for (std::size_t i = 0; i < vectors.size(); ++i)
    if (!vectors[i].empty()) set_embedding(index, i, vectors[i]);
  return index;
}

void expect_same(const std::vector<SearchHit>& a, const std::vector<SearchHit>& b) {
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].source, b[i].source);
    EXPECT_EQ(a[i].score, b[i].score);
    EXPECT_EQ(a[i].text, b[i].text);
  }
}

class Hybrid : public ::testing::Test {
 protected:
  void SetUp() override {
    clear_index();
    // Twenty seconds leaves a slow fake server time to answer. The one test that needs a short
    // limit sets its own.
    set_embed_time_limit(std::chrono::seconds(20));
  }
  void TearDown() override { set_embed_time_limit(kEmbedTimeLimit); }
};

TEST_F(Hybrid, WithoutAnIndexNothingIsAsked) {
  EmbedServer embed({1.0, 0.0});
  EXPECT_TRUE(hybrid_search("apple", 10).empty());
  // With no index held, the search returns before contacting the service.
  EXPECT_TRUE(embed.server.requests().empty());
}

TEST_F(Hybrid, RequestCarriesTheQueryAndBatchSize) {
  EmbedServer embed({1.0});
  test::hold(test::make_index({{"a", "apple"}}));
  hybrid_search("Apple  Pie?", 10);
  auto seen = embed.server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/embed_batch");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  // The query travels unchanged, with its case, double space and question mark, together with a
  // fixed batch_size of 64.
  EXPECT_EQ(seen[0].body, R"({"batch_size":64,"texts":["Apple  Pie?"]})");
}

TEST_F(Hybrid, BlendsNormalisedScores) {
  // Vectors: d0 and d1 point one way, d2 the other; d3 has none.
  const DocumentIndex index = with_vectors(
      {{"d0", "apple pie"}, {"d1", "cherry tart"}, {"d2", "plum cake"}, {"d3", "apple crumble"}},
      {{1.0f, 0.0f}, {1.0f, 0.0f}, {0.0f, 1.0f}});
  struct Case {
    const char* name;
    std::vector<float> q;
    const char* query;
    std::vector<test::Expected> hits;
    std::size_t fixed;  // hits after these tie at one score, in the merge table's order
  };
  // Under "leader of both", d0 has the top BM25 score and cosine 1, giving 0.4 + 0.6 = 1.0. d1 has
  // only its cosine 1, giving 0.6. d3 matches "apple" as well as d0 but has no vector, giving 0.4.
  // d2 is orthogonal, giving 0. Under "equal cosines", each vector's cosine of about 0.7071
  // normalises to 1, so all three hits score 0.6.
  const Case cases[] = {
      // d0 leads both lists; d1 follows on its vector alone; d3 ties d0 on BM25, without a vector.
      {"leader of both",
       {1.0f, 0.0f},
       "apple",
       {{"d0", 1.0f}, {"d1", kVectorPart}, {"d3", kBm25Part}, {"d2", 0.0f}},
       4},
      // d3 leads BM25 without a vector; d2 leads the vectors without a BM25 hit.
      {"split leaders",
       {0.0f, 1.0f},
       "crumble",
       {{"d2", kVectorPart}, {"d3", kBm25Part}, {"", 0.0f}, {"", 0.0f}},
       2},
      // No word matches: the vector hits alone, the best with 0.6.
      {"no word matches", {0.0f, 1.0f}, "zzz", {{"d2", kVectorPart}, {"", 0.0f}, {"", 0.0f}}, 1},
      {"equal cosines",
       {1.0f, 1.0f},
       "zzz",
       {{"", kVectorPart}, {"", kVectorPart}, {"", kVectorPart}},
       0},
  };
  for (const Case& c : cases) {
    auto hits = hybrid_search_in(index, c.query, 10, Vectors{c.q});
    ASSERT_EQ(hits.size(), c.hits.size()) << c.name;
    for (std::size_t i = 0; i < hits.size(); ++i) {
      // Only positions whose order is determined have their source checked; tied scores after them
      // are compared by score alone.
      if (i < c.fixed) {
        EXPECT_EQ(hits[i].source, c.hits[i].source) << c.name << " #" << i;
      }
      EXPECT_EQ(hits[i].score, c.hits[i].score) << c.name << " #" << i;
    }
  }
}

TEST_F(Hybrid, FullSearchThroughTheServerGivesTheBlend) {
  EmbedServer embed({1.0, 0.0});
  test::hold(
      with_vectors({{"d0", "apple pie"}, {"d1", "cherry tart"}}, {{1.0f, 0.0f}, {0.0f, 1.0f}}));
  auto hits = hybrid_search("apple", 10);
  // d0 matches the word and its vector equals the query vector, so it scores 1.0; d1 has neither
  // and scores 0.
  test::expect_hits(hits, {{"d0", 1.0f}, {"d1", 0.0f}}, "apple");
  EXPECT_EQ(hits[0].text, "apple pie");
  EXPECT_EQ(hybrid_search("apple", 1).size(), 1u);
}

TEST_F(Hybrid, FallsBackToBm25WithoutAQueryVector) {
  const DocumentIndex index =
      with_vectors({{"a.txt", "Apple apple pie"}, {"b.txt", "Pie crust"}, {"c", "pie"}},
                   {{1.0f, 0.0f}, {0.0f, 1.0f}, {1.0f, 1.0f}});
  test::hold(index);
  const auto bm25 = bm25_search(index, "pie", 2);
  {
    ScopedEnv down("OSTRELLE_EMBED_URL", test::refused_url());
    // With the connection refused, and with each faulty reply below, the result must equal
    // bm25_search in order, score and text.
    expect_same(hybrid_search("pie", 2), bm25);
  }
  // A usable second vector does not rescue a reply whose first vector is missing, empty or not an
  // array.
  const std::pair<const char*, Reply> replies[] = {
      {"error status", Reply::json({{"embeddings", {{1.0, 0.0}}}}, 500)},
      {"not JSON", Reply::text("embeddings", "application/json")},
      {"no member", Reply::json({{"vectors", {{1.0, 0.0}}}})},
      {"member not an array", Reply::json({{"embeddings", "none"}})},
      {"no vector", Reply::json({{"embeddings", nlohmann::json::array()}})},
      {"empty first vector", Reply::json({{"embeddings", {nlohmann::json::array(), {1.0, 0.0}}}})},
      {"first element not an array", Reply::json({{"embeddings", {5, {1.0, 0.0}}}})},
  };
  for (const auto& [name, reply] : replies) {
    FakeServer server;
    server.on("POST", "/embed_batch", reply);
    ScopedEnv env("OSTRELLE_EMBED_URL", server.url());
    SCOPED_TRACE(name);
    expect_same(hybrid_search("pie", 2), bm25);
  }
}

TEST_F(Hybrid, IndexWithoutVectorsGivesTheBm25Ranking) {
  EmbedServer embed({1.0, 0.0});
  const DocumentIndex index =
      test::make_index({{"a.txt", "Apple apple pie"}, {"b.txt", "Pie crust"}});
  test::hold(index);
  expect_same(hybrid_search("pie", 10), bm25_search(index, "pie", 10));
  // Even when no document has a vector, the query embedding is still requested once.
  EXPECT_EQ(embed.server.requests().size(), 1u);  // asked all the same
}

TEST_F(Hybrid, VectorsOfAnotherLengthScoreZero) {
  std::vector<std::pair<std::string, std::string>> docs;
  std::vector<std::vector<float>> vectors;
  for (int i = 0; i < 8; ++i) {
    docs.emplace_back("v" + std::to_string(i), "filler text");
    vectors.push_back({1.0f, 2.0f, 3.0f});
  }
  docs.emplace_back("hit", "needle");
  vectors.push_back({});
  const DocumentIndex index = with_vectors(docs, vectors);
  // The query vector has two values while each stored vector has three, so every cosine is 0. The
  // needle document has no vector and gets the BM25 part alone.
  auto hits = hybrid_search_in(index, "needle", 3, Vectors{{1.0f, 0.0f}});
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[0].source, "hit");
  EXPECT_EQ(hits[0].score, kBm25Part);
  EXPECT_EQ(hits[1].score, 0.0f);
  EXPECT_EQ(hits[2].score, 0.0f);
  // Only the first 2k documents with vectors, in id order, enter the vector list.
  for (std::size_t i = 1; i < 3; ++i) {
    EXPECT_TRUE(hits[i].source == "v0" || hits[i].source == "v1" || hits[i].source == "v2" ||
                hits[i].source == "v3" || hits[i].source == "v4" || hits[i].source == "v5")
        << hits[i].source;
  }
}

TEST_F(Hybrid, NegativeCosinesSortLast) {
  const DocumentIndex index = with_vectors({{"neg", "other"}, {"pos", "words"}, {"bm", "needle"}},
                                           {{-1.0f, 0.0f}, {-1.0f, -1.0f}});
  auto hits = hybrid_search_in(index, "needle", 10, Vectors{{1.0f, 0.0f}});
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[0].source, "bm");
  EXPECT_EQ(hits[0].score, kBm25Part);
  // Best cosine -0.7071 is below 0.001: the divisor is 0.001, so the parts are large negatives.
  EXPECT_EQ(hits[1].source, "pos");
  // pos has cosine -0.7071, so its part is -0.7071 / 0.001 * 0.6, about -424.
  EXPECT_LT(hits[1].score, -400.0f);
  EXPECT_EQ(hits[2].source, "neg");
  EXPECT_EQ(hits[2].score, (-1.0f / 0.001f) * kVectorPart);
}

TEST_F(Hybrid, MergeKeyIsCutAtACharacterBoundary) {
  // 17 syllables of 3 bytes: byte 50 falls inside the 17th. Two documents with the same path and
  // the same first 48 bytes are one hit; a third with another path is its own hit.
  std::string ko;
  for (int i = 0; i < 16; ++i) ko += "한";
  const DocumentIndex index = with_vectors(
      {{"same", ko + "가 needle"}, {"same", ko + "나 other"}, {"else", ko + "가 needle"}},
      {{1.0f, 0.0f}, {1.0f, 0.0f}, {0.0f, 1.0f}});
  // Document 0 holds 0.4 + 0.6 and document 1 holds 0.6 on its vector, so the merged hit sums
  // them. "else" shares the prefix but not the path, so its key differs.
  auto hits = hybrid_search_in(index, "needle", 10, Vectors{{1.0f, 0.0f}});
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].source, "same");
  EXPECT_EQ(hits[1].source, "else");
  // The merged hit carries the BM25 part of document 0 and the vector parts of both documents.
  EXPECT_GT(hits[0].score, 1.0f);
}

TEST_F(Hybrid, NeverAnsweringServerIsBoundedAndDoesNotHoldTheIndex) {
  test::SilentServer silent;
  ScopedEnv env("OSTRELLE_EMBED_URL", silent.url());
  const DocumentIndex index =
      test::make_index({{"a.txt", "Apple apple pie"}, {"b.txt", "Pie crust"}});
  test::hold(index);
  set_embed_time_limit(std::chrono::milliseconds(1500));
  std::atomic<bool> searching{true};
  // The search runs on another thread so this thread can use the index while that search waits on
  // a server that accepts connections but never answers.
  auto search = std::async(std::launch::async, [&] {
    auto hits = hybrid_search("pie", 10);
    searching = false;
    return hits;
  });
  // Waits until the silent server has taken the connection, or until the search has already ended,
  // which the check on searching then catches.
  while (silent.accepted() == 0 && searching)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // While the search waits for the server, the index is free for others.
  EXPECT_EQ(global_bm25_search("pie", 10).size(), 2u);
  EXPECT_TRUE(searching.load());
  // The 1.5-second limit must end the wait well within 30 seconds, and the timed-out search yields
  // the BM25 ranking.
  ASSERT_EQ(search.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  expect_same(search.get(), bm25_search(index, "pie", 10));
}

TEST(EmbedTexts, RepliesBecomeVectors) {
  struct Case {
    const char* name;
    nlohmann::json reply;
    std::optional<Vectors> vectors;
  };
  // Non-array elements become empty vectors and non-number members become 0. Values are rounded to
  // float, so 1e40 becomes infinity. A missing member, a reply that is no object, or an
  // "embeddings" that is no array gives std::nullopt. nlohmann::json brace-initialises {{"a", 1}}
  // into the object {"a": 1}.
  const Case cases[] = {
      {"numbers", {{"embeddings", {{1, 0.5, -2.25}, {3}}}}, Vectors{{1.0f, 0.5f, -2.25f}, {3.0f}}},
      {"non-array element", {{"embeddings", {{1}, "x", nullptr}}}, Vectors{{1.0f}, {}, {}}},
      {"non-number member", {{"embeddings", {{"1", true, 2}}}}, Vectors{{0.0f, 0.0f, 2.0f}}},
      {"rounded to 32 bits",
       {{"embeddings", {{0.1, 1e40}}}},
       Vectors{{0.1f, std::numeric_limits<float>::infinity()}}},
      {"empty list", {{"embeddings", nlohmann::json::array()}}, Vectors{}},
      {"other members ignored", {{"model", "m"}, {"embeddings", {{2}}}}, Vectors{{2.0f}}},
      {"missing", {{"embedding", {{2}}}}, std::nullopt},
      {"not an array", {{"embeddings", {{"a", 1}}}}, std::nullopt},
      {"not an object", nlohmann::json::array({1, 2}), std::nullopt},
  };
  for (const Case& c : cases) {
    FakeServer server;
    server.on("POST", "/embed_batch", Reply::json(c.reply));
    ScopedEnv env("OSTRELLE_EMBED_URL", server.url());
    EXPECT_EQ(embed_texts({"one", "two"}), c.vectors) << c.name;
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].body, R"({"batch_size":64,"texts":["one","two"]})");
  }
}

TEST(EmbedTexts, BodyOverTenMebibytesFails) {
  FakeServer server;
  // The body is valid JSON that exceeds 10 MiB only through its padding, so size alone makes the
  // call fail.
  std::string big = R"({"embeddings":[[)" + std::string(10 * 1024 * 1024, ' ') + "1]]}";
  server.on("POST", "/embed_batch", Reply::text(big, "application/json"));
  ScopedEnv env("OSTRELLE_EMBED_URL", server.url());
  EXPECT_EQ(embed_texts({"x"}), std::nullopt);
}

TEST(Cosine, ThirtyTwoBitSumsWithoutFusedMultiplyAdd) {
  EXPECT_EQ(cosine({1.0f, 0.0f}, {1.0f, 0.0f}), 1.0f);
  EXPECT_EQ(cosine({1.0f, 0.0f}, {0.0f, 3.0f}), 0.0f);
  // Vectors of different lengths, or a zero vector, give 0 instead of dividing by a zero norm.
  EXPECT_EQ(cosine({1.0f, 0.0f}, {1.0f, 0.0f, 0.0f}), 0.0f);
  EXPECT_EQ(cosine({0.0f, 0.0f}, {1.0f, 1.0f}), 0.0f);
  // A product that a fused multiply-add would keep unrounded: (1 + 2^-12)^2 loses its 2^-24
  // term in 32 bits, so dot and the sums of squares are equal and the cosine is exactly 1.
  const float a = 1.0f + 1.0f / 4096.0f;
  const std::vector<float> v{a, -1.0f};
  EXPECT_EQ(cosine(v, v), 1.0f);
}

}  // namespace
}  // namespace ost
