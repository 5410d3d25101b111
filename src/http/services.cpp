/*
 * Gives each outside service's base URL from its environment variable, or a built-in address when
 * the variable is unset or empty.
 */
#include "http/services.hpp"

#include <cstdlib>
#include <string>

namespace ost::http {

std::string base_from_env(const char* name, std::string_view fallback) {
  const char* value = std::getenv(name);
  // An unset or empty variable gives the fallback unchanged, trailing slashes included.
  if (value == nullptr || *value == '\0') return std::string(fallback);
  std::string_view v = value;
  while (v.size() > 1 && v.back() == '/') v.remove_suffix(1);
  return std::string(v);
}

std::string ollama_base() { return base_from_env("OSTRELLE_OLLAMA_URL", kOllamaBase); }
std::string embed_base() { return base_from_env("OSTRELLE_EMBED_URL", kEmbedBase); }
std::string openai_base() { return base_from_env("OSTRELLE_OPENAI_URL", kOpenAiBase); }
std::string anthropic_base() { return base_from_env("OSTRELLE_ANTHROPIC_URL", kAnthropicBase); }

std::string local_server_base(std::size_t index) {
  std::string_view base = kLocalServerBases.at(index);
  // The port is the text after the last colon of the built-in base, so a base ending in ":8080" is
  // overridden by OSTRELLE_LOCAL_8080_URL.
  std::string port(base.substr(base.rfind(':') + 1));
  std::string var = "OSTRELLE_LOCAL_" + port + "_URL";
  return base_from_env(var.c_str(), base);
}

}  // namespace ost::http
