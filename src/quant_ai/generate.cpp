/*
 * Turns a prompt into text with the model in the process-wide slot. quant_generate holds the
 * slot's lock for the whole run, generate_text decodes what generate_ids produces, and
 * generate_ids tokenizes the prompt and runs generation_loop. The loop reaches the model only
 * through a FeedStep callback, which model_feed_step binds to the forward pass: it feeds the
 * prompt in batches, then each kept id at the next position, drawing every id with a sampler made
 * anew with the same seed on each generation.
 */
#include "quant_ai/generate.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "common/result.hpp"
#include "tensor/tensor.hpp"

namespace ost {
namespace {

// Stopping depends on these two fixed ids, the same for every model and tokenizer.
bool is_stop_id(std::uint32_t id) { return id == 0 || id == 2; }

}  // namespace

std::expected<std::vector<std::uint32_t>, std::string> generation_loop(
    const std::vector<std::uint32_t>& prompt_ids, std::uint64_t max_tokens, LogitsSampler& sampler,
    const FeedStep& step, std::size_t prompt_batch, std::size_t context) {
  if (prompt_ids.empty()) return std::unexpected(std::string("Prompt is empty after tokenization"));
  const std::span<const std::uint32_t> prompt(prompt_ids);
  if (prompt.size() > context) {
    // The model refuses this position at once; nothing else is fed. (Were it to take it, the
    // prompt is fed as usual from position 0, which starts over.)
    if (auto r = step(prompt.subspan(context, 1), context, false); !r)
      return std::unexpected(std::move(r.error()));
  }
  // A batch of 0 would leave `at` stuck at 0 in the loop below, so it is raised to 1.
  prompt_batch = std::max<std::size_t>(prompt_batch, 1);
  std::expected<std::vector<float>, std::string> logits;
  for (std::size_t at = 0; at < prompt.size(); at += prompt_batch) {
    // For example, 1200 ids with batch 512 are fed as 512 at 0, 512 at 512 and 176 at 1024, and
    // only that last call asks for logits.
    const std::size_t len = std::min(prompt_batch, prompt.size() - at);
    logits = step(prompt.subspan(at, len), at, at + len == prompt.size());
    if (!logits) return std::unexpected(std::move(logits.error()));
  }
  std::size_t position = prompt.size();
  // The prompt is non-empty, so by now logits holds the row of the prompt's last position.
  auto draw = [&]() -> std::expected<std::uint32_t, std::string> {
    auto next = sampler_sample(sampler, *logits);
    if (!next) return fail("Sample: {}", next.error());
    return *next;
  };

  auto first = draw();
  if (!first) return std::unexpected(std::move(first.error()));
  // The first draw is kept whatever it is; only later draws can stop the generation.
  std::vector<std::uint32_t> out{*first};
  // Since counting starts at 1, a max_tokens of 0 or 1 gives exactly the first id, and 3 gives at
  // most 3.
  for (std::uint64_t step_no = 1; step_no < max_tokens; ++step_no) {
    // The id fed is the last one kept, so a stop id is drawn but never fed.
    logits = step(std::span(&out.back(), 1), position++, true);
    if (!logits) return std::unexpected(std::move(logits.error()));
    auto next = draw();
    if (!next) return std::unexpected(std::move(next.error()));
    if (is_stop_id(*next)) break;
    out.push_back(*next);
  }
  return out;
}

FeedStep model_feed_step(QuantModel& model) {
  return [&model](std::span<const std::uint32_t> ids, std::size_t position,
                  bool want_logits) -> std::expected<std::vector<float>, std::string> {
    // Shape {1, n}: one sequence of n ids.
    auto batch = tensor::tensor_from_host_u32({ids.begin(), ids.end()}, {1, ids.size()});
    if (!batch) return fail("Tensor: {}", batch.error());
    // The engine gives the logits of the call's last position only.
    auto logits = llama::llama_forward(model.model, *batch, position);
    if (!logits) return fail("Forward: {}", logits.error());
    // The forward pass has already run on these ids; only the row is skipped.
    if (!want_logits) return std::vector<float>{};
    auto row = tensor::tensor_squeeze(*logits, 0);
    if (!row) return fail("Squeeze: {}", row.error());
    // The engine computes on the host, so the row is in host memory already.
    return row->to_vector();
  };
}

std::expected<std::vector<std::uint32_t>, std::string> generate_ids(
    QuantModel& model, std::string_view prompt, std::uint64_t max_tokens, double temperature,
    double top_p, std::size_t prompt_batch) {
  auto prompt_ids = tokenizer_encode(*model.tokenizer, prompt, true);
  if (!prompt_ids) return fail("Tokenize: {}", prompt_ids.error());
  // A fresh sampler with the fixed seed means equal logits give equal draws on every call.
  LogitsSampler sampler = sampler_new(kSamplerSeed, temperature, top_p);
  return generation_loop(*prompt_ids, max_tokens, sampler, model_feed_step(model), prompt_batch);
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
  // The lock lives until return, so loads, status texts and emptiness tests wait for the
  // generation to end.
  auto slot = QUANT.lock();
  if (!slot->has_value()) return std::unexpected(std::string(kNoQuantModelLoaded));
  return generate_text(**slot, prompt, max_tokens, kTemperature, kTopP);
}

}  // namespace ost
