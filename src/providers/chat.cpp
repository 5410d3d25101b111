/*
 * Routes a user message to a chat provider and turns every result into reply text.
 * ai_chat_provider_body looks up reference text for the message and wraps both with
 * reference_prompt. It then picks the Ollama, OpenAI-style or Claude client by provider name. The
 * QuantAI branch skips the reference step. ai_chat_body is the plain path: the raw message goes to
 * the detected Ollama model, and the outcome is written to the session log.
 */
#include "providers/chat.hpp"

#include <fmt/format.h>

#include "common/session_log.hpp"
#include "common/utf8.hpp"
#include "http/services.hpp"
#include "indexer/search.hpp"
#include "providers/clients.hpp"
#include "providers/ollama.hpp"

namespace ost::providers {

std::string reference_prompt(std::string_view reference, std::string_view message) {
  if (reference.empty()) return std::string(message);
  return fmt::format(
      "Based on the following reference documents, answer the user's question.\n\n--- Reference "
      "---\n{}\n--- End Reference ---\n\nUser: {}",
      reference, message);
}

std::string local_chat_url(std::string_view base) {
  if (base.empty()) return http::local_server_base(0) + "/v1/chat/completions";
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return fmt::format("{}/v1/chat/completions", base);
}

std::string cpu_fallback_reply(const std::expected<std::string, std::string>& result) {
  if (result) return *result;
  return fmt::format("CPU fallback error: {}", result.error());
}

std::string ai_chat_provider_body(const std::string& message, const std::string& provider,
                                  const std::string& model, const std::string& api_key) {
  const std::string prompt = reference_prompt(reference_context(message), message);
  // An empty model picks each provider's default; a given model is passed on unchanged.
  auto model_or = [&](std::string_view fallback) {
    return model.empty() ? std::string(fallback) : model;
  };
  std::expected<std::string, std::string> answer;
  if (provider == "local") {
    // The empty key means openai_chat sends no Authorization header; here the api_key argument
    // serves as the server's base address.
    answer = openai_chat(prompt, "", model_or("default"), local_chat_url(api_key));
  } else if (provider == "ollama") {
    // Ollama's default is the active model (the file, then detection, then the fallback), not a
    // fixed name.
    answer = ollama_generate(prompt, model.empty() ? active_model() : model);
  } else if (provider == "openai") {
    answer = openai_chat(prompt, api_key, model_or("gpt-4o-mini"),
                         http::openai_base() + "/v1/chat/completions");
  } else if (provider == "claude") {
    answer = claude_chat(prompt, api_key, model_or("claude-sonnet-4-20250514"));
  } else if (provider == "quantai" || provider == "quant") {
    // The local model gets the message as it came, without the reference block.
    return quantai_provider_reply(message);
  } else {
    return fmt::format("Unknown provider: {}", provider);
  }
  // Client failures already carry their own prefix, so the reply reads e.g. "Error: Ollama error:
  // timeout: connect".
  if (!answer) return fmt::format("Error: {}", answer.error());
  return std::move(*answer);
}

std::string ai_chat_body(const std::string& message) {
  std::string model = detect_default_model().value_or(kFallbackModel);
  auto answer = ollama_generate(message, model);
  if (!answer) {
    append_session_log(fmt::format("  Error: {}", answer.error()));
    return fmt::format("**Error:** {}\n\nOllama가 실행 중인지 확인하세요", answer.error());
  }
  std::string_view t = *answer;
  // Only the start of the answer, up to 100 bytes as floor_char_boundary cuts it, goes to the log.
  append_session_log(fmt::format("  [{}]: {}...", model, t.substr(0, floor_char_boundary(t, 100))));
  return std::move(*answer);
}

}  // namespace ost::providers
