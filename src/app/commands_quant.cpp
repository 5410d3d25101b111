// The local model runner's commands: chat, default model, model list, loading and status, with the
// back-end aliases of the last three.
#include <array>
#include <optional>
#include <string>

#include "app/args.hpp"
#include "app/dispatch.hpp"
#include "quant_ai/chat.hpp"
#include "quant_ai/model_slot.hpp"
#include "quant_ai/models_folder.hpp"

namespace ost {
namespace {

using nlohmann::json;

// Lists the models folder on the blocking pool; an empty list when the listing threw.
void quant_list_blocking(CallPtr call) {
  answer_from_body(
      std::move(call),
      [] {
        json items = json::array();
        for (const GgufListItem& item : quant_list_body()) items.push_back(to_json(item));
        return items;
      },
      json::array());
}

void cmd_quantai_chat(CallPtr call) {
  auto args = take_texts(*call, {"message"});
  if (!args) return;
  auto& [message] = *args;
  auto max_tokens = arg_opt_u64(call->payload(), call->name(), "maxTokens");
  if (!max_tokens) return call->reject(max_tokens.error());
  answer_from_body(
      std::move(call),
      [message = std::move(message), max_tokens = *max_tokens] {
        return json(quantai_chat_body(message, max_tokens));
      },
      kThreadError);
}

void cmd_quantai_default(CallPtr call) {
  answer_from_body(
      std::move(call), [] { return json(quantai_default_body()); }, kThreadError);
}

void cmd_quantai_list(CallPtr call) { quant_list_blocking(std::move(call)); }

// Loads the model at path on the blocking pool and answers with the load's text, or with
// "Thread error" when the load threw.
void cmd_quantai_load_model(CallPtr call) {
  blocking_text_command(std::move(call), "path", nullptr, quant_load_body);
}

// Runs on the runtime's worker, not on the blocking pool: it waits there while a generation holds
// the model slot.
void cmd_quantai_status(CallPtr call) {
  std::optional<std::string> text;
  try {
    text = quant_status_text();
  } catch (...) {
    // A slot left poisoned by a failed holder: answer as a failed body does instead of letting
    // the exception take the worker thread (and the process) down.
  }
  call->resolve(text ? json(std::move(*text)) : json(kThreadError));
}

constexpr std::array kCommands{
    Command{"quantai_chat", true, cmd_quantai_chat},
    Command{"quantai_default", true, cmd_quantai_default},
    Command{"quantai_list", true, cmd_quantai_list},
    Command{"quantai_load_model", true, cmd_quantai_load_model},
    Command{"quantai_status", true, cmd_quantai_status},
    Command{"quant_list", true, cmd_quantai_list},
    Command{"quant_load", true, cmd_quantai_load_model},
    Command{"quant_status", true, cmd_quantai_status},
};

}  // namespace

std::span<const Command> quant_commands() { return kCommands; }

}  // namespace ost
