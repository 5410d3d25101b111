/*
 * Parses tokenizer JSON with SAX callbacks, building the document while the model's vocab object
 * and merges array go straight into compact tables. stack_ holds the open containers, and place
 * adds each value to the top one under the last key. A key seen directly inside the model object
 * sets pending_. The next start_object or start_array then switches mode_, so vocab entries go to
 * Vocab::add and merges go to MergeList::add without ever becoming JSON nodes. Returning false
 * from any callback stops the parse, and the first message is kept.
 */
#include "tokenizer/json_reader.hpp"

#include "tokenizer/vocab.hpp"

namespace ost::tok {

namespace {

class Reader : public json::json_sax_t {
 public:
  TokenizerJson out;
  std::string error;

  bool null() override { return value(json(nullptr)); }
  bool boolean(bool v) override { return value(json(v)); }
  bool number_integer(json::number_integer_t v) override {
    // In vocab mode only unsigned ids are accepted; a negative, float, string, array or nested
    // object is rejected.
    if (mode_ == Mode::Vocab) return bad_vocab();
    return value(json(v));
  }
  bool number_unsigned(json::number_unsigned_t v) override {
    if (mode_ == Mode::Vocab) {
      if (v >= kMaxVocabId) return bad_vocab();
      // key_ holds the token from the preceding key event, and repeated tokens are resolved by
      // Vocab::add.
      out.tables.vocab->add(key_, static_cast<std::uint32_t>(v));
      return true;
    }
    return value(json(v));
  }
  bool number_float(json::number_float_t v, const std::string&) override {
    if (mode_ == Mode::Vocab) return bad_vocab();
    return value(json(v));
  }
  bool string(std::string& v) override {
    if (mode_ == Mode::Vocab) return bad_vocab();
    if (mode_ == Mode::Merges) {
      // Inside a pair array, the first two strings are kept and the rest are only counted, so
      // end_array can reject a count other than 2.
      if (merge_depth_ == 1) {
        if (merge_count_ < 2) merge_parts_[merge_count_].assign(v);
        ++merge_count_;
        return true;
      }
      if (v.starts_with("#version")) return true;
      // The split is at the first space, so "a b c" becomes "a" and "b c".
      auto sp = v.find(' ');
      if (sp == std::string::npos) return bad_merge("merge \"" + v + "\" is not two tokens");
      std::string_view line(v);
      out.tables.merges->add(line.substr(0, sp), line.substr(sp + 1));
      return true;
    }
    return value(json(std::move(v)));
  }
  bool binary(json::binary_t&) override { return fail_with("unexpected binary value"); }

  bool start_object(std::size_t) override {
    if (mode_ == Mode::Vocab) return bad_vocab();
    if (mode_ == Mode::Merges) return bad_merge("a merge must be \"a b\" or [\"a\", \"b\"]");
    // The vocab object is never placed in the document or pushed on the stack. Nested containers
    // are refused in vocab mode, so the next end_object closes the vocab itself.
    if (pending_ == Pending::Vocab) {
      mode_ = Mode::Vocab;
      pending_ = Pending::None;
      out.tables.vocab = std::make_unique<Vocab>();
      return true;
    }
    pending_ = Pending::None;
    if (stack_.size() >= kMaxDepth) return too_deep();
    json* obj = place(json::object());
    stack_.push_back(obj);
    // model_ is the first object under a top-level "model" key, and only that object's direct keys
    // are diverted.
    if (stack_.size() == 2 && last_key_depth1_ == "model" && model_ == nullptr) model_ = obj;
    return true;
  }
  bool key(std::string& k) override {
    if (mode_ == Mode::Vocab) {
      key_.assign(k);
      return true;
    }
    // Every key resets pending_, so a vocab or merges key whose value is a scalar does not divert
    // a later container.
    if (stack_.size() == 1) last_key_depth1_ = k;
    pending_ = Pending::None;
    if (!stack_.empty() && stack_.back() == model_) {
      if (k == "vocab") pending_ = Pending::Vocab;
      if (k == "merges") pending_ = Pending::Merges;
    }
    key_ = std::move(k);
    return true;
  }
  bool end_object() override {
    if (mode_ == Mode::Vocab) {
      mode_ = Mode::None;
      return true;
    }
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    if (mode_ == Mode::Vocab) return bad_vocab();
    if (mode_ == Mode::Merges) {
      // Only one nesting level is allowed inside merges: a pair array holding two strings.
      if (merge_depth_ != 0) return bad_merge("a merge must be \"a b\" or [\"a\", \"b\"]");
      merge_depth_ = 1;
      merge_count_ = 0;
      return true;
    }
    if (pending_ == Pending::Merges) {
      mode_ = Mode::Merges;
      pending_ = Pending::None;
      out.tables.merges.emplace();
      return true;
    }
    pending_ = Pending::None;
    if (stack_.size() >= kMaxDepth) return too_deep();
    stack_.push_back(place(json::array()));
    return true;
  }
  bool end_array() override {
    if (mode_ == Mode::Merges) {
      // At depth 1 the pair array closes and is added as a merge; otherwise the merges array
      // itself closes and merges mode ends.
      if (merge_depth_ == 1) {
        if (merge_count_ != 2) return bad_merge("a merge must be \"a b\" or [\"a\", \"b\"]");
        out.tables.merges->add(merge_parts_[0], merge_parts_[1]);
        merge_depth_ = 0;
        return true;
      }
      mode_ = Mode::None;
      return true;
    }
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    return fail_with(std::string("malformed tokenizer file: ") + e.what());
  }

 private:
  enum class Mode { None, Vocab, Merges };
  enum class Pending { None, Vocab, Merges };
  Mode mode_ = Mode::None;
  Pending pending_ = Pending::None;
  std::vector<json*> stack_;
  std::string key_, last_key_depth1_;
  json* model_ = nullptr;
  int merge_depth_ = 0;
  std::string merge_parts_[2];
  int merge_count_ = 0;

  bool fail_with(std::string msg) {
    // Only the first message is kept, so a later failure cannot hide the original cause.
    if (error.empty()) error = std::move(msg);
    return false;
  }
  // Real files nest a few levels; the components built from the document (a sequence of
  // sequences, say) recurse over it, so deeper input is refused here.
  static constexpr std::size_t kMaxDepth = 512;
  bool too_deep() { return fail_with("malformed tokenizer file: nested deeper than 512 levels"); }
  bool bad_vocab() { return fail_with("model vocab entries must map a token to an id"); }
  bool bad_merge(std::string msg) { return fail_with("model merges: " + msg); }

  // Adds v to the open container (or makes it the document) and returns where it went.
  json* place(json v) {
    if (stack_.empty()) {
      out.doc = std::move(v);
      return &out.doc;
    }
    json& top = *stack_.back();
    if (top.is_array()) {
      top.push_back(std::move(v));
      return &top.back();
    }
    // A key repeated in an object overwrites its earlier value.
    json& slot = top[key_];
    slot = std::move(v);
    return &slot;
  }
  bool value(json v) {
    // Inside merges, nulls, booleans and numbers are refused; only strings and pair arrays are
    // valid.
    if (mode_ == Mode::Merges) return bad_merge("a merge must be \"a b\" or [\"a\", \"b\"]");
    pending_ = Pending::None;
    place(std::move(v));
    return true;
  }
};

}  // namespace

Result<TokenizerJson> read_tokenizer_json(std::string_view text) {
  Reader r;
  bool ok = json::sax_parse(text, &r);
  // A parser error with no recorded message still returns a generic failure.
  if (!ok) return fail(r.error.empty() ? "malformed tokenizer file" : r.error);
  return std::move(r.out);
}

}  // namespace ost::tok
