/*
 * Sends one prompt to Ollama, an OpenAI-style endpoint or Claude, and returns the answer text.
 * Each client builds an http::Request with kChatLimits and hands it to exchange. exchange sends
 * the request, reads the whole body and passes it to pick_answer, together with a path function
 * that knows where that service puts its answer. The path functions walk the parsed reply through
 * member and first, which give null at any missing step. pick_answer then falls back to the raw
 * body instead of failing.
 */
#include "providers/clients.hpp"

#include <fmt/format.h>

#include "http/services.hpp"

namespace ost::providers {
namespace {

using nlohmann::json;

// Failure formats, each with one {} slot that receives the transport or read error.
struct ClientTexts {
  const char* send_failure;
  const char* read_failure;
};

// The string at path in the parsed reply, or the reply text itself when there is none.
using AnswerPath = const json* (*)(const json&);

std::string pick_answer(std::string body, AnswerPath answer) {
  // Parsing is told not to throw. A malformed body becomes null, so the path function sees a value
  // it can walk and returns null.
  json parsed = json::parse(body, nullptr, false);
  if (parsed.is_discarded()) parsed = nullptr;
  const json* found = answer(parsed);
  // An answer that is present but not a string, e.g. {"response":5}, also yields the whole body.
  if (found && found->is_string()) return found->get<std::string>();
  return body;
}

// Sends the request, reads the reply whole and picks the answer.
std::expected<std::string, std::string> exchange(const http::Request& request,
                                                 const ClientTexts& texts, AnswerPath answer) {
  auto reply = http::send(request);
  // The format strings are runtime values, so fmt::runtime is needed and no compile-time check
  // applies.
  if (!reply) return std::unexpected(fmt::format(fmt::runtime(texts.send_failure), reply.error()));
  auto text = http::read_text(*reply);
  if (!text) return std::unexpected(fmt::format(fmt::runtime(texts.read_failure), text.error()));
  return pick_answer(std::move(*text), answer);
}

// Null-tolerant lookup: a null or non-object input gives null, so lookups chain without checks in
// between.
const json* member(const json* v, const char* key) {
  if (!v || !v->is_object()) return nullptr;
  auto it = v->find(key);
  return it == v->end() ? nullptr : &*it;
}

// The first element of a non-empty array; null for anything else.
const json* first(const json* v) {
  if (!v || !v->is_array() || v->empty()) return nullptr;
  return &(*v)[0];
}

const json* ollama_answer(const json& r) { return member(&r, "response"); }
const json* openai_answer(const json& r) {
  // Reads choices[0].message.content, with the calls nested from the inside out.
  return member(member(first(member(&r, "choices")), "message"), "content");
}
const json* claude_answer(const json& r) { return member(first(member(&r, "content")), "text"); }

}  // namespace

std::string ollama_reply_answer(std::string body) {
  return pick_answer(std::move(body), ollama_answer);
}
std::string openai_reply_answer(std::string body) {
  return pick_answer(std::move(body), openai_answer);
}
std::string claude_reply_answer(std::string body) {
  return pick_answer(std::move(body), claude_answer);
}

json chat_request_body(std::string_view prompt, std::string_view model) {
  return json{{"max_tokens", 2048},
              {"messages", json::array({json{{"content", prompt}, {"role", "user"}}})},
              {"model", model}};
}

std::expected<std::string, std::string> ollama_generate(std::string_view prompt,
                                                        std::string_view model) {
  // With stream false the server answers with one JSON object rather than a line per chunk, which
  // is the shape ollama_answer reads.
  json body{{"model", model}, {"prompt", prompt}, {"stream", false}};
  http::Request request{.method = "POST",
                        .url = http::ollama_base() + "/api/generate",
                        .headers = {{"Content-Type", "application/json"}},
                        .body = http::compact_json(body),
                        .limits = kChatLimits};
  return exchange(request, {"Ollama error: {}", "Read error: {}"}, ollama_answer);
}

std::expected<std::string, std::string> openai_chat(std::string_view prompt,
                                                    std::string_view api_key,
                                                    std::string_view model, std::string url) {
  http::Headers headers{{"Content-Type", "application/json"}};
  // The header is left out for an empty key, so a local server can be reached without one.
  if (!api_key.empty()) headers.emplace_back("Authorization", fmt::format("Bearer {}", api_key));
  http::Request request{.method = "POST",
                        .url = std::move(url),
                        .headers = std::move(headers),
                        .body = http::compact_json(chat_request_body(prompt, model)),
                        .limits = kChatLimits};
  return exchange(request, {"API error: {}", "Read: {}"}, openai_answer);
}

std::expected<std::string, std::string> claude_chat(std::string_view prompt,
                                                    std::string_view api_key,
                                                    std::string_view model) {
  http::Request request{.method = "POST",
                        .url = http::anthropic_base() + "/v1/messages",
                        .headers = {{"x-api-key", std::string(api_key)},
                                    {"anthropic-version", "2023-06-01"},
                                    {"Content-Type", "application/json"}},
                        .body = http::compact_json(chat_request_body(prompt, model)),
                        .limits = kChatLimits};
  return exchange(request, {"Claude error: {}", "Read: {}"}, claude_answer);
}

}  // namespace ost::providers
