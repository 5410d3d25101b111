#include "providers/chat.hpp"

#include <fmt/format.h>

#include "common/session_log.hpp"
#include "common/utf8.hpp"
#include "http/services.hpp"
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

std::string ai_chat_body(const std::string& message) {
  std::string model = detect_default_model().value_or(kFallbackModel);
  auto answer = ollama_generate(message, model);
  if (!answer) {
    append_session_log(fmt::format("  Error: {}", answer.error()));
    return fmt::format("**Error:** {}\n\nOllama가 실행 중인지 확인하세요", answer.error());
  }
  std::string_view t = *answer;
  append_session_log(fmt::format("  [{}]: {}...", model, t.substr(0, floor_char_boundary(t, 100))));
  return std::move(*answer);
}

}  // namespace ost::providers
