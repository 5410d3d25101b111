#pragma once
// The one command handler: routes a page call by name to its command.
#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "app/args.hpp"
#include "app/call.hpp"

namespace ost {

inline constexpr const char* kThreadError = "Thread error";

struct Command {
  std::string_view name;
  bool async;  // async: the handler runs as a task on a runtime worker
  void (*handler)(CallPtr call);
};

// Takes the call over. Returns false (and answers nothing) for a name not in the table; the
// shell then rejects the call with not_found_text.
bool dispatch_command(CallPtr& call);

std::string not_found_text(std::string_view name);

// The command tables, one per subsystem; each lives beside the commands it serves.
std::span<const Command> shell_commands();
std::span<const Command> provider_commands();
std::span<const Command> quant_commands();
std::span<const Command> index_commands();

// Async helpers for command handlers.
// Runs body (returning the reply) on the blocking pool and answers the call with its result,
// or with failure_reply when the body throws.
void answer_from_body(CallPtr call, std::function<nlohmann::ordered_json()> body,
                      nlohmann::ordered_json failure_reply);

// The text arguments of a call named by keys, read in that order, for binding to names:
//   auto args = take_texts(*call, {"task", "text"});
//   if (!args) return;
//   auto& [task, text] = *args;
// On the first one that is missing or not a string the call is rejected with arg_text's text and
// nothing is given.
template <std::size_t N>
std::optional<std::array<std::string, N>> take_texts(Call& call, const char* const (&keys)[N]) {
  std::array<std::string, N> out;
  for (std::size_t i = 0; i < N; ++i) {
    auto v = arg_text(call.payload(), call.name(), keys[i]);
    if (!v) {
      call.reject(v.error());
      return std::nullopt;
    }
    out[i] = std::move(*v);
  }
  return out;
}

// Appends "{log_word} {text}" to the session log.
void log_command_line(const char* log_word, std::string_view text);

// The shape of a blocking command of one text argument: reads the argument `key` (rejecting the
// call without it), logs "{log_word} {text}" unless log_word is null, and answers with the text
// body(text) returns, run on the blocking pool; "Thread error" when the body throws.
template <class Body>
void blocking_text_command(CallPtr call, const char* key, const char* log_word, Body body) {
  auto arg = take_texts(*call, {key});
  if (!arg) return;
  std::string text = std::move((*arg)[0]);
  if (log_word) log_command_line(log_word, text);
  answer_from_body(
      std::move(call),
      [text = std::move(text), body = std::move(body)] { return nlohmann::ordered_json(body(text)); },
      kThreadError);
}

}  // namespace ost
