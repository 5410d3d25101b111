// Loading the engine's reference models, the model slot, generation and the chat body.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>

#include "quant_ai/generate.hpp"
#include "quant_ai/model_slot.hpp"
#include "quant_ai/models_folder.hpp"
#include "support.hpp"

namespace ost {
namespace {

using namespace ost::test;

constexpr const char* kPrompt = "Hello world, how are you?";

// The reference's greedy ids from the start, as long as each one's margin over the runner-up is
// clear of the engine's tolerance.
std::vector<std::uint32_t> clear_greedy_ids(const fs::path& greedy_txt) {
  std::ifstream in(greedy_txt);
  std::string line;
  std::vector<std::uint32_t> ids;
  while (std::getline(in, line)) {
    // Blank lines and lines starting with # are skipped.
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    int step;
    std::uint32_t id, runner_up;
    double top, second, margin;
    // Each line holds the step, the chosen id, its logit, the runner-up id, the runner-up logit
    // and the margin between them.
    fields >> step >> id >> top >> runner_up >> second >> margin;
    // Stops at the first close margin rather than skipping it, because every later id depends on
    // the ones before it.
    if (margin < 1e-3) break;
    ids.push_back(id);
  }
  return ids;
}

class QuantModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto f = engine_fixtures();
    // Without the fixtures the whole fixture skips, before the slot or the folders are touched.
    if (!f) GTEST_SKIP() << "engine fixtures not found";
    fixtures = *f;
    empty_quant_slot();
    fs::remove_all(models_folder());
    fs::remove(session_log_path());
  }
  void TearDown() override {
    empty_quant_slot();
    fs::remove_all(models_folder());
  }
  std::string log_text() { return read_file(session_log_path()).value_or(""); }

  fs::path fixtures;
  // A fresh temporary folder for each test, to hold its placed models.
  TempDir dir;
};

TEST_F(QuantModelTest, GreedyPathMatchesTheReferenceEngine) {
  auto path = place_model(fixtures, "tiny/tiny-F32.gguf", dir.path());
  auto want = clear_greedy_ids(fixtures / "tiny" / "ref" / "greedy.txt");
  // At least three clear ids are needed for the comparison to mean something.
  ASSERT_GE(want.size(), 3u);
  auto model = load_gguf_model(path.string(), true);
  ASSERT_TRUE(model.has_value()) << model.error();
  EXPECT_EQ(model->name, "tiny-F32");
  EXPECT_EQ(model->quant, "GGUF");
  EXPECT_EQ(device_label(model->device), "CPU");  // no CUDA device here: the CPU, silently

  auto ids = generate_ids(*model, kPrompt, want.size(), 0.0, 0.9);
  ASSERT_TRUE(ids.has_value()) << ids.error();
  EXPECT_EQ(*ids, want);
  // Again on the same model: the caches restart at position 0.
  auto again = generate_ids(*model, kPrompt, want.size(), 0.0, 0.9);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, want);
}

// The logits row the first draw comes from, and the generated ids, with the prompt fed in calls
// of up to `batch` ids.
struct Fed {
  std::vector<float> last_prompt_row;
  std::vector<std::uint32_t> ids;
};
// Runs a generation of up to 12 ids, feeding the prompt in calls of at most `batch` ids through
// the model's own feed step.
Fed feed_in_batches(QuantModel& m, const std::vector<std::uint32_t>& prompt, std::size_t batch,
                    double temperature) {
  Fed out;
  FeedStep inner = model_feed_step(m);
  auto step = [&](std::span<const std::uint32_t> ids, std::size_t position,
                  bool want) -> std::expected<std::vector<float>, std::string> {
    auto r = inner(ids, position, want);
    // Only the first returned row is kept. The prompt calls before the last ask for no logits, so
    // that row belongs to the last prompt call.
    if (r && want && out.last_prompt_row.empty()) out.last_prompt_row = *r;
    return r;
  };
  LogitsSampler sampler = sampler_new(kSamplerSeed, temperature, kTopP);
  auto ids = generation_loop(prompt, 12, sampler, step, batch);
  EXPECT_TRUE(ids.has_value()) << ids.error();
  if (ids) out.ids = *ids;
  return out;
}

TEST_F(QuantModelTest, PromptInBatchesGivesWhatOneIdPerCallGives) {
  // A prompt of a few dozen ids; batches of 7 leave a short last call, 512 takes it whole.
  const std::string prompt =
      "The quick brown fox jumps over the lazy dog, and then it runs far away into the green "
      "forest where nobody can find it again until the winter comes.";
  for (const char* rel :
       {"tiny/tiny-F32.gguf", "tiny-Q8_0/tiny-Q8_0.gguf", "tiny256-Q4_K_M/tiny256-Q4_K_M.gguf"}) {
    TempDir folder;
    auto path = place_model(fixtures, rel, folder.path());
    auto model = load_gguf_model(path.string(), false);
    ASSERT_TRUE(model.has_value()) << model.error();
    auto ids = tokenizer_encode(*model->tokenizer, prompt, true);
    ASSERT_TRUE(ids.has_value());
    ASSERT_GT(ids->size(), 20u);
    for (double temperature : {0.0, kTemperature}) {
      const Fed one = feed_in_batches(*model, *ids, 1, temperature);
      // One row per vocabulary entry, 32,000 for these models.
      ASSERT_EQ(one.last_prompt_row.size(), 32000u);
      for (std::size_t batch : {std::size_t(7), kPromptBatch}) {
        const Fed many = feed_in_batches(*model, *ids, batch, temperature);
        EXPECT_EQ(many.ids, one.ids) << rel << " batch " << batch << " t " << temperature;
        ASSERT_EQ(many.last_prompt_row.size(), one.last_prompt_row.size());
        float worst = 0;
        for (std::size_t i = 0; i < one.last_prompt_row.size(); ++i)
          worst = std::max(worst, std::abs(many.last_prompt_row[i] - one.last_prompt_row[i]));
        // Batched and one-at-a-time feeding may differ in float rounding only, by at most 1e-5 per
        // logit.
        EXPECT_LE(worst, 1e-5f) << rel << " batch " << batch;
      }
    }
    // generate_ids takes the same batches.
    auto batched = generate_ids(*model, prompt, 12, 0.0, kTopP);
    ASSERT_TRUE(batched.has_value());
    // With a temperature of 0, generate_ids must match the one-id-per-call result.
    EXPECT_EQ(*batched, feed_in_batches(*model, *ids, 1, 0.0).ids) << rel;
  }
}

TEST_F(QuantModelTest, OverLongPromptFailsAtOnceWithTheErrorOfTheFirstIdPastTheContext) {
  auto path = place_model(fixtures, "tiny/tiny-F32.gguf", dir.path());
  auto model = load_gguf_model(path.string(), false);
  ASSERT_TRUE(model.has_value()) << model.error();
  // Each " the" is one id: BOS and 4,100 words make 4,101 ids, five past the context.
  std::string prompt = "the";
  for (int i = 1; i < 4100; ++i) prompt += " the";
  ASSERT_EQ(tokenizer_encode(*model->tokenizer, prompt, true)->size(), 4101u);
  auto ids = generate_ids(*model, prompt, 5, 0.0, kTopP);
  ASSERT_FALSE(ids.has_value());
  // The text one id per call gave after feeding 4,096 of them.
  EXPECT_EQ(ids.error(),
            "Forward: narrow: start + len > dim_len (dim 0, start 4096, len 1, dim_len 4096, "
            "shape [4096, 8])");
  // No block holds a KV cache after the failure, so the over-long prompt was rejected before any
  // of it was fed.
  for (const auto& block : model->model.blocks) EXPECT_FALSE(block.kv_cache.has_value());
  // A prompt that fills the context exactly still runs (its first draw at position 4,095).
  std::string full = "the";
  // BOS plus 4,095 words make 4,096 ids, exactly the context.
  for (int i = 1; i < 4095; ++i) full += " the";
  auto fits = generate_ids(*model, full, 1, 0.0, kTopP);
  ASSERT_TRUE(fits.has_value()) << fits.error();
  // With a budget of 1, the one draw is not fed back, so the cache holds just the 4,096 prompt
  // ids.
  EXPECT_EQ(model->model.blocks[0].kv_cache->len, 4096u);
}

TEST_F(QuantModelTest, SampledGenerationRepeatsForTheSamePromptAndHonoursTheBudget) {
  auto path = place_model(fixtures, "tiny256-Q4_K_M/tiny256-Q4_K_M.gguf", dir.path());
  auto model = load_gguf_model(path.string(), false);
  ASSERT_TRUE(model.has_value()) << model.error();
  EXPECT_EQ(model->quant, "Q4");

  auto first = generate_ids(*model, kPrompt, 12, kTemperature, kTopP);
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_GE(first->size(), 1u);
  EXPECT_LE(first->size(), 12u);
  // An unrelated generation in between must not change the next result, so the sampler carries no
  // state from one call to the next.
  ASSERT_TRUE(generate_ids(*model, "Something else entirely", 5, kTemperature, kTopP));
  auto second = generate_ids(*model, kPrompt, 12, kTemperature, kTopP);
  ASSERT_TRUE(second.has_value());
  // The same prompt gives the same sampled ids every time.
  EXPECT_EQ(*first, *second);

  for (std::uint64_t budget : {0u, 1u}) {
    auto ids = generate_ids(*model, kPrompt, budget, kTemperature, kTopP);
    ASSERT_TRUE(ids.has_value());
    // A budget of 0 still yields one id, the same as a budget of 1.
    EXPECT_EQ(ids->size(), 1u) << budget;
  }
  auto text = generate_text(*model, kPrompt, 12, kTemperature, kTopP);
  ASSERT_TRUE(text.has_value());
  // generate_text decodes the very ids that generate_ids produced.
  EXPECT_EQ(*text, *tokenizer_decode(*model->tokenizer, *first, true));
}

TEST_F(QuantModelTest, LoadFailuresNameTheirStep) {
  const fs::path good = fixtures / "tiny" / "tiny-F32.gguf";
  // A GGUF file with neither metadata nor tensors: parses, then has no hyper-parameters.
  const std::string empty_gguf("GGUF\x03\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 24);

  struct Case {
    const char* what;
    std::function<fs::path(const fs::path&)> make;  // in a fresh folder; returns the model path
    std::string want_prefix;
    // When true, the whole error must equal the prefix plus the path exactly as passed.
    bool then_path = false;  // the text is the prefix followed by the path as passed
  } cases[] = {
      {"missing path", [](const fs::path& d) { return d / "nope.gguf"; },
       "Model not found: ", true},
      {"a folder passes the existence test",
       [](const fs::path& d) {
         // A folder exists on disk, so it passes the existence check and fails only when opened.
         fs::create_directory(d / "dir.gguf");
         return d / "dir.gguf";
       },
       "Open: "},
      {"not GGUF",
       [](const fs::path& d) {
         touch(d / "text.gguf", "hello, not a model");
         return d / "text.gguf";
       },
       "GGUF parse: "},
      {"no hyper-parameters",
       [&](const fs::path& d) {
         touch(d / "empty.gguf", empty_gguf);
         return d / "empty.gguf";
       },
       "Load weights: cannot find llama.attention.head_count in metadata"},
      {"no tokenizer beside it",
       [&](const fs::path& d) {
         // A link to a valid model means only the tokenizer lookup in the fresh folder can fail.
         fs::create_symlink(good, d / "m.gguf");
         return d / "m.gguf";
       },
       "Tokenizer not found next to ", true},
      {"tokenizer.json is not a tokenizer",
       [&](const fs::path& d) {
         fs::create_symlink(good, d / "m.gguf");
         touch(d / "tokenizer.json", "{}");
         // A valid stem-named tokenizer does not help once tokenizer.json is found, because that
         // file is tried first.
         touch(d / "m.tokenizer.json", read_file(fixtures / "tokenizer.json").value());
         return d / "m.gguf";
       },
       "Tokenizer: "},  // tokenizer.json goes first, even when the stem's file would do
      {"a folder named tokenizer.json counts as found",
       [&](const fs::path& d) {
         fs::create_symlink(good, d / "m.gguf");
         fs::create_directory(d / "tokenizer.json");
         return d / "m.gguf";
       },
       "Tokenizer: "},
  };
  for (const auto& c : cases) {
    TempDir d;
    const fs::path path = c.make(d.path());
    auto m = load_gguf_model(path.string(), true);
    ASSERT_FALSE(m.has_value()) << c.what;
    // A search back from position 0 can only match at the start, so this checks that the error
    // starts with the prefix.
    EXPECT_EQ(m.error().rfind(c.want_prefix, 0), 0u) << c.what << ": " << m.error();
    if (c.then_path) {
      EXPECT_EQ(m.error(), c.want_prefix + path.string()) << c.what;
    }
  }
}

TEST_F(QuantModelTest, TokenizerFileNamedAfterTheStem) {
  fs::create_symlink(fixtures / "tiny" / "tiny-F32.gguf", dir / "a.b.gguf");
  // The stem drops only the final ".gguf", so "a.b.gguf" looks for "a.b.tokenizer.json" and the
  // model is named "a.b".
  fs::create_symlink(fixtures / "tokenizer.json", dir / "a.b.tokenizer.json");
  auto m = load_gguf_model((dir / "a.b.gguf").string(), true);
  ASSERT_TRUE(m.has_value()) << m.error();
  EXPECT_EQ(m->name, "a.b");

  // Without a folder part, both files are looked for in the current folder.
  const fs::path before = fs::current_path();
  fs::current_path(dir.path());
  auto here = load_gguf_model("a.b.gguf", true);
  fs::remove(dir / "a.b.tokenizer.json");
  auto gone = load_gguf_model("a.b.gguf", true);
  // The folder is restored before any ASSERT can return early, so a failure cannot leave the
  // process in the temporary folder.
  fs::current_path(before);
  ASSERT_TRUE(here.has_value()) << here.error();
  EXPECT_EQ(here->name, "a.b");
  ASSERT_FALSE(gone.has_value());
  // The error names the path as it was passed, relative.
  EXPECT_EQ(gone.error(), "Tokenizer not found next to a.b.gguf");
}

TEST_F(QuantModelTest, SlotStatusAndLoadMessages) {
  EXPECT_EQ(quant_status_text(), "No model loaded");
  // Generating with an empty slot fails with the load hint.
  EXPECT_EQ(quant_generate(kPrompt, 5).error(), "No QuantAI model loaded. Use: load <path.gguf>");

  auto a = place_model(fixtures, "tiny/tiny-F32.gguf", dir.path());
  auto b = place_model(fixtures, "tiny-Q8_0/tiny-Q8_0.gguf", dir.path());
  EXPECT_EQ(quant_load_body(a.string()), "Loaded: tiny-F32 [GGUF] (CPU)");
  EXPECT_EQ(quant_status_text(), "Loaded: tiny-F32 [GGUF] (CPU)");
  // A successful load writes its status text to the session log, tagged QuantAI.
  EXPECT_NE(log_text().find("] [QuantAI] Loaded: tiny-F32 [GGUF] (CPU)\n"), std::string::npos);

  // A failed load keeps the model and writes nothing.
  const std::string log_before = log_text();
  EXPECT_EQ(quant_load_body((dir / "absent.gguf").string()),
            "Error: Model not found: " + (dir / "absent.gguf").string());
  // This removes the tokenizer that placing the models put in the folder, so the Q8_0 load now
  // cannot find one.
  fs::remove(dir / "tokenizer.json");
  EXPECT_EQ(quant_load_body(b.string()), "Error: Tokenizer not found next to " + b.string());
  // A failed reload also keeps the loaded model and writes nothing to the log.
  reload_quant_model_cpu(b.string());
  EXPECT_EQ(quant_status_text(), "Loaded: tiny-F32 [GGUF] (CPU)");
  EXPECT_EQ(log_text(), log_before);
  // The kept model still generates.
  EXPECT_TRUE(quant_generate(kPrompt, 2).has_value());

  fs::create_symlink(fixtures / "tokenizer.json", dir / "tokenizer.json");
  reload_quant_model_cpu(b.string());
  EXPECT_EQ(quant_status_text(), "Loaded: tiny-Q8_0 [Q8] (CPU)");
  // A successful CPU reload logs its status text with a "CPU reload: " prefix.
  EXPECT_NE(log_text().find("] [QuantAI] CPU reload: Loaded: tiny-Q8_0 [Q8] (CPU)\n"),
            std::string::npos);

  EXPECT_FALSE(quant_slot_empty());
  empty_quant_slot();
  EXPECT_TRUE(quant_slot_empty());
  EXPECT_EQ(quant_status_text(), "No model loaded");
}

}  // namespace
}  // namespace ost
