// The id loop of a generation against scripted logits: what is fed where, what is kept, when it
// stops.
#include <gtest/gtest.h>

#include <map>

#include "quant_ai/generate.hpp"

namespace ost {
namespace {

// One recorded call of the feed step: the ids passed, the position of the first of them, and
// whether logits were asked for.
struct Fed {
  std::vector<std::uint32_t> ids;
  std::size_t position;
  bool want_logits;
  bool operator==(const Fed&) const = default;
};

// Logits whose arg-max after each position is given by `next` (7 where not given). A call fails
// when it covers fail_at, or any position from past_context on (with the text of the engine's
// rotary table running out).
struct Script {
  std::map<std::size_t, std::uint32_t> next;
  std::optional<std::size_t> fail_at, past_context;
  std::vector<Fed> fed;

  // The returned step captures this Script, so the Script must outlive the generation that uses
  // it.
  FeedStep step() {
    return [this](std::span<const std::uint32_t> ids, std::size_t position,
                  bool want) -> std::expected<std::vector<float>, std::string> {
      fed.push_back({{ids.begin(), ids.end()}, position, want});
      // The position of the call's final id; for example, ids {1, 10, 11} at position 0 give 2.
      // Failure and the scripted next id both depend on this position.
      const std::size_t last = position + ids.size() - 1;
      if (fail_at && position <= *fail_at && *fail_at <= last)
        return std::unexpected(std::string("Forward: boom"));
      if (past_context && last >= *past_context)
        return std::unexpected(std::string("Forward: narrow: start + len > dim_len"));
      // Ten logits, all zero except a 5 at the scripted id, so a greedy draw picks that id.
      std::vector<float> logits(10, 0.0f);
      auto it = next.find(last);
      logits[it == next.end() ? 7 : it->second] = 5.0f;
      return logits;
    };
  }
};

std::expected<std::vector<std::uint32_t>, std::string> run(Script& s,
                                                           std::vector<std::uint32_t> prompt,
                                                           std::uint64_t max_tokens,
                                                           std::size_t batch = kPromptBatch,
                                                           std::size_t context = 4096) {
  // A temperature of 0 makes the draw greedy, so the kept ids follow the script.
  LogitsSampler greedy(42, 0.0, 0.9);
  return generation_loop(prompt, max_tokens, greedy, s.step(), batch, context);
}

TEST(GenerationLoop, FeedsPromptThenEachKeptIdAtTheNextPosition) {
  Script s;
  // The three-id prompt ends at position 2, so the draws are 4, then 5 at position 3, then 6 at
  // position 4. The budget of 3 stops the loop before 6 is fed.
  s.next = {{2, 4}, {3, 5}, {4, 6}};
  auto ids = run(s, {1, 10, 11}, 3);
  ASSERT_TRUE(ids.has_value()) << ids.error();
  EXPECT_EQ(*ids, (std::vector<std::uint32_t>{4, 5, 6}));
  EXPECT_EQ(s.fed, (std::vector<Fed>{{{1, 10, 11}, 0, true}, {{4}, 3, true}, {{5}, 4, true}}));
}

TEST(GenerationLoop, PromptGoesInBatchesWithPositionsContinuing) {
  struct Case {
    std::size_t batch;
    std::vector<Fed> prompt_calls;
  } cases[] = {
      {1, {{{1}, 0, false}, {{10}, 1, false}, {{11}, 2, false}, {{12}, 3, false}, {{13}, 4, true}}},
      {2, {{{1, 10}, 0, false}, {{11, 12}, 2, false}, {{13}, 4, true}}},
      {5, {{{1, 10, 11, 12, 13}, 0, true}}},
      {0, {{{1}, 0, false}, {{10}, 1, false}, {{11}, 2, false}, {{12}, 3, false}, {{13}, 4, true}}},
  };
  for (const auto& c : cases) {
    Script s;
    s.next = {{4, 8}, {5, 9}};
    auto ids = run(s, {1, 10, 11, 12, 13}, 2, c.batch);
    ASSERT_TRUE(ids.has_value()) << ids.error();
    EXPECT_EQ(*ids, (std::vector<std::uint32_t>{8, 9})) << c.batch;
    std::vector<Fed> want = c.prompt_calls;
    // After the prompt, the first kept id 8 is fed at position 5. The second, 9, uses up the
    // budget and is not fed.
    want.push_back({{8}, 5, true});
    EXPECT_EQ(s.fed, want) << c.batch;
  }
}

TEST(GenerationLoop, OverLongPromptFailsAtOnceWithTheErrorOfItsFirstIdPastTheContext) {
  Script s;
  s.past_context = 4;
  auto ids = run(s, {1, 10, 11, 12, 13, 14}, 3, 2, 4);
  ASSERT_FALSE(ids.has_value());
  EXPECT_EQ(ids.error(), "Forward: narrow: start + len > dim_len");
  // Only the first id past the context, 13 at position 4, is fed, and its error is returned;
  // nothing before it is fed.
  EXPECT_EQ(s.fed, (std::vector<Fed>{{{13}, 4, false}}));
  // A prompt that fills the context exactly is fed as any other.
  Script full;
  full.past_context = 4;
  ASSERT_TRUE(run(full, {1, 10, 11, 12}, 1, 2, 4).has_value());
  // Four ids with a batch of 2 fill a context of 4 in two calls. The budget of 1 means nothing is
  // fed after the draw.
  EXPECT_EQ(full.fed, (std::vector<Fed>{{{1, 10}, 0, false}, {{11, 12}, 2, true}}));
}

TEST(GenerationLoop, BudgetCountsKeptIdsAndNeverGivesLessThanOne) {
  struct Case {
    std::uint64_t max_tokens;
    std::size_t kept;
  } cases[] = {{0, 1}, {1, 1}, {2, 2}, {5, 5}};
  for (const auto& c : cases) {
    Script s;
    auto ids = run(s, {1}, c.max_tokens);
    ASSERT_TRUE(ids.has_value());
    EXPECT_EQ(ids->size(), c.kept) << c.max_tokens;
    EXPECT_EQ(s.fed.size(), c.kept) << c.max_tokens;  // the last kept id is never fed
  }
}

TEST(GenerationLoop, StopIdsEndLaterDrawsButNotTheFirst) {
  struct Case {
    // Ids 2 and 0 stop the loop and are not kept, unless they come from the first draw.
    std::map<std::size_t, std::uint32_t> next;  // prompt of one id: first draw at position 0
    std::vector<std::uint32_t> want;
  } cases[] = {
      {{{0, 2}, {1, 5}, {2, 2}, {3, 9}}, {2, 5}},  // a first 2 is kept; a later 2 stops
      {{{0, 0}, {1, 0}}, {0}},
      {{{0, 4}, {1, 5}, {2, 0}}, {4, 5}},
      {{{0, 4}, {1, 1}, {2, 3}}, {4, 1, 3, 7, 7, 7}},  // 1 and 3 are not stop ids
  };
  for (const auto& c : cases) {
    Script s;
    s.next = c.next;
    auto ids = run(s, {1}, 6);
    ASSERT_TRUE(ids.has_value());
    EXPECT_EQ(*ids, c.want);
  }
}

TEST(GenerationLoop, AnErrorEndsTheGenerationWithItsText) {
  // With a three-id prompt in batches of 2, positions 0, 1 and 2 fail inside the prompt calls, and
  // position 4 fails on the second kept id.
  for (std::size_t at : {0u, 1u, 2u, 4u}) {
    Script s;
    s.fail_at = at;
    auto ids = run(s, {1, 2, 3}, 10, 2);
    ASSERT_FALSE(ids.has_value()) << at;
    EXPECT_EQ(ids.error(), "Forward: boom");
    // The last recorded call is the one covering the failing position, so feeding stops at the
    // first error.
    EXPECT_LE(s.fed.back().position, at);
    EXPECT_GT(s.fed.back().position + s.fed.back().ids.size(), at);
  }
  Script s;
  LogitsSampler greedy(42, 0.0, 0.9);
  auto nan_step = [](std::span<const std::uint32_t>, std::size_t,
                     bool) -> std::expected<std::vector<float>, std::string> {
    // A single NaN logit gives the sampler nothing to pick, so the loop returns the sampler's
    // error.
    return std::vector<float>{std::nanf("")};
  };
  auto ids = generation_loop({1}, 5, greedy, nan_step);
  ASSERT_FALSE(ids.has_value());
  EXPECT_EQ(ids.error(), "Sample: every logit is NaN");
  // An empty prompt fails before any call is made.
  EXPECT_EQ(generation_loop({}, 5, greedy, s.step()).error(), "Prompt is empty after tokenization");
  EXPECT_TRUE(s.fed.empty());
}

}  // namespace
}  // namespace ost
