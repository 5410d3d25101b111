/*
 * Blends BM25 hits with cosine similarity to stored document vectors. hybrid_search checks for an
 * index, fetches the query's vector over HTTP without the lock, then locks and calls
 * hybrid_search_in, which takes twice k candidates from each side, scales each list by its top
 * score, weights and sums them per hit and keeps k.
 */
#include "indexer/hybrid.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <utility>

#include "common/utf8.hpp"
#include "http/client.hpp"
#include "http/services.hpp"

namespace ost {

namespace {

constexpr float kBm25Weight = std::bit_cast<float>(0x3ECCCCCCu);    // 0.39999998
constexpr float kVectorWeight = std::bit_cast<float>(0x3F19999Au);  // 0.6
constexpr float kDivisorFloor = std::bit_cast<float>(0x3A83126Fu);  // 0.001
constexpr float kEmptyBm25Top = std::bit_cast<float>(0x3F800000u);  // 1.0
constexpr std::size_t kMergeKeyBytes = 50;
constexpr int kEmbedBatchSize = 64;

// Atomic so a test can change the limit while requests run; each request reads it once when it
// starts.
std::atomic<std::int64_t> embed_limit_ms{std::chrono::milliseconds(kEmbedTimeLimit).count()};

using Scored = std::vector<std::pair<std::uint64_t, float>>;

// A BM25 hit and a vector hit merge when they share the source and the text's leading bytes, so
// two passages of one file that begin alike also become one hit.
std::string merge_key(const SearchHit& h) {
  return fmt::format(
      "{}:{}", h.source,
      std::string_view(h.text).substr(0, floor_char_boundary(h.text, kMergeKeyBytes)));
}

}  // namespace

void set_embed_time_limit(std::chrono::milliseconds limit) { embed_limit_ms.store(limit.count()); }

std::optional<Vectors> parse_embeddings(const nlohmann::json& reply) {
  if (!reply.is_object()) return std::nullopt;
  auto it = reply.find("embeddings");
  if (it == reply.end() || !it->is_array()) return std::nullopt;
  Vectors out;
  out.reserve(it->size());
  for (const auto& element : *it) {
    std::vector<float> v;
    if (element.is_array()) {
      v.reserve(element.size());
      for (const auto& x : element)
        v.push_back(x.is_number() ? static_cast<float>(x.get<double>()) : 0.0f);
    }
    out.push_back(std::move(v));
  }
  return out;
}

std::optional<Vectors> embed_texts(const std::vector<std::string>& texts) {
  const nlohmann::json body = {{"batch_size", kEmbedBatchSize}, {"texts", texts}};
  const auto limit = std::chrono::milliseconds(embed_limit_ms.load());
  http::Request req;
  req.method = "POST";
  req.url = http::embed_base() + "/embed_batch";
  req.headers = {{"Content-Type", "application/json"}};
  req.body = http::compact_json(body);
  req.limits.headers = limit;
  req.limits.receive_body = limit;
  auto reply = http::send(req);
  if (!reply) return std::nullopt;
  auto json = http::read_json(*reply);
  if (!json) return std::nullopt;
  return parse_embeddings(*json);
}

std::vector<SearchHit> hybrid_search_in(const DocumentIndex& index, std::string_view query,
                                        std::uint64_t k,
                                        const std::optional<Vectors>& query_vectors) {
  if (!query_vectors || query_vectors->empty() || query_vectors->front().empty())
    return bm25_search(index, query, k);
  const std::vector<float>& q = query_vectors->front();
  const std::uint64_t k2 = k * 2;
  std::vector<SearchHit> bm = bm25_search(index, query, k2);

  Scored cos;
  // Documents without a vector are skipped; a vector of another length still enters with cosine 0.
  for (std::uint64_t id = 0; id < index.embeddings.size() && id < index.doc_count; ++id) {
    const auto& v = index.embeddings[id];
    if (!v.empty()) cos.emplace_back(id, cosine(q, v));
  }
  keep_best(cos, k2, pair_score);
  std::vector<SearchHit> vs = hits_from_scores(index, cos);
  if (vs.empty()) {
    // No vector candidate: BM25 alone, cut to k.
    if (bm.size() > k) bm.resize(k);
    return bm;
  }

  const float mb = bm.empty() ? kEmptyBm25Top : bm.front().score;
  const float mv = vs.front().score;
  // Each list is divided by its first hit's score, floored so a zero or negative top cannot divide
  // by zero: with a BM25 top of 8, a hit scoring 4 adds half the BM25 weight. The empty-BM25 top
  // is a placeholder, as no BM25 hit is merged then.
  const float db = std::max(mb, kDivisorFloor);
  const float dv = std::max(mv, kDivisorFloor);

  TermMap<SearchHit> table;
  auto merge = [&](const SearchHit& h, float divisor, float weight) {
    auto [it, fresh] = table.try_emplace(merge_key(h));
    // The first hit with a key, BM25 before vector, gives the result its source and text.
    if (fresh) it->second = SearchHit{h.source, 0.0f, h.text};
    const float part = (h.score / divisor) * weight;
    it->second.score = it->second.score + part;
  };
  for (const SearchHit& h : bm) merge(h, db, kBm25Weight);
  for (const SearchHit& h : vs) merge(h, dv, kVectorWeight);

  std::vector<SearchHit> out;
  out.reserve(table.size());
  for (auto& [key, hit] : table) out.push_back(std::move(hit));
  keep_best(out, k, [](const SearchHit& h) { return h.score; });
  return out;
}

std::vector<SearchHit> hybrid_search(std::string_view query, std::uint64_t k) {
  // A first look, so that without an index the server is not asked.
  if (!INDEX.with([](const std::optional<DocumentIndex>& held) { return held.has_value(); }))
    return {};
  // The query's vector is fetched with no lock held: a slow server delays this search only.
  const std::optional<Vectors> q = embed_texts({std::string(query)});
  auto held = INDEX.lock();
  // The index may have been cleared while the vector was fetched, so it is checked again under the
  // lock.
  if (!held->has_value()) return {};
  return hybrid_search_in(**held, query, k, q);
}

}  // namespace ost
