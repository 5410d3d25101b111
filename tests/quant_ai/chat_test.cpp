// The QuantAI chat: automatic load of the default model, reference text, and the command.
#include "quant_ai/chat.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "app/dispatch.hpp"
#include "indexer/index.hpp"
#include "indexer/search.hpp"
#include "quant_ai/generate.hpp"
#include "quant_ai/model_slot.hpp"
#include "support.hpp"
#include "support/dispatch.hpp"

namespace ost {
namespace {

using namespace ost::test;
using nlohmann::json;

// The same prompt serves every chat test so that replies can be compared with direct
// quant_generate calls.
constexpr const char* kPrompt = "Hello world, how are you?";

// Dispatches like a shell does and waits for the answer: the reply, or the rejection text.
std::pair<std::optional<json>, std::optional<std::string>> invoke(const std::string& name,
                                                                  json payload) {
  // Fails the test if the dispatcher did not accept the command, then hands back the reply and the
  // rejection text as a pair.
  test::Answer a = test::invoke(name, std::move(payload));
  EXPECT_TRUE(a.accepted) << name;
  return {std::move(a.ok), std::move(a.err)};
}

class QuantChat : public ::testing::Test {
 protected:
  // Each test starts with an empty slot, no models folder, no session log and no document index.
  // fixtures stays empty when the engine fixtures are absent, and the tests that need a model skip
  // on that.
  void SetUp() override {
    empty_quant_slot();
    fs::remove_all(models_folder());
    fs::remove(session_log_path());
    // Dropping the held index means no reference text can be found unless a test installs its own.
    INDEX.with([](std::optional<DocumentIndex>& held) { held.reset(); });
    if (auto f = engine_fixtures()) fixtures = *f;
  }
  void TearDown() override {
    empty_quant_slot();
    fs::remove_all(models_folder());
    INDEX.with([](std::optional<DocumentIndex>& held) { held.reset(); });
  }
  // Reads as "" when the session log does not exist.
  std::string log_text() { return read_file(session_log_path()).value_or(""); }

  fs::path fixtures;
};

TEST_F(QuantChat, CommandReadsItsArgumentsAndAnswersWithoutModels) {
  // A chat without models is still answered normally; the error is the reply text, not a
  // rejection.
  EXPECT_EQ(invoke("quantai_chat", {{"message", "hi"}}).first,
            json("QuantAI error: no GGUF models found in data/models/"));
  struct Case {
    json payload;
    const char* want;
  } cases[] = {
      {{{"maxTokens", 5}},
       "invalid args `message` for command `quantai_chat`: command quantai_chat missing required "
       "key message"},
      {{{"message", "hi"}, {"maxTokens", -1}},
       "invalid args `maxTokens` for command `quantai_chat`: invalid value: integer `-1`, expected "
       "u64"},
      {{{"message", "hi"}, {"maxTokens", 2.5}},
       "invalid args `maxTokens` for command `quantai_chat`: invalid type: floating point `2.5`, "
       "expected u64"},
  };
  // Removing the folder here means the final existence check can only pass if the rejected calls
  // did no work at all.
  fs::remove_all(models_folder());
  for (const auto& c : cases) EXPECT_EQ(invoke("quantai_chat", c.payload).second, c.want);
  EXPECT_FALSE(fs::exists(models_folder()));  // nothing ran
}

TEST_F(QuantChat, CommandWithoutABudgetGeneratesUpToOneHundredTokens) {
  if (fixtures.empty()) GTEST_SKIP() << "engine fixtures not found";
  place_model(fixtures, "tiny/tiny-F32.gguf", models_folder());
  // A null maxTokens is read as no budget.
  auto with_null = invoke("quantai_chat", {{"message", "Hello"}, {"maxTokens", nullptr}});
  ASSERT_TRUE(with_null.first && with_null.first->is_string());
  EXPECT_EQ(quant_status_text(), "Loaded: tiny-F32 [GGUF] (CPU)");
  EXPECT_EQ(invoke("quantai_chat", {{"message", "Hello"}}).first, with_null.first);
  // With no budget, the reply equals a direct generation of 100 tokens, and an absent key gives
  // the same reply.
  EXPECT_EQ(with_null.first, json(quant_generate("Hello", 100).value()));
  EXPECT_EQ(invoke("quantai_chat", {{"message", "Hello"}, {"maxTokens", 3}}).first,
            json(quant_generate("Hello", 3).value()));
}

TEST_F(QuantChat, ChatLoadsTheDefaultModelOnlyWhenTheSlotIsEmpty) {
  if (fixtures.empty()) GTEST_SKIP() << "engine fixtures not found";
  EXPECT_EQ(quantai_chat_body(kPrompt, std::nullopt),
            "QuantAI error: no GGUF models found in data/models/");
  EXPECT_TRUE(quant_slot_empty());

  // A default model that does not load.
  touch(models_folder() / "broken-q4_k_m.gguf", "not a model");
  const std::string broken = quantai_chat_body(kPrompt, std::nullopt);
  EXPECT_EQ(broken.rfind("QuantAI load error: GGUF parse: ", 0), 0u) << broken;
  EXPECT_TRUE(quant_slot_empty());
  fs::remove(models_folder() / "broken-q4_k_m.gguf");

  place_model(fixtures, "tiny-Q8_0/tiny-Q8_0.gguf", models_folder());
  place_model(fixtures, "tiny/tiny-F32.gguf", models_folder());
  const std::string reply = quantai_chat_body(kPrompt, 6);
  // Of the two placed models, the Q8_0 one loads because its rank comes first.
  EXPECT_EQ(quant_status_text(), "Loaded: tiny-Q8_0 [Q8] (CPU)");  // rank 4 before rank 5
  EXPECT_EQ(reply, quant_generate(kPrompt, 6).value());
  // A successful automatic load writes no load error to the session log.
  EXPECT_EQ(log_text().find("QuantAI load error"), std::string::npos);

  // A model in the slot is used, default or not.
  ASSERT_TRUE(load_quant_model((models_folder() / "tiny-F32.gguf").string()).has_value());
  EXPECT_EQ(quantai_chat_body(kPrompt, 6), quant_generate(kPrompt, 6).value());
  EXPECT_EQ(quant_status_text(), "Loaded: tiny-F32 [GGUF] (CPU)");
}

TEST_F(QuantChat, ChatPutsReferenceTextBeforeTheQuestion) {
  if (fixtures.empty()) GTEST_SKIP() << "engine fixtures not found";
  place_model(fixtures, "tiny/tiny-F32.gguf", models_folder());
  DocumentIndex index;
  add_document(index, "/docs/llamas.txt", "Llamas are domesticated camelids from South America.");
  add_document(index, "/docs/other.txt", "Nothing to see here at all.");
  INDEX.with([&](std::optional<DocumentIndex>& held) { held = std::move(index); });

  const std::string question = "Where do llamas come from?";
  // reference_context must find text for this question, so the index above has a qualifying hit.
  const std::string reference = reference_context(question);
  ASSERT_FALSE(reference.empty());
  const std::string reply = quantai_chat_body(question, 8);
  // The reference goes before the question in the exact form "Reference:\n<text>\n\nQuestion:
  // <question>".
  EXPECT_EQ(reply,
            quant_generate("Reference:\n" + reference + "\n\nQuestion: " + question, 8).value());
  // The reference changes the reply, so this comparison shows it really reached the model.
  EXPECT_NE(reply, quant_generate(question, 8).value());

  // No qualifying hit: the message alone.
  const std::string other = "zzz qqq";
  ASSERT_TRUE(reference_context(other).empty());
  EXPECT_EQ(quantai_chat_body(other, 8), quant_generate(other, 8).value());
}

}  // namespace
}  // namespace ost
