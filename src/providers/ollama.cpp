/*
 * Talks to the local Ollama server about its models and keeps the chosen model in a file under the
 * data directory. detect_default_model and list_models_body read the tag list with the quick
 * limits. active_model prefers the file that set_model writes, then falls back to detection and
 * finally to kFallbackModel. pull_model_body asks the server to download a model and scans the
 * reply for an error line.
 */
#include "providers/ollama.hpp"

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/paths.hpp"
#include "common/session_log.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"
#include "http/services.hpp"
#include "providers/clients.hpp"

namespace ost::providers {
namespace {

using nlohmann::json;

std::string tags_url() { return http::ollama_base() + "/api/tags"; }

}  // namespace

nlohmann::ordered_json to_json(const ModelInfo& m) {
  nlohmann::ordered_json j;
  j["name"] = m.name;
  j["size"] = m.size;
  j["available"] = m.available;
  return j;
}

nlohmann::ordered_json to_json(const std::vector<ModelInfo>& list) {
  auto arr = nlohmann::ordered_json::array();
  for (const auto& m : list) arr.push_back(to_json(m));
  return arr;
}


std::optional<std::string> detect_default_model() {
  auto reply = http::get(tags_url(), kQuickLimits);
  if (!reply) return std::nullopt;
  auto text = http::read_text(*reply);
  if (!text) return std::nullopt;
  // The raw tag text is searched, not parsed, and the first family in this order wins: a list with
  // both gemma3 and qwen2.5:7b gives "qwen2.5:7b". A list naming none of them gives nothing, and
  // callers fall back.
  static constexpr std::pair<std::string_view, std::string_view> kFamilies[] = {
      {"exaone3.5", "exaone3.5:7.8b"}, {"qwen2.5:7b", "qwen2.5:7b"}, {"gemma3", "gemma3:4b"}};
  for (auto [needle, model] : kFamilies)
    if (text->find(needle) != std::string::npos) return std::string(model);
  return std::nullopt;
}

std::string active_model() {
  auto text = read_file(data_dir() / kActiveModelFile);
  // A missing or unreadable file, or one that is not valid UTF-8, falls through to detection.
  if (text && valid_utf8(*text)) return std::string(trim_unicode_space(*text));
  return detect_default_model().value_or(kFallbackModel);
}

std::string set_model(const std::string& model) {
  append_session_log(fmt::format("> set_model {}", model));
  (void)write_file(data_dir() / kActiveModelFile, model);
  return fmt::format("Active model: {}", model);
}

std::vector<ModelInfo> list_models_body() {
  std::vector<ModelInfo> out;
  auto reply = http::get(tags_url(), kQuickLimits);
  if (!reply) return out;
  std::string text = http::read_text(*reply).value_or("");
  json parsed = json::parse(text, nullptr, false);
  if (!parsed.is_object()) return out;
  auto models = parsed.find("models");
  if (models == parsed.end() || !models->is_array()) return out;
  // Every array element gives a row. A missing or mistyped name leaves the name empty, and a
  // missing or mistyped size is formatted as 0 bytes.
  for (const json& entry : *models) {
    ModelInfo info;
    std::uint64_t bytes = 0;
    if (entry.is_object()) {
      if (auto n = entry.find("name"); n != entry.end() && n->is_string())
        info.name = n->get<std::string>();
      // Only unsigned integer sizes are read; any other form counts as 0.
      if (auto s = entry.find("size"); s != entry.end() && s->is_number_unsigned())
        bytes = s->get<std::uint64_t>();
    }
    info.size = size_text(bytes);
    out.push_back(std::move(info));
  }
  return out;
}

std::string pull_model_body(const std::string& model) {
  http::Request request{.method = "POST",
                        .url = http::ollama_base() + "/api/pull",
                        .headers = {{"Content-Type", "application/json"}},
                        .body = http::compact_json(json{{"name", model}}),
                        .limits = kChatLimits};
  auto reply = http::send(request);
  if (!reply) return fmt::format("Error: {}", reply.error());
  auto text = http::read_text(*reply);
  // A download that did not finish, or whose progress stream ends in an error, is reported as
  // such rather than as a success.
  if (!text) return fmt::format("Error: {}", text.error());
  std::string_view t = *text;
  append_session_log(fmt::format("  Pull done: {}", t.substr(0, floor_char_boundary(t, 100))));
  std::size_t start = 0;
  // The reply is read as lines of JSON. The first line with a string "error" decides the result,
  // and lines that are not JSON objects are skipped.
  while (start < t.size()) {
    std::size_t end = t.find('\n', start);
    if (end == std::string_view::npos) end = t.size();
    json line = json::parse(t.substr(start, end - start), nullptr, false);
    if (line.is_object())
      if (auto e = line.find("error"); e != line.end() && e->is_string())
        return fmt::format("Error: {}", e->get<std::string>());
    // end + 1 steps over the newline; after the last line it passes the end and stops the loop.
    start = end + 1;
  }
  return fmt::format("Model '{}' downloaded successfully!", model);
}

std::string check_ollama_body() {
  auto model = detect_default_model();
  // A reply that names none of the known families also reads as "Ollama not running".
  if (model) return fmt::format("OK: {}", *model);
  return "Ollama not running";
}

}  // namespace ost::providers
