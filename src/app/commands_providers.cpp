// The commands of the AI providers: chats, agent tasks, Ollama models, local servers, the status
// lamps and image description.
#include <fmt/format.h>

#include <array>

#include "app/args.hpp"
#include "app/dispatch.hpp"
#include "common/session_log.hpp"
#include "common/utf8.hpp"
#include "providers/agents.hpp"
#include "providers/chat.hpp"
#include "providers/lamps.hpp"
#include "providers/local_servers.hpp"
#include "providers/ollama.hpp"

namespace ost {
namespace {

using nlohmann::json;
namespace pv = providers;

// The reply value of a list of records (its objects' keys come out sorted).
nlohmann::ordered_json list_reply(nlohmann::ordered_json list) { return list; }

// Registered as synchronous, so set_model runs on the dispatching thread; a missing or non-string
// "model" rejects the call and nothing is set.
void cmd_set_model(CallPtr call) {
  auto args = take_texts(*call, {"model"});
  if (!args) return;
  auto& [model] = *args;
  call->resolve(pv::set_model(model));
}

// Synchronous: the probe runs on the dispatching thread, and its JSON form is the reply.
void cmd_check_gpu_status(CallPtr call) { call->resolve(pv::to_json(pv::probe_gpu_status())); }

void cmd_ai_agent(CallPtr call) {
  auto args = take_texts(*call, {"task", "text"});
  if (!args) return;
  auto& [task, text] = *args;
  // Only the task and the text's byte count are logged, not the text: task "summarize" with 1200
  // bytes gives "> [Agent] summarize (1200B)".
  append_session_log(fmt::format("> [Agent] {} ({}B)", task, text.size()));
  answer_from_body(
      std::move(call),
      [task = std::move(task), text = std::move(text)] {
        return json(pv::ai_agent_body(task, text));
      },
      kThreadError);
}

void cmd_ai_chat(CallPtr call) {
  blocking_text_command(std::move(call), "message", ">", pv::ai_chat_body);
}

void cmd_ai_chat_provider(CallPtr call) {
  auto args = take_texts(*call, {"message", "provider", "apiKey", "model"});
  if (!args) return;
  auto& [message, provider, api_key, model] = *args;
  // Logs the provider and a prefix of the message whose length floor_char_boundary(message, 50)
  // gives; the key and the model stay out of the log.
  append_session_log(fmt::format("> [{}] {}", provider,
                                 std::string_view(message).substr(
                                     0, floor_char_boundary(message, 50))));
  answer_from_body(
      std::move(call),
      [message = std::move(message), provider = std::move(provider), api_key = std::move(api_key),
       model = std::move(model)] {
        // The body takes model before api_key, unlike the order in which the arguments are read.
        return json(pv::ai_chat_provider_body(message, provider, model, api_key));
      },
      kThreadError);
}

void cmd_pull_model(CallPtr call) {
  blocking_text_command(std::move(call), "model", "> pull_model", pv::pull_model_body);
}

void cmd_image_analyze(CallPtr call) {
  blocking_text_command(std::move(call), "path", "> image", pv::image_analyze_body);
}

void cmd_list_models(CallPtr call) {
  append_session_log("> list_models");
  // If the listing throws, the reply is an empty array rather than "Thread error", so the page
  // always gets a list.
  answer_from_body(
      std::move(call), [] { return list_reply(pv::to_json(pv::list_models_body())); },
      json::array());
}

void cmd_list_local_servers(CallPtr call) {
  append_session_log("> list_local_servers");
  answer_from_body(
      std::move(call), [] { return list_reply(pv::to_json(pv::list_local_servers_body())); },
      json::array());
}

void cmd_check_ollama(CallPtr call) {
  // On a throw this command answers "Error", not kThreadError.
  answer_from_body(
      std::move(call), [] { return json(pv::check_ollama_body()); }, "Error");
}

// The async flag decides where dispatch runs the handler: set_model and check_gpu_status run in
// place, and the rest run as worker tasks.
constexpr std::array kCommands{
    Command{"set_model", false, cmd_set_model},
    Command{"check_gpu_status", false, cmd_check_gpu_status},
    Command{"ai_agent", true, cmd_ai_agent},
    Command{"ai_chat", true, cmd_ai_chat},
    Command{"ai_chat_provider", true, cmd_ai_chat_provider},
    Command{"pull_model", true, cmd_pull_model},
    Command{"list_models", true, cmd_list_models},
    Command{"check_ollama", true, cmd_check_ollama},
    Command{"list_local_servers", true, cmd_list_local_servers},
    Command{"image_analyze", true, cmd_image_analyze},
};

}  // namespace

// The span views the static table, so it stays valid for the whole run.
std::span<const Command> provider_commands() { return kCommands; }

}  // namespace ost
