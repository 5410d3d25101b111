/*
 * Tests the three HTTP chat clients (Ollama generate, OpenAI-style chat and Claude messages)
 * against a fake server. The tests cover the exact JSON body and headers each client sends, how an
 * answer is pulled out of the reply, and how failures turn into prefixed error text. The ask
 * helper lets one table of replies drive any of the clients. When a reply lacks the expected
 * answer field, the clients return the whole body instead of failing.
 */
#include "providers/clients.hpp"

#include <gtest/gtest.h>

#include "helpers.hpp"

namespace ost::providers {
namespace {

using nlohmann::json;
using test::FakeServer;
using test::Reply;
using Strings = std::vector<std::string>;

TEST(OllamaGenerate, SendsPromptAndModelAsEscapedJsonAndReadsResponse) {
  FakeServer ollama;
  ollama.on("POST", "/api/generate", Reply::json({{"response", "답변 \"ok\"\n"}}));
  test::Services env(ollama.url());

  // Quote, backslash, newline, return, tab and Korean characters, in both prompt and model, must
  // be escaped in the body below, with UTF-8 left as it is.
  auto answer = ollama_generate("a\"b\\c\nd\re\tf 한국어", "m\"x");
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(*answer, "답변 \"ok\"\n");

  auto seen = ollama.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/api/generate");
  EXPECT_EQ(test::own_header_names(seen[0]), Strings{"Content-Type"});
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  // Keys appear in sorted order: model, prompt, stream.
  EXPECT_EQ(seen[0].body, R"({"model":"m\"x","prompt":"a\"b\\c\nd\re\tf 한국어","stream":false})");
}

TEST(ChatClients, OpenAiAndClaudeSendTheSameBodyWithTheirOwnHeaders) {
  FakeServer server;
  server.on("POST", "/v1/chat/completions",
            Reply::json({{"choices", {{{"message", {{"content", "hello"}}}}}}}));
  server.on("POST", "/v1/messages", Reply::json({{"content", {{{"text", "bonjour"}}}}}));
  test::Services env;
  env.set("OSTRELLE_ANTHROPIC_URL", server.url());
  // Both clients send this same sorted body with max_tokens 2048; only the URL and headers differ.
  const std::string body =
      R"({"max_tokens":2048,"messages":[{"content":"hi","role":"user"}],"model":"m"})";

  EXPECT_EQ(openai_chat("hi", "", "m", server.url() + "/v1/chat/completions"), "hello");
  EXPECT_EQ(openai_chat("hi", "sk-1", "m", server.url() + "/v1/chat/completions"), "hello");
  // claude_chat takes no URL; it reads OSTRELLE_ANTHROPIC_URL and appends /v1/messages.
  EXPECT_EQ(claude_chat("hi", "", "m"), "bonjour");
  EXPECT_EQ(claude_chat("hi", "ak-2", "m"), "bonjour");

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 4u);
  for (const auto& r : seen) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.body, body);
  }
  // Without a key OpenAI sends no Authorization header, while Claude below sends x-api-key even
  // when it is empty.
  EXPECT_EQ(test::own_header_names(seen[0]), Strings{"Content-Type"});
  EXPECT_EQ(test::own_header_names(seen[1]), (Strings{"Content-Type", "Authorization"}));
  EXPECT_EQ(seen[1].header("Authorization"), "Bearer sk-1");
  EXPECT_EQ(seen[1].header("Content-Type"), "application/json");
  for (int i : {2, 3}) {
    EXPECT_EQ(seen[i].path, "/v1/messages");
    EXPECT_EQ(test::own_header_names(seen[i]),
              (Strings{"x-api-key", "anthropic-version", "Content-Type"}));
    EXPECT_EQ(seen[i].header("anthropic-version"), "2023-06-01");
    EXPECT_EQ(seen[i].header("Content-Type"), "application/json");
  }
  EXPECT_EQ(seen[2].header("x-api-key"), "");
  EXPECT_EQ(seen[3].header("x-api-key"), "ak-2");
}

// Which client, its reply, and what comes back (answer, or error text).
enum class Client { Ollama, OpenAi, Claude };

// Ollama reaches the server through the Ollama URL set by Services, Claude through the Anthropic
// variable, and OpenAI through the base passed in plus "/chat".
std::expected<std::string, std::string> ask(Client c, const std::string& base) {
  switch (c) {
    case Client::Ollama:
      return ollama_generate("p", "m");
    case Client::OpenAi:
      return openai_chat("p", "k", "m", base + "/chat");
    case Client::Claude:
      return claude_chat("p", "k", "m");
  }
  return {};
}

// A 2xx reply whose answer field is missing, null or not text comes back whole as the answer. An
// empty string or surrounding spaces are kept as sent. A non-2xx status becomes an error naming
// the client and the status.
TEST(ChatClients, AnswerPathsAndWholeTextFallbacks) {
  struct Case {
    Client client;
    Reply reply;
    std::expected<std::string, std::string> want;
  };
  const std::string html = "<html>busy</html>";
  // Read without recursion: a reply nested 200,000 deep is just text without an answer.
  const std::string deep = std::string(200'000, '[') + std::string(200'000, ']');
  Case cases[] = {
      {Client::Ollama, Reply::text(deep, "application/json"), deep},
      {Client::OpenAi, Reply::text(deep, "application/json"), deep},
      {Client::Claude, Reply::text(deep, "application/json"), deep},
      {Client::Ollama, Reply::json({{"response", ""}}), ""},
      {Client::Ollama, Reply::json({{"done", true}}), R"({"done":true})"},
      {Client::Ollama, Reply::text(html, "text/html"), html},
      {Client::Ollama, Reply::json({{"error", "no model"}}, 404),
       std::unexpected("Ollama error: http status: 404")},
      {Client::OpenAi, Reply::json({{"choices", json::array()}}), R"({"choices":[]})"},
      {Client::OpenAi, Reply::json({{"choices", {{{"message", {{"content", nullptr}}}}}}}),
       R"({"choices":[{"message":{"content":null}}]})"},
      {Client::OpenAi, Reply::json({{"choices", {{{"message", {{"content", " x "}}}}}}}), " x "},
      {Client::OpenAi, Reply::json({{"error", "quota"}}, 429),
       std::unexpected("API error: http status: 429")},
      {Client::Claude, Reply::json({{"content", {{{"type", "tool_use"}}}}}),
       R"({"content":[{"type":"tool_use"}]})"},
      {Client::Claude, Reply::json({{"content", {{{"text", "t"}}}}}), "t"},
      {Client::Claude, Reply::json({{"error", "key"}}, 401),
       std::unexpected("Claude error: http status: 401")},
  };
  for (auto& c : cases) {
    FakeServer server;
    // Every path gets the same reply, so whichever client is asked finds it.
    for (const char* path : {"/api/generate", "/chat", "/v1/messages"})
      server.on("POST", path, c.reply);
    test::Services env(server.url());
    env.set("OSTRELLE_ANTHROPIC_URL", server.url());
    EXPECT_EQ(ask(c.client, server.url()), c.want) << c.reply.body.substr(0, 100);
  }
}

TEST(ChatClients, SendAndReadFailuresCarryEachClientsPrefix) {
  // One byte over the body limit must fail the read.
  std::string too_big(http::kMaxBody + 1, 'a');
  struct Case {
    Client client;
    std::optional<Reply> reply;  // none: nothing listens
    std::string want;
  };
  Case cases[] = {
      {Client::Ollama, Reply::text(too_big), "Read error: "},
      {Client::OpenAi, Reply::text("{\"x\":\"\xc3\"}", "application/json"), "Read: "},
      {Client::Claude,
       Reply{.status = 200,
             .headers = {{"Content-Type", "application/json"}},
             .body = "{\"content\":\"\xff\"}"},
       "Read: "},
      {Client::Ollama, std::nullopt, "Ollama error: "},
      {Client::OpenAi, std::nullopt, "API error: "},
      {Client::Claude, std::nullopt, "Claude error: "},
  };
  for (auto& c : cases) {
    FakeServer server;
    std::string base = server.url();
    if (c.reply) {
      for (const char* path : {"/api/generate", "/chat", "/v1/messages"})
        server.on("POST", path, *c.reply);
    } else {
      // A refused address makes the send itself fail, which gives each client's own prefix.
      base = test::refused_url();
    }
    test::Services env(base);
    env.set("OSTRELLE_ANTHROPIC_URL", base);
    auto got = ask(c.client, base);
    ASSERT_FALSE(got.has_value()) << c.want;
    EXPECT_TRUE(got.error().starts_with(c.want)) << got.error();
    EXPECT_GT(got.error().size(), c.want.size()) << "the client's own text follows the prefix";
  }
}

// The line break stops the send before any request goes out, and the error must not echo the key.
TEST(ChatClients, AKeyWithALineBreakFailsTheSendWithoutShowingTheKey) {
  FakeServer server;
  server.on("POST", "/v1/messages", Reply::json({{"content", {{{"text", "t"}}}}}));
  test::Services env;
  env.set("OSTRELLE_ANTHROPIC_URL", server.url());
  auto got = claude_chat("p", "secret\nvalue", "m");
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().starts_with("Claude error: ")) << got.error();
  EXPECT_EQ(got.error().find("secret"), std::string::npos) << got.error();
  EXPECT_TRUE(server.requests().empty());
}

TEST(ChatClients, ABodyThatTakesLongerThanAQuickProbeAllowsStillArrives) {
  FakeServer ollama;
  Reply slow = Reply::json({{"response", "slow but fine"}});
  // The reply stalls for 1500 ms partway, so ollama_generate must wait longer than a quick probe's
  // timeout would.
  slow.pause_at = 3;
  slow.pause = std::chrono::milliseconds(1500);
  ollama.on("POST", "/api/generate", slow);
  test::Services env(ollama.url());
  EXPECT_EQ(ollama_generate("p", "m"), "slow but fine");
}

}  // namespace
}  // namespace ost::providers
