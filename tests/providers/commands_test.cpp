// The provider commands through the command handler: arguments, log lines and replies.
#include <gtest/gtest.h>

#include <future>

#include "app/dispatch.hpp"
#include "common/json_text.hpp"
#include "helpers.hpp"
#include "support/dispatch.hpp"

namespace ost {
namespace {

using nlohmann::json;
using test::FakeServer;
using test::Reply;
using Strings = std::vector<std::string>;

using test::Answer;
using test::invoke;

// set_model and the list commands log their name, check_ollama logs nothing, and image_analyze
// logs "> image" with the path. With every service refused, the lists come back empty. The missing
// image surfaces as the reply, not as an error.
TEST(ProviderCommands, LogLinesAndReplies) {
  struct Case {
    const char* command;
    json payload;
    Strings log;  // the whole session log afterwards
    json reply;
  } cases[] = {
      {"set_model", {{"model", "llama3"}}, {"> set_model llama3"}, "Active model: llama3"},
      {"check_ollama", json::object(), {}, "Ollama not running"},
      {"list_models", json::object(), {"> list_models"}, json::array()},
      {"list_local_servers", json::object(), {"> list_local_servers"}, json::array()},
      {"image_analyze",
       {{"path", "/nonexistent/cat.png"}},
       {"> image /nonexistent/cat.png"},
       "Cannot read image: No such file or directory"},
  };
  for (const auto& c : cases) {
    test::Services env;
    Answer a = invoke(c.command, c.payload);
    ASSERT_TRUE(a.ok.has_value()) << c.command << ": " << a.err.value_or("");
    EXPECT_EQ(*a.ok, c.reply) << c.command;
    EXPECT_EQ(test::log_messages(), c.log) << c.command;
  }
}

// Each command writes its log line before doing its work, so the line is there even though every
// call fails. The agent line shows the text length in bytes: three Korean characters of three
// bytes each make 9B. The chat message is logged with its newline kept.
TEST(ProviderCommands, TheLogLineComesBeforeTheBodysWork) {
  struct Case {
    const char* command;
    json payload;
    std::string first_line;
    std::string reply_prefix;
  } cases[] = {
      {"ai_agent",
       {{"task", "요약"}, {"text", "가나다"}},
       "> [Agent] 요약 (9B)",
       "Error: Ollama error: "},
      {"ai_chat", {{"message", "안녕\nhi"}}, "> 안녕\nhi", "**Error:** Ollama error: "},
      {"pull_model", {{"model", "gemma3:4b"}}, "> pull_model gemma3:4b", "Error: "},
  };
  for (const auto& c : cases) {
    test::Services env;
    Answer a = invoke(c.command, c.payload);
    ASSERT_TRUE(a.ok.has_value()) << c.command << ": " << a.err.value_or("");
    ASSERT_TRUE(a.ok->is_string());
    EXPECT_TRUE(a.ok->get<std::string>().starts_with(c.reply_prefix)) << *a.ok;
    std::string log = test::session_log();
    ASSERT_GT(log.size(), 11u) << c.command;
    // Skips the 11 characters ahead of the message in the raw log and checks that the first
    // message ends at a newline.
    EXPECT_EQ(log.substr(11, c.first_line.size() + 1), c.first_line + "\n") << c.command;
  }
}

TEST(ProviderCommands, ListRepliesCarryTheRecords) {
  FakeServer ollama;
  ollama.on("GET", "/api/tags",
            Reply::json({{"models", {{{"name", "qwen2.5:7b"}, {"size", 4683087332ull}}}}}));
  FakeServer vllm;
  vllm.on("GET", "/v1/models", Reply::json({{"data", {{{"id", "m1"}}}}}));
  test::Services env(ollama.url());
  env.set("OSTRELLE_LOCAL_8000_URL", vllm.url());
  EXPECT_EQ(invoke("list_models").text, R"([{"name":"qwen2.5:7b","size":"4.7 GB","available":true}])");
  EXPECT_EQ(invoke("list_local_servers").text,
            R"([{"name":"vLLM","endpoint":")" + vllm.url() + R"(","available":true,"models":["m1"]}])");
  EXPECT_EQ(invoke("check_ollama").ok, "OK: qwen2.5:7b");
}

// PATH holds no real programs, so no nvidia-smi runs; with all services refused, every lamp is
// off.
TEST(ProviderCommands, GpuStatusIsAnObjectOfThreeBooleans) {
  test::Services env;
  test::ScopedEnv path("PATH", "/nonexistent");
  Answer a = invoke("check_gpu_status");
  ASSERT_TRUE(a.ok.has_value());
  EXPECT_EQ(a.ok->dump(), R"({"embed":false,"gpu":false,"ollama":false})");
  EXPECT_TRUE(test::log_messages().empty());
}

// Arguments are checked before anything is logged. The error names the key and the command, then
// says whether the key is missing or which wrong type was found.
TEST(ProviderCommands, AnUnreadableArgumentRejectsTheCallAndLogsNothing) {
  struct Case {
    const char* command;
    json payload;
    const char* want;
  } cases[] = {
      {"ai_agent",
       {{"task", "x"}},
       "invalid args `text` for command `ai_agent`: command ai_agent missing required key text"},
      {"ai_agent",
       {{"text", "x"}, {"task", nullptr}},
       "invalid args `task` for command `ai_agent`: invalid type: null, expected a string"},
      {"pull_model",
       {{"model", 5}},
       "invalid args `model` for command `pull_model`: invalid type: integer `5`, expected a "
       "string"},
      {"set_model", json::object(),
       "invalid args `model` for command `set_model`: command set_model missing required key "
       "model"},
      {"image_analyze",
       {{"path", true}},
       "invalid args `path` for command `image_analyze`: invalid type: boolean `true`, expected a "
       "string"},
      {"ai_chat", json::object(),
       "invalid args `message` for command `ai_chat`: command ai_chat missing required key "
       "message"},
  };
  for (const auto& c : cases) {
    test::Services env;
    Answer a = invoke(c.command, c.payload);
    EXPECT_EQ(a.err, c.want) << c.command;
    EXPECT_TRUE(test::log_messages().empty()) << c.command;
  }
}

// The logged start of the message is capped at 50 bytes and backed off to a character start. 60
// bytes of three-byte characters give 16 characters (48 bytes), since a 17th would end at byte 51.
TEST(ProviderCommands, ProviderChatLogsTheProviderAndTheStartOfTheMessage) {
  std::string korean_60;  // 20 characters of three bytes
  for (int i = 0; i < 20; ++i) korean_60 += "가";
  struct Case {
    std::string message, logged;
  } cases[] = {
      {korean_60, korean_60.substr(0, 48)},
      {std::string(50, 'a'), std::string(50, 'a')},
      {std::string(51, 'a'), std::string(50, 'a')},
      {"", ""},
  };
  for (const auto& c : cases) {
    test::Services env;
    Answer a =
        invoke("ai_chat_provider",
               {{"message", c.message}, {"provider", "nobody"}, {"apiKey", ""}, {"model", ""}});
    EXPECT_EQ(a.ok, "Unknown provider: nobody");
    EXPECT_EQ(test::log_messages(), Strings{"> [nobody] " + c.logged});
  }
}

// Every argument, even an empty key, must be present. The key goes into the request but appears
// neither in the reply nor in the session log, whose message holds only the provider and the text.
TEST(ProviderCommands, ProviderChatNeedsAllFourArgumentsButNeverLogsTheKey) {
  test::Services env;
  Answer a = invoke("ai_chat_provider", {{"message", "hi"}, {"provider", "openai"}, {"model", ""}});
  EXPECT_EQ(
      a.err,
      "invalid args `apiKey` for command `ai_chat_provider`: command ai_chat_provider missing "
      "required key apiKey");
  EXPECT_TRUE(test::log_messages().empty());

  a = invoke("ai_chat_provider",
             {{"message", "hi"}, {"provider", "openai"}, {"apiKey", "sk-secret"}, {"model", ""}});
  ASSERT_TRUE(a.ok.has_value());
  EXPECT_TRUE(a.ok->get<std::string>().starts_with("Error: API error: ")) << *a.ok;
  EXPECT_EQ(a.ok->get<std::string>().find("sk-secret"), std::string::npos);
  std::string log = test::session_log();
  EXPECT_EQ(log.find("sk-secret"), std::string::npos) << log;
  EXPECT_EQ(test::log_messages(), Strings{"> [openai] hi"});
}

}  // namespace
}  // namespace ost
