// The local model runner's commands: the model list (and its back-end alias) and the default model.
#include <array>

#include "app/args.hpp"
#include "app/dispatch.hpp"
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

void cmd_quantai_default(CallPtr call) {
  answer_from_body(
      std::move(call), [] { return json(quantai_default_body()); }, kThreadError);
}

void cmd_quantai_list(CallPtr call) { quant_list_blocking(std::move(call)); }

constexpr std::array kCommands{
    Command{"quantai_default", true, cmd_quantai_default},
    Command{"quantai_list", true, cmd_quantai_list},
    Command{"quant_list", true, cmd_quantai_list},
};

}  // namespace

std::span<const Command> quant_commands() { return kCommands; }

}  // namespace ost
