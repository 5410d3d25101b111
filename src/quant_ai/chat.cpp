/*
 * Answers a chat message with the model in the slot, first loading the default model of the models
 * folder when the slot is empty. Reference text from the document index goes before the question
 * in the prompt, and the bare message is used when there is none. Every failure comes back as
 * reply text, not as an error value.
 */
#include "quant_ai/chat.hpp"

#include <fmt/format.h>

#include "indexer/search.hpp"
#include "quant_ai/generate.hpp"
#include "quant_ai/models_folder.hpp"

namespace ost {

std::string quantai_chat_body(std::string_view message, std::optional<std::uint64_t> max_tokens) {
  if (quant_slot_empty()) {
    auto model = find_default_model();
    if (!model) return "QuantAI error: no GGUF models found in data/models/";
    if (auto loaded = load_quant_model(model->path); !loaded)
      return fmt::format("QuantAI load error: {}", loaded.error());
  }
  // Built after the slot was released and before the generation takes it again.
  const std::string reference = reference_context(message);
  const std::string prompt =
      reference.empty() ? std::string(message)
                        : fmt::format("Reference:\n{}\n\nQuestion: {}", reference, message);
  auto text = quant_generate(prompt, max_tokens.value_or(kDefaultMaxTokens));
  if (!text) return fmt::format("QuantAI error: {}", text.error());
  return std::move(*text);
}

}  // namespace ost
