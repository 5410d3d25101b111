#include "indexer/index.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <random>
#include <thread>

#include "common/immortal.hpp"
#include "common/page_buffer.hpp"
#include "indexer/parallel.hpp"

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
    it->second.push_back(Posting{static_cast<std::uint32_t>(id), static_cast<float>(c.n) / denom});
  }

  index.docs.push_back(IndexedDocument{std::move(path), std::move(text), n});
  index.doc_count = index.docs.size();
  index.token_sum = index.token_sum + static_cast<float>(n);
  index.avg_doc_len = index.token_sum / static_cast<float>(index.doc_count);
}

unsigned index_workers() {
  const unsigned cores = std::thread::hardware_concurrency();
  return cores == 0 ? 1 : cores;
}

namespace {

// One distinct term of one document and its number of occurrences there.
struct TermCount {
  std::uint32_t term;  // the worker's own term number, later the index-wide one
  std::uint32_t n;
};

// Where a document's term counts are and who numbered their terms.
struct DocCounts {
  TermCount* first = nullptr;
  std::uint32_t size = 0;
  std::uint32_t worker = 0;
};

// Terms numbered in order of first sight: open addressing over one buffer of term bytes, so a
// lookup costs one hash and no allocation, and a new term one copy of its bytes. A slot is 16
// bytes and holds the term's first eight bytes and its length, so that most terms are found
// without leaving the table.
class TermNumbers {
 public:
  TermNumbers() : slots_(1024) {}

  // The number of t, given its hash h; new terms get the next number.
  std::uint32_t number(std::string_view t, std::size_t h) {
    const std::uint64_t head = head_of(t);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = h & mask;; i = (i + 1) & mask) {
      Slot& s = slots_[i];
      if (s.number == kEmpty) {
        if ((count_ + 1) * 2 > slots_.size()) {
          grow();
          return number(t, h);
        }
        s = Slot{head, static_cast<std::uint32_t>(std::min<std::size_t>(t.size(), kLongLen)),
                 count_};
        at_.push_back(bytes_.size());
        bytes_.append(t);
        at_.push_back(bytes_.size());
        return count_++;
      }
      if (s.head == head && s.len == std::min<std::size_t>(t.size(), kLongLen) &&
          (t.size() <= 8 || term(s.number) == t))
        return s.number;
    }
  }

  std::uint32_t size() const { return count_; }

  std::string_view term(std::uint32_t number) const {
    return std::string_view(bytes_).substr(at_[2 * number], at_[2 * number + 1] - at_[2 * number]);
  }

 private:
  static constexpr std::uint32_t kEmpty = 0xFFFFFFFFu;
  static constexpr std::size_t kLongLen = 0xFFFFFFFEu;  // longer terms are told apart by bytes
  struct Slot {
    std::uint64_t head = 0;
    std::uint32_t len = 0;
    std::uint32_t number = kEmpty;
  };
  static std::uint64_t head_of(std::string_view t) {
    std::uint64_t head = 0;
    std::memcpy(&head, t.data(), std::min<std::size_t>(t.size(), 8));
    return head;
  }
  void grow() {
    std::vector<Slot> old(slots_.size() * 2);
    old.swap(slots_);
    const std::size_t mask = slots_.size() - 1;
    const SeededHash hash;
    for (const Slot& s : old) {
      if (s.number == kEmpty) continue;
      std::size_t i = hash(term(s.number)) & mask;
      while (slots_[i].number != kEmpty) i = (i + 1) & mask;
      slots_[i] = s;
    }
  }
  std::vector<Slot> slots_;
  std::string bytes_;
  std::vector<std::size_t> at_;  // where each term's bytes begin and end, by number
  std::uint32_t count_ = 0;
};

// What one worker learns from the documents it tokenizes: its numbering of the terms it met and
// the term counts of its documents, in blocks that never move. The blocks are page buffers (large
// pages once they reach 2 MiB): they hold about as many bytes as the text itself and live only
// during the build.
struct WorkerTerms {
  TermNumbers numbers;
  std::vector<PageBuffer> blocks;
  std::size_t used = 0;  // counts taken from the last block

  TermCount* room_for(std::size_t n) {
    // Blocks of 64 KiB at first, doubling up to 8 MiB.
    constexpr std::size_t kFirst = std::size_t{1} << 13, kDoublings = 7;
    if (blocks.empty() || blocks.back().size() / sizeof(TermCount) - used < n) {
      const std::size_t counts =
          std::max(n, kFirst << std::min(blocks.size(), kDoublings));
      blocks.emplace_back(counts * sizeof(TermCount));
      used = 0;
    }
    TermCount* at = reinterpret_cast<TermCount*>(blocks.back().data()) + used;
    used += n;
    return at;
  }
};

constexpr std::size_t kDocsPerClaim = 32;

}  // namespace

DocumentIndex build_index(std::vector<IndexedDocument> docs, unsigned workers) {
  return build_index(std::move(docs), workers, nullptr);
}

// The memory of the index (texts, posting lists) is allocated and first touched on the workers,
// so that its page faults, the larger part of the time on a virtual machine, are spread over
// all cores instead of queueing on the calling thread.
DocumentIndex build_index(std::vector<IndexedDocument> docs, unsigned workers,
                          const std::function<void(std::size_t, IndexedDocument&)>& fill) {
  const std::size_t n_docs = docs.size();
  if (workers == 0) {
    // A thread is worth its start only with some documents to tokenize.
    workers = static_cast<unsigned>(std::min<std::size_t>(index_workers(), n_docs / 256 + 1));
  }
  workers = static_cast<unsigned>(
      std::clamp<std::size_t>(workers, 1, std::max<std::size_t>(n_docs, 1)));
  std::vector<DocCounts> where(n_docs);
  std::vector<WorkerTerms> found(workers);
  const SeededHash hash;

  // 1. Take each document, lower-case, tokenize and count it, in small runs of documents claimed
  //    in turn. Tokens are views into the lower-cased text; no token is copied.
  std::atomic<std::size_t> next{0};
  run_workers(workers, [&](unsigned w) {
    WorkerTerms& mine = found[w];
    std::vector<std::uint32_t> in_doc;  // occurrences in the current document, by term number
    std::vector<std::uint32_t> seen;    // term numbers of the current document, first seen first
    std::string lower;
    for (;;) {
      const std::size_t first = next.fetch_add(kDocsPerClaim);
      if (first >= n_docs) break;
      const std::size_t last = std::min(n_docs, first + kDocsPerClaim);
      for (std::size_t d = first; d < last; ++d) {
        if (fill) fill(d, docs[d]);
        lower_text(docs[d].text, lower);  // into the same buffer every time
        std::uint64_t n = 0;
        seen.clear();
        for_each_token(lower, [&](std::string_view t) {
          ++n;
          const std::uint32_t term = mine.numbers.number(t, hash(t));
          if (term == in_doc.size()) in_doc.push_back(0);
          if (in_doc[term]++ == 0) seen.push_back(term);
        });
        TermCount* out = mine.room_for(seen.size());
        where[d] = DocCounts{out, static_cast<std::uint32_t>(seen.size()), w};
        for (std::uint32_t term : seen) {
          *out++ = TermCount{term, in_doc[term]};
          in_doc[term] = 0;
        }
        docs[d].token_count = n;
      }
    }
  });

  // 2. One numbering for the whole index.
  TermNumbers numbers;
  std::vector<std::vector<std::uint32_t>> renumber(workers);
  for (unsigned w = 0; w < workers; ++w) {
    renumber[w].resize(found[w].numbers.size());
    for (std::uint32_t local = 0; local < found[w].numbers.size(); ++local) {
      const std::string_view term = found[w].numbers.term(local);
      renumber[w][local] = numbers.number(term, hash(term));
    }
    found[w].numbers = TermNumbers();
  }

  // 3. The posting lists, each sized once and filled in document order: worker w takes the w-th
  //    run of documents; a term's postings from earlier runs come first in its list.
  const std::size_t n_terms = numbers.size();
  std::vector<std::vector<Posting>> lists(n_terms);
  std::vector<std::vector<std::uint32_t>> place(workers);  // by run: where its next posting goes
  auto run_of = [&](unsigned w) {
    return std::pair{n_docs * w / workers, n_docs * (w + 1) / workers};
  };
  run_workers(workers, [&](unsigned w) {
    std::vector<std::uint32_t>& count = place[w];
    count.assign(n_terms, 0);
    const auto [from, to] = run_of(w);
    for (std::size_t d = from; d < to; ++d) {
      const DocCounts& at = where[d];
      const std::vector<std::uint32_t>& global = renumber[at.worker];
      for (std::uint32_t i = 0; i < at.size; ++i) {
        TermCount& c = at.first[i];
        c.term = global[c.term];
        ++count[c.term];
      }
    }
  });
  std::vector<std::uint32_t> sizes(n_terms);
  run_workers(workers, [&](unsigned w) {
    for (std::size_t t = w; t < n_terms; t += workers) {
      std::uint32_t sum = 0;
      for (unsigned r = 0; r < workers; ++r) {
        const std::uint32_t n = place[r][t];
        place[r][t] = sum;
        sum += n;
      }
      sizes[t] = sum;
    }
  });
  run_workers(workers, [&](unsigned w) {
    for (std::size_t t = w; t < n_terms; t += workers) lists[t].resize(sizes[t]);
  });
  run_workers(workers, [&](unsigned w) {
    std::vector<std::uint32_t>& next_at = place[w];
    const auto [from, to] = run_of(w);
    for (std::size_t d = from; d < to; ++d) {
      const DocCounts& at = where[d];
      const float denom = static_cast<float>(std::max<std::uint64_t>(docs[d].token_count, 1));
      for (std::uint32_t i = 0; i < at.size; ++i) {
        const TermCount c = at.first[i];
        lists[c.term][next_at[c.term]++] =
            Posting{static_cast<std::uint32_t>(d), static_cast<float>(c.n) / denom};
      }
    }
  });
  found.clear();
  where.clear();
  place.clear();

  DocumentIndex index;
  index.postings.reserve(n_terms);
  for (std::uint32_t number = 0; number < n_terms; ++number)
    index.postings.emplace(std::string(numbers.term(number)), std::move(lists[number]));
  for (const IndexedDocument& d : docs)
    index.token_sum = index.token_sum + static_cast<float>(d.token_count);
  index.docs = std::move(docs);
  index.doc_count = index.docs.size();
  if (index.doc_count > 0)
    index.avg_doc_len = index.token_sum / static_cast<float>(index.doc_count);
  return index;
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
