#include "quant_ai/sampler.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

#include "common/result.hpp"

namespace ost {
namespace {

// The largest logit's index; NaN never wins, the first of equal values does.
std::optional<std::uint32_t> arg_max(std::span<const float> logits) {
  std::optional<std::uint32_t> best;
  for (std::size_t i = 0; i < logits.size(); ++i) {
    if (std::isnan(logits[i])) continue;
    if (!best || logits[i] > logits[*best]) best = static_cast<std::uint32_t>(i);
  }
  return best;
}

// A uniform number in [0, 1) from the top 53 bits of one engine output. The engine's sequence is
// fixed by the standard; the standard distributions are not, so they are not used.
double uniform01(std::mt19937_64& rng) { return static_cast<double>(rng() >> 11) * 0x1.0p-53; }

}  // namespace

LogitsSampler::LogitsSampler(std::uint64_t seed, std::optional<double> temperature,
                             std::optional<double> top_p)
    : rng_(seed), temperature_(temperature), top_p_(top_p) {}

std::expected<std::uint32_t, std::string> LogitsSampler::sample(std::span<const float> logits) {
  if (logits.empty()) return fail("no logits to sample from");
  if (logits.size() > UINT32_MAX) return fail("too many logits for 32-bit token ids");
  auto best = arg_max(logits);
  if (!best) return fail("every logit is NaN");
  if (!temperature_ || !(*temperature_ > 0.0)) return *best;

  // Softmax of logits / temperature, shifted by the largest logit.
  const double t = *temperature_;
  const double top = logits[*best];
  if (std::isinf(top)) return *best;  // an infinite logit takes all the probability
  std::vector<double> probs(logits.size());
  for (std::size_t i = 0; i < logits.size(); ++i) {
    const double x = logits[i];
    probs[i] = std::isnan(x) ? 0.0 : std::exp((x - top) / t);
  }

  if (top_p_ && *top_p_ > 0.0 && *top_p_ < 1.0) return draw_top_p(probs, *top_p_);
  return draw(probs);
}

// Keeps the most probable tokens (equal ones by id) until their share reaches top_p, the token
// that reaches it included, and draws among them. The cut is found by selection rather than by a
// full sort: a row has as many entries as the vocabulary, and this runs once per token.
std::uint32_t LogitsSampler::draw_top_p(const std::vector<double>& probs, double top_p) {
  struct Entry {
    double p;
    std::uint32_t id;
  };
  auto before = [](const Entry& a, const Entry& b) {
    return a.p > b.p || (a.p == b.p && a.id < b.id);
  };
  std::vector<Entry> order;
  order.reserve(probs.size());
  double sum = 0.0;
  for (std::size_t i = 0; i < probs.size(); ++i) {
    if (probs[i] <= 0.0) continue;
    order.push_back({probs[i], static_cast<std::uint32_t>(i)});
    sum += probs[i];
  }
  const double limit = top_p * sum;
  // Invariant: entries before lo are all kept, with kept their sum; the token that reaches the
  // limit lies in [lo, hi).
  std::size_t lo = 0, hi = order.size();
  double kept = 0.0;
  while (hi - lo > 64) {
    const std::size_t mid = lo + (hi - lo) / 2;
    std::nth_element(order.begin() + lo, order.begin() + mid, order.begin() + hi, before);
    double part = 0.0;
    for (std::size_t i = lo; i < mid; ++i) part += order[i].p;
    if (kept + part >= limit) {
      hi = mid;
    } else {
      kept += part;
      lo = mid;
    }
  }
  std::sort(order.begin() + lo, order.begin() + hi, before);
  std::size_t end = lo;
  while (end < hi && kept < limit) kept += order[end++].p;
  if (end == 0) end = 1;

  const double target = uniform01(rng_) * kept;
  double run = 0.0;
  for (std::size_t i = 0; i < end; ++i) {
    run += order[i].p;
    if (target < run) return order[i].id;
  }
  return order[end - 1].id;  // rounding left the target at the very top
}

// Draws among all tokens by their probabilities.
std::uint32_t LogitsSampler::draw(const std::vector<double>& probs) {
  const double total = std::accumulate(probs.begin(), probs.end(), 0.0);
  const double target = uniform01(rng_) * total;
  double run = 0.0;
  std::optional<std::uint32_t> last;
  for (std::size_t i = 0; i < probs.size(); ++i) {
    if (probs[i] <= 0.0) continue;
    run += probs[i];
    last = static_cast<std::uint32_t>(i);
    if (target < run) return *last;
  }
  return *last;  // rounding left the target at the very top
}

}  // namespace ost
