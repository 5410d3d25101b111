// The AI services' reply bodies: every reader of a chat answer, a model list or a download's
// progress stream takes any bytes.
#include <cstdint>
#include <string>
#include <string_view>

#include "providers/clients.hpp"
#include "providers/local_servers.hpp"
#include "providers/ollama.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  using namespace ost::providers;
  (void)ollama_reply_answer(body);
  (void)openai_reply_answer(body);
  (void)claude_reply_answer(body);
  (void)to_json(models_of_tags_reply(body));
  (void)pull_stream_error(body);
  (void)chat_models_of_reply(body);
  return 0;
}
