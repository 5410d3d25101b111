#pragma once
// Discovery of local chat servers of the OpenAI form on fixed loopback ports.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ost::providers {

struct ServerInfo {
  std::string name;
  std::string endpoint;  // base address: scheme, host and port
  bool available = true;
  std::vector<std::string> models;
};
// {"name":..,"endpoint":..,"available":..,"models":[..]} in that order.
nlohmann::ordered_json to_json(const ServerInfo& s);
nlohmann::ordered_json to_json(const std::vector<ServerInfo>& list);

struct LocalServer {
  std::string name;
  std::string base;
};
// The five servers in probe order, with their base addresses (environment overrides applied).
std::vector<LocalServer> local_servers();

bool is_chat_model_id(std::string_view id);
std::vector<std::string> chat_model_ids(const nlohmann::json& data);
// The chat models of a /v1/models reply body (its "data" list); none when it is malformed.
std::vector<std::string> chat_models_of_reply(std::string_view body);

// GET {base}/v1/models with the quick limits; nothing when the server does not answer.
std::optional<ServerInfo> probe_local_server(const std::string& name, const std::string& base);
std::vector<ServerInfo> probe_local_servers(const std::vector<LocalServer>& servers);
std::vector<ServerInfo> list_local_servers_body();

}  // namespace ost::providers
