#pragma once
// The one command handler: routes a page call by name to its command.
#include <span>
#include <string_view>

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

}  // namespace ost
