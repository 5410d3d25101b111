#pragma once
// The keyword co-occurrence graph and the search that expands a query through it.
#include <cstdint>
#include <string_view>
#include <vector>

#include "indexer/index.hpp"
#include "indexer/search.hpp"

namespace ost {

inline constexpr std::size_t kKeywordsPerDocument = 8;
inline constexpr std::size_t kNeighboursPerTerm = 3;

// Rebuilds keyword_docs and keyword_graph from every document of an index the caller holds alone.
void build_keyword_graph(DocumentIndex& index);

// Graph search of the held index under its lock; BM25 when the index has no graph.
std::vector<SearchHit> graph_search(std::string_view query, std::uint64_t k);

// The same search on an index the caller holds.
std::vector<SearchHit> graph_search_in(const DocumentIndex& index, std::string_view query,
                                       std::uint64_t k);

}  // namespace ost
