#pragma once
// The models of the local Ollama server: detection of a chat model, the active model file, the
// tag list, downloads and the server check.
#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/client.hpp"

namespace ost::providers {

inline constexpr const char* kFallbackModel = "qwen2.5:7b";
inline constexpr const char* kActiveModelFile = "active_model.txt";

// The quick probes (tag list, local servers' model lists): 0.5 s to connect, 1 s for the body,
// and at most 2 s for everything before the body, so that a peer that accepts a connection and
// never answers cannot hold the caller.
inline constexpr http::Limits kQuickLimits{.connect = std::chrono::milliseconds(500),
                                           .receive_body = std::chrono::seconds(1),
                                           .headers = std::chrono::seconds(2)};

struct ModelInfo {
  std::string name;
  std::string size;
  bool available = true;
};
// {"name":..,"size":..,"available":..} in that order.
nlohmann::ordered_json to_json(const ModelInfo& m);
nlohmann::ordered_json to_json(const std::vector<ModelInfo>& list);

// The family the tag list names first: exaone3.5, then qwen2.5:7b, then gemma3.
std::optional<std::string> detect_default_model();
// The name in active_model.txt, trimmed; without the file, detection or kFallbackModel.
std::string active_model();
// Logs "> set_model {}", writes active_model.txt, replies "Active model: {}".
std::string set_model(const std::string& model);

std::vector<ModelInfo> list_models_body();
std::string pull_model_body(const std::string& model);
std::string check_ollama_body();

}  // namespace ost::providers
