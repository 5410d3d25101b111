#pragma once
// Compact JSON text of a value, as nlohmann's dump(), except that a floating-point number that
// holds a 32-bit float's shortest decimal (as scores do) is written as exactly that decimal:
// 0.13194326 rather than 0.13194326000000001. Every number still reads back as the same value.
#include <nlohmann/json.hpp>
#include <string>

namespace ost {

std::string json_text(const nlohmann::json& value);
// The same for a value whose objects keep their keys in insertion order.
std::string json_text(const nlohmann::ordered_json& value);

}  // namespace ost
