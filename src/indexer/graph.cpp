#include "indexer/graph.hpp"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <utility>

namespace ost {

void build_keyword_graph(DocumentIndex& index) {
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

    for (const auto& [kw, n] : ranked) index.keyword_docs[kw].push_back(d);
    for (std::size_t i = 0; i < ranked.size(); ++i)
      for (std::size_t j = i + 1; j < ranked.size(); ++j) {
        index.keyword_graph[ranked[i].first][ranked[j].first] += 1.0f;
        index.keyword_graph[ranked[j].first][ranked[i].first] += 1.0f;
      }
  }
}

namespace {

// The search on the tokens of the lower-cased query. Linear in the query: each distinct token is
// expanded once (a repeated token would only find its neighbours present already), and each
// distinct expanded term adds its weight, summed over its occurrences, to its documents once.
// Weights are whole or half numbers, so the sums are exact and the scores those of adding them
// one occurrence at a time; documents enter the score map in the same order as well.
std::vector<SearchHit> graph_search_tokens(const DocumentIndex& index,
                                           const std::vector<std::string>& q, std::uint64_t k) {
  std::unordered_map<std::string_view, float> weight;  // of each expanded term
  std::vector<std::string_view> expanded;             // distinct, in order of first appearance
  for (const std::string& t : q) {
    auto [it, fresh] = weight.try_emplace(t, 0.0f);
    if (fresh) expanded.push_back(t);
    it->second += 1.0f;
  }
  const std::size_t query_terms = expanded.size();
  for (std::size_t i = 0; i < query_terms; ++i) {
    auto node = index.keyword_graph.find(expanded[i]);
    if (node == index.keyword_graph.end()) continue;
    std::vector<std::pair<const std::string*, float>> neighbours;
    neighbours.reserve(node->second.size());
    for (const auto& [kw, w] : node->second) neighbours.emplace_back(&kw, w);
    keep_best(neighbours, kNeighboursPerTerm, [](const auto& e) { return e.second; });
    for (const auto& [kw, w] : neighbours)
      if (weight.try_emplace(*kw, 0.5f).second) expanded.push_back(*kw);
  }

  std::unordered_map<std::uint64_t, float> scores;
  for (std::string_view e : expanded) {
    auto docs = index.keyword_docs.find(e);
    if (docs == index.keyword_docs.end()) continue;
    const float x = weight.at(e);
    for (std::uint64_t id : docs->second) scores[id] += x;
  }
  std::vector<std::pair<std::uint64_t, float>> ranked(scores.begin(), scores.end());
  keep_best(ranked, k, pair_score);
  return hits_from_scores(index, ranked);
}

}  // namespace

std::vector<SearchHit> graph_search_in(const DocumentIndex& index, std::string_view query,
                                       std::uint64_t k) {
  if (index.keyword_graph.empty()) return bm25_search(index, query, k);
  return graph_search_tokens(index, tokenize(lower_text(query)), k);
}

std::vector<SearchHit> graph_search(std::string_view query, std::uint64_t k) {
  // The query is lower-cased and split before the index is locked.
  const std::vector<std::string> q = tokenize(lower_text(query));
  auto held = INDEX.lock();
  if (!held->has_value()) return {};
  if ((*held)->keyword_graph.empty()) return bm25_search(**held, query, k);
  return graph_search_tokens(**held, q, k);
}

}  // namespace ost
