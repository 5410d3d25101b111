#pragma once
// BM25 search over the document index, the search records and the reference text for prompts.
#include <algorithm>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "indexer/index.hpp"

namespace ost {

struct SearchHit {
  std::string source;  // the document's path
  float score = 0.0f;
  std::string text;  // the document's first 200 characters
};

struct SearchResult {
  float score = 0.0f;
  std::string source;
  std::string text;
};

inline constexpr std::size_t kSnippetChars = 200;

// The ranking every search shares: items ordered by score(item), highest first, equal scores in
// the order they came in; then the first k are kept.
template <class T, class Score>
void keep_best(std::vector<T>& items, std::uint64_t k, Score score) {
  std::stable_sort(items.begin(), items.end(),
                   [&](const T& a, const T& b) { return score(a) > score(b); });
  if (items.size() > k) items.resize(k);
}

// The score of a (document id, score) pair, for keep_best.
inline float pair_score(const std::pair<std::uint64_t, float>& p) { return p.second; }

// The first n characters (code points) of a UTF-8 text, or all of it when shorter.
std::string_view first_chars(std::string_view text, std::size_t n);

// The index's best k documents for the query, best first; the caller holds the index.
std::vector<SearchHit> bm25_search(const DocumentIndex& index, std::string_view query,
                                   std::uint64_t k);

// bm25_search of the held index under its lock; empty without an index.
std::vector<SearchHit> global_bm25_search(std::string_view query, std::uint64_t k);

// One hit per (document id, score) pair, in the same order; every id must be below doc_count.
std::vector<SearchHit> hits_from_scores(const DocumentIndex& index,
                                        const std::vector<std::pair<std::uint64_t, float>>& scores);

std::vector<SearchResult> to_search_results(std::vector<SearchHit> hits);

// Up to three "[n] source\ntext\n\n" entries of the best BM25 hits scoring at least 0.01.
std::string reference_context(std::string_view query);

// A score as a JSON number whose text is the shortest that reads back as the same 32-bit float
// (with json_text; nlohmann's own dump may add digits, though it reads back as the same number).
nlohmann::json score_json(float score);

// {"score","source","text"} in that order.
nlohmann::ordered_json to_json(const SearchResult& r);

// The reply of a search command: an array of result objects in rank order.
nlohmann::json search_reply(const std::vector<SearchResult>& results);

}  // namespace ost
