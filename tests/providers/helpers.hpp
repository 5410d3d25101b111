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
#include "support/session_log.hpp"

namespace ost::test {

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
    remove_session_log();
    std::filesystem::remove(data_dir() / "active_model.txt");
    set_log_clock(nullptr);
  }
  void set(std::string name, std::string value) {
    env_.push_back(std::make_unique<test::ScopedEnv>(std::move(name), std::move(value)));
  }

 private:
  std::vector<std::unique_ptr<test::ScopedEnv>> env_;
};

// The names of the request headers after the client's own (Host, Accept, Content-Length).
inline std::vector<std::string> own_header_names(const test::RecordedRequest& r) {
  std::vector<std::string> out;
  for (const auto& [name, value] : r.headers)
    if (name != "Host" && name != "Accept" && name != "Content-Length") out.push_back(name);
  return out;
}

}  // namespace ost::test
