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

// Reads the named text arguments in order; on the first failure rejects the call.
template <std::size_t N>
bool read_texts(Call& call, std::string_view command, const std::array<const char*, N>& keys,
                std::array<std::string, N>& out) {
  for (std::size_t i = 0; i < N; ++i) {
    auto v = arg_text(call.payload(), command, keys[i]);
    if (!v) {
      call.reject(v.error());
      return false;
    }
    out[i] = std::move(*v);
  }
  return true;
}

// The reply value of a list of records (its objects' keys come out sorted).
nlohmann::ordered_json list_reply(nlohmann::ordered_json list) { return list; }

void cmd_set_model(CallPtr call) {
  auto model = arg_text(call->payload(), "set_model", "model");
  if (!model) return call->reject(model.error());
  call->resolve(pv::set_model(*model));
}

void cmd_check_gpu_status(CallPtr call) { call->resolve(pv::to_json(pv::probe_gpu_status())); }

void cmd_ai_agent(CallPtr call) {
  std::array<std::string, 2> a;
  if (!read_texts(*call, "ai_agent", std::array{"task", "text"}, a)) return;
  append_session_log(fmt::format("> [Agent] {} ({}B)", a[0], a[1].size()));
  answer_from_body(
      std::move(call), [a = std::move(a)] { return json(pv::ai_agent_body(a[0], a[1])); },
      kThreadError);
}

void cmd_ai_chat(CallPtr call) {
  auto message = arg_text(call->payload(), "ai_chat", "message");
  if (!message) return call->reject(message.error());
  append_session_log(fmt::format("> {}", *message));
  answer_from_body(
      std::move(call), [m = std::move(*message)] { return json(pv::ai_chat_body(m)); },
      kThreadError);
}

void cmd_ai_chat_provider(CallPtr call) {
  std::array<std::string, 4> a;
  if (!read_texts(*call, "ai_chat_provider", std::array{"message", "provider", "apiKey", "model"},
                  a))
    return;
  std::string_view message = a[0];
  append_session_log(
      fmt::format("> [{}] {}", a[1], message.substr(0, floor_char_boundary(message, 50))));
  answer_from_body(
      std::move(call),
      [a = std::move(a)] { return json(pv::ai_chat_provider_body(a[0], a[1], a[3], a[2])); },
      kThreadError);
}

void cmd_pull_model(CallPtr call) {
  auto model = arg_text(call->payload(), "pull_model", "model");
  if (!model) return call->reject(model.error());
  append_session_log(fmt::format("> pull_model {}", *model));
  answer_from_body(
      std::move(call), [m = std::move(*model)] { return json(pv::pull_model_body(m)); },
      kThreadError);
}

void cmd_image_analyze(CallPtr call) {
  auto path = arg_text(call->payload(), "image_analyze", "path");
  if (!path) return call->reject(path.error());
  append_session_log(fmt::format("> image {}", *path));
  answer_from_body(
      std::move(call), [p = std::move(*path)] { return json(pv::image_analyze_body(p)); },
      kThreadError);
}

void cmd_list_models(CallPtr call) {
  append_session_log("> list_models");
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
  answer_from_body(
      std::move(call), [] { return json(pv::check_ollama_body()); }, "Error");
}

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

std::span<const Command> provider_commands() { return kCommands; }

}  // namespace ost
