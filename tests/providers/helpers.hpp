#pragma once
// Shared by the provider tests: every outside service pointed at a loopback address, a clean
// data and logs folder, and the session log's messages.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/files.hpp"
#include "common/paths.hpp"
#include "common/session_log.hpp"
#include "support/fake_server.hpp"

namespace ost::testing {

// Points every service at `ollama` (Ollama) or at a refused address, so that no test reaches a
// server that happens to run on this machine. Also clears the log and active_model.txt.
class Services {
 public:
  explicit Services(std::optional<std::string> ollama = std::nullopt,
                    std::optional<std::string> embed = std::nullopt) {
    std::string refused = test::refused_url();
    set("OSTRELLE_OLLAMA_URL", ollama.value_or(refused));
    set("OSTRELLE_EMBED_URL", embed.value_or(refused));
    set("OSTRELLE_OPENAI_URL", refused);
    set("OSTRELLE_ANTHROPIC_URL", refused);
    for (const char* port : {"1234", "8080", "8000", "5000", "8081"})
      set(std::string("OSTRELLE_LOCAL_") + port + "_URL", refused);
    std::filesystem::remove(logs_dir() / kSessionLogName);
    std::filesystem::remove(data_dir() / "active_model.txt");
    set_log_clock(nullptr);
  }
  void set(std::string name, std::string value) {
    env_.push_back(std::make_unique<test::ScopedEnv>(std::move(name), std::move(value)));
  }

 private:
  std::vector<std::unique_ptr<test::ScopedEnv>> env_;
};

// The session log's messages (each line without its "[HH:MM:SS] " time), oldest first.
inline std::vector<std::string> log_messages() {
  std::vector<std::string> out;
  auto text = read_file(logs_dir() / kSessionLogName);
  if (!text) return out;
  std::size_t start = 0;
  while (start < text->size()) {
    std::size_t end = text->find('\n', start);
    if (end == std::string::npos) end = text->size();
    std::string line = text->substr(start, end - start);
    out.push_back(line.size() >= 11 ? line.substr(11) : line);
    start = end + 1;
  }
  return out;
}

// The session log of a single entry whose message may hold line feeds: the message alone.
inline std::optional<std::string> only_log_entry() {
  auto text = read_file(logs_dir() / kSessionLogName);
  if (!text || text->size() < 12 || text->back() != '\n') return std::nullopt;
  return text->substr(11, text->size() - 12);
}

// The names of the request headers after the client's own (Host, Accept, Content-Length).
inline std::vector<std::string> own_header_names(const test::RecordedRequest& r) {
  std::vector<std::string> out;
  for (const auto& [name, value] : r.headers)
    if (name != "Host" && name != "Accept" && name != "Content-Length") out.push_back(name);
  return out;
}

}  // namespace ost::testing
