/*
 * Post-processors that add special-token ids around an encoded sequence, built from JSON by
 * make_post_processor. TemplateProcessing, BertProcessing and RobertaProcessing all become Around,
 * which holds fixed ids for before and after; ByteLevel leaves ids as they are, and Sequence runs
 * its parts in order. Only the single-sequence template is read.
 */
#include "tokenizer/components.hpp"

namespace ost::tok {

namespace {

// Adds fixed ids before and after the sequence.
class Around : public PostProcessor {
 public:
  Around(std::vector<std::uint32_t> before, std::vector<std::uint32_t> after)
      : before_(std::move(before)), after_(std::move(after)) {}
  void process(std::vector<std::uint32_t>& ids, bool add_special_tokens) const override {
    // With add_special_tokens false the ids are left untouched.
    if (!add_special_tokens) return;
    ids.insert(ids.begin(), before_.begin(), before_.end());
    ids.insert(ids.end(), after_.begin(), after_.end());
  }

 private:
  std::vector<std::uint32_t> before_, after_;
};

class Nothing : public PostProcessor {
 public:
  void process(std::vector<std::uint32_t>&, bool) const override {}
};

class SequencePost : public PostProcessor {
 public:
  explicit SequencePost(std::vector<std::unique_ptr<PostProcessor>> v) : v_(std::move(v)) {}
  void process(std::vector<std::uint32_t>& ids, bool add_special_tokens) const override {
    for (auto& p : v_) p->process(ids, add_special_tokens);
  }

 private:
  std::vector<std::unique_ptr<PostProcessor>> v_;
};

Result<std::uint32_t> pair_id(const json& j, const char* what) {
  // Only the id half of [token, id] is used; it must be an unsigned number.
  if (!j.is_array() || j.size() != 2 || !j[1].is_number_unsigned()) {
    return fail(std::string(what) + " must be [token, id]");
  }
  return j[1].get<std::uint32_t>();
}

// Special tokens before the Sequence item go to before and those after it to after, each adding
// every id in its "ids" list. Example: [CLS] $A [SEP] gives before = CLS's ids and after = SEP's
// ids. Without "special_tokens", any SpecialToken item fails as undefined.
Result<std::unique_ptr<PostProcessor>> template_processing(const json& j) {
  const json& specials = j.contains("special_tokens") ? j.at("special_tokens") : json::object();
  std::vector<std::uint32_t> before, after;
  bool seen_sequence = false;
  const json& single = j.at("single");
  if (!single.is_array()) return fail("TemplateProcessing: single must be an array");
  for (auto& item : single) {
    if (item.contains("Sequence")) {
      if (seen_sequence) return fail("TemplateProcessing: single holds more than one sequence");
      seen_sequence = true;
    } else if (item.contains("SpecialToken")) {
      auto name = item.at("SpecialToken").at("id").get<std::string>();
      if (!specials.contains(name)) {
        return fail("TemplateProcessing: special token \"" + name + "\" is not defined");
      }
      auto& ids = seen_sequence ? after : before;
      for (auto& id : specials.at(name).at("ids")) ids.push_back(id.get<std::uint32_t>());
    } else {
      return fail("TemplateProcessing: unknown template item " + item.dump());
    }
  }
  if (!seen_sequence) return fail("TemplateProcessing: single has no sequence");
  return std::make_unique<Around>(std::move(before), std::move(after));
}

}  // namespace

Result<std::unique_ptr<PostProcessor>> make_post_processor(const json& j) {
  if (j.is_null()) return nullptr;
  auto type = type_of(j);
  if (type == "TemplateProcessing") return template_processing(j);
  if (type == "ByteLevel") return std::make_unique<Nothing>();
  if (type == "BertProcessing" || type == "RobertaProcessing") {
    auto cls = pair_id(j.at("cls"), "cls");
    if (!cls) return fail(type + ": " + cls.error());
    auto sep = pair_id(j.at("sep"), "sep");
    if (!sep) return fail(type + ": " + sep.error());
    // One cls id goes before the sequence and one sep id after it.
    return std::make_unique<Around>(std::vector<std::uint32_t>{*cls},
                                    std::vector<std::uint32_t>{*sep});
  }
  if (type == "Sequence") {
    auto parts = make_each(j, "processors", make_post_processor);
    if (!parts) return fail(parts.error());
    return std::make_unique<SequencePost>(std::move(*parts));
  }
  return fail("unsupported post-processor \"" + type + "\"");
}

}  // namespace ost::tok
