#include "providers/chat.hpp"

#include <gtest/gtest.h>

#include "helpers.hpp"

namespace ost::providers {
namespace {

using nlohmann::json;
using test::FakeServer;
using test::Reply;
using Strings = std::vector<std::string>;

std::string korean(int chars) {
  std::string s;
  for (int i = 0; i < chars; ++i) s += "한";
  return s;
}

TEST(PlainChat, AnswersAndLogsAnExcerptOfAtMost100Bytes) {
  struct Case {
    std::string answer, logged;
  } cases[] = {
      {"hello", "hello"},
      {std::string(100, 'a'), std::string(100, 'a')},
      {std::string(101, 'a'), std::string(100, 'a')},
      {"a" + korean(40), "a" + korean(33)},
      {korean(40), korean(33)},  // the 100-byte mark falls inside a character: 99 bytes
      {"ab" + korean(40), "ab" + korean(32)},  // 98 bytes
  };
  for (const auto& c : cases) {
    FakeServer ollama;
    ollama.on("GET", "/api/tags", Reply::json({{"models", {{{"name", "exaone3.5:2.4b"}}}}}));
    ollama.on("POST", "/api/generate", Reply::json({{"response", c.answer}}));
    testing::Services env(ollama.url());
    EXPECT_EQ(ai_chat_body("hi"), c.answer);
    EXPECT_EQ(testing::log_messages(), Strings{"  [exaone3.5:7.8b]: " + c.logged + "..."});
    EXPECT_EQ(ollama.requests().back().json(),
              (json{{"model", "exaone3.5:7.8b"}, {"prompt", "hi"}, {"stream", false}}));
  }
}

TEST(PlainChat, AFailureTellsTheUserToCheckOllama) {
  testing::Services env;
  std::string reply = ai_chat_body("hi");
  ASSERT_TRUE(reply.starts_with("**Error:** Ollama error: ")) << reply;
  EXPECT_TRUE(reply.ends_with("\n\nOllama가 실행 중인지 확인하세요")) << reply;
  std::string error = reply.substr(
      11, reply.size() - 11 - std::string("\n\nOllama가 실행 중인지 확인하세요").size());
  EXPECT_EQ(testing::log_messages(), Strings{"  Error: " + error});
}

TEST(CpuFallbackReply, TextOrPrefixedError) {
  EXPECT_EQ(cpu_fallback_reply(std::string("ok")), "ok");
  EXPECT_EQ(cpu_fallback_reply(std::unexpected(std::string("no model loaded"))),
            "CPU fallback error: no model loaded");
}

TEST(LocalChatUrl, TrailingSlashesGoAndAnEmptyBaseMeansTheFirstLocalServer) {
  testing::Services env;
  test::ScopedEnv unset("OSTRELLE_LOCAL_1234_URL", std::nullopt);
  EXPECT_EQ(local_chat_url("http://127.0.0.1:8000//"), "http://127.0.0.1:8000/v1/chat/completions");
  EXPECT_EQ(local_chat_url("http://h:1"), "http://h:1/v1/chat/completions");
  EXPECT_EQ(local_chat_url(""), "http://127.0.0.1:1234/v1/chat/completions");
}

TEST(ReferencePrompt, MessageAloneOrBehindTheReferenceBlock) {
  EXPECT_EQ(reference_prompt("", "q?"), "q?");
  EXPECT_EQ(reference_prompt("[1] a.txt\nbody\n\n", "q?"),
            "Based on the following reference documents, answer the user's question.\n\n"
            "--- Reference ---\n[1] a.txt\nbody\n\n\n--- End Reference ---\n\nUser: q?");
}

}  // namespace
}  // namespace ost::providers
