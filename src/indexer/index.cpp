#include "indexer/index.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <new>
#include <random>

#include "common/immortal.hpp"

namespace ost {

namespace {

constinit Immortal<IndexSlot> index_storage;

std::uint64_t process_seed() {
  static const std::uint64_t seed = [] {
    std::random_device rd;
    return (std::uint64_t{rd()} << 32) ^ rd();
  }();
  return seed;
}

std::uint64_t mix(std::uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

}  // namespace

IndexSlot& INDEX = index_storage.value;
constinit std::atomic<bool> INDEXING{false};
constinit std::atomic<std::size_t> PROCESSED{0};

std::size_t SeededHash::operator()(std::string_view s) const noexcept {
  // FNV-1a over 8-byte words, started from the process seed and finished with a strong mix.
  static const std::uint64_t seed = process_seed();
  std::uint64_t h = seed ^ (s.size() * 0x9e3779b97f4a7c15ULL);
  const char* p = s.data();
  std::size_t n = s.size();
  while (n >= 8) {
    std::uint64_t w;
    __builtin_memcpy(&w, p, 8);
    h = (h ^ w) * 0x100000001b3ULL;
    h ^= h >> 29;
    p += 8;
    n -= 8;
  }
  std::uint64_t w = 0;
  __builtin_memcpy(&w, p, n);
  h = (h ^ w) * 0x100000001b3ULL;
  return static_cast<std::size_t>(mix(h));
}

bool is_token_char_outside_ascii(char32_t c) {
  auto cp = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
  auto t = u_charType(cp);
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

std::vector<std::string> tokenize(std::string_view text) {
  std::vector<std::string> out;
  for_each_token(text, [&](std::string_view t) { out.emplace_back(t); });
  return out;
}

void add_document(DocumentIndex& index, std::string path, std::string text) {
  const std::string lower = lower_text(text);
  const std::uint64_t id = index.docs.size();

  // Distinct tokens with their counts, in order of first appearance.
  struct Count {
    std::string_view term;
    std::uint32_t n;
  };
  std::vector<Count> counts;
  std::unordered_map<std::string_view, std::uint32_t, SeededHash, std::equal_to<>> slot;
  std::uint64_t n = 0;
  for_each_token(lower, [&](std::string_view t) {
    ++n;
    auto [it, fresh] = slot.try_emplace(t, static_cast<std::uint32_t>(counts.size()));
    if (fresh)
      counts.push_back({t, 1});
    else
      ++counts[it->second].n;
  });

  const float denom = static_cast<float>(std::max<std::uint64_t>(n, 1));
  for (const Count& c : counts) {
    auto it = index.postings.find(c.term);
    if (it == index.postings.end())
      it = index.postings.emplace(std::string(c.term), std::vector<Posting>{}).first;
    it->second.push_back(Posting{id, static_cast<float>(c.n) / denom});
  }

  index.docs.push_back(IndexedDocument{std::move(path), std::move(text), n});
  index.doc_count = index.docs.size();
  index.token_sum = index.token_sum + static_cast<float>(n);
  index.avg_doc_len = index.token_sum / static_cast<float>(index.doc_count);
}

void set_embedding(DocumentIndex& index, std::uint64_t id, std::vector<float> vector) {
  if (index.embeddings.size() <= id) index.embeddings.resize(id + 1);
  index.embeddings[id] = std::move(vector);
}

std::string clear_index() {
  std::optional<DocumentIndex> old;
  {
    auto held = INDEX.lock();
    old.swap(*held);
  }
  // The old index is freed here, outside the lock.
  PROCESSED.store(0);
  return kIndexCleared;
}

}  // namespace ost
