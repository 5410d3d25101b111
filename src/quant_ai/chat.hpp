#pragma once
// The QuantAI chat: the model in the slot (or the default model, loaded first) answers a message
// with reference text from the document index in front of it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ost {

inline constexpr std::uint64_t kDefaultMaxTokens = 100;

// The blocking body of the QuantAI chat command: loads the default model when the slot is empty,
// puts reference text from the document index in front of the message, and answers with the
// generated text or an error text. No max_tokens means 100.
std::string quantai_chat_body(std::string_view message, std::optional<std::uint64_t> max_tokens);

}  // namespace ost
