// The shell's own synchronous commands: log, version and history.
#include <array>

#include "app/args.hpp"
#include "app/dispatch.hpp"
#include "app/history.hpp"

namespace ost {
namespace {

void cmd_read_log(CallPtr call) {
  // The count is optional: when it is absent, read_log shows 50 lines, and a value that is not a
  // number rejects the call.
  auto lines = arg_opt_u64(call->payload(), "read_log", "lines");
  if (!lines) return call->reject(lines.error());
  call->resolve(read_log(*lines));
}

void cmd_get_version(CallPtr call) { call->resolve(get_version()); }

void cmd_add_history(CallPtr call) {
  auto args = take_texts(*call, {"cmd"});
  if (!args) return;
  auto& [cmd] = *args;
  add_history(std::move(cmd));
  // The reply is null even when the file write failed, because add_history drops write errors.
  call->resolve(nullptr);
}

void cmd_get_history(CallPtr call) { call->resolve(get_history()); }

// All four commands are synchronous, so each runs on the thread that dispatched the call.
constexpr std::array kCommands{
    Command{"read_log", false, cmd_read_log},
    Command{"get_version", false, cmd_get_version},
    Command{"add_history", false, cmd_add_history},
    Command{"get_history", false, cmd_get_history},
};

}  // namespace

std::span<const Command> shell_commands() { return kCommands; }

}  // namespace ost
