#pragma once
// Reading a command's named arguments from its JSON payload.
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace ost {

// A required text: present and a JSON string. The error is the whole rejection text
// "invalid args `{key}` for command `{command}`: {reason}".
std::expected<std::string, std::string> arg_text(const nlohmann::json& payload,
                                                 std::string_view command, std::string_view key);

// An optional unsigned integer: absent or null give no value; negatives, fractions and other
// JSON types are refused.
std::expected<std::optional<std::uint64_t>, std::string> arg_opt_u64(const nlohmann::json& payload,
                                                                     std::string_view command,
                                                                     std::string_view key);

// The JSON reader's text for a value of the wrong type, e.g.
// "invalid type: integer `5`, expected a string".
std::string json_type_error(const nlohmann::json& value, std::string_view expected);

}  // namespace ost
