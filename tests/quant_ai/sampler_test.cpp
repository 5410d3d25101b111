#include "quant_ai/sampler.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <vector>

namespace ost {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

std::vector<std::uint32_t> draws(LogitsSampler& s, const std::vector<float>& logits, int n) {
  std::vector<std::uint32_t> out;
  for (int i = 0; i < n; ++i) {
    auto id = s.sample(logits);
    EXPECT_TRUE(id.has_value());
    out.push_back(id.value_or(UINT32_MAX));
  }
  return out;
}

TEST(Sampler, ArgMaxWithoutAPositiveTemperature) {
  struct Case {
    std::vector<float> logits;
    std::uint32_t want;
  } cases[] = {
      {{0.1f, 3.0f, -1.0f}, 1},
      {{-5.0f, -2.0f, -3.0f}, 1},
      {{2.0f, 7.0f, 7.0f}, 1},  // the first of equal values
      {{kNaN, 0.5f, kNaN}, 1},  // NaN never wins
      {{1.0f, kInf, 2.0f}, 1},
      {{-kInf, -kInf, -1e30f}, 2},
      {{4.0f}, 0},
  };
  for (std::optional<double> temperature :
       {std::optional<double>{}, std::optional(0.0), std::optional(-1.0)}) {
    for (const auto& c : cases) {
      LogitsSampler s(42, temperature, 0.9);
      EXPECT_EQ(s.sample(c.logits), c.want) << c.want;
    }
  }
}

TEST(Sampler, FailsWithNothingToDrawBy) {
  for (auto temperature : {0.0, 0.7}) {
    LogitsSampler s(42, temperature, 0.9);
    EXPECT_FALSE(s.sample(std::vector<float>{}).has_value());
    EXPECT_FALSE(s.sample(std::vector<float>{kNaN, kNaN}).has_value());
  }
}

TEST(Sampler, SameSeedSameDrawsDifferentSeedOtherDraws) {
  std::vector<float> logits(64);
  for (std::size_t i = 0; i < logits.size(); ++i) logits[i] = std::sin(float(i)) * 2.0f;
  LogitsSampler a(42, 0.7, 0.9), b(42, 0.7, 0.9), c(43, 0.7, 0.9);
  auto da = draws(a, logits, 200), db = draws(b, logits, 200), dc = draws(c, logits, 200);
  EXPECT_EQ(da, db);
  EXPECT_NE(da, dc);
  // Draws spread over several tokens; a sampler that always answered the arg-max would not.
  EXPECT_GT(std::set<std::uint32_t>(da.begin(), da.end()).size(), 5u);
}

TEST(Sampler, DrawsFollowTheSoftmaxOfTheScaledLogits) {
  // At temperature 0.5 the logits log(p) / 0.5 give probabilities proportional to p^2.
  const std::vector<double> p = {0.1, 0.2, 0.3, 0.4};
  std::vector<float> logits;
  for (double x : p) logits.push_back(float(std::log(x)));
  double norm = 0;
  for (double x : p) norm += x * x;
  LogitsSampler s(42, 0.5, std::nullopt);
  const int n = 20000;
  std::map<std::uint32_t, int> count;
  for (auto id : draws(s, logits, n)) ++count[id];
  for (std::uint32_t i = 0; i < p.size(); ++i)
    EXPECT_NEAR(double(count[i]) / n, p[i] * p[i] / norm, 0.015) << i;
}

TEST(Sampler, TopPKeepsTheMostProbableTokensUpToTheirShare) {
  // Probabilities 0.5, 0.05, 0.3, 0.15 at temperature 1.
  const std::vector<float> logits = {std::log(0.5f), std::log(0.05f), std::log(0.3f),
                                     std::log(0.15f)};
  struct Case {
    double top_p;
    std::set<std::uint32_t> kept;
  } cases[] = {
      {0.4, {0}},        // the first token alone reaches 0.4
      {0.6, {0, 2}},     // 0.5 is short of 0.6: the next most probable joins
      {0.9, {0, 2, 3}},  // 0.8 is short of 0.9
      {0.97, {0, 1, 2, 3}}, {1.0, {0, 1, 2, 3}},  // 1 and above keep everything
      {0.0, {0, 1, 2, 3}},
  };
  for (const auto& c : cases) {
    LogitsSampler s(42, 1.0, c.top_p);
    auto d = draws(s, logits, 3000);
    EXPECT_EQ(std::set<std::uint32_t>(d.begin(), d.end()), c.kept) << c.top_p;
  }
}

TEST(Sampler, AnInfiniteLogitTakesEveryDraw) {
  LogitsSampler s(42, 0.7, 0.9);
  for (auto id : draws(s, {1.0f, 2.0f, kInf, 3.0f}, 50)) EXPECT_EQ(id, 2u);
}

}  // namespace
}  // namespace ost
