/*
 * Answers one page message by checking its bounds without parsing it, then parsing it. It then
 * either dispatches an invoke through the command tables or passes a secret request to the
 * SecretStore, wrapping each outcome in {"ok"} or {"err"}. It also builds the injected script that
 * turns those envelopes back into resolved or rejected promises on window.ostrelle.
 */
#include "app/page_api.hpp"

#include <fmt/format.h>

#include <memory>

#include "app/dispatch.hpp"

namespace ost {

std::expected<void, std::string> check_message_bounds(std::string_view text) {
  // Size is checked first, so the bracket scan never walks oversized text.
  if (text.size() > kMaxMessageBytes)
    return std::unexpected(fmt::format("message refused: larger than {} bytes", kMaxMessageBytes));
  std::size_t depth = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      // A backslash inside a string skips the next character, so \" does not end the string;
      // brackets inside strings never count.
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // With a limit of 512, 512 nested openers pass and the 513th refuses the message.
      if (++depth > kMaxMessageDepth)
        return std::unexpected(
            fmt::format("message refused: nested deeper than {} levels", kMaxMessageDepth));
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return {};
}

bool is_secret_name(std::string_view name) { return name == "openai" || name == "claude"; }

void handle_page_message(std::string_view message, SecretStore& secrets,
                         std::function<void(const nlohmann::ordered_json&)> answer) {
  auto ok = [answer](nlohmann::ordered_json v) {
    answer(nlohmann::ordered_json{{"ok", std::move(v)}});
  };
  auto err = [answer](std::string text) {
    answer(nlohmann::ordered_json{{"err", std::move(text)}});
  };

  if (auto bounds = check_message_bounds(message); !bounds) return err(bounds.error());
  // Parsing does not throw; invalid JSON yields a discarded value, which is not an object and so
  // reports "malformed message".
  nlohmann::json msg = nlohmann::json::parse(message, nullptr, false);
  if (!msg.is_object() || !msg.contains("kind") || !msg["kind"].is_string())
    return err("malformed message");
  const std::string kind = msg["kind"];

  if (kind == "invoke") {
    if (!msg.contains("cmd") || !msg["cmd"].is_string()) return err("malformed message");
    std::string name = msg["cmd"];
    // Without "args" the command gets an empty object; any JSON type passes through here for the
    // handler's own checks.
    nlohmann::json args = msg.contains("args") ? std::move(msg["args"]) : nlohmann::json::object();
    CallPtr call = std::make_unique<FunctionCall>(name, std::move(args), ok, err);
    // When no command matches, the call object is still ours, and it is answered with the
    // not-found text.
    if (!dispatch_command(call)) err(not_found_text(name));
    return;
  }

  // Any other kind counts as malformed.
  if (kind != "secret_get" && kind != "secret_set") return err("malformed message");
  if (!msg.contains("name") || !msg["name"].is_string() ||
      !is_secret_name(msg["name"].get<std::string>()))
    return err("unknown key name");
  const std::string name = msg["name"];
  if (kind == "secret_get") {
    secrets.get(name, [ok, err](std::expected<std::optional<std::string>, std::string> r) {
      if (!r) return err(r.error());
      // A name with nothing stored answers ok with null.
      ok(*r ? nlohmann::json(**r) : nlohmann::json(nullptr));
    });
    return;
  }
  // The value must be a string; an empty one is accepted.
  if (!msg.contains("value") || !msg["value"].is_string()) return err("malformed message");
  secrets.set(name, msg["value"].get<std::string>(), [ok, err](std::expected<void, std::string> r) {
    if (!r) return err(r.error());
    ok(nullptr);
  });
}

std::string page_api_script(std::string_view send) {
  // The guard makes a second injection leave the first object in place.
  std::string s = R"JS((function () {
  "use strict";
  if (window.ostrelle) return;
  const send = )JS";
  // The send expression is spliced in verbatim, so it must be valid JavaScript.
  s += send;
  // call() parses the answer text, throws an Error carrying "err" and otherwise returns "ok". The
  // frozen api is defined with default attributes, so the property is read-only and cannot be
  // redefined.
  s += R"JS(;
  const call = (msg) => send(JSON.stringify(msg)).then((text) => {
    const r = JSON.parse(text);
    if (Object.prototype.hasOwnProperty.call(r, "err")) throw new Error(r.err);
    return r.ok;
  });
  const api = Object.freeze({
    core: Object.freeze({
      invoke: (cmd, args) => call({ kind: "invoke", cmd: String(cmd), args: args === undefined ? {} : args }),
    }),
    secrets: Object.freeze({
      get: (name) => call({ kind: "secret_get", name: String(name) }),
      set: (name, value) => call({ kind: "secret_set", name: String(name), value: String(value) }),
    }),
  });
  Object.defineProperty(window, "ostrelle", { value: api, enumerable: true });
})();
)JS";
  return s;
}

}  // namespace ost
