/*
 * Builds a prompt for a named writing task over a document text and sends it to the Ollama server.
 * agent_prompt maps the task name to a template and fills in a target language or tone taken from
 * the end of the task name. ai_agent_body first cuts the text, then detects a model, sends the
 * prompt and logs the answer's size. Failures come back as reply text, not as errors.
 */
#include "providers/agents.hpp"

#include <fmt/format.h>

#include "common/session_log.hpp"
#include "common/utf8.hpp"
#include "providers/clients.hpp"
#include "providers/ollama.hpp"

namespace ost::providers {

namespace {

// The prompt templates; each ends with two line feeds and the text.
// clang-format off
constexpr const char* kProofread =
    "다음 텍스트의 맞춤법, 문법, 어색한 표현을 찾아서 교정해주세요.\n원본과 수정본을 함께 보여주세요.\n\n{}";
constexpr const char* kSummarize =
    "다음 문서를 한국어로 간결하게 요약해주세요.\n핵심 내용을 3~5개 항목으로 정리해주세요.\n\n{}";
constexpr const char* kKeywords =
    "다음 문서에서 핵심 키워드를 10~15개 추출해주세요.\n각 키워드에 간단한 설명을 붙여주세요.\n\n{}";
constexpr const char* kOutline =
    "다음 문서의 내용을 분석하여 구조화된 개요(목차)를 생성해주세요.\nH1, H2, H3 수준으로 계층적으로 작성해주세요.\n\n{}";
constexpr const char* kTranslate =
    "다음 텍스트를 {}로 번역해주세요.\n자연스러운 표현으로 번역하세요.\n\n{}";
constexpr const char* kTone =
    "다음 텍스트의 톤을 '{}'으로 변경해주세요.\n내용은 유지하되 문체만 바꿔주세요.\n\n{}";
// clang-format on

}  // namespace

// Known task names pick a template. "translate X" and "tone X" put X into the template's first
// slot and the text into the second, so "translate English" fills in "English". Any other task is
// sent as its own instruction above the text.
std::string agent_prompt(std::string_view task, std::string_view text) {
  if (task == "proofread") return fmt::format(fmt::runtime(kProofread), text);
  if (task == "summarize") return fmt::format(fmt::runtime(kSummarize), text);
  if (task == "keywords") return fmt::format(fmt::runtime(kKeywords), text);
  if (task == "outline") return fmt::format(fmt::runtime(kOutline), text);
  // 10 is the length of "translate ", so the rest of the task name is the language; likewise 5 is
  // the length of "tone ".
  if (task.starts_with("translate "))
    return fmt::format(fmt::runtime(kTranslate), task.substr(10), text);
  if (task.starts_with("tone ")) return fmt::format(fmt::runtime(kTone), task.substr(5), text);
  return fmt::format("{}\n\n{}", task, text);
}

std::string ai_agent_body(const std::string& task, const std::string& text) {
  std::string model = detect_default_model().value_or(kFallbackModel);
  // At most kAgentTextLimit bytes are kept, with floor_char_boundary choosing where the cut falls.
  std::string_view cut =
      std::string_view(text).substr(0, floor_char_boundary(text, kAgentTextLimit));
  auto answer = ollama_generate(agent_prompt(task, cut), model);
  if (!answer) return fmt::format("Error: {}", answer.error());
  append_session_log(fmt::format("  Agent done: {}B", answer->size()));
  return std::move(*answer);
}

}  // namespace ost::providers
