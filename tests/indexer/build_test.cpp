// The index built on several threads (from documents or from an index file) is the index that
// adding the documents one by one makes, down to every bit of every score.
#include <gtest/gtest.h>

#include <bit>
#include <map>
#include <random>

#include "common/utf8.hpp"
#include "indexer/hybrid.hpp"
#include "indexer/index.hpp"
#include "indexer/index_file.hpp"
#include "indexer/search.hpp"
#include "support.hpp"

namespace ost {
namespace {

using test::Docs;

// The plain way: each document lower-cased, tokenized into texts of their own, counted in an
// ordered map and appended; the 32-bit sum of token counts kept in document order.
DocumentIndex reference_index(const Docs& docs) {
  DocumentIndex index;
  for (const auto& [path, text] : docs) {
    const std::vector<std::string> tokens = tokenize(lower_text(text));
    std::map<std::string, std::uint32_t> counts;
    for (const std::string& t : tokens) ++counts[t];
    const std::uint64_t n = tokens.size();
    const auto id = static_cast<std::uint32_t>(index.docs.size());
    for (const auto& [term, c] : counts)
      index.postings[term].push_back(
          Posting{id, static_cast<float>(c) / static_cast<float>(std::max<std::uint64_t>(n, 1))});
    index.docs.push_back(IndexedDocument{path, text, n});
    index.token_sum = index.token_sum + static_cast<float>(n);
  }
  index.doc_count = index.docs.size();
  if (index.doc_count > 0)
    index.avg_doc_len = index.token_sum / static_cast<float>(index.doc_count);
  return index;
}

std::uint32_t bits(float f) { return std::bit_cast<std::uint32_t>(f); }

void expect_same_index(const DocumentIndex& want, const DocumentIndex& got, const std::string& how) {
  SCOPED_TRACE(how);
  ASSERT_EQ(got.doc_count, want.doc_count);
  EXPECT_EQ(bits(got.avg_doc_len), bits(want.avg_doc_len));
  EXPECT_EQ(bits(got.token_sum), bits(want.token_sum));
  for (std::size_t d = 0; d < want.docs.size(); ++d) {
    EXPECT_EQ(got.docs[d].path, want.docs[d].path) << d;
    EXPECT_EQ(got.docs[d].text, want.docs[d].text) << d;
    EXPECT_EQ(got.docs[d].token_count, want.docs[d].token_count) << d;
  }
  ASSERT_EQ(got.postings.size(), want.postings.size());
  for (const auto& [term, list] : want.postings) {
    auto it = got.postings.find(term);
    ASSERT_NE(it, got.postings.end()) << term;
    ASSERT_EQ(it->second.size(), list.size()) << term;
    for (std::size_t i = 0; i < list.size(); ++i) {
      ASSERT_EQ(it->second[i].id, list[i].id) << term << " #" << i;
      ASSERT_EQ(bits(it->second[i].tf), bits(list[i].tf)) << term << " #" << i;
    }
  }
  EXPECT_EQ(encode_index_file(got), encode_index_file(want));
}

const char* const kQueries[] = {
    "alpha",      "ALPHA beta",  "ΣΑΣ",          "σας",        "οδος",       "한국어",
    "한국어 alpha", "가",           "don't e-mail", "3.14",       "x+y",        "",
    "İstanbul",   "straße ß",    "ǆungla",       "١٢٣ ⅻ ²",    "__init__",   "nothing_here",
    "alpha alpha alpha beta gamma delta", "word0 word1 word2 word3"};

void expect_same_answers(const DocumentIndex& want, const DocumentIndex& got, std::uint32_t seed) {
  // The same vectors for both, on some documents only.
  DocumentIndex a = want, b = got;
  std::mt19937 rng(seed);
  std::normal_distribution<float> nd;
  for (std::uint64_t id = 0; id < a.doc_count; ++id) {
    if (rng() % 3 == 0) continue;
    std::vector<float> v(8);
    for (float& x : v) x = nd(rng);
    set_embedding(a, id, v);
    set_embedding(b, id, v);
  }
  std::vector<float> q(8);
  for (float& x : q) x = nd(rng);
  const std::optional<Vectors> qv = Vectors{q};
  auto same = [](const std::vector<SearchHit>& x, const std::vector<SearchHit>& y,
                 const std::string& what) {
    ASSERT_EQ(x.size(), y.size()) << what;
    for (std::size_t i = 0; i < x.size(); ++i) {
      EXPECT_EQ(x[i].source, y[i].source) << what << " #" << i;
      EXPECT_EQ(bits(x[i].score), bits(y[i].score)) << what << " #" << i;
      EXPECT_EQ(x[i].text, y[i].text) << what << " #" << i;
    }
  };
  for (const char* query : kQueries) {
    same(bm25_search(a, query, 10), bm25_search(b, query, 10), std::string("bm25 ") + query);
    same(hybrid_search_in(a, query, 10, qv), hybrid_search_in(b, query, 10, qv),
         std::string("hybrid ") + query);
  }
}

// Random documents from pieces that stress the tokenizer and the lower-casing: Korean, Greek
// capitals with final sigma, case changes that change the length, numbers of other scripts,
// one-letter words, bytes that are not UTF-8; empty texts and repeated documents among them.
Docs random_corpus(std::uint32_t seed, std::size_t n_docs) {
  static const char* const pieces[] = {
      "alpha", "Alpha", "ALPHA", "beta", "gamma", "delta", "ΣΑΣ", "ΟΔΟΣ", "Σοφία", "σίσυφος",
      "한국어", "가", "검색엔진", "don't", "e-mail", "3.14", "x+y", "a", "b c", "__init__", "_",
      "İstanbul", "STRASSE", "straße", "ǅungla", "ﬁle", "١٢٣", "Ⅻ", "²", "😀", "word0", "word1",
      "word2", "word3", "Word3", "\xff", "caf\xc3", "\xe2\x82", "tab\tsep", "new\nline", "   "};
  std::mt19937 rng(seed);
  Docs docs;
  for (std::size_t d = 0; d < n_docs; ++d) {
    const unsigned kind = rng() % 10;
    if (kind == 0 && !docs.empty()) {
      docs.push_back(docs[rng() % docs.size()]);  // a repeated document, same path too
      continue;
    }
    std::string text;
    if (kind != 1) {  // kind 1: an empty text
      const std::size_t words = rng() % (kind == 2 ? 400 : 40);
      for (std::size_t w = 0; w < words; ++w) {
        // Every fourth word from thousands of made-up ones, of 5 to 20 bytes, so the term tables
        // grow and long terms meet that share their first bytes.
        if (w % 4 == 3)
          text += "Term" + std::to_string(rng() % 4000) + (rng() % 2 ? "_same_start" : "_same_other");
        else
          text += pieces[rng() % std::size(pieces)];
        text += (rng() % 7 == 0) ? "," : " ";
      }
    }
    docs.emplace_back("/docs/" + std::to_string(d) + (rng() % 9 == 0 ? "\xfe" : ".txt"), text);
  }
  return docs;
}

TEST(BuildIndex, AllWaysGiveTheSameIndexAndTheSameAnswers) {
  struct Case {
    std::uint32_t seed;
    std::size_t docs;
  };
  const Case cases[] = {{1, 0}, {2, 1}, {3, 2}, {4, 7}, {5, 64}, {6, 300}, {7, 1000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "seed " << c.seed << ", " << c.docs << " documents");
    const Docs raw = random_corpus(c.seed, c.docs);
    // Documents reach the index as UTF-8 text; the file decodes the same bytes.
    Docs docs;
    for (const auto& [p, t] : raw) docs.emplace_back(lossy_utf8(p), lossy_utf8(t));
    const DocumentIndex want = reference_index(docs);
    expect_same_index(want, test::make_index(docs), "add_document one by one");
    for (unsigned workers : {0u, 1u, 2u, 3u, 8u}) {
      std::vector<IndexedDocument> given;
      for (const auto& [p, t] : docs) given.push_back(IndexedDocument{p, t, 0});
      const DocumentIndex built = build_index(std::move(given), workers);
      expect_same_index(want, built, "build_index on " + std::to_string(workers));
      if (workers == 3) expect_same_answers(want, built, c.seed);
    }
    DocumentIndex as_written;
    for (const auto& [p, t] : raw) as_written.docs.push_back(IndexedDocument{p, t, 0});
    as_written.doc_count = as_written.docs.size();
    const std::string image = encode_index_file(as_written);
    for (unsigned workers : {0u, 1u, 5u}) {
      auto loaded = decode_index_file(image, workers);
      ASSERT_TRUE(loaded);
      expect_same_index(want, *loaded, "index file on " + std::to_string(workers));
      if (workers == 0) expect_same_answers(want, *loaded, c.seed + 100);
    }
  }
}

// A worker keeps its documents' term counts in blocks that start small and grow; documents with
// more distinct terms than a whole block, and documents that meet a full block, must come out
// the same.
TEST(BuildIndex, DocumentsLargerThanABlockOfCountsGiveTheSameIndex) {
  Docs docs = random_corpus(21, 40);
  auto many_terms = [](std::size_t from, std::size_t n) {
    std::string text;
    for (std::size_t i = from; i < from + n; ++i) text += "t" + std::to_string(i) + (i % 3 ? " " : " Ω ");
    return text;
  };
  docs.insert(docs.begin() + 3, {"/big/first.txt", many_terms(0, 30000)});
  docs.insert(docs.begin() + 20, {"/big/second.txt", many_terms(5000, 9000)});
  docs.emplace_back("/big/last.txt", many_terms(100, 8191));
  Docs clean;
  for (const auto& [p, t] : docs) clean.emplace_back(lossy_utf8(p), lossy_utf8(t));
  const DocumentIndex want = reference_index(clean);
  for (unsigned workers : {1u, 2u, 8u}) {
    std::vector<IndexedDocument> given;
    for (const auto& [p, t] : clean) given.push_back(IndexedDocument{p, t, 0});
    expect_same_index(want, build_index(std::move(given), workers),
                      "build_index on " + std::to_string(workers));
  }
  DocumentIndex as_written;
  for (const auto& [p, t] : docs) as_written.docs.push_back(IndexedDocument{p, t, 0});
  as_written.doc_count = as_written.docs.size();
  auto loaded = decode_index_file(encode_index_file(as_written), 3);
  ASSERT_TRUE(loaded);
  expect_same_index(want, *loaded, "index file on 3");
}

TEST(BuildIndex, AddingAfterALoadContinuesTheSameIndex) {
  const Docs docs = random_corpus(11, 200);
  const Docs more = random_corpus(12, 50);
  Docs all = docs;
  all.insert(all.end(), more.begin(), more.end());
  Docs clean;
  for (const auto& [p, t] : all) clean.emplace_back(lossy_utf8(p), lossy_utf8(t));

  std::vector<IndexedDocument> first;
  for (std::size_t i = 0; i < docs.size(); ++i)
    first.push_back(IndexedDocument{clean[i].first, clean[i].second, 0});
  DocumentIndex index = build_index(std::move(first), 4);
  for (std::size_t i = docs.size(); i < clean.size(); ++i)
    add_document(index, clean[i].first, clean[i].second);
  expect_same_index(reference_index(clean), index, "built, then added");
}

}  // namespace
}  // namespace ost
