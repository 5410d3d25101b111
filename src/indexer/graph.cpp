/*
 * Builds a keyword co-occurrence graph and searches through it: each document's most frequent
 * tokens of three or more bytes become its keywords, linked pairwise; a query is widened with each
 * term's strongest neighbours and documents are scored by the keywords they share. Without a graph
 * the search is BM25.
 */
#include "indexer/graph.hpp"

#include <algorithm>
#include <string>
#include <utility>

namespace ost {

void build_keyword_graph(DocumentIndex& index) {
  // Both maps are cleared first, so a rebuild never counts a document twice.
  index.keyword_docs.clear();
  index.keyword_graph.clear();
  for (std::uint64_t d = 0; d < index.docs.size(); ++d) {
    const std::string lower = lower_text(index.docs[d].text);
    TermMap<std::uint32_t> counts;
    for_each_token(lower, [&](std::string_view t) {
      if (t.size() < 3) return;
      auto it = counts.find(t);
      if (it == counts.end())
        counts.emplace(std::string(t), 1u);
      else
        ++it->second;
    });
    std::vector<std::pair<std::string, std::uint32_t>> ranked(counts.begin(), counts.end());
    keep_best(ranked, kKeywordsPerDocument, [](const auto& e) { return e.second; });

    // Keywords are distinct per document, so each list gets d at most once, in increasing order.
    for (const auto& [kw, n] : ranked) index.keyword_docs[kw].push_back(d);
    for (std::size_t i = 0; i < ranked.size(); ++i)
      for (std::size_t j = i + 1; j < ranked.size(); ++j) {
        // A weight counts the documents keeping both ends as keywords; eight keywords add 28
        // pairs.
        index.keyword_graph[ranked[i].first][ranked[j].first] += 1.0f;
        index.keyword_graph[ranked[j].first][ranked[i].first] += 1.0f;
      }
  }
}

std::vector<SearchHit> graph_search_in(const DocumentIndex& index, std::string_view query,
                                       std::uint64_t k) {
  if (index.keyword_graph.empty()) return bm25_search(index, query, k);
  const std::vector<std::string> q = tokenize(lower_text(query));
  std::vector<std::string> expanded = q;
  for (const std::string& t : q) {
    auto node = index.keyword_graph.find(t);
    if (node == index.keyword_graph.end()) continue;
    // Pointers into the graph's keys avoid copying strings; they stay valid while the const index
    // is held.
    std::vector<std::pair<const std::string*, float>> neighbours;
    neighbours.reserve(node->second.size());
    for (const auto& [kw, w] : node->second) neighbours.emplace_back(&kw, w);
    keep_best(neighbours, kNeighboursPerTerm, [](const auto& e) { return e.second; });
    for (const auto& [kw, w] : neighbours)
      if (std::find(expanded.begin(), expanded.end(), *kw) == expanded.end())
        expanded.push_back(*kw);
  }

  std::unordered_map<std::uint64_t, float> scores;
  for (const std::string& e : expanded) {
    // Query terms add 1 per document, neighbours 0.5: for "rust" with neighbour "cargo", a
    // document keyed by both scores 1.5. A repeated query term stays twice in expanded and counts
    // twice.
    const float x = std::find(q.begin(), q.end(), e) != q.end() ? 1.0f : 0.5f;
    auto docs = index.keyword_docs.find(e);
    if (docs == index.keyword_docs.end()) continue;
    for (std::uint64_t id : docs->second) scores[id] += x;
  }
  std::vector<std::pair<std::uint64_t, float>> ranked(scores.begin(), scores.end());
  keep_best(ranked, k, pair_score);
  return hits_from_scores(index, ranked);
}

std::vector<SearchHit> graph_search(std::string_view query, std::uint64_t k) {
  auto held = INDEX.lock();
  // The lock is held through the whole search.
  if (!held->has_value()) return {};
  return graph_search_in(**held, query, k);
}

}  // namespace ost
