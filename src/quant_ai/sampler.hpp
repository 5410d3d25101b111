#pragma once
// The logits sampler of a generation: arg-max, or a draw from the softmax of the logits scaled by a
// temperature and cut to the top-p share of the probability. Draws depend only on the seed and on
// the logits given, so a sampler made anew with the same seed repeats its sequence.
#include <cstdint>
#include <expected>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

namespace ost {

class LogitsSampler {
 public:
  // temperature: none or <= 0 draws the arg-max. top_p: none, or outside (0, 1), keeps every token.
  LogitsSampler(std::uint64_t seed, std::optional<double> temperature, std::optional<double> top_p);

  // One token id. Fails for an empty row, or when no logit is a number to draw by.
  std::expected<std::uint32_t, std::string> sample(std::span<const float> logits);

 private:
  // Both draw by probabilities that are >= 0, the largest of them 1.
  std::uint32_t draw_top_p(const std::vector<double>& probs, double top_p);
  std::uint32_t draw(const std::vector<double>& probs);

  std::mt19937_64 rng_;
  std::optional<double> temperature_;
  std::optional<double> top_p_;
};

inline LogitsSampler sampler_new(std::uint64_t seed, std::optional<double> temperature,
                                 std::optional<double> top_p) {
  return LogitsSampler(seed, temperature, top_p);
}

inline std::expected<std::uint32_t, std::string> sampler_sample(LogitsSampler& sampler,
                                                                std::span<const float> logits) {
  return sampler.sample(logits);
}

}  // namespace ost
