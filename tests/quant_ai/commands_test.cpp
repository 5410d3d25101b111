// The runner's commands through the dispatcher, as the page calls them.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "app/dispatch.hpp"
#include "quant_ai/model_slot.hpp"
#include "support.hpp"
#include "support/dispatch.hpp"

namespace ost {
namespace {

using namespace ost::test;
using nlohmann::json;

using test::Answer;
using test::invoke;

// Clearing the slot and the models folder on both sides keeps one test's models from leaking into
// another.
class QuantCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    empty_quant_slot();
    fs::remove_all(models_folder());
  }
  void TearDown() override {
    empty_quant_slot();
    fs::remove_all(models_folder());
  }
};

TEST_F(QuantCommands, ListDefaultAndStatusOnAnEmptyFolder) {
  // Both command names give the same reply. Each also creates the missing folder, so the folder is
  // removed again before the next name runs.
  for (const char* name : {"quantai_list", "quant_list"}) {
    EXPECT_EQ(invoke(name).ok, json::array()) << name;
    EXPECT_TRUE(fs::is_directory(models_folder()));
    fs::remove_all(models_folder());
  }
  EXPECT_EQ(invoke("quantai_default").ok, json("No GGUF models found"));
  for (const char* name : {"quantai_status", "quant_status"})
    EXPECT_EQ(invoke(name).ok, json("No model loaded")) << name;
}

TEST_F(QuantCommands, ListRepliesWithLabelAndSizePairs) {
  fs::create_directories(models_folder());
  touch(models_folder() / "b-q4_k_m.gguf");
  touch(models_folder() / "a-q8_0.gguf", std::string(2'000'000, 'x'));
  // The entries come sorted by file name, not by creation order. Each pairs a label with a "[Q8]"
  // or "[Q4]" tag and a size in MB, so 2,000,000 bytes show as "2 MB" and an empty file as "0 MB".
  const json want = json::parse(R"([["a-q8_0 [Q8]","2 MB"],["b-q4_k_m [Q4]","0 MB"]])");
  EXPECT_EQ(invoke("quantai_list").ok, want);
  EXPECT_EQ(invoke("quant_list").ok, want);
  // The default is the Q4 file, even though the Q8 file lists first.
  EXPECT_EQ(invoke("quantai_default").ok, json("Default QuantAI: b-q4_k_m [Q4] \u2014 0 MB"));
}

TEST_F(QuantCommands, ArgumentsAreReadBeforeAnyWork) {
  struct Case {
    const char* name;
    json payload;
    const char* want;
  } cases[] = {
      {"quantai_load_model", json::object(),
       "invalid args `path` for command `quantai_load_model`: command quantai_load_model missing "
       "required key path"},
      {"quant_load",
       {{"path", 3}},
       "invalid args `path` for command `quant_load`: invalid type: integer `3`, expected a "
       "string"},
  };
  for (const auto& c : cases) {
    auto a = invoke(c.name, c.payload);
    ASSERT_TRUE(a.err.has_value()) << c.name;
    EXPECT_EQ(*a.err, c.want);
  }
  // Bad arguments are rejected before any work, so the models folder is never created.
  EXPECT_FALSE(fs::exists(models_folder()));  // nothing ran
}

TEST_F(QuantCommands, LoadFailuresAnswerWithTheirText) {
  TempDir dir;
  const std::string missing = (dir / "missing.gguf").string();
  for (const char* name : {"quantai_load_model", "quant_load"})
    EXPECT_EQ(invoke(name, {{"path", missing}}).ok, json("Error: Model not found: " + missing));
  touch(dir / "x.gguf", "nonsense");
  auto a = invoke("quantai_load_model", {{"path", (dir / "x.gguf").string()}});
  ASSERT_TRUE(a.ok && a.ok->is_string());
  EXPECT_EQ(a.ok->get<std::string>().rfind("Error: GGUF parse: ", 0), 0u) << *a.ok;
  // A failed load leaves the slot empty.
  EXPECT_EQ(invoke("quantai_status").ok, json("No model loaded"));
}

TEST_F(QuantCommands, StatusWaitsWhileTheSlotIsHeld) {
  std::future<Answer> status;
  {
    auto held = QUANT.lock();  // as a running generation holds it
    status = test::start_command("quant_status");
    // While the slot lock is held, the status command cannot finish.
    EXPECT_EQ(status.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  }
  // Leaving the block released the lock, so the waiting status command now completes.
  ASSERT_EQ(status.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(status.get().ok, json("No model loaded"));
}

TEST_F(QuantCommands, LoadAndStatusWithAModel) {
  auto fixtures = engine_fixtures();
  if (!fixtures) GTEST_SKIP() << "engine fixtures not found";
  TempDir dir;
  const fs::path model = place_model(*fixtures, "tiny/tiny-F32.gguf", dir.path());
  // Both load command names give the same text, which the status then repeats.
  EXPECT_EQ(invoke("quant_load", {{"path", model.string()}}).ok,
            json("Loaded: tiny-F32 [GGUF] (CPU)"));
  EXPECT_EQ(invoke("quantai_status").ok, json("Loaded: tiny-F32 [GGUF] (CPU)"));
}

}  // namespace
}  // namespace ost
