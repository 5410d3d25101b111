// The page's messages: any text is answered exactly once, by the same handler the window and the
// bridge use. Commands that reach outside the process (indexing a folder, loading or saving an
// index file, chats, downloads, keys in the history) are left out; searches run on a small
// index, and the services they may ask point at a closed port.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <set>
#include <string>
#include <string_view>

#include "app/dispatch.hpp"
#include "app/page_api.hpp"
#include "common/paths.hpp"
#include "common/session_log.hpp"
#include "indexer/index.hpp"
#include "indexer/index_file.hpp"
#include "support/memory_secrets.hpp"

namespace {

const std::set<std::string, std::less<>> kRun = {
    "search_bm25",  "search_graph_cmd", "search_hybrid_cmd", "index_status",
    "get_version",  "get_history",      "read_log",          "quantai_status",
    "quant_status", "quantai_list",     "quant_list"};

std::set<std::string, std::less<>> command_names() {
  std::set<std::string, std::less<>> names;
  for (auto table : {ost::shell_commands(), ost::provider_commands(), ost::quant_commands(),
                     ost::index_commands()})
    for (const ost::Command& c : table) names.emplace(c.name);
  return names;
}

std::string small_index_image() {
  const std::pair<std::string, std::string> docs[] = {
      {"/docs/apple.txt", "Apple pie and apple juice. Apples grow on trees in the orchard."},
      {"/docs/banana.md", "Bananas are yellow; banana bread needs ripe bananas and flour."},
      {"/docs/mixed.txt", "대한민국 apple 日本語 orchard trees ÉCOLE école straße"}};
  auto u32 = [](uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
  std::string image = "OIDX" + u32(std::size(docs));
  for (const auto& [path, text] : docs)
    image += u32(uint32_t(path.size())) + path + u32(uint32_t(text.size())) + text;
  return image;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  for (const char* name : {"OSTRELLE_OLLAMA_URL", "OSTRELLE_EMBED_URL", "OSTRELLE_OPENAI_URL",
                           "OSTRELLE_ANTHROPIC_URL"})
    ::setenv(name, "http://127.0.0.1:9", 1);
  auto index = ost::decode_index_file(small_index_image());
  if (!index) std::abort();
  ost::INDEX.with([&](std::optional<ost::DocumentIndex>& held) { held = std::move(index); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto all_commands = command_names();
  static ost::test::MemorySecrets secrets;
  static unsigned runs = 0;
  const std::string_view message(reinterpret_cast<const char*>(data), size);
  nlohmann::json msg = nlohmann::json::parse(message, nullptr, false);
  if (msg.is_object()) {
    auto cmd = msg.find("cmd");
    if (cmd != msg.end() && cmd->is_string() && all_commands.contains(cmd->get<std::string>()) &&
        !kRun.contains(cmd->get<std::string>()))
      return 0;
  }
  auto done = std::make_shared<std::promise<void>>();
  auto answered = done->get_future();
  auto count = std::make_shared<std::atomic<int>>(0);
  ost::handle_page_message(message, secrets, [done, count](const nlohmann::ordered_json& a) {
    if (++*count != 1) std::abort();  // answered twice
    if (!a.is_object() || a.size() != 1 || !(a.contains("ok") || a.contains("err"))) std::abort();
    done->set_value();
  });
  if (answered.wait_for(std::chrono::seconds(20)) != std::future_status::ready) std::abort();
  // The searches write to the session log; keep it from growing without bound over a long run.
  if (++runs % 4096 == 0) {
    std::error_code ec;
    std::filesystem::remove(ost::logs_dir() / ost::kSessionLogName, ec);
  }
  return 0;
}
