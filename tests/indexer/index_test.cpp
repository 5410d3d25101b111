/*
 * Exercises the tokenizer, case mapping and the index builders. The cases show how each piece
 * behaves. tokenize keeps runs of letters, digits and underscores and drops runs shorter than two
 * bytes. lower_text does case mapping as a separate step. add_document appends a document and its
 * postings, with term frequencies divided by the token count. set_embedding grows the vector list
 * on demand. clear_index empties the global INDEX and resets PROCESSED. Most tests build local
 * indexes; ClearIndex writes the global ones.
 */
#include "indexer/index.hpp"

#include <gtest/gtest.h>

#include "support.hpp"

namespace ost {
namespace {

using Tokens = std::vector<std::string>;

// The two-byte limit counts bytes, not characters. So "don't" keeps "don" and drops "t", "3.14"
// keeps only "14", and "a" and "1" vanish. A single Hangul syllable (3 bytes) or "é" (2 bytes)
// survives.
TEST(Tokenize, SplitsLowerCasedTextIntoRunsOfTwoBytesOrMore) {
  struct Case {
    const char* text;
    Tokens tokens;
  };
  const Case cases[] = {
      {"hello, world_2 a 1 가 ab", {"hello", "world_2", "가", "ab"}},
      {"don't", {"don"}},
      {"e-mail", {"mail"}},
      {"3.14", {"14"}},
      {"x+y", {}},
      {"", {}},
      {"한국어", {"한국어"}},
      {"é ж z _ __", {"é", "ж", "__"}},
      {"a\tbb\ncc  dd", {"bb", "cc", "dd"}},
      {"x²y ½ ⅷ", {"x²y", "½", "ⅷ"}},  // No (superscript, fraction) and Nl join tokens
      {"٣٤ ١", {"٣٤", "١"}},           // Nd outside ASCII; a single Arabic digit is 2 bytes
      {"naïve—café…ok", {"naïve", "café", "ok"}},  // punctuation outside ASCII separates
      {"emoji🙂word", {"emoji", "word"}},
      {"abc abc", {"abc", "abc"}},
  };
  // Streaming c.text names the failing input in the report.
  for (const Case& c : cases) EXPECT_EQ(tokenize(c.text), c.tokens) << c.text;
}

// tokenize keeps case, so callers that want lower-case terms must call lower_text first, as the
// last line of the next test does.
TEST(Tokenize, DoesNotChangeCase) {
  EXPECT_EQ(tokenize("Hello WORLD"), (Tokens{"Hello", "WORLD"}));
}

// Σ becomes ς at the end of a word and σ elsewhere, a lone Σ included. İ maps to two code points.
TEST(LowerText, AppliesTheFullMappingWithFinalSigma) {
  struct Case {
    const char* text;
    const char* lower;
  };
  const Case cases[] = {
      {"ΣΑΣ", "σας"},     {"ΟΔΥΣΣΕΥΣ ΣΟΦΟΣ", "οδυσσευς σοφος"},
      {"Σ", "σ"},         {"İ", "i̇"},  // full mapping: i followed by a combining dot above
      {"ÀÉÎ Ж", "àéî ж"}, {"Apple APPLE", "apple apple"},
  };
  for (const Case& c : cases) EXPECT_EQ(lower_text(c.text), c.lower) << c.text;
  // The lowered word with its final sigma still comes back as one token.
  EXPECT_EQ(tokenize(lower_text("ΣΑΣ")), Tokens{"σας"});
}

// Trace: "Apple apple pie" gives 3 tokens. The postings key "apple" shows that add_document lowers
// the text before tokenizing, while the stored text keeps its case. tf is count over token_count:
// apple 2/3, pie 1/3. avg_doc_len is 3 over 1 document.
TEST(AddDocument, CountsTokensAndStoresNormalisedTermFrequencies) {
  DocumentIndex index;
  add_document(index, "fruit.txt", "Apple apple pie");
  ASSERT_EQ(index.docs.size(), 1u);
  EXPECT_EQ(index.docs[0].text, "Apple apple pie");
  EXPECT_EQ(index.docs[0].path, "fruit.txt");
  EXPECT_EQ(index.docs[0].token_count, 3u);
  ASSERT_EQ(index.postings.size(), 2u);
  ASSERT_EQ(index.postings.at("apple").size(), 1u);
  EXPECT_EQ(index.postings.at("apple")[0].id, 0u);
  // Exact float equality holds because the same division is done in float.
  EXPECT_EQ(index.postings.at("apple")[0].tf, 2.0f / 3.0f);
  EXPECT_EQ(index.postings.at("pie")[0].tf, 1.0f / 3.0f);
  EXPECT_EQ(index.doc_count, 1u);
  EXPECT_EQ(index.avg_doc_len, 3.0f);
  EXPECT_TRUE(index.embeddings.empty());
}

// "a b c" has only one-byte runs, so it has 0 tokens and adds no posting. It still counts as a
// document: (3 + 0) / 2 = 1.5.
TEST(AddDocument, TextWithoutTokensStillCountsInTheAverage) {
  DocumentIndex index;
  add_document(index, "one", "Apple apple pie");
  add_document(index, "two", "a b c");
  EXPECT_EQ(index.doc_count, 2u);
  EXPECT_EQ(index.docs[1].token_count, 0u);
  EXPECT_EQ(index.avg_doc_len, 1.5f);
  EXPECT_EQ(index.postings.size(), 2u);
}

// Paths are not deduplicated, and an id is the document's position in docs. "pie" postings are
// appended in add order, ids 0 then 2. Document 0 has tf 2/2 = 1.
TEST(AddDocument, SamePathTwiceGivesTwoDocumentsAndPostingsInIdOrder) {
  DocumentIndex index;
  add_document(index, "same", "pie pie");
  add_document(index, "same", "crust");
  add_document(index, "same", "pie");
  ASSERT_EQ(index.docs.size(), 3u);
  const auto& pie = index.postings.at("pie");
  ASSERT_EQ(pie.size(), 2u);
  EXPECT_EQ(pie[0].id, 0u);
  EXPECT_EQ(pie[1].id, 2u);
  EXPECT_EQ(pie[0].tf, 1.0f);
}

// Setting id 5 on an empty list grows it to 6 with empty vectors before it. A second call replaces
// the vector, and an id already in range leaves the size unchanged.
TEST(SetEmbedding, PadsWithEmptyVectorsAndReplaces) {
  DocumentIndex index;
  for (int i = 0; i < 6; ++i) add_document(index, "d", "text");
  set_embedding(index, 5, {1.0f, 2.0f});
  ASSERT_EQ(index.embeddings.size(), 6u);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(index.embeddings[i].empty());
  set_embedding(index, 5, {3.0f});
  EXPECT_EQ(index.embeddings[5], std::vector<float>{3.0f});
  set_embedding(index, 2, {4.0f});
  EXPECT_EQ(index.embeddings.size(), 6u);
}

// A second clear on an already empty slot returns the same text.
TEST(ClearIndex, DropsTheIndexAndResetsTheCounter) {
  test::hold(test::make_index({{"a", "some words"}}));
  PROCESSED.store(7);
  EXPECT_EQ(clear_index(), "Index cleared");
  EXPECT_FALSE(INDEX.with([](auto& held) { return held.has_value(); }));
  EXPECT_EQ(PROCESSED.load(), 0u);
  EXPECT_EQ(clear_index(), "Index cleared");
}

// The copy shares no postings: adding to b leaves a with its single "alpha" posting.
TEST(DocumentIndex, CopyIsDeep) {
  DocumentIndex a = test::make_index({{"a", "alpha beta"}});
  DocumentIndex b = a;
  add_document(b, "b", "alpha");
  EXPECT_EQ(a.postings.at("alpha").size(), 1u);
  EXPECT_EQ(b.postings.at("alpha").size(), 2u);
}

}  // namespace
}  // namespace ost
