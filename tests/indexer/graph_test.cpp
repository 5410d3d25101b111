/*
 * Checks the keyword graph and the search that uses it. build_keyword_graph fills keyword_docs,
 * which maps each keyword to the ids of the documents holding it. It also fills keyword_graph, a
 * symmetric map from a keyword to neighbours weighted by how many documents they share.
 * graph_search reads the index installed by test::hold. It scores a direct query hit at 1.0 and
 * each of the three strongest neighbours of a query word at 0.5. With no graph built it returns
 * what bm25_search returns.
 */
#include "indexer/graph.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "support.hpp"

namespace ost {
namespace {

// d0 yields the edges alpha-beta, alpha-gamma and beta-gamma, and d1 yields alpha-delta, each of
// weight 1.
DocumentIndex greek_letters() {
  DocumentIndex index = test::make_index({{"d0", "alpha beta gamma"}, {"d1", "alpha delta"}});
  build_keyword_graph(index);
  return index;
}

TEST(KeywordGraph, DocumentsAndCoOccurrenceWeights) {
  const DocumentIndex index = greek_letters();
  EXPECT_EQ(index.keyword_docs.at("alpha"), (std::vector<std::uint64_t>{0, 1}));
  EXPECT_EQ(index.keyword_docs.at("beta"), std::vector<std::uint64_t>{0});
  EXPECT_EQ(index.keyword_docs.at("gamma"), std::vector<std::uint64_t>{0});
  EXPECT_EQ(index.keyword_docs.at("delta"), std::vector<std::uint64_t>{1});
  const std::pair<const char*, const char*> edges[] = {
      {"alpha", "beta"}, {"alpha", "gamma"}, {"beta", "gamma"}, {"alpha", "delta"}};
  std::size_t entries = 0;
  for (const auto& [node, neighbours] : index.keyword_graph) {
    EXPECT_EQ(neighbours.count(node), 0u) << node;
    entries += neighbours.size();
  }
  // Four undirected edges, each stored in both directions, give eight neighbour entries.
  EXPECT_EQ(entries, 8u);
  for (const auto& [a, b] : edges) {
    EXPECT_EQ(index.keyword_graph.at(a).at(b), 1.0f) << a << "-" << b;
    EXPECT_EQ(index.keyword_graph.at(b).at(a), 1.0f) << b << "-" << a;
  }
}

TEST(KeywordGraph, WeightsCountDocumentsAndShortWordsAreNoKeywords) {
  // "red" appears in three documents and "apple" appears with it in two, so their edge weighs 2.
  // Tokens under three bytes, such as "ai", are no keywords. Document c, holding "red" alone,
  // still appears in keyword_docs.
  DocumentIndex index = test::make_index(
      {{"a", "red apple ai"}, {"b", "red apple ml"}, {"c", "red"}, {"d", "가 나다"}});
  build_keyword_graph(index);
  EXPECT_EQ(index.keyword_graph.at("red").at("apple"), 2.0f);
  EXPECT_EQ(index.keyword_docs.count("ai"), 0u);
  EXPECT_EQ(index.keyword_docs.at("red"), (std::vector<std::uint64_t>{0, 1, 2}));
  EXPECT_EQ(index.keyword_graph.at("가").at("나다"), 1.0f);  // a single syllable is 3 bytes
}

TEST(KeywordGraph, AtMostEightKeywordsPerDocument) {
  // The first document has ten distinct words, each occurring once, yet only eight are recorded
  // for it.
  DocumentIndex index =
      test::make_index({{"ten", "one two three four five six seven eight nine ten"},
                        {"often", "word word word other"}});
  build_keyword_graph(index);
  std::size_t in_first = 0;
  for (const auto& [kw, docs] : index.keyword_docs)
    if (std::find(docs.begin(), docs.end(), 0u) != docs.end()) ++in_first;
  EXPECT_EQ(in_first, 8u);
  // The most frequent tokens always make the cut.
  EXPECT_EQ(index.keyword_graph.at("word").at("other"), 1.0f);
}

TEST(KeywordGraph, SingleKeywordDocumentsLeaveTheGraphEmpty) {
  // "ab" is too short, so each document has a single keyword and no pair forms an edge.
  DocumentIndex index = test::make_index({{"a", "lonely ab"}, {"b", "lonely"}});
  build_keyword_graph(index);
  EXPECT_EQ(index.keyword_docs.at("lonely"), (std::vector<std::uint64_t>{0, 1}));
  EXPECT_TRUE(index.keyword_graph.empty());
  test::hold(index);
  EXPECT_EQ(graph_search("lonely", 10).size(), bm25_search(index, "lonely", 10).size());
}

TEST(KeywordGraph, RebuildReplacesTheOldGraph) {
  DocumentIndex index = greek_letters();
  // Dropping d1 and rebuilding must leave no trace of "delta", so the rebuild replaces the maps
  // instead of adding to them.
  index.docs.pop_back();
  index.doc_count = 1;
  build_keyword_graph(index);
  EXPECT_EQ(index.keyword_docs.count("delta"), 0u);
  EXPECT_EQ(index.keyword_graph.at("alpha").count("delta"), 0u);
}

TEST(GraphSearch, ExpandedTermsAddHalfAPoint) {
  test::hold(greek_letters());
  struct Case {
    const char* query;
    std::vector<std::pair<std::string, float>> hits;
  };
  // For "delta", d1 scores 1.0 for the hit plus 0.5 for its neighbour "alpha", and d0 scores 0.5
  // for "alpha" alone. For "beta", d0 scores 1 + 0.5 (alpha) + 0.5 (gamma). Each repeated query
  // word adds 1.0 again and case is ignored. Words that are short or unknown find nothing, even
  // though a graph exists.
  const Case cases[] = {
      {"delta", {{"d1", 1.5f}, {"d0", 0.5f}}},
      {"beta", {{"d0", 2.0f}, {"d1", 0.5f}}},
      {"delta delta", {{"d1", 2.5f}, {"d0", 0.5f}}},
      {"DELTA", {{"d1", 1.5f}, {"d0", 0.5f}}},
      {"ai ml", {}},
      {"unknown", {}},
  };
  for (const Case& c : cases) {
    auto hits = graph_search(c.query, 10);
    ASSERT_EQ(hits.size(), c.hits.size()) << c.query;
    for (std::size_t i = 0; i < hits.size(); ++i) {
      EXPECT_EQ(hits[i].source, c.hits[i].first) << c.query;
      EXPECT_EQ(hits[i].score, c.hits[i].second) << c.query;
      EXPECT_EQ(hits[i].text, c.hits[i].first == "d0" ? "alpha beta gamma" : "alpha delta");
    }
  }
  // The limit caps the hit count.
  EXPECT_EQ(graph_search("delta", 1).size(), 1u);
}

// A pasted document as the query: 1 MB of distinct words, or of one word repeated, gives what
// its short form gives (each repetition of a query word still counts once more). Scanning the
// expanded terms as a list made the first of these take minutes.
TEST(GraphSearch, MegabyteQueriesAnswerAsTheirShortForm) {
  test::hold(greek_letters());
  std::string distinct, repeated;
  for (int i = 0; distinct.size() < 1'000'000; ++i) distinct += "w" + std::to_string(i) + " ";
  distinct += "delta";
  while (repeated.size() < 1'000'000) repeated += "delta ";
  // "delta " is six bytes, so this counts the repetitions. d1 earns 1.0 for each of them plus 0.5
  // for "alpha", and the sum stays exact in float.
  const std::size_t times = repeated.size() / 6;
  struct Case {
    const std::string* query;
    std::vector<std::pair<std::string, float>> hits;
  };
  const Case cases[] = {
      {&distinct, {{"d1", 1.5f}, {"d0", 0.5f}}},
      {&repeated, {{"d1", static_cast<float>(times) + 0.5f}, {"d0", 0.5f}}},
  };
  for (const Case& c : cases) {
    auto hits = graph_search(*c.query, 10);
    ASSERT_EQ(hits.size(), c.hits.size());
    for (std::size_t i = 0; i < hits.size(); ++i) {
      EXPECT_EQ(hits[i].source, c.hits[i].first);
      EXPECT_EQ(hits[i].score, c.hits[i].second);
    }
  }
}

TEST(GraphSearch, OnlyTheThreeStrongestNeighboursJoin) {
  // "hub" meets "strong" in three documents, "mid" in two, "weak" and "faint" in one each: the
  // third place goes to one of weak and faint (equal weights), never to both.
  DocumentIndex index = test::make_index({
      {"s1", "hub strong"},
      {"s2", "hub strong"},
      {"s3", "hub strong mid"},
      {"m", "hub mid"},
      {"w", "hub weak"},
      {"f", "hub faint"},
      {"x", "strong only"},
      {"y", "mid alone"},
      {"z", "weak apart"},
      {"v", "faint away"},
  });
  build_keyword_graph(index);
  test::hold(index);
  // The neighbours of "hub" weigh strong 3, mid 2, weak 1 and faint 1. So x and y get 0.5 each
  // through strong and mid, and only one of z or v gets 0.5.
  auto hits = graph_search("hub", 20);
  auto score_of = [&](const std::string& source) {
    for (const auto& h : hits)
      if (h.source == source) return h.score;
    return 0.0f;
  };
  ASSERT_FALSE(hits.empty());
  EXPECT_EQ(hits[0].source, "s3");
  EXPECT_EQ(hits[0].score, 2.0f);  // hub 1.0 + strong 0.5 + mid 0.5
  EXPECT_EQ(score_of("x"), 0.5f);
  EXPECT_EQ(score_of("y"), 0.5f);
  EXPECT_EQ(score_of("z") + score_of("v"), 0.5f);
  // w and f each score 1.0 for "hub", and whichever of weak or faint joined adds 0.5. The pair
  // therefore sums to 2.5 whichever one won.
  EXPECT_EQ(score_of("w") + score_of("f"), 2.5f);
}

TEST(GraphSearch, WithoutGraphOrIndexFallsBack) {
  // No graph is built here, so the search must match bm25_search in sources and scores. After
  // clear_index there is no index at all and it returns nothing.
  DocumentIndex plain = test::make_index({{"a.txt", "Apple apple pie"}, {"b.txt", "Pie crust"}});
  test::hold(plain);
  auto graph = graph_search("pie", 10), bm25 = bm25_search(plain, "pie", 10);
  ASSERT_EQ(graph.size(), bm25.size());
  for (std::size_t i = 0; i < graph.size(); ++i) {
    EXPECT_EQ(graph[i].source, bm25[i].source);
    EXPECT_EQ(graph[i].score, bm25[i].score);
  }
  clear_index();
  EXPECT_TRUE(graph_search("pie", 10).empty());
}

}  // namespace
}  // namespace ost
