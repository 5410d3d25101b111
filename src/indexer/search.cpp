/*
 * Scores the held index's documents against a query with BM25 and turns the best into hits, search
 * records, prompt reference text and JSON replies. bm25_search adds up per-document scores over
 * the query's tokens from the postings, keep_best ranks them, and hits_from_scores attaches each
 * path and snippet. global_bm25_search runs the same search under the INDEX lock, and
 * reference_context and the JSON helpers build on its hits.
 */
#include "indexer/search.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace ost {

std::string_view first_chars(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  // Each step passes one lead byte and then its 10xxxxxx continuation bytes, so the cut never
  // splits a sequence; "héllo" with n = 2 gives "hé", three bytes.
  for (std::size_t chars = 0; i < text.size() && chars < n; ++chars) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return text.substr(0, i);
}

std::vector<SearchHit> hits_from_scores(
    const DocumentIndex& index, const std::vector<std::pair<std::uint64_t, float>>& scores) {
  std::vector<SearchHit> hits;
  hits.reserve(scores.size());
  for (const auto& [id, score] : scores) {
    const IndexedDocument& d = index.docs[id];
    hits.push_back(SearchHit{d.path, score, std::string(first_chars(d.text, kSnippetChars))});
  }
  return hits;
}

std::vector<SearchHit> bm25_search(const DocumentIndex& index, std::string_view query,
                                   std::uint64_t k) {
  if (index.docs.empty()) return {};
  const std::string lower = lower_text(query);
  const float n_docs = static_cast<float>(index.doc_count);
  const float avg = index.avg_doc_len;
  std::vector<float> scores(index.doc_count, 0.0f);
  for_each_token(lower, [&](std::string_view term) {
    auto it = index.postings.find(term);
    if (it == index.postings.end()) return;
    const float df = static_cast<float>(it->second.size());
    // The +1 inside the log keeps idf positive even for a term in most documents: with 10
    // documents and df = 8, log(2.5 / 8.5 + 1) ≈ 0.26.
    const float idf = std::log(((n_docs - df) + 0.5f) / (df + 0.5f) + 1.0f);
    for (const Posting& p : it->second) {
      const float len = static_cast<float>(index.docs[p.id].token_count);
      const float tf = p.tf;
      // BM25 with k1 = 1.2 and b = 0.75: tf·(k1+1)·idf over tf + k1·(1 − b + b·len/avg).
      const float contribution =
          ((tf * 2.2f) * idf) / (tf + (((len * 0.75f) / avg) + 0.25f) * 1.2f);
      scores[p.id] = contribution + scores[p.id];
    }
  });
  std::vector<std::pair<std::uint64_t, float>> ranked;
  for (std::uint64_t id = 0; id < scores.size(); ++id)
    if (scores[id] > 0.0f) ranked.emplace_back(id, scores[id]);
  keep_best(ranked, k, pair_score);
  return hits_from_scores(index, ranked);
}

std::vector<SearchHit> global_bm25_search(std::string_view query, std::uint64_t k) {
  auto held = INDEX.lock();
  if (!held->has_value()) return {};
  return bm25_search(**held, query, k);
}

std::vector<SearchResult> to_search_results(std::vector<SearchHit> hits) {
  std::vector<SearchResult> out;
  out.reserve(hits.size());
  for (SearchHit& h : hits)
    out.push_back(SearchResult{h.score, std::move(h.source), std::move(h.text)});
  return out;
}

std::string reference_context(std::string_view query) {
  std::string out;
  std::size_t number = 0;
  for (const SearchHit& h : global_bm25_search(query, 3)) {
    ++number;
    // Skipped hits still take a number, so labels can jump, as in [1] then [3].
    if (h.score < 0.01f) continue;
    out += fmt::format("[{}] {}\n{}\n\n", number, h.source, h.text);
    // The limit is checked after appending, so the text can pass 3000 bytes by one entry.
    if (out.size() > 3000) break;
  }
  return out;
}

nlohmann::json score_json(float score) {
  // NaN and infinities have no JSON number form, so they become null.
  if (!std::isfinite(score)) return nullptr;
  char buf[32];
  // Reading float's shortest digits back as a double keeps the short decimal: 0.1f gives 0.1, not
  // 0.10000000149011612.
  auto r = std::to_chars(buf, buf + sizeof buf, score);
  *r.ptr = '\0';
  return std::strtod(buf, nullptr);
}

nlohmann::ordered_json to_json(const SearchResult& r) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["score"] = score_json(r.score);
  o["source"] = r.source;
  o["text"] = r.text;
  return o;
}

nlohmann::json search_reply(const std::vector<SearchResult>& results) {
  // A plain json object keeps its keys sorted, which for these three is the record's own order.
  nlohmann::json out = nlohmann::json::array();
  for (const SearchResult& r : results) out.push_back(nlohmann::json(to_json(r)));
  return out;
}

}  // namespace ost
