#pragma once
// Base addresses of the outside services: scheme, host and port, no path, no final slash.
// Each of the first four can be replaced through its environment variable (read on every call;
// a trailing "/" of the value is dropped, an empty value counts as unset).
#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace ost::http {

inline constexpr std::string_view kOllamaBase = "http://127.0.0.1:11434";  // OSTRELLE_OLLAMA_URL
inline constexpr std::string_view kEmbedBase = "http://127.0.0.1:8765";    // OSTRELLE_EMBED_URL
inline constexpr std::string_view kOpenAiBase = "https://api.openai.com";  // OSTRELLE_OPENAI_URL
inline constexpr std::string_view kAnthropicBase =
    "https://api.anthropic.com";  // OSTRELLE_ANTHROPIC_URL

// The local OpenAI-style servers, in the order they are probed.
inline constexpr std::array<std::string_view, 5> kLocalServerBases = {
    "http://127.0.0.1:1234", "http://127.0.0.1:8080", "http://127.0.0.1:8000",
    "http://127.0.0.1:5000", "http://127.0.0.1:8081"};

std::string ollama_base();
std::string embed_base();
std::string openai_base();
std::string anthropic_base();
// kLocalServerBases[index], or the value of OSTRELLE_LOCAL_{port}_URL (e.g.
// OSTRELLE_LOCAL_1234_URL) when that is set. index < kLocalServerBases.size().
std::string local_server_base(std::size_t index);

// The value of the environment variable `name` without a trailing "/", or `fallback` when it
// is unset or empty.
std::string base_from_env(const char* name, std::string_view fallback);

}  // namespace ost::http
