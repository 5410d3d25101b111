/*
 * Runs the chat entry points against fake HTTP servers: the plain Ollama chat, the provider switch
 * that routes a message to a local server, Ollama, OpenAI, Claude or the quantized CPU model, and
 * the helpers for URLs, prompts and CPU replies. Each test first builds test::Services, which
 * points every outside service at a fake or a refused address and clears the session log, so
 * replies and log lines can be compared exactly. The fixtures empty the global INDEX or the
 * quantized model slot before and after each test, because both outlive a single call.
 */
#include "providers/chat.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "helpers.hpp"
#include "indexer/index.hpp"
#include "indexer/search.hpp"
#include "quant_ai/model_slot.hpp"
#include "quant_ai/models_folder.hpp"

namespace ost::providers {
namespace {

using nlohmann::json;
using test::FakeServer;
using test::Reply;
using Strings = std::vector<std::string>;

// Each copy is three bytes of UTF-8, so a byte limit can fall inside a character.
std::string korean(int chars) {
  std::string s;
  for (int i = 0; i < chars; ++i) s += "한";
  return s;
}

// The excerpt is cut at 100 bytes and moved back to a character start. Traces: "a" plus 33
// three-byte characters is exactly 100 bytes. 40 characters alone would be cut inside the 34th, so
// 33 of them (99 bytes) remain. The "..." follows even an answer that was not cut.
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
    // Only a 2.4b model is listed, yet the request must name exaone3.5:7.8b, so the plain chat
    // does not pick its model from this list.
    ollama.on("GET", "/api/tags", Reply::json({{"models", {{{"name", "exaone3.5:2.4b"}}}}}));
    ollama.on("POST", "/api/generate", Reply::json({{"response", c.answer}}));
    test::Services env(ollama.url());
    EXPECT_EQ(ai_chat_body("hi"), c.answer);
    EXPECT_EQ(test::log_messages(), Strings{"  [exaone3.5:7.8b]: " + c.logged + "..."});
    EXPECT_EQ(ollama.requests().back().json(),
              (json{{"model", "exaone3.5:7.8b"}, {"prompt", "hi"}, {"stream", false}}));
  }
}

TEST(PlainChat, AFailureTellsTheUserToCheckOllama) {
  test::Services env;
  std::string reply = ai_chat_body("hi");
  ASSERT_TRUE(reply.starts_with("**Error:** Ollama error: ")) << reply;
  EXPECT_TRUE(reply.ends_with("\n\nOllama가 실행 중인지 확인하세요")) << reply;
  // Drops the 11 characters of "**Error:** " and the trailing hint, leaving the bare error text,
  // which the log line must carry after "  Error: ".
  std::string error = reply.substr(
      11, reply.size() - 11 - std::string("\n\nOllama가 실행 중인지 확인하세요").size());
  EXPECT_EQ(test::log_messages(), Strings{"  Error: " + error});
}

TEST(CpuFallbackReply, TextOrPrefixedError) {
  EXPECT_EQ(cpu_fallback_reply(std::string("ok")), "ok");
  EXPECT_EQ(cpu_fallback_reply(std::unexpected(std::string("no model loaded"))),
            "CPU fallback error: no model loaded");
}

TEST(LocalChatUrl, TrailingSlashesGoAndAnEmptyBaseMeansTheFirstLocalServer) {
  test::Services env;
  test::ScopedEnv unset("OSTRELLE_LOCAL_1234_URL", std::nullopt);
  EXPECT_EQ(local_chat_url("http://127.0.0.1:8000//"), "http://127.0.0.1:8000/v1/chat/completions");
  EXPECT_EQ(local_chat_url("http://h:1"), "http://h:1/v1/chat/completions");
  EXPECT_EQ(local_chat_url(""), "http://127.0.0.1:1234/v1/chat/completions");
}

// The block is copied verbatim, so its own two trailing newlines plus the one added after it give
// three.
TEST(ReferencePrompt, MessageAloneOrBehindTheReferenceBlock) {
  EXPECT_EQ(reference_prompt("", "q?"), "q?");
  EXPECT_EQ(reference_prompt("[1] a.txt\nbody\n\n", "q?"),
            "Based on the following reference documents, answer the user's question.\n\n"
            "--- Reference ---\n[1] a.txt\nbody\n\n\n--- End Reference ---\n\nUser: q?");
}

}  // namespace
}  // namespace ost::providers

namespace ost::providers {
namespace {

using nlohmann::json;
using test::FakeServer;
using test::Reply;

// A fake of every chat endpoint, answering "answer".
struct ChatServers {
  FakeServer server;
  ChatServers() {
    server.on("POST", "/api/generate", Reply::json({{"response", "answer"}}));
    server.on("POST", "/v1/chat/completions",
              Reply::json({{"choices", {{{"message", {{"content", "answer"}}}}}}}));
    server.on("POST", "/v1/messages", Reply::json({{"content", {{{"text", "answer"}}}}}));
  }
};

class ProviderChat : public ::testing::Test {
 protected:
  // INDEX is shared global state; emptying it keeps one test's documents out of another test's
  // prompts.
  void SetUp() override {
    INDEX.with([](auto& slot) { slot.reset(); });
  }
  void TearDown() override {
    INDEX.with([](auto& slot) { slot.reset(); });
  }
};

// An empty model becomes "default" for local, the trimmed active_model.txt content "mine" for
// Ollama, and fixed names for OpenAI and Claude. For local the fourth argument is the server base,
// so "BASE//" becomes the fake's URL with two slashes that must be stripped. Only OpenAI with a
// key sends Authorization; Claude sends its key as x-api-key.
TEST_F(ProviderChat, EachProviderGoesToItsEndpointWithItsModel) {
  struct Case {
    std::string provider, model, api_key;
    std::string path, sent_model;
    std::optional<std::string> authorization;  // none: no Authorization header
  } cases[] = {
      {"local", "", "", "/v1/chat/completions", "default", std::nullopt},
      {"local", "qwen", "BASE//", "/v1/chat/completions", "qwen", std::nullopt},
      {"ollama", "", "", "/api/generate", "mine", std::nullopt},
      {"ollama", "llama3", "", "/api/generate", "llama3", std::nullopt},
      {"openai", "", "", "/v1/chat/completions", "gpt-4o-mini", std::nullopt},
      {"openai", "gpt-4o", "sk-9", "/v1/chat/completions", "gpt-4o", "Bearer sk-9"},
      {"claude", "", "ak-1", "/v1/messages", "claude-sonnet-4-20250514", std::nullopt},
  };
  for (const auto& c : cases) {
    ChatServers fake;
    std::string url = fake.server.url();
    test::Services env(url);
    // The local case with an empty base goes to the port-1234 server, so that variable is pointed
    // at the fake too.
    env.set("OSTRELLE_OPENAI_URL", url);
    env.set("OSTRELLE_ANTHROPIC_URL", url);
    env.set("OSTRELLE_LOCAL_1234_URL", url);
    ASSERT_TRUE(write_file(data_dir() / "active_model.txt", " mine\n").has_value());
    std::string key = c.api_key == "BASE//" ? url + "//" : c.api_key;

    // Quotes and Korean text check that the message reaches the JSON body unchanged.
    EXPECT_EQ(ai_chat_provider_body("질문 \"q\"", c.provider, c.model, key), "answer")
        << c.provider;
    auto seen = fake.server.requests();
    ASSERT_EQ(seen.size(), 1u) << c.provider;
    EXPECT_EQ(seen[0].target, c.path) << c.provider;
    json body = seen[0].json();
    EXPECT_EQ(body["model"], c.sent_model) << c.provider;
    // An empty index adds nothing to the message.
    const json& sent = c.provider == "ollama" ? body["prompt"] : body["messages"][0]["content"];
    EXPECT_EQ(sent, "질문 \"q\"") << c.provider;
    EXPECT_EQ(seen[0].header("Authorization"), c.authorization) << c.provider;
    if (c.provider == "claude") {
      EXPECT_EQ(seen[0].header("x-api-key"), "ak-1");
    }
  }
}

// Provider errors are prefixed "Error: " without the plain chat's bold marker. Names match
// exactly, so "OpenAI" and the empty name are unknown, and this function logs nothing itself.
TEST_F(ProviderChat, FailuresAndUnknownProviders) {
  FakeServer refusing;
  refusing.on("POST", "/v1/chat/completions", Reply::json({{"error", "key"}}, 401));
  test::Services env;
  env.set("OSTRELLE_OPENAI_URL", refusing.url());
  EXPECT_EQ(ai_chat_provider_body("hi", "openai", "", ""), "Error: API error: http status: 401");
  EXPECT_TRUE(ai_chat_provider_body("hi", "ollama", "", "").starts_with("Error: Ollama error: "));
  EXPECT_TRUE(ai_chat_provider_body("hi", "claude", "", "k").starts_with("Error: Claude error: "));
  for (const char* p : {"OpenAI", "", "gemini"})
    EXPECT_EQ(ai_chat_provider_body("hi", p, "", ""), fmt::format("Unknown provider: {}", p));
  EXPECT_TRUE(test::log_messages().empty());
}

TEST_F(ProviderChat, ReferenceTextFromTheIndexGoesInFrontOfTheMessage) {
  DocumentIndex index;
  add_document(index, "notes/ostrich.txt", "The ostrich lays the largest egg of any bird.");
  add_document(index, "notes/other.txt", "Nothing about birds here.");
  INDEX.with([&](auto& slot) { slot = std::move(index); });
  // Computed here so the expected prompt is built from the same reference text the chat will find.
  std::string reference = reference_context("ostrich egg");
  ASSERT_NE(reference.find("notes/ostrich.txt"), std::string::npos);

  ChatServers fake;
  test::Services env(fake.server.url());
  EXPECT_EQ(ai_chat_provider_body("ostrich egg", "ollama", "m", ""), "answer");
  EXPECT_EQ(fake.server.requests().at(0).json()["prompt"],
            "Based on the following reference documents, answer the user's question.\n\n"
            "--- Reference ---\n" +
                reference + "\n--- End Reference ---\n\nUser: ostrich egg");
}

}  // namespace
}  // namespace ost::providers

namespace ost::providers {
namespace {

class QuantAiProvider : public ::testing::Test {
 protected:
  void SetUp() override {
    empty_quant_slot();
    std::filesystem::remove_all(quant_models_dir());
  }
  void TearDown() override {
    empty_quant_slot();
    std::filesystem::remove_all(quant_models_dir());
  }
};

// Both names reach the quantized model and the model argument is ignored. The log is cleared each
// round, so each round must log exactly one count line.
TEST_F(QuantAiProvider, NoModelFileToLoad) {
  test::Services env;
  for (const char* provider : {"quantai", "quant"}) {
    test::remove_session_log();
    EXPECT_EQ(ai_chat_provider_body("hi", provider, "ignored", ""),
              "No GGUF models in data/models/\n\nPlace .gguf + tokenizer.json there.");
    EXPECT_EQ(test::log_messages(), Strings{"[QuantAI] Found 0 GGUF files"});
  }
}

// A .gguf file with no model inside is picked for automatic loading. The loader's error follows
// "Model load failed: " in the reply and also ends the log, and the slot stays empty.
TEST_F(QuantAiProvider, AFailedAutomaticLoadIsReportedWithoutARetry) {
  test::Services env;
  std::filesystem::create_directories(quant_models_dir());
  auto path = quant_models_dir() / "broken-q4.gguf";
  ASSERT_TRUE(write_file(path, "not a model").has_value());
  std::string reply = ai_chat_provider_body("hi", "quantai", "", "");
  ASSERT_TRUE(reply.starts_with("Model load failed: ")) << reply;
  std::string error = reply.substr(std::string("Model load failed: ").size());
  auto log = test::log_messages();
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(log.front(), "[QuantAI] Found 1 GGUF files");
  EXPECT_EQ(log[1], "[QuantAI] Auto-loading: " + path.string());
  EXPECT_EQ(log.back(), "[QuantAI] Load failed: " + error);
  EXPECT_TRUE(quant_slot_empty());
}

}  // namespace
}  // namespace ost::providers
