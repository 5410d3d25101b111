/*
 * Tests the scan for local chat servers. Each of the five servers in the fixed table can be
 * pointed at a fake server through its OSTRELLE_LOCAL_<port>_URL variable. list_local_servers_body
 * probes /v1/models on each one, keeps the chat models through chat_model_ids, and logs one line
 * per server that answers. The tests pin which entries count as chat models, the table order, the
 * result order when replies arrive late, and that a server that never replies cannot hold up the
 * scan.
 */
#include "providers/local_servers.hpp"

#include <gtest/gtest.h>

#include "helpers.hpp"

namespace ost::providers {
namespace {

using nlohmann::json;
using test::FakeServer;
using test::Reply;
using Strings = std::vector<std::string>;

// Builds the body of a /v1/models reply: a "list" object whose data array has one model entry per
// id, in the given order.
json model_list(const json& ids) {
  json data = json::array();
  for (const auto& id : ids) data.push_back({{"id", id}, {"object", "model"}});
  return {{"object", "list"}, {"data", data}};
}

TEST(ChatModelIds, EmbeddingModelsAndEntriesWithoutATextIdAreLeftOut) {
  json data = json::array({{{"id", "llama-3-8b"}},
                           {{"id", "nomic-embed-text"}},
                           {{"id", "text-embedding-ada"}},
                           {{"id", "Embed-Large"}},
                           {{"id", 5}},
                           {{"name", "no id"}},
                           "plain",
                           {{"id", "llama-3-8b"}}});
  // Order and duplicates are kept. The ids containing a lower-case "embed" are dropped while
  // "Embed-Large" stays, so the match is case-sensitive. The numeric id, the entry without an id
  // and the bare string are dropped.
  EXPECT_EQ(chat_model_ids(data), (Strings{"llama-3-8b", "Embed-Large", "llama-3-8b"}));
}

TEST(LocalServers, TheFiveServersInProbeOrder) {
  // Each ScopedEnv unsets one override until the test ends, so local_servers reports its built-in
  // bases. The vector only keeps the guards alive.
  std::vector<std::unique_ptr<test::ScopedEnv>> unset;
  for (const char* port : {"1234", "8080", "8000", "5000", "8081"})
    unset.push_back(std::make_unique<test::ScopedEnv>(
        std::string("OSTRELLE_LOCAL_") + port + "_URL", std::nullopt));
  Strings names, bases;
  for (const auto& s : local_servers()) {
    names.push_back(s.name);
    bases.push_back(s.base);
  }
  EXPECT_EQ(names, (Strings{"LM Studio", "LocalAI", "vLLM", "text-gen-webui", "llama.cpp"}));
  EXPECT_EQ(bases,
            (Strings{"http://127.0.0.1:1234", "http://127.0.0.1:8080", "http://127.0.0.1:8000",
                     "http://127.0.0.1:5000", "http://127.0.0.1:8081"}));
}

TEST(LocalServers, NoServerAnswering) {
  test::Services env;
  // With no fake server set up, nothing is reported and nothing is logged, so a miss is silent.
  EXPECT_TRUE(list_local_servers_body().empty());
  EXPECT_TRUE(test::log_messages().empty());
}

TEST(LocalServers, ReportsTheAnsweringServersInTableOrder) {
  FakeServer vllm, llamacpp, webui, localai;
  // The first in the table answers last.
  Reply slow = Reply::json(model_list({"qwen", "bge-embed"}));
  // Holding the headers back 300 ms makes LocalAI answer after the others. Its first place in the
  // result therefore shows the order follows the table, not the order in which replies arrive.
  slow.before_headers = std::chrono::milliseconds(300);
  localai.on("GET", "/v1/models", slow);
  // A 200 reply that is not JSON still counts as available, with an empty model list.
  vllm.on("GET", "/v1/models", Reply::text("<html>hi</html>", "text/html"));
  // A 404 leaves text-gen-webui out of the result entirely.
  webui.on("GET", "/v1/models", Reply::json({{"error", "nope"}}, 404));
  llamacpp.on("GET", "/v1/models", Reply::json(model_list({"a", "b"})));
  test::Services env;
  env.set("OSTRELLE_LOCAL_8080_URL", localai.url());
  env.set("OSTRELLE_LOCAL_8000_URL", vllm.url());
  env.set("OSTRELLE_LOCAL_5000_URL", webui.url());
  env.set("OSTRELLE_LOCAL_8081_URL", llamacpp.url());

  auto servers = list_local_servers_body();
  // LocalAI lists only "qwen" because "bge-embed" is filtered out as in chat_model_ids.
  EXPECT_EQ(to_json(servers).dump(), R"([{"name":"LocalAI","endpoint":")" + localai.url() +
                                         R"(","available":true,"models":["qwen"]},)"
                                         R"({"name":"vLLM","endpoint":")" +
                                         vllm.url() +
                                         R"(","available":true,"models":[]},)"
                                         R"({"name":"llama.cpp","endpoint":")" +
                                         llamacpp.url() +
                                         R"(","available":true,"models":["a","b"]}])");
  // Each logged count is of the models kept after filtering, so LocalAI shows 1, not 2.
  EXPECT_EQ(test::log_messages(), (Strings{"  Found LocalAI: 1 models", "  Found vLLM: 0 models",
                                              "  Found llama.cpp: 2 models"}));
  // Each server is probed exactly once, with a plain GET of /v1/models.
  ASSERT_EQ(vllm.requests().size(), 1u);
  EXPECT_EQ(vllm.requests()[0].method, "GET");
  EXPECT_EQ(vllm.requests()[0].target, "/v1/models");
}

TEST(LocalServers, AServerThatNeverAnswersDoesNotHoldTheScan) {
  test::SilentServer silent;
  FakeServer lmstudio;
  lmstudio.on("GET", "/v1/models", Reply::json(model_list({"m"})));
  test::Services env;
  env.set("OSTRELLE_LOCAL_1234_URL", lmstudio.url());
  env.set("OSTRELLE_LOCAL_8080_URL", silent.url());
  auto start = std::chrono::steady_clock::now();
  auto servers = list_local_servers_body();
  // The whole scan must finish under 5 s even with the silent server in the table, so each probe's
  // wait is bounded below that.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // The server that never answered is left out rather than reported as unavailable.
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_EQ(servers[0].name, "LM Studio");
}

}  // namespace
}  // namespace ost::providers
