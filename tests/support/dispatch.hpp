#pragma once
// Calling a command as a shell does and waiting for its answer (the test must link ost_app).
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "app/call.hpp"
#include "app/dispatch.hpp"
#include "common/json_text.hpp"
#include "support/session_log.hpp"

namespace ost::test {

struct Answer {
  bool accepted = true;               // false: no command of that name
  std::optional<nlohmann::json> ok;   // the reply
  std::optional<std::string> err;     // the rejection text, or "no answer" when none came
  std::string text;                   // the reply as the page receives it, keys in their order
  std::string logged;                 // what the session log gained meanwhile
};

inline Answer rejected(std::string text) {
  Answer a;
  a.err = std::move(text);
  return a;
}

// Dispatches the call; the future holds the answer. A name no command has gives a ready
// future of an answer that was not accepted.
inline std::future<Answer> start_command(const std::string& name,
                                         nlohmann::json payload = nlohmann::json::object()) {
  auto done = std::make_shared<std::promise<Answer>>();
  auto fut = done->get_future();
  CallPtr call = std::make_unique<FunctionCall>(
      name, std::move(payload),
      [done](nlohmann::ordered_json v) {
        Answer a;
        a.text = json_text(v);
        a.ok = nlohmann::json(std::move(v));
        done->set_value(std::move(a));
      },
      [done](std::string e) { done->set_value(rejected(std::move(e))); });
  if (!dispatch_command(call)) {
    Answer none;
    none.accepted = false;
    done->set_value(std::move(none));
  }
  return fut;
}

// start_command and a wait for the answer, at most `limit`.
inline Answer invoke(const std::string& name, nlohmann::json payload = nlohmann::json::object(),
                     std::chrono::seconds limit = std::chrono::seconds(60)) {
  const std::string before = session_log();
  auto fut = start_command(name, std::move(payload));
  if (fut.wait_for(limit) != std::future_status::ready) return rejected("no answer");
  Answer a = fut.get();
  const std::string after = session_log();
  a.logged = after.size() >= before.size() ? after.substr(before.size()) : after;
  return a;
}

}  // namespace ost::test
