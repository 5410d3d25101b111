/*
 * Finds which of five known local chat servers of the OpenAI form are answering, and which chat
 * models each offers. local_servers pairs fixed names with base addresses from
 * http::local_server_base. probe_local_servers asks each server's /v1/models in turn and keeps
 * only those that reply. Model ids are filtered down to chat models before they are reported.
 */
#include "providers/local_servers.hpp"

#include <fmt/format.h>

#include "common/session_log.hpp"
#include "http/client.hpp"
#include "http/services.hpp"
#include "providers/ollama.hpp"

namespace ost::providers {

using nlohmann::json;

// ordered_json keeps insertion order, so the fields serialise as name, endpoint, available,
// models.
nlohmann::ordered_json to_json(const ServerInfo& s) {
  nlohmann::ordered_json j;
  j["name"] = s.name;
  j["endpoint"] = s.endpoint;
  j["available"] = s.available;
  j["models"] = s.models;
  return j;
}

nlohmann::ordered_json to_json(const std::vector<ServerInfo>& list) {
  auto arr = nlohmann::ordered_json::array();
  for (const auto& s : list) arr.push_back(to_json(s));
  return arr;
}

std::vector<LocalServer> local_servers() {
  static constexpr const char* kNames[] = {"LM Studio", "LocalAI", "vLLM", "text-gen-webui",
                                           "llama.cpp"};
  // Fails the build if the names and the address list differ in length.
  static_assert(std::size(kNames) == http::kLocalServerBases.size());
  std::vector<LocalServer> out;
  for (std::size_t i = 0; i < std::size(kNames); ++i)
    out.push_back({kNames[i], http::local_server_base(i)});
  return out;
}

// Any id containing "embed" is taken as an embedding model, so e.g. "nomic-embed-text" is dropped.
bool is_chat_model_id(std::string_view id) { return id.find("embed") == std::string_view::npos; }

std::vector<std::string> chat_model_ids(const json& data) {
  std::vector<std::string> ids;
  if (!data.is_array()) return ids;
  // Elements that are not objects, or lack a string id, are skipped instead of failing the whole
  // list.
  for (const json& element : data) {
    if (!element.is_object()) continue;
    auto id = element.find("id");
    if (id == element.end() || !id->is_string()) continue;
    const auto& text = id->get_ref<const std::string&>();
    if (is_chat_model_id(text)) ids.push_back(text);
  }
  return ids;
}

std::vector<std::string> chat_models_of_reply(std::string_view body) {
  json parsed = json::parse(body, nullptr, false);
  if (!parsed.is_object()) return {};
  auto data = parsed.find("data");
  return data == parsed.end() ? std::vector<std::string>{} : chat_model_ids(*data);
}

std::optional<ServerInfo> probe_local_server(const std::string& name, const std::string& base) {
  auto reply = http::get(fmt::format("{}/v1/models", base), kQuickLimits);
  // Any reply counts as a live server; a body that cannot be read or parsed just gives an empty
  // model list.
  if (!reply) return std::nullopt;
  std::vector<std::string> models = chat_models_of_reply(http::read_text(*reply).value_or(""));
  append_session_log(fmt::format("  Found {}: {} models", name, models.size()));
  return ServerInfo{name, base, true, std::move(models)};
}

std::vector<ServerInfo> probe_local_servers(const std::vector<LocalServer>& servers) {
  std::vector<ServerInfo> out;
  // Servers are probed one after another, so each silent server adds its own wait to the total.
  for (const auto& s : servers)
    if (auto info = probe_local_server(s.name, s.base)) out.push_back(std::move(*info));
  return out;
}

std::vector<ServerInfo> list_local_servers_body() { return probe_local_servers(local_servers()); }

}  // namespace ost::providers
