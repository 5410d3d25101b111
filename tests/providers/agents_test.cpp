/*
 * Checks how agent_prompt builds a prompt from a task and a text. Fixed templates apply to the
 * exact words proofread, summarize, keywords and outline, and to tasks starting with "translate "
 * or "tone ", whose remainder goes into the template. Any other task, including other casing or a
 * bare word, is used as the prompt head. The text always follows after a blank line. ai_agent_body
 * asks Ollama for its models, cuts the text, sends it and logs the reply size.
 */
#include "providers/agents.hpp"

#include <gtest/gtest.h>

#include "helpers.hpp"

namespace ost::providers {
namespace {

using nlohmann::json;
using test::FakeServer;
using test::Reply;

TEST(AgentPrompt, TemplateByTask) {
  struct Case {
    std::string task, want;
  } cases[] = {
      {"proofread",
       "다음 텍스트의 맞춤법, 문법, 어색한 표현을 찾아서 교정해주세요.\n원본과 수정본을 함께 "
       "보여주세요.\n\nT"},
      {"summarize",
       "다음 문서를 한국어로 간결하게 요약해주세요.\n핵심 내용을 3~5개 항목으로 "
       "정리해주세요.\n\nT"},
      {"keywords",
       "다음 문서에서 핵심 키워드를 10~15개 추출해주세요.\n각 키워드에 간단한 설명을 "
       "붙여주세요.\n\nT"},
      {"outline",
       "다음 문서의 내용을 분석하여 구조화된 개요(목차)를 생성해주세요.\nH1, H2, H3 수준으로 "
       "계층적으로 작성해주세요.\n\nT"},
      {"translate English",
       "다음 텍스트를 English로 번역해주세요.\n자연스러운 표현으로 번역하세요.\n\nT"},
      {"translate ", "다음 텍스트를 로 번역해주세요.\n자연스러운 표현으로 번역하세요.\n\nT"},
      {"tone formal",
       "다음 텍스트의 톤을 'formal'으로 변경해주세요.\n내용은 유지하되 문체만 바꿔주세요.\n\nT"},
      {"tone ", "다음 텍스트의 톤을 ''으로 변경해주세요.\n내용은 유지하되 문체만 바꿔주세요.\n\nT"},
      {"Proofread", "Proofread\n\nT"},
      {"translate", "translate\n\nT"},
      {"tone", "tone\n\nT"},
      {"교정", "교정\n\nT"},
      {"explain {}", "explain {}\n\nT"},
  };
  for (const auto& c : cases) EXPECT_EQ(agent_prompt(c.task, "T"), c.want) << c.task;
}

TEST(AgentPrompt, TheTextIsInsertedVerbatim) {
  // Braces in the text are kept as written, not treated as format fields.
  EXPECT_EQ(agent_prompt("x", "{} {0}\n"), "x\n\n{} {0}\n");
}

// With gemma3:12b listed, the request names gemma3:4b. The cut at 6000 bytes backs off to a
// character boundary: "aa" plus 1999 syllables is 5999 bytes, and "a" plus 1999 syllables is 5998
// bytes.
TEST(AiAgent, RunsOnTheDetectedModelWithTheTextCutAt6000Bytes) {
  std::string korean;  // 2000 characters of three bytes
  for (int i = 0; i < 2000; ++i) korean += "가";
  struct Case {
    std::string text;
    std::size_t sent;
  } cases[] = {
      {std::string(6000, 'a'), 6000}, {std::string(6001, 'a'), 6000}, {korean, 6000},
      {"aa" + korean, 5999},  // byte 6000 falls inside a character
      {"a" + korean, 5998},
  };
  for (const auto& c : cases) {
    FakeServer ollama;
    ollama.on("GET", "/api/tags", Reply::json({{"models", {{{"name", "gemma3:12b"}}}}}));
    ollama.on("POST", "/api/generate", Reply::json({{"response", "요약"}}));
    test::Services env(ollama.url());
    EXPECT_EQ(ai_agent_body("other", c.text), "요약");
    // 6B is the byte size of the two-syllable reply.
    EXPECT_EQ(test::log_messages(), std::vector<std::string>{"  Agent done: 6B"});
    auto seen = ollama.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].path, "/api/tags");
    json body = seen[1].json();
    EXPECT_EQ(body["model"], "gemma3:4b");
    EXPECT_EQ(body["prompt"], "other\n\n" + c.text.substr(0, c.sent)) << c.sent;
  }
}

// Without a model list the request falls back to qwen2.5:7b. The failed generate call comes back
// as an "Error:" reply with nothing logged.
TEST(AiAgent, WithoutOllamaTheFallbackModelFailsAsAnErrorReply) {
  FakeServer ollama;  // no tag list (404), and generate unknown (404)
  test::Services env(ollama.url());
  EXPECT_EQ(ai_agent_body("proofread", "t"), "Error: Ollama error: http status: 404");
  EXPECT_TRUE(test::log_messages().empty());
  auto seen = ollama.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].json()["model"], "qwen2.5:7b");
}

}  // namespace
}  // namespace ost::providers
