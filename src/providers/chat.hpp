#pragma once
// Chats: a message to the provider the page chose, and the plain chat with the Ollama server.
#include <expected>
#include <string>
#include <string_view>

namespace ost::providers {

// The message alone when the reference text is empty, else the message behind a reference block.
std::string reference_prompt(std::string_view reference, std::string_view message);

// The endpoint of a "local" chat: the base address (trailing "/" removed) with
// "/v1/chat/completions", or the first local server's when the base is empty.
std::string local_chat_url(std::string_view base);

// Sends the message, with reference text from the document index in front of it, to the
// provider ("local", "ollama", "openai", "claude", or "quantai" and its alias "quant"). For
// "local" the api_key carries the server's base address. Every failure is a reply text.
std::string ai_chat_provider_body(const std::string& message, const std::string& provider,
                                  const std::string& model, const std::string& api_key);

// The QuantAI branch of a provider chat: loads the default model when the slot is empty,
// generates up to 100 tokens from the message alone, and retries once on the CPU when the GPU
// lacks an operation.
std::string quantai_provider_reply(const std::string& message);

// The reply of the CPU retry of a QuantAI generation.
std::string cpu_fallback_reply(const std::expected<std::string, std::string>& result);

// The message to the Ollama server with the detected model (or the fallback), no reference text.
std::string ai_chat_body(const std::string& message);

}  // namespace ost::providers
