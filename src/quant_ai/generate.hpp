#pragma once
// Text generation with the model in the slot, and the body of the QuantAI chat command.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quant_ai/model_slot.hpp"
#include "quant_ai/sampler.hpp"

namespace ost {

inline constexpr std::uint64_t kSamplerSeed = 42;
inline constexpr double kTemperature = 0.7;
inline constexpr double kTopP = 0.9;
inline constexpr const char* kNoQuantModelLoaded = "No QuantAI model loaded. Use: load <path.gguf>";

// Prompt ids fed to the model in one call at most: enough to keep the matrix products busy,
// few enough that one call's work buffers stay small beside the weights.
inline constexpr std::size_t kPromptBatch = 512;

// Feeds ids at positions position .. position + ids.size() - 1 in one call to the model; gives the
// logits row of the last of them when asked for (calls that end before the prompt's last id are
// fed without it).
using FeedStep = std::function<std::expected<std::vector<float>, std::string>(
    std::span<const std::uint32_t> ids, std::size_t position, bool want_logits)>;

// The id loop of a generation: feeds the prompt ids at positions 0 .. n-1 in calls of up to
// prompt_batch ids, draws the first new id from the last prompt position's logits and keeps it
// whatever it is, then feeds each kept id at the next position and draws again while fewer than
// max_tokens ids are kept; a draw of 0 or 2 ends the loop and is not kept. Errors of step and of
// the sampler end it with their text. A prompt longer than context fails before any other work
// with the error of feeding its first id past the context alone at its position, as feeding one id
// at a time would fail after feeding the context full.
std::expected<std::vector<std::uint32_t>, std::string> generation_loop(
    const std::vector<std::uint32_t>& prompt_ids, std::uint64_t max_tokens, LogitsSampler& sampler,
    const FeedStep& step, std::size_t prompt_batch = kPromptBatch,
    std::size_t context = llama::MAX_POSITIONS);

// The step that feeds the model's forward pass (the model must outlive it).
FeedStep model_feed_step(QuantModel& model);

// The ids drawn after the prompt: the first always, then up to max_tokens in all, until a draw of
// id 0 or 2 (not kept). The prompt is fed from position 0 in calls of up to prompt_batch ids, the
// answer one id per call. A temperature <= 0 draws the arg-max.
std::expected<std::vector<std::uint32_t>, std::string> generate_ids(
    QuantModel& model, std::string_view prompt, std::uint64_t max_tokens, double temperature,
    double top_p, std::size_t prompt_batch = kPromptBatch);

// generate_ids, decoded with special tokens skipped.
std::expected<std::string, std::string> generate_text(QuantModel& model, std::string_view prompt,
                                                      std::uint64_t max_tokens, double temperature,
                                                      double top_p);

// generate_text with the model in the slot (held for the whole generation), temperature 0.7 and
// top-p 0.9; fails with kNoQuantModelLoaded when the slot is empty.
std::expected<std::string, std::string> quant_generate(std::string_view prompt,
                                                       std::uint64_t max_tokens);

}  // namespace ost
