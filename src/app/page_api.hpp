#pragma once
// The page's global object `window.ostrelle`, and the one place that answers its messages. The
// window and the headless bridge only carry message texts back and forth.
//
//   ostrelle.core.invoke(cmd, args)  -> Promise of the command's JSON reply; a rejection is an
//                                       Error whose message is the back end's text
//   ostrelle.secrets.get(name)       -> Promise of the stored text or null
//   ostrelle.secrets.set(name, text) -> Promise; rejected when the key could not be stored
#include <cstddef>
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace ost {

// Protected storage for the API keys ("openai", "claude"). Callbacks may run on any thread.
class SecretStore {
 public:
  using GetDone = std::function<void(std::expected<std::optional<std::string>, std::string>)>;
  using SetDone = std::function<void(std::expected<void, std::string>)>;
  virtual ~SecretStore() = default;
  virtual void get(const std::string& name, GetDone done) = 0;
  virtual void set(const std::string& name, const std::string& value, SetDone done) = 0;
};

// Bounds of a page message (and of a bridge request body). The page's largest messages carry the
// editor's text, a few MB at most; the JSON values it sends are a few levels deep. Deeper input
// is refused before it is parsed, so that no copy or walk of it can run out of stack.
inline constexpr std::size_t kMaxMessageBytes = 16 * 1024 * 1024;
inline constexpr std::size_t kMaxMessageDepth = 512;

// Checks a message text against both bounds without parsing it (a scan that counts brackets
// outside strings). The error is the text the caller refuses the message with.
std::expected<void, std::string> check_message_bounds(std::string_view text);

// The names the page may store a key under.
bool is_secret_name(std::string_view name);

// Answers one message of the page: {"kind":"invoke","cmd":..,"args":{..}},
// {"kind":"secret_get","name":..} or {"kind":"secret_set","name":..,"value":..}.
// A message beyond the bounds above is refused with check_message_bounds' text.
// answer gets {"ok": value} or {"err": text} exactly once, from any thread.
void handle_page_message(std::string_view message, SecretStore& secrets,
                         std::function<void(const nlohmann::ordered_json&)> answer);

// The script that defines window.ostrelle. `send` is a JavaScript expression for a function that
// posts a message text and returns a Promise of the answer text.
std::string page_api_script(std::string_view send);

}  // namespace ost
