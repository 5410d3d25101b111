#pragma once
// Writing tasks over a document text on the Ollama server, with fixed Korean prompts.
#include <cstddef>
#include <string>
#include <string_view>

namespace ost::providers {

// The longest text a task sends, in UTF-8 bytes.
inline constexpr std::size_t kAgentTextLimit = 6000;

// The prompt for the task over the text (the text already cut).
std::string agent_prompt(std::string_view task, std::string_view text);

// Cuts the text, builds the prompt and runs it with the detected model (or the fallback).
std::string ai_agent_body(const std::string& task, const std::string& text);

}  // namespace ost::providers
