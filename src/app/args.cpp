/*
 * Turns a command's JSON payload into typed arguments whose rejections share one shape: arg_error
 * puts the key and command in front of a reason, and json_type_error gives that reason when a
 * value has the wrong JSON type. Both readers treat a payload that is not an object as lacking the
 * key, so arg_text refuses it and arg_opt_u64 gives no value.
 */
#include "app/args.hpp"

#include <fmt/format.h>

namespace ost {

static std::string arg_error(std::string_view command, std::string_view key,
                             std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

std::string json_type_error(const nlohmann::json& v, std::string_view expected) {
  std::string what;
  // Scalars are quoted with their value, while arrays and objects are named only by kind; strings
  // go through dump, so they appear in JSON quotes and escaped, e.g. string "x".
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      what = "null";
      break;
    case nlohmann::json::value_t::boolean:
      what = fmt::format("boolean `{}`", v.get<bool>());
      break;
    // Signed and unsigned integers both read "integer", so the text does not show how the value
    // was stored.
    case nlohmann::json::value_t::number_integer:
      what = fmt::format("integer `{}`", v.get<std::int64_t>());
      break;
    case nlohmann::json::value_t::number_unsigned:
      what = fmt::format("integer `{}`", v.get<std::uint64_t>());
      break;
    case nlohmann::json::value_t::number_float:
      what = fmt::format("floating point `{}`", v.get<double>());
      break;
    case nlohmann::json::value_t::string:
      what = fmt::format("string {}", v.dump());
      break;
    case nlohmann::json::value_t::array:
      what = "sequence";
      break;
    case nlohmann::json::value_t::object:
      what = "map";
      break;
    default:
      what = "value";
      break;
  }
  return fmt::format("invalid type: {}, expected {}", what, expected);
}

std::expected<std::string, std::string> arg_text(const nlohmann::json& payload,
                                                 std::string_view command, std::string_view key) {
  if (!payload.is_object() || !payload.contains(key))
    return std::unexpected(
        arg_error(command, key, fmt::format("command {} missing required key {}", command, key)));
  const auto& v = payload.at(std::string(key));
  if (!v.is_string())
    return std::unexpected(arg_error(command, key, json_type_error(v, "a string")));
  return v.get<std::string>();
}

std::expected<std::optional<std::uint64_t>, std::string> arg_opt_u64(const nlohmann::json& payload,
                                                                     std::string_view command,
                                                                     std::string_view key) {
  if (!payload.is_object() || !payload.contains(key)) return std::optional<std::uint64_t>{};
  const auto& v = payload.at(std::string(key));
  if (v.is_null()) return std::optional<std::uint64_t>{};
  // The unsigned check must come first, because is_number_integer is also true for unsigned
  // values; a signed but non-negative integer is accepted below.
  if (v.is_number_unsigned()) return std::optional<std::uint64_t>{v.get<std::uint64_t>()};
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0)
    return std::optional<std::uint64_t>{static_cast<std::uint64_t>(v.get<std::int64_t>())};
  // Only negative integers reach here, e.g. -3 gives "invalid value: integer `-3`, expected u64".
  if (v.is_number_integer())  // negative
    return std::unexpected(
        arg_error(command, key,
                  fmt::format("invalid value: integer `{}`, expected u64", v.get<std::int64_t>())));
  // Fractions, strings, booleans and containers end here, e.g. 1.5 gives "invalid type: floating
  // point `1.5`, expected u64".
  return std::unexpected(arg_error(command, key, json_type_error(v, "u64")));
}

}  // namespace ost
