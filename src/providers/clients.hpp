#pragma once
// Blocking chat clients: one prompt as a single user turn, the whole answer back. Each call makes
// its own HTTP client (5 s to connect, 120 s to receive the reply body) and keeps no state.
// The error text carries the client's prefix, e.g. "Ollama error: timeout: connect".
#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "http/client.hpp"

namespace ost::providers {

inline constexpr http::Limits kChatLimits{
    .connect = std::chrono::seconds(5), .receive_body = std::chrono::seconds(120), .headers = {}};

// POST {ollama}/api/generate with {"model","prompt","stream":false}; the answer is "response".
std::expected<std::string, std::string> ollama_generate(std::string_view prompt,
                                                        std::string_view model);

// POST to url (the full endpoint, used unchanged); Authorization "Bearer {key}" only when the key
// is not empty. The answer is choices[0].message.content.
std::expected<std::string, std::string> openai_chat(std::string_view prompt,
                                                    std::string_view api_key,
                                                    std::string_view model, std::string url);

// POST {anthropic}/v1/messages; x-api-key is always sent. The answer is content[0].text.
std::expected<std::string, std::string> claude_chat(std::string_view prompt,
                                                    std::string_view api_key,
                                                    std::string_view model);

// The answer each client takes from a reply body: the string at its path when the body is JSON
// that has one there, or else the body itself.
std::string ollama_reply_answer(std::string body);
std::string openai_reply_answer(std::string body);
std::string claude_reply_answer(std::string body);

// The body openai_chat and claude_chat send:
// {"max_tokens":2048,"messages":[{"content":prompt,"role":"user"}],"model":model}.
nlohmann::json chat_request_body(std::string_view prompt, std::string_view model);

}  // namespace ost::providers
