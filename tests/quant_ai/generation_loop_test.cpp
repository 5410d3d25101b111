// The id loop of a generation against scripted logits: what is fed where, what is kept, when it
// stops.
#include <gtest/gtest.h>

#include <map>

#include "quant_ai/generate.hpp"

namespace ost {
namespace {

struct Fed {
  std::uint32_t id;
  std::size_t position;
  bool want_logits;
  bool operator==(const Fed&) const = default;
};

// Logits whose arg-max at each position is given by `next` (7 where not given).
struct Script {
  std::map<std::size_t, std::uint32_t> next;
  std::optional<std::size_t> fail_at;
  std::vector<Fed> fed;

  FeedStep step() {
    return [this](std::uint32_t id, std::size_t position,
                  bool want) -> std::expected<std::vector<float>, std::string> {
      fed.push_back({id, position, want});
      if (fail_at && position == *fail_at) return std::unexpected(std::string("Forward: boom"));
      std::vector<float> logits(10, 0.0f);
      auto it = next.find(position);
      logits[it == next.end() ? 7 : it->second] = 5.0f;
      return logits;
    };
  }
};

std::expected<std::vector<std::uint32_t>, std::string> run(Script& s,
                                                           std::vector<std::uint32_t> prompt,
                                                           std::uint64_t max_tokens) {
  LogitsSampler greedy(42, 0.0, 0.9);
  return generation_loop(prompt, max_tokens, greedy, s.step());
}

TEST(GenerationLoop, FeedsPromptThenEachKeptIdAtTheNextPosition) {
  Script s;
  s.next = {{2, 4}, {3, 5}, {4, 6}};
  auto ids = run(s, {1, 10, 11}, 3);
  ASSERT_TRUE(ids.has_value()) << ids.error();
  EXPECT_EQ(*ids, (std::vector<std::uint32_t>{4, 5, 6}));
  EXPECT_EQ(s.fed, (std::vector<Fed>{
                       {1, 0, false}, {10, 1, false}, {11, 2, true}, {4, 3, true}, {5, 4, true}}));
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
  for (std::size_t at : {0u, 1u, 2u, 4u}) {
    Script s;
    s.fail_at = at;
    auto ids = run(s, {1, 2, 3}, 10);
    ASSERT_FALSE(ids.has_value()) << at;
    EXPECT_EQ(ids.error(), "Forward: boom");
    EXPECT_EQ(s.fed.back().position, at);
  }
  Script s;
  LogitsSampler greedy(42, 0.0, 0.9);
  auto nan_step = [](std::uint32_t, std::size_t,
                     bool) -> std::expected<std::vector<float>, std::string> {
    return std::vector<float>{std::nanf("")};
  };
  auto ids = generation_loop({1}, 5, greedy, nan_step);
  ASSERT_FALSE(ids.has_value());
  EXPECT_EQ(ids.error(), "Sample: every logit is NaN");
  EXPECT_EQ(generation_loop({}, 5, greedy, s.step()).error(), "Prompt is empty after tokenization");
  EXPECT_TRUE(s.fed.empty());
}

}  // namespace
}  // namespace ost
