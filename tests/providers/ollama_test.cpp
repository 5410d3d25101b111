/*
 * Tests the Ollama provider against fake servers whose URL is handed to test::Services.
 * detect_default_model and check_ollama_body read /api/tags. active_model and set_model read and
 * write the active-model file in the data folder. list_models_body formats the tag entries, and
 * pull_model_body posts to /api/pull and reads the streamed reply. The cases pin the edge
 * handling: case-sensitive family matching, failing or unreachable servers, odd whitespace and
 * invalid UTF-8 in the file, malformed entries, a slow body, and errors inside or cutting off a
 * pull stream.
 */
#include "providers/ollama.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "helpers.hpp"
#include "quant_ai/models_folder.hpp"

namespace ost::providers {
namespace {

using nlohmann::json;
using test::FakeServer;
using test::Reply;
using Clock = std::chrono::steady_clock;

// Builds an /api/tags body with one entry per name, each with a size of 1.
json tags(std::initializer_list<const char*> names) {
  json models = json::array();
  for (const char* n : names) models.push_back({{"name", n}, {"size", 1}});
  return {{"models", models}};
}

TEST(DetectDefaultModel, FirstFamilyOfTheTableWins) {
  // Each case pairs a tag list with the default it must yield. exaone3.5 outranks qwen2.5:7b,
  // which outranks gemma3. Any exaone3.5 or gemma3 tag yields a fixed tag, qwen2.5:14b yields
  // nothing, and the upper-case EXAONE shows the match is case-sensitive.
  struct Case {
    json list;
    std::optional<std::string> want;
  } cases[] = {
      {tags({"qwen2.5:7b", "exaone3.5:2.4b"}), "exaone3.5:7.8b"},
      {tags({"gemma3:27b", "qwen2.5:7b"}), "qwen2.5:7b"},
      {tags({"gemma3:27b"}), "gemma3:4b"},
      {tags({"qwen2.5:14b"}), std::nullopt},
      {tags({"EXAONE3.5:7.8b"}), std::nullopt},
      {tags({}), std::nullopt},
  };
  for (const auto& c : cases) {
    FakeServer ollama;
    ollama.on("GET", "/api/tags", Reply::json(c.list));
    test::Services env(ollama.url());
    EXPECT_EQ(detect_default_model(), c.want) << c.list.dump();
    // When no default is detected, the status reads "Ollama not running" even though the fake
    // server is up and answering.
    EXPECT_EQ(check_ollama_body(), c.want ? "OK: " + *c.want : "Ollama not running");
  }
}

TEST(DetectDefaultModel, NothingFromAFailingOrAbsentServer) {
  FakeServer failing;
  // A 500 reply whose body names a known family must still give nothing.
  failing.on("GET", "/api/tags", Reply::text("gemma3", "text/plain", 500));
  test::StalledListener stalled;
  test::SilentServer silent;
  for (const std::string& url : {failing.url(), test::refused_url(), stalled.url(), silent.url()}) {
    test::Services env(url);
    auto start = Clock::now();
    EXPECT_EQ(detect_default_model(), std::nullopt) << url;
    // Each kind of failure must give up within 4 s, so both the connect and the reply waits are
    // bounded.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(4)) << url;
  }
}

TEST(ActiveModel, TrimmedFileOrDetectionOrFallback) {
  // The file's text is trimmed, including CR/LF and Unicode spaces. An empty or blank file yields
  // "" even when detection would find gemma3. Without a file, detection wins; otherwise the
  // fallback is "qwen2.5:7b".
  struct Case {
    std::optional<std::string> file;  // none: no file
    bool ollama_has_gemma;
    std::string want;
  } cases[] = {
      {"  llama3:8b\r\n", false, "llama3:8b"},
      {"\xe3\x80\x80m x\xc2\xa0", false, "m x"},  // ideographic and no-break spaces
      {"", true, ""},
      {" \n", true, ""},
      {std::nullopt, false, "qwen2.5:7b"},
      {std::nullopt, true, "gemma3:4b"},
      {"bad \xff", true, "gemma3:4b"},  // not UTF-8: as if there were no file
  };
  for (const auto& c : cases) {
    FakeServer ollama;
    if (c.ollama_has_gemma) ollama.on("GET", "/api/tags", Reply::json(tags({"gemma3:1b"})));
    test::Services env(ollama.url());
    if (c.file) {
      // Runs after Services is set up, so the file goes into this case's data folder.
      ASSERT_TRUE(write_file(data_dir() / kActiveModelFile, *c.file).has_value());
    }
    EXPECT_EQ(active_model(), c.want) << c.file.value_or("<none>");
  }
}

TEST(SetModel, WritesTheNameUnchangedAndLogsIt) {
  test::Services env;
  EXPECT_EQ(set_model(" my model "), "Active model:  my model ");
  // The file keeps the name exactly as given, spaces included.
  EXPECT_EQ(read_file(data_dir() / kActiveModelFile), " my model ");
  // Reading back trims, so the stored " my model " becomes "my model".
  EXPECT_EQ(active_model(), "my model");
  EXPECT_EQ(test::log_messages(), std::vector<std::string>{"> set_model  my model "});
}

TEST(ListModels, OneRecordPerEntryInServerOrder) {
  FakeServer ollama;
  ollama.on("GET", "/api/tags",
            Reply::json({{"models",
                          {{{"name", "qwen2.5:7b"}, {"size", 4683087332ull}},
                           {{"name", "tiny"}, {"size", -5}},
                           {{"name", "half"}, {"size", 1.5e9}},
                           {{"size", 2'000'000}},
                           {{"name", 7}}}}}));
  test::Services env(ollama.url());
  // Sizes use decimal units: 4,683,087,332 bytes becomes "4.7 GB" and 2,000,000 becomes "2 MB". A
  // negative, fractional or missing size shows as "0 MB", and a missing or non-string name shows
  // as "". Every entry still gets a record.
  EXPECT_EQ(to_json(list_models_body()).dump(),
            R"([{"name":"qwen2.5:7b","size":"4.7 GB","available":true},)"
            R"({"name":"tiny","size":"0 MB","available":true},)"
            R"({"name":"half","size":"0 MB","available":true},)"
            R"({"name":"","size":"2 MB","available":true},)"
            R"({"name":"","size":"0 MB","available":true}])");
}

TEST(ListModels, EmptyWithoutAModelsArray) {
  FakeServer ollama;
  test::Services env(ollama.url());
  for (Reply reply :
       {Reply::json(json::object()), Reply::json(json::array({tags({"a"})})),
        Reply::json({{"models", "a"}}), Reply::text("not json"), Reply::json(tags({"a"}), 503)}) {
    FakeServer server;
    server.on("GET", "/api/tags", reply);
    test::Services env2(server.url());
    EXPECT_TRUE(list_models_body().empty()) << reply.body;
  }
  // With no server configured, the list is empty as well.
  test::Services none;
  EXPECT_TRUE(list_models_body().empty());
}

TEST(ListModels, QuickLimitsApply) {
  FakeServer ollama;
  Reply slow = Reply::json(tags({"a"}));
  // The body stalls partway through, so the headers arrive but the whole body misses the limit; a
  // partial list must not be returned.
  slow.pause_at = 2;
  slow.pause = std::chrono::milliseconds(1500);  // beyond the 1 s body limit
  ollama.on("GET", "/api/tags", slow);
  test::Services env(ollama.url());
  EXPECT_TRUE(list_models_body().empty());
}

TEST(PullModel, SendsTheNameAndReportsTheOutcome) {
  // The 99 x's put the two-byte é at bytes 100 and 101. The logged excerpt stops before the split
  // character, leaving only the 99 x's.
  const std::string two_byte_at_100 = std::string(99, 'x') + "\xc3\xa9" + "tail";
  struct Case {
    Reply reply;
    std::string want;
    std::optional<std::string> log;  // the one log entry
  } cases[] = {
      {Reply::text("{\"status\":\"pulling\"}\n{\"status\":\"success\"}\n", "application/x-ndjson"),
       "Model 'a\"b\\c' downloaded successfully!",
       "  Pull done: {\"status\":\"pulling\"}\n{\"status\":\"success\"}\n"},
      {Reply::text(two_byte_at_100, "application/x-ndjson"),
       "Model 'a\"b\\c' downloaded successfully!",
       {"  Pull done: " + std::string(99, 'x')}},
      // A stream that ends in an error is not a download.
      {Reply::text("{\"status\":\"pulling manifest\"}\n{\"error\":\"file does not exist\"}\n",
                   "application/x-ndjson"),
       "Error: file does not exist",
       "  Pull done: {\"status\":\"pulling manifest\"}\n{\"error\":\"file does not exist\"}\n"},
      {Reply::json({{"error", "bad name"}}, 400), "Error: http status: 400", std::nullopt},
  };
  for (auto& c : cases) {
    FakeServer ollama;
    ollama.on("POST", "/api/pull", c.reply);
    test::Services env(ollama.url());
    EXPECT_EQ(pull_model_body("a\"b\\c"), c.want);
    // Success and a stream error both log the excerpt, but an HTTP error status logs nothing.
    EXPECT_EQ(test::only_log_entry(), c.log);
    auto seen = ollama.requests();
    ASSERT_EQ(seen.size(), 1u);
    // The name is JSON-escaped in the request body, while the reply quotes it unescaped.
    EXPECT_EQ(seen[0].body, R"({"name":"a\"b\\c"})");
    EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  }
}

TEST(PullModel, ACutOffStreamIsAnError) {
  FakeServer ollama;
  Reply cut = Reply::text(std::string(200, 'x'), "application/x-ndjson");
  // The connection closes after part of the 200-byte body, so the stream never completes.
  cut.cut_at = 50;
  ollama.on("POST", "/api/pull", cut);
  test::Services env(ollama.url());
  auto reply = pull_model_body("m");
  EXPECT_TRUE(reply.starts_with("Error: ")) << reply;
  // A cut-off stream writes no "Pull done" entry.
  EXPECT_TRUE(test::log_messages().empty());
}

TEST(PullModel, NoServer) {
  test::Services env;
  EXPECT_TRUE(pull_model_body("m").starts_with("Error: "));
}

}  // namespace
}  // namespace ost::providers
