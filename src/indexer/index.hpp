#pragma once
// The document index: documents, postings, keyword maps and vectors, and the process's one index.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/guarded.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"

namespace ost {

// Hashes text with a seed drawn at random once per process, so the iteration order of the maps
// below differs from run to run and nothing may rely on it.
struct SeededHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept;
};

template <class V>
using TermMap = std::unordered_map<std::string, V, SeededHash, std::equal_to<>>;

struct IndexedDocument {
  std::string path;
  std::string text;  // exactly as added, not lower-cased
  std::uint64_t token_count = 0;
};

// Eight bytes: an index holds one per distinct (document, term) pair, so this is most of its
// memory after the texts. Ids fit in 32 bits, as the index file counts documents in 32 bits.
struct Posting {
  std::uint32_t id = 0;
  float tf = 0.0f;  // occurrences / the document's token count
};

struct DocumentIndex {
  std::vector<IndexedDocument> docs;
  std::vector<std::vector<float>> embeddings;  // by document id; empty = no vector
  TermMap<std::vector<Posting>> postings;
  TermMap<std::vector<std::uint64_t>> keyword_docs;
  TermMap<TermMap<float>> keyword_graph;
  std::uint64_t doc_count = 0;
  float avg_doc_len = 0.0f;
  // Sum of every document's token count as a 32-bit float, added in document order; the average
  // is this over doc_count, so adding a document costs no pass over the others.
  float token_sum = 0.0f;
};

using IndexSlot = Guarded<std::optional<DocumentIndex>>;

// The process's index: empty at start, only ever replaced whole, never destroyed.
extern IndexSlot& INDEX;
// An indexing run is wanted.
extern std::atomic<bool> INDEXING;
// Documents in the running index copy.
extern std::atomic<std::size_t> PROCESSED;

inline constexpr const char* kIndexCleared = "Index cleared";

// The tokens of an already lower-cased text, in text order, duplicates kept: the runs of
// alphanumerics and underscores that are at least 2 bytes long.
std::vector<std::string> tokenize(std::string_view text);

// Whether a character outside ASCII joins a token: Alphabetic, or general category Nd, Nl or No.
bool is_token_char_outside_ascii(char32_t c);

// Calls f(std::string_view) for each token of tokenize(text), without copying them.
template <class F>
void for_each_token(std::string_view text, F&& f) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t start = 0, i = 0;
  auto flush = [&](std::size_t end) {
    if (end - start >= 2) f(text.substr(start, end - start));
  };
  while (i < n) {
    unsigned char b = s[i];
    if (b < 0x80) {
      bool in =
          (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '_';
      ++i;
      if (!in) {
        flush(i - 1);
        start = i;
      }
      continue;
    }
    std::size_t at = i;
    char32_t c = 0;
    std::size_t len = utf8_sequence(s + i, n - i, c);
    i += len;
    if (len == 0 || !is_token_char_outside_ascii(c)) {
      if (len == 0) i = at + 1;
      flush(at);
      start = i;
    }
  }
  flush(n);
}

// Appends one document to an index the caller holds alone.
void add_document(DocumentIndex& index, std::string path, std::string text);

// An index of these documents (their path and text; token counts are computed), the same as adding
// them one by one with add_document, built on `workers` threads (0: one per core).
DocumentIndex build_index(std::vector<IndexedDocument> docs, unsigned workers = 0);
// The same, calling fill(d, docs[d]) first for each document on the worker that tokenizes it
// (so that work such as decoding a text, and the allocation of its storage, runs on all workers
// too).
DocumentIndex build_index(std::vector<IndexedDocument> docs, unsigned workers,
                          const std::function<void(std::size_t, IndexedDocument&)>& fill);

// The threads build_index uses when asked for 0.
unsigned index_workers();

// Stores a document's vector, padding the list with empty vectors up to id.
void set_embedding(DocumentIndex& index, std::uint64_t id, std::vector<float> vector);

// Drops the held index; always answers "Index cleared".
std::string clear_index();

}  // namespace ost
