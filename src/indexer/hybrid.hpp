#pragma once
// The embedding server's client and the hybrid search that blends BM25 with vector similarity.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "indexer/index.hpp"
#include "indexer/search.hpp"

namespace ost {

using Vectors = std::vector<std::vector<float>>;

// How long an embedding request may wait for the reply's headers (connecting and sending
// included), and again for its body, before it counts as failed: a server that accepts a
// request and never answers must not stall a search or an indexing run for good.
inline constexpr std::chrono::seconds kEmbedTimeLimit{60};
// Tests shorten the limit; it applies to requests started afterwards.
void set_embed_time_limit(std::chrono::milliseconds limit);

// One vector per text from the embedding server's /embed_batch (its base address from
// http::embed_base), or nothing on any failure.
std::optional<Vectors> embed_texts(const std::vector<std::string>& texts);

// The reply body's "embeddings" as vectors, or nothing when it is missing or not an array.
std::optional<Vectors> parse_embeddings(const nlohmann::json& reply);

// Cosine of two vectors in 32-bit floats, no fused multiply-add; 0 for different lengths.
float cosine(const std::vector<float>& q, const std::vector<float>& v);

// The best k documents by BM25 and vector similarity blended. The query's vector is fetched
// before the index is locked for the search; without an index the server is not asked.
std::vector<SearchHit> hybrid_search(std::string_view query, std::uint64_t k);

// The blend on an index the caller holds, with the query's vector already fetched (nothing when
// the server gave none).
std::vector<SearchHit> hybrid_search_in(const DocumentIndex& index, std::string_view query,
                                        std::uint64_t k,
                                        const std::optional<Vectors>& query_vectors);

}  // namespace ost
