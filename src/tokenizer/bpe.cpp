/*
 * Builds and runs a BPE model, and holds the Vocab hash table it looks tokens up in. make_bpe
 * first takes the vocabulary, preferring the table the JSON reader filled. It then resolves every
 * merge pair to ids, keyed by the two ids packed into one 64-bit word. At tokenize time a word is
 * split into code points and each is looked up, falling back to byte tokens or the unknown token.
 * The resulting ids are merged pair by pair in rank order through a priority queue over a linked
 * list of symbols. Results for short words are cached behind a mutex.
 */
#include <fmt/format.h>

#include <array>
#include <mutex>
#include <queue>

#include "tokenizer/unicode.hpp"
#include "tokenizer/vocab.hpp"

namespace ost::tok {

namespace {

// Words kept in the cache of tokenized words.
constexpr std::size_t kCacheCapacity = 10000;
// Words of this many bytes or more are merged every time and never cached.
constexpr std::size_t kCacheMaxWord = 256;

// rank is the pair's position in the merge list; a lower rank merges first.
struct Merge {
  std::uint32_t rank;
  std::uint32_t new_id;
};

// A node of the doubly linked symbol list. prev and next are -1 at the ends, and gone marks a
// symbol that was absorbed into its left neighbour.
struct Symbol {
  std::uint32_t id;
  int prev, next;
  bool gone;
};

struct QueueItem {
  std::uint32_t rank;
  std::uint32_t pos;
  std::uint32_t new_id;
  // Greater-than for a min-heap: the lowest rank pops first, and among equal ranks the leftmost
  // position pops first.
  bool operator>(const QueueItem& o) const { return rank != o.rank ? rank > o.rank : pos > o.pos; }
};

class Bpe : public VocabModel {
 public:
  PairMap<Merge> merges;
  std::optional<std::string> unk_token;
  std::optional<std::uint32_t> unk_id;
  std::string prefix, suffix;
  bool has_prefix = false, has_suffix = false;
  bool fuse_unk = false, byte_fallback = false, ignore_merges = false;
  // The id of the token "<0xHH>" for each byte value, filled in by make_bpe. It is empty where the
  // vocabulary lacks that token.
  std::array<std::optional<std::uint32_t>, 256> byte_ids;

  Result<void> tokenize(std::string_view word, std::vector<std::uint32_t>& out) const override {
    if (word.empty()) return {};
    // With ignore_merges, a word found whole in the vocabulary becomes a single id and skips both
    // the cache and merging.
    if (ignore_merges) {
      if (auto id = vocab.get(word)) {
        out.push_back(*id);
        return {};
      }
    }
    {
      // The lock covers only the lookup. Two threads may merge the same word at once; the second
      // emplace then finds the key present and changes nothing.
      std::lock_guard lock(cache_mu_);
      auto it = cache_.find(word);
      if (it != cache_.end()) {
        out.insert(out.end(), it->second.begin(), it->second.end());
        return {};
      }
    }
    std::vector<std::uint32_t> ids;
    if (auto r = merge_word(word, ids); !r) return r;
    out.insert(out.end(), ids.begin(), ids.end());
    if (word.size() < kCacheMaxWord) {
      std::lock_guard lock(cache_mu_);
      // Once the cache holds kCacheCapacity words it takes no more; entries are never evicted.
      if (cache_.size() < kCacheCapacity) cache_.emplace(std::string(word), std::move(ids));
    }
    return {};
  }

 private:
  mutable std::mutex cache_mu_;
  mutable std::unordered_map<std::string, std::vector<std::uint32_t>, StringHash, std::equal_to<>>
      cache_;

  // Turns each code point into ids in order and then merges the list. A code point with no id, no
  // complete byte fallback and no unk_token produces nothing.
  Result<void> merge_word(std::string_view w, std::vector<std::uint32_t>& ids) const {
    std::vector<std::uint32_t> syms;
    syms.reserve(w.size());
    // An unknown character waiting to be emitted (several fuse into one with fuse_unk).
    bool pending_unk = false;
    std::string s;
    for (std::size_t i = 0; i < w.size();) {
      std::size_t start = i;
      i += cp_len(static_cast<unsigned char>(w[i]));
      s.assign(w.substr(start, i - start));
      // Every code point but the first gets the prefix, and the last also gets the suffix. For
      // example, "abc" with prefix "##" looks up "a", "##b" and "##c".
      if (has_prefix && start != 0) s.insert(0, prefix);
      if (has_suffix && i >= w.size()) s += suffix;
      if (auto id = vocab.get(s)) {
        if (pending_unk) {
          syms.push_back(*unk_id);
          pending_unk = false;
        }
        syms.push_back(*id);
        continue;
      }
      if (byte_fallback) {
        bool all = true;
        // Byte fallback applies only when every byte of the looked-up string, prefix and suffix
        // included, has a byte token. Otherwise the code point goes on to the unknown-token
        // handling.
        for (unsigned char b : s) all = all && byte_ids[b].has_value();
        if (all) {
          for (unsigned char b : s) syms.push_back(*byte_ids[b]);
          continue;
        }
      }
      if (unk_token) {
        // The error is raised only when an unknown character is actually met, so a missing unk id
        // does not stop loading.
        if (!unk_id)
          return fail("the unknown token \"" + *unk_token + "\" is not in the vocabulary");
        // A run of unknown characters keeps one pending unk. Without fuse_unk each new unknown
        // first emits the previous one, so "xy" with both unknown gives two unk ids; with fuse_unk
        // it gives one.
        if (pending_unk && !fuse_unk) syms.push_back(*unk_id);
        pending_unk = true;
      }
    }
    if (pending_unk) syms.push_back(*unk_id);
    merge_all(syms);
    ids = std::move(syms);
    return {};
  }

  const Merge* find_merge(std::uint32_t a, std::uint32_t b) const {
    // The same packing make_bpe uses as the merges key: a in the high 32 bits, b in the low.
    return merges.find((static_cast<std::uint64_t>(a) << 32) | b);
  }

  // Repeatedly merges the lowest-ranked adjacent pair, leftmost first.
  void merge_all(std::vector<std::uint32_t>& ids) const {
    if (ids.size() < 2) return;
    std::vector<Symbol> sym(ids.size());
    const int n = static_cast<int>(ids.size());
    for (int i = 0; i < n; ++i) sym[i] = {ids[i], i - 1, i + 1 < n ? i + 1 : -1, false};
    std::vector<QueueItem> heap_store;
    heap_store.reserve(ids.size());
    std::priority_queue<QueueItem, std::vector<QueueItem>, std::greater<>> queue(
        std::greater<>{}, std::move(heap_store));
    // Every adjacent pair that has a merge is queued up front, indexed by its left symbol's
    // position.
    for (int i = 0; i + 1 < n; ++i) {
      if (auto m = find_merge(ids[i], ids[i + 1])) {
        queue.push({m->rank, static_cast<std::uint32_t>(i), m->new_id});
      }
    }
    while (!queue.empty()) {
      QueueItem top = queue.top();
      queue.pop();
      Symbol& cur = sym[top.pos];
      // Entries go stale when their left symbol was absorbed or has become the last one.
      if (cur.gone || cur.next < 0) continue;
      Symbol& right = sym[cur.next];
      auto m = find_merge(cur.id, right.id);
      // The pair at pos may have changed since the entry was pushed. Re-checking that it still
      // merges to the same id drops stale entries without removing them from the heap.
      if (!m || m->new_id != top.new_id) continue;
      cur.id = top.new_id;
      right.gone = true;
      cur.next = right.next;
      if (cur.next >= 0) sym[cur.next].prev = static_cast<int>(top.pos);
      // The merged symbol forms new pairs with both neighbours, and these are queued. Older
      // entries for those positions then fail the check above.
      if (cur.prev >= 0) {
        if (auto pm = find_merge(sym[cur.prev].id, cur.id)) {
          queue.push({pm->rank, static_cast<std::uint32_t>(cur.prev), pm->new_id});
        }
      }
      if (cur.next >= 0) {
        if (auto nm = find_merge(cur.id, sym[cur.next].id)) {
          queue.push({nm->rank, top.pos, nm->new_id});
        }
      }
    }
    ids.clear();
    // The surviving symbols keep their left-to-right order because the array is walked in index
    // order.
    for (auto& s : sym) {
      if (!s.gone) ids.push_back(s.id);
    }
  }
};

}  // namespace

// These are defined here, not in the header, because destroying the unique_ptr<Vocab> needs the
// complete Vocab type.
ModelTables::ModelTables() = default;
ModelTables::ModelTables(ModelTables&&) noexcept = default;
ModelTables& ModelTables::operator=(ModelTables&&) noexcept = default;
ModelTables::~ModelTables() = default;

Result<Vocab> Vocab::from_object(const json& j) {
  if (!j.is_object()) return fail("vocab must be an object of token: id");
  Vocab v;
  for (auto& [k, val] : j.items()) {
    // Ids must be unsigned and below kMaxVocabId. A key repeated in the object goes through add,
    // which gives the token its latest id.
    if (!val.is_number_unsigned() || val.get<std::uint64_t>() >= kMaxVocabId) {
      return fail("vocab entry \"" + k + "\" has an invalid id");
    }
    v.add(k, val.get<std::uint32_t>());
  }
  return v;
}

Result<Vocab> Vocab::from_model(const json& j, ModelTables& tables) {
  // The reader's table is preferred and moved out, so a later call on the same tables falls back
  // to the document's vocab key.
  if (!tables.vocab) {
    if (!j.contains("vocab")) return fail("the model has no vocab");
    return from_object(j.at("vocab"));
  }
  Vocab v = std::move(*tables.vocab);
  tables.vocab.reset();
  return v;
}

namespace {
std::uint32_t hash_token(std::string_view s) {
  return static_cast<std::uint32_t>(std::hash<std::string_view>{}(s));
}
}  // namespace

std::size_t Vocab::find_slot(std::string_view token, std::uint32_t hash) const {
  // Linear probing, with a mask that needs a power-of-two table size. Because add keeps the table
  // at most half full, the loop always reaches a match or an empty slot.
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    const Slot& s = slots_[i];
    if (s.len == kNone || (s.hash == hash && key(s) == token)) return i;
  }
}

void Vocab::grow() {
  // The table starts at 1024 slots and doubles, so it stays a power of two. Entries are reinserted
  // by their stored hash, and by_id_ is repointed to each new slot.
  std::vector<Slot> old(slots_.empty() ? 1024 : slots_.size() * 2);
  old.swap(slots_);
  const std::size_t mask = slots_.size() - 1;
  for (const Slot& s : old) {
    if (s.len == kNone) continue;
    std::size_t i = s.hash & mask;
    while (slots_[i].len != kNone) i = (i + 1) & mask;
    slots_[i] = s;
    by_id_[s.id] = static_cast<std::uint32_t>(i);
  }
}

void Vocab::add(std::string_view token, std::uint32_t id) {
  // This keeps count_ at most half the slots. The first add grows an empty table to 1024; with 512
  // tokens stored, the next add doubles it to 2048.
  if ((count_ + 1) * 2 > slots_.size()) grow();
  std::uint32_t hash = hash_token(token);
  std::size_t i = find_slot(token, hash);
  Slot& s = slots_[i];
  if (s.len == kNone) {
    s = {static_cast<std::uint32_t>(arena_.size()), static_cast<std::uint32_t>(token.size()), id,
         hash};
    arena_ += token;
    ++count_;
  } else {
    // Re-adding a token replaces its id. The old id's reverse entry is cleared only if it still
    // points at this slot, so an id already moved to another token is kept.
    if (by_id_[s.id] == i) by_id_[s.id] = kNone;
    s.id = id;
  }
  // by_id_ grows to at least id + 1, doubling when that is larger; new positions hold kNone.
  if (id >= by_id_.size()) by_id_.resize(std::max<std::size_t>(id + 1, by_id_.size() * 2), kNone);
  by_id_[id] = static_cast<std::uint32_t>(i);
}

std::optional<std::uint32_t> Vocab::get(std::string_view token) const {
  // An empty table would make find_slot's mask wrap around, so this returns early.
  if (slots_.empty()) return std::nullopt;
  const Slot& s = slots_[find_slot(token, hash_token(token))];
  if (s.len == kNone) return std::nullopt;
  return s.id;
}

Result<std::unique_ptr<Model>> make_bpe(const json& j, ModelTables tables) {
  auto m = std::make_unique<Bpe>();
  auto vocab = Vocab::from_model(j, tables);
  if (!vocab) return fail("BPE: " + vocab.error());
  m->vocab = std::move(*vocab);
  if (auto it = j.find("unk_token"); it != j.end() && !it->is_null()) {
    m->unk_token = it->get<std::string>();
    // unk_id stays empty when the token is not in the vocabulary; merge_word reports it only if an
    // unknown character occurs.
    m->unk_id = m->vocab.get(*m->unk_token);
  }
  if (auto it = j.find("continuing_subword_prefix"); it != j.end() && !it->is_null()) {
    m->prefix = it->get<std::string>();
    m->has_prefix = true;
  }
  if (auto it = j.find("end_of_word_suffix"); it != j.end() && !it->is_null()) {
    m->suffix = it->get<std::string>();
    m->has_suffix = true;
  }
  m->fuse_unk = field_or(j, "fuse_unk", false);
  m->byte_fallback = field_or(j, "byte_fallback", false);
  m->ignore_merges = field_or(j, "ignore_merges", false);
  // The byte tokens are looked up by their upper-case hex spelling, for example "<0x0A>" for byte
  // 10.
  for (int b = 0; b < 256; ++b) m->byte_ids[b] = m->vocab.get(fmt::format("<0x{:02X}>", b));

  // The reader diverts a merges array into tables, so a merges key still in the document is some
  // other kind of value. With no merges at all the model works on single characters.
  if (!tables.merges) {
    // Only the reader's tables hold merges; a merges key left in the document is not a list.
    if (j.contains("merges")) return fail("BPE: merges must be an array");
    tables.merges.emplace();
  }
  const MergeList& list = *tables.merges;
  m->merges.reserve(list.entries.size());
  std::uint32_t rank = 0;
  std::string joined;
  // A merge's rank is its position in the list. A pair listed twice keeps the later, higher rank,
  // because insert_or_assign overwrites the earlier entry.
  for (auto& entry : list.entries) {
    std::string_view a = list.left(entry), b = list.right(entry);
    auto a_id = m->vocab.get(a);
    auto b_id = m->vocab.get(b);
    if (!a_id) return fail("BPE: merge token \"" + std::string(a) + "\" is not in the vocabulary");
    if (!b_id) return fail("BPE: merge token \"" + std::string(b) + "\" is not in the vocabulary");
    if (b.size() < m->prefix.size()) {
      return fail("BPE: merge token \"" + std::string(b) + "\" lacks the prefix");
    }
    joined.assign(a);
    // The merged token is a followed by b with prefix.size() leading bytes cut off. For example,
    // with prefix "##", the pair "un" "##able" must yield "unable".
    joined.append(b.substr(m->prefix.size()));
    auto new_id = m->vocab.get(joined);
    if (!new_id) return fail("BPE: merged token \"" + joined + "\" is not in the vocabulary");
    m->merges.insert_or_assign((static_cast<std::uint64_t>(*a_id) << 32) | *b_id,
                               Merge{rank, *new_id});
    ++rank;
  }
  return m;
}

}  // namespace ost::tok
