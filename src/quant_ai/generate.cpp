#include "quant_ai/generate.hpp"

#include <fmt/format.h>

#include "common/result.hpp"
#include "tensor/tensor.hpp"

namespace ost {
namespace {

bool is_stop_id(std::uint32_t id) { return id == 0 || id == 2; }

}  // namespace

std::expected<std::vector<std::uint32_t>, std::string> generation_loop(
    const std::vector<std::uint32_t>& prompt_ids, std::uint64_t max_tokens, LogitsSampler& sampler,
    const FeedStep& step) {
  if (prompt_ids.empty()) return std::unexpected(std::string("Prompt is empty after tokenization"));
  std::size_t position = 0;
  auto feed_and_draw = [&](std::uint32_t id) -> std::expected<std::uint32_t, std::string> {
    auto logits = step(id, position++, true);
    if (!logits) return std::unexpected(std::move(logits.error()));
    auto next = sampler_sample(sampler, *logits);
    if (!next) return fail("Sample: {}", next.error());
    return *next;
  };

  for (std::size_t i = 0; i + 1 < prompt_ids.size(); ++i) {
    if (auto r = step(prompt_ids[i], position++, false); !r)
      return std::unexpected(std::move(r.error()));
  }
  auto first = feed_and_draw(prompt_ids.back());
  if (!first) return std::unexpected(std::move(first.error()));
  // The first draw is kept whatever it is; only later draws can stop the generation.
  std::vector<std::uint32_t> out{*first};
  for (std::uint64_t step_no = 1; step_no < max_tokens; ++step_no) {
    auto next = feed_and_draw(out.back());
    if (!next) return std::unexpected(std::move(next.error()));
    if (is_stop_id(*next)) break;
    out.push_back(*next);
  }
  return out;
}

std::expected<std::vector<std::uint32_t>, std::string> generate_ids(QuantModel& model,
                                                                    std::string_view prompt,
                                                                    std::uint64_t max_tokens,
                                                                    double temperature,
                                                                    double top_p) {
  auto prompt_ids = tokenizer_encode(*model.tokenizer, prompt, true);
  if (!prompt_ids) return fail("Tokenize: {}", prompt_ids.error());

  LogitsSampler sampler = sampler_new(kSamplerSeed, temperature, top_p);
  auto step = [&](std::uint32_t id, std::size_t position,
                  bool want_logits) -> std::expected<std::vector<float>, std::string> {
    auto input = tensor::tensor_from_host_u32({id}, {1});
    if (!input) return fail("Tensor: {}", input.error());
    auto batch = tensor::tensor_unsqueeze(*input, 0);
    if (!batch) return fail("Unsqueeze: {}", batch.error());
    auto logits = llama::llama_forward(model.model, *batch, position);
    if (!logits) return fail("Forward: {}", logits.error());
    if (!want_logits) return std::vector<float>{};
    auto row = tensor::tensor_squeeze(*logits, 0);
    if (!row) return fail("Squeeze: {}", row.error());
    // The engine computes on the host, so the row is in host memory already.
    return row->to_vector();
  };
  return generation_loop(*prompt_ids, max_tokens, sampler, step);
}

std::expected<std::string, std::string> generate_text(QuantModel& model, std::string_view prompt,
                                                      std::uint64_t max_tokens, double temperature,
                                                      double top_p) {
  auto ids = generate_ids(model, prompt, max_tokens, temperature, top_p);
  if (!ids) return std::unexpected(std::move(ids.error()));
  auto text = tokenizer_decode(*model.tokenizer, *ids, true);
  if (!text) return fail("Decode: {}", text.error());
  return std::move(*text);
}

std::expected<std::string, std::string> quant_generate(std::string_view prompt,
                                                       std::uint64_t max_tokens) {
  auto slot = QUANT.lock();
  if (!slot->has_value()) return std::unexpected(std::string(kNoQuantModelLoaded));
  return generate_text(**slot, prompt, max_tokens, kTemperature, kTopP);
}

}  // namespace ost
