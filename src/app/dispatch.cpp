/*
 * Finds a command by name in the four subsystem tables and runs it, either in place or as a worker
 * task. Also moves a command's body onto the blocking pool and resolves the call from what it
 * returns. A shared state object carries the call and the result from the body to the completion
 * callback.
 */
#include "app/dispatch.hpp"

#include <fmt/format.h>

#include <array>
#include <memory>

#include "app/runtime.hpp"
#include "common/session_log.hpp"

namespace ost {

std::string not_found_text(std::string_view name) {
  return fmt::format("Command {} not found", name);
}

static const Command* find_command(std::string_view name) {
  // The tables are searched in this order and the first match wins, so a name repeated in a later
  // table is never reached.
  const std::span<const Command> tables[] = {shell_commands(), provider_commands(),
                                             quant_commands(), index_commands()};
  for (auto table : tables)
    for (const Command& c : table)
      if (c.name == name) return &c;
  return nullptr;
}

bool dispatch_command(CallPtr& call) {
  const Command* c = find_command(call->name());
  // The call is moved from only when a command matches; on false the caller still owns it and can
  // reject it.
  if (!c) return false;
  if (!c->async) {
    c->handler(std::move(call));
  } else {
    auto handler = c->handler;
    // std::function needs a copyable callable: carry the call in a shared holder.
    auto holder = std::make_shared<CallPtr>(std::move(call));
    spawn_task([handler, holder] { handler(std::move(*holder)); });
  }
  return true;
}

void answer_from_body(CallPtr call, std::function<nlohmann::ordered_json()> body,
                      nlohmann::ordered_json failure_reply) {
  struct State {
    CallPtr call;
    nlohmann::ordered_json result;
  };
  // Both lambdas share this state: the body writes result, and done reads it after the body has
  // finished on the same pool thread.
  auto st = std::make_shared<State>();
  st->call = std::move(call);
  run_on_blocking_pool([st, body = std::move(body)] { st->result = body(); },
                       [st, failure = std::move(failure_reply)](bool ok) {
                         // A thrown body leaves result unset, so failure_reply is sent in its
                         // place.
                         st->call->resolve(ok ? std::move(st->result) : failure);
                       });
}

void log_command_line(const char* log_word, std::string_view text) {
  append_session_log(fmt::format("{} {}", log_word, text));
}

}  // namespace ost
