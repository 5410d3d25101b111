#pragma once
// A token ↔ id table shared by the models, kept in a few flat arrays so that loading a vocabulary
// of a few hundred thousand tokens costs a handful of allocations.
#include <bit>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tokenizer/components.hpp"

namespace ost::tok {

class Vocab {
 public:
  // From a JSON object {token: id}.
  static Result<Vocab> from_object(const json& j);
  // From the tables' vocab when it was read apart, else from j["vocab"].
  static Result<Vocab> from_model(const json& j, ModelTables& tables);

  // Maps token to id; a token given twice keeps the later id.
  void add(std::string_view token, std::uint32_t id);
  std::optional<std::uint32_t> get(std::string_view token) const;
  std::optional<std::string_view> token(std::uint32_t id) const {
    if (id >= by_id_.size() || by_id_[id] == kNone) return std::nullopt;
    return key(slots_[by_id_[id]]);
  }
  std::size_t size() const { return count_; }

 private:
  static constexpr std::uint32_t kNone = 0xFFFFFFFF;
  struct Slot {
    std::uint32_t off = 0, len = kNone, id = 0, hash = 0;
  };
  std::string arena_;
  std::vector<Slot> slots_;
  std::vector<std::uint32_t> by_id_;  // id -> slot index
  std::size_t count_ = 0;

  std::string_view key(const Slot& s) const { return {arena_.data() + s.off, s.len}; }
  std::size_t find_slot(std::string_view token, std::uint32_t hash) const;
  void grow();
};

// A model whose tokens are the entries of one vocabulary.
class VocabModel : public Model {
 public:
  Vocab vocab;

  std::optional<std::string_view> id_to_token(std::uint32_t id) const override {
    return vocab.token(id);
  }
  std::optional<std::uint32_t> token_to_id(std::string_view t) const override {
    return vocab.get(t);
  }

 protected:
  // Appends the id of the model's unknown token, which the vocabulary must hold.
  Result<void> push_unk(const std::string& unk, std::vector<std::uint32_t>& out) const {
    auto id = vocab.get(unk);
    if (!id) return fail("the unknown token \"" + unk + "\" is not in the vocabulary");
    out.push_back(*id);
    return {};
  }
};

// Open-addressing map from a pair of ids to a value.
template <class V>
class PairMap {
 public:
  void reserve(std::size_t n) {
    std::size_t cap = 16;
    while (cap * 3 < n * 4) cap <<= 1;
    if (cap > keys_.size()) rehash(cap);
  }
  void insert_or_assign(std::uint64_t key, V v) {
    if ((count_ + 1) * 4 > keys_.size() * 3) rehash(keys_.empty() ? 16 : keys_.size() * 2);
    std::size_t i = index(key);
    while (keys_[i] != kEmpty && keys_[i] != key) i = (i + 1) & (keys_.size() - 1);
    if (keys_[i] == kEmpty) ++count_;
    keys_[i] = key;
    vals_[i] = v;
  }
  const V* find(std::uint64_t key) const {
    if (keys_.empty()) return nullptr;
    std::size_t i = index(key);
    for (;;) {
      if (keys_[i] == key) return &vals_[i];
      if (keys_[i] == kEmpty) return nullptr;
      i = (i + 1) & (keys_.size() - 1);
    }
  }

 private:
  static constexpr std::uint64_t kEmpty = ~std::uint64_t{0};
  std::vector<std::uint64_t> keys_;
  std::vector<V> vals_;
  std::size_t count_ = 0;
  int shift_ = 64;
  std::size_t index(std::uint64_t key) const {
    return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> shift_);
  }
  void rehash(std::size_t cap) {
    std::vector<std::uint64_t> old_keys(cap, kEmpty);
    std::vector<V> old_vals(cap);
    old_keys.swap(keys_);
    old_vals.swap(vals_);
    count_ = 0;
    shift_ = 64 - std::countr_zero(cap);
    for (std::size_t i = 0; i < old_keys.size(); ++i) {
      if (old_keys[i] != kEmpty) insert_or_assign(old_keys[i], old_vals[i]);
    }
  }
};

Result<std::unique_ptr<Model>> make_bpe(const json& j, ModelTables tables);

}  // namespace ost::tok
