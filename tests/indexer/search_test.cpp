/*
 * Checks BM25 ranking over small indexes and turning scored ids into hits with 200-character
 * snippets. It also checks the reference context built from the held global index and the JSON
 * form of results. Scores are compared with exact float equality, so the expected values are the
 * 32-bit results of the formula. Tests that read the global INDEX set or clear it first.
 */
#include "indexer/search.hpp"

#include <gtest/gtest.h>

#include "common/json_text.hpp"
#include "support.hpp"

namespace ost {
namespace {

// Token counts 3 and 2 give an average length of 2.5.
DocumentIndex apple_pie() {
  return test::make_index({{"a.txt", "Apple apple pie"}, {"b.txt", "Pie crust"}});
}

// b.txt outranks a.txt on "pie" because it is the shorter document. The query is lowered, so
// "APPLE" matches. A repeated query term adds its score again. k caps the hit count, and k = 0
// gives none. A query of only one-byte runs matches nothing.
TEST(Bm25Search, TwoDocumentScores) {
  const DocumentIndex index = apple_pie();
  ASSERT_EQ(index.avg_doc_len, 2.5f);
  // Scores of the 32-bit formula, worked out independently.
  const float pie1 = 0.13194326f, pie0 = 0.07803648f, apple0 = 0.49671787f;
  struct Case {
    const char* query;
    std::uint64_t k;
    std::vector<test::Expected> hits;
  };
  const Case cases[] = {
      {"pie", 10, {{"b.txt", pie1}, {"a.txt", pie0}}},
      {"APPLE pie", 10, {{"a.txt", apple0 + pie0}, {"b.txt", pie1}}},
      {"pie pie", 10, {{"b.txt", pie1 + pie1}, {"a.txt", pie0 + pie0}}},
      {"pie", 1, {{"b.txt", pie1}}},
      {"crust", 0, {}},
      {"a ? b", 10, {}},
      {"zebra", 10, {}},
      {"", 10, {}},
  };
  for (const Case& c : cases) test::expect_hits(bm25_search(index, c.query, c.k), c.hits, c.query);
}

// Ties keep document id order.
TEST(Bm25Search, EqualScoresKeepIdOrder) {
  const DocumentIndex index = test::make_index({{"x", "other words"},
                                                {"first", "same text"},
                                                {"second", "same text"},
                                                {"third", "same text"}});
  auto hits = bm25_search(index, "same", 10);
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[0].source, "first");
  EXPECT_EQ(hits[1].source, "second");
  EXPECT_EQ(hits[2].source, "third");
}

// A term present in every document still returns both of them as hits.
TEST(Bm25Search, TermInEveryDocumentStillScores) {
  const DocumentIndex index = test::make_index({{"x", "common"}, {"y", "common word"}});
  EXPECT_EQ(bm25_search(index, "common", 10).size(), 2u);
}

// With no held index the global search returns nothing rather than failing.
TEST(Bm25Search, EmptyIndexAndNoIndexGiveNothing) {
  EXPECT_TRUE(bm25_search(DocumentIndex{}, "pie", 10).empty());
  clear_index();
  EXPECT_TRUE(global_bm25_search("pie", 10).empty());
  test::hold(apple_pie());
  EXPECT_EQ(global_bm25_search("pie", 10).size(), 2u);
}

// hits_from_scores keeps the order given and cuts snippets by characters: 250 syllables become
// 200, or 600 bytes.
TEST(HitsFromScores, SnippetIsTheFirstTwoHundredCharacters) {
  std::string hangul;
  for (int i = 0; i < 250; ++i) hangul += "한";
  const DocumentIndex index =
      test::make_index({{"long", std::string(300, 'x')}, {"short", "tiny"}, {"ko", hangul}});
  auto hits = hits_from_scores(index, {{2, 1.5f}, {0, 0.5f}, {1, 0.25f}});
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[0].text.size(), 600u);  // 200 syllables of 3 bytes
  EXPECT_EQ(hits[0].source, "ko");
  EXPECT_EQ(hits[0].score, 1.5f);
  EXPECT_EQ(hits[1].text, std::string(200, 'x'));
  EXPECT_EQ(hits[2].text, "tiny");
}

// Each entry is "[n] source\ntext\n\n" in rank order. No index or no hit gives an empty string.
TEST(ReferenceContext, EntriesOfHitsScoringAtLeastOneHundredth) {
  clear_index();
  EXPECT_EQ(reference_context("pie"), "");
  test::hold(apple_pie());
  EXPECT_EQ(reference_context("pie"), "[1] b.txt\nPie crust\n\n[2] a.txt\nApple apple pie\n\n");
  EXPECT_EQ(reference_context("nothing here"), "");
}

// The single hit scores about 0.0052, under the 0.01 cut-off, so the context is empty although the
// search finds it.
TEST(ReferenceContext, ZebraInAHundredTokensScoresBelowTheCutOff) {
  std::string text = "zebra";
  for (int i = 1; i < 100; ++i) text += " w" + std::to_string(i);
  test::hold(test::make_index({{"zoo", text}}));
  auto hits = global_bm25_search("zebra", 10);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].score, 0.0052305837f);
  EXPECT_EQ(reference_context("zebra"), "");
}

// Hits come best first, so the hit under the cut-off is the last one and only it is dropped.
TEST(ReferenceContext, LeavesOutOnlyTheLowHitsAtTheEnd) {
  // Three documents; the third holds the term once among many tokens and scores below 0.01.
  std::string diluted = "kiwi";
  for (int i = 0; i < 400; ++i) diluted += " f" + std::to_string(i);
  test::hold(test::make_index(
      {{"one", "kiwi kiwi"}, {"two", "kiwi tart"}, {"three", diluted}, {"x", "other"}}));
  auto hits = global_bm25_search("kiwi", 3);
  ASSERT_EQ(hits.size(), 3u);
  ASSERT_LT(hits[2].score, 0.01f);
  ASSERT_GE(hits[1].score, 0.01f);
  EXPECT_EQ(reference_context("kiwi"), "[1] one\nkiwi kiwi\n\n[2] two\nkiwi tart\n\n");
}

// Entry 1 is 4 + 2001 + 1 + 600 + 2 = 2608 bytes, still under 3000. Entry 2 brings it to 5216, and
// appending then stops, so [3] never appears.
TEST(ReferenceContext, StopsOnceLongerThanThreeThousandBytes) {
  // Each entry carries a 200-character snippet of 3-byte syllables: 600 bytes plus its header.
  std::string ko;
  for (int i = 0; i < 300; ++i) ko += "가";
  std::string path(2000, 'p');
  test::hold(test::make_index(
      {{path + "1", ko + " 단어"}, {path + "2", ko + " 단어"}, {path + "3", ko + " 단어"}}));
  const std::string ref = reference_context("단어");
  EXPECT_GT(ref.size(), 3000u);
  EXPECT_EQ(ref.find("[3]"), std::string::npos);
  EXPECT_NE(ref.find("[2]"), std::string::npos);
}

// Keys come in the order score, source, text, and the score is written as the float's shortest
// form, not the double's.
TEST(SearchResultJson, KeysInOrderAndShortestFloatScore) {
  const std::vector<SearchResult> results = to_search_results(bm25_search(apple_pie(), "pie", 10));
  EXPECT_EQ(to_json(results[0]).dump(),
            R"({"score":0.13194326,"source":"b.txt","text":"Pie crust"})");
  EXPECT_EQ(json_text(search_reply(results)),
            R"([{"score":0.13194326,"source":"b.txt","text":"Pie crust"},)"
            R"({"score":0.07803648,"source":"a.txt","text":"Apple apple pie"}])");
  EXPECT_EQ(json_text(search_reply({})), "[]");
}

TEST(SearchResultJson, ScoreTextReadsBackAsTheSameFloat) {
  // Floats where the nearest double's own shortest form is longer than the float's.
  struct Case {
    float score;
    const char* text;
  };
  const Case cases[] = {{0.13194326f, "0.13194326"},
                        {-3.7487066f, "-3.7487066"},
                        {0.4182699f, "0.4182699"},
                        {0.0052305837f, "0.0052305837"},
                        {1.0f, "1"},
                        {0.39999998f, "0.39999998"},
                        {0.6f, "0.6"},
                        {1e-7f, "1e-07"}};
  for (const Case& c : cases) {
    EXPECT_EQ(json_text(score_json(c.score)), c.text);
    EXPECT_EQ(static_cast<float>(score_json(c.score).get<double>()), c.score);
  }
  // A non-finite score becomes null.
  EXPECT_TRUE(score_json(std::numeric_limits<float>::infinity()).is_null());
}

// For values other than scores, json_text gives the same text as dump.
TEST(JsonText, WritesOtherValuesAsDumpDoes) {
  const nlohmann::json v = {
      {"b", {1, 2.5, -3, true, nullptr}}, {"a", "q\"\n\u00e9"}, {"c", 0.1}, {"d", 1e300}};
  EXPECT_EQ(json_text(v), v.dump());
}

}  // namespace
}  // namespace ost
