// The QuantAI branch of a provider chat.
#include <fmt/format.h>

#include "common/paths.hpp"
#include "common/session_log.hpp"
#include "providers/chat.hpp"
#include "quant_ai/generate.hpp"
#include "quant_ai/model_slot.hpp"
#include "quant_ai/models_folder.hpp"

namespace ost::providers {

namespace {
// The cap on ids drawn per reply, used for both the first generation and the retry after a CPU
// reload.
constexpr std::uint64_t kQuantTokens = 100;
// The text of a generation error when an operation has no implementation on the GPU.
constexpr std::string_view kGpuMarker = "no cuda implementation";
}  // namespace

std::string quantai_provider_reply(const std::string& message) {
  // An empty slot is filled with the default model of the models folder, loaded with the GPU
  // wanted; a missing model or failed load becomes the reply text itself.
  if (quant_slot_empty()) {
    append_session_log(
        fmt::format("[QuantAI] Found {} GGUF files", list_gguf_models(quant_models_dir()).size()));
    auto model = find_default_model();
    if (!model) return "No GGUF models in data/models/\n\nPlace .gguf + tokenizer.json there.";
    append_session_log(fmt::format("[QuantAI] Auto-loading: {}", model->path));
    auto loaded = load_quant_model(model->path);
    if (!loaded) {
      append_session_log(fmt::format("[QuantAI] Load failed: {}", loaded.error()));
      return fmt::format("Model load failed: {}", loaded.error());
    }
    append_session_log(fmt::format("[QuantAI] {}", *loaded));
  }
  auto result = quant_generate(message, kQuantTokens);
  if (result) {
    append_session_log(fmt::format("[QuantAI] OK: {}B", result->size()));
    return std::move(*result);
  }
  // The marker test is a case-sensitive substring search; any other error is returned as it
  // stands, and only this one leads to the CPU retry.
  if (result.error().find(kGpuMarker) == std::string::npos) {
    append_session_log(fmt::format("[QuantAI] Error: {}", result.error()));
    return fmt::format("QuantAI error: {}", result.error());
  }
  append_session_log(fmt::format("[QuantAI] GPU failed ({}), switching to CPU", result.error()));
  // Emptying first frees the GPU model before the CPU copy is built, so both are never held at
  // once; if the CPU reload then fails, the slot stays empty and the retry fails with the no-model
  // text.
  if (auto model = find_default_model()) {
    empty_quant_slot();
    reload_quant_model_cpu(model->path);
  }
  return cpu_fallback_reply(quant_generate(message, kQuantTokens));
}

}  // namespace ost::providers
