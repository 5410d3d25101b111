/*
 * Builds compact JSON by walking objects and arrays itself, so that every floating-point number at
 * any depth passes the float check below; keys and all other leaves come from nlohmann's dump.
 */
#include "common/json_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace ost {

namespace {

template <class Json>
std::string leaf(const Json& v) {
  // Invalid UTF-8 in a string is replaced, not thrown.
  return v.dump(-1, ' ', false, Json::error_handler_t::replace);
}

template <class Json>
void write(const Json& v, std::string& out) {
  switch (v.type()) {
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, item] : v.items()) {
        if (!first) out += ',';
        first = false;
        out += leaf(Json(key));
        out += ':';
        write(item, out);
      }
      out += '}';
      return;
    }
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ',';
        first = false;
        write(item, out);
      }
      out += ']';
      return;
    }
    case Json::value_t::number_float: {
      const double d = v.template get<double>();
      const float f = static_cast<float>(d);
      // Keeps the float's shortest decimal only if it parses back to exactly d: the double 0.1
      // gives "0.1", while the double of 0.1f reads back differently and goes to dump; infinities,
      // NaN and doubles beyond float range go there too.
      if (std::isfinite(d) && std::isfinite(f)) {
        char buf[32];
        auto r = std::to_chars(buf, buf + sizeof buf, f);
        std::string text(buf, r.ptr);
        if (std::strtod(text.c_str(), nullptr) == d) {
          out += text;
          return;
        }
      }
      out += leaf(v);
      return;
    }
    default:
      out += leaf(v);
  }
}

}  // namespace

std::string json_text(const nlohmann::json& value) {
  std::string out;
  write(value, out);
  return out;
}

std::string json_text(const nlohmann::ordered_json& value) {
  std::string out;
  write(value, out);
  return out;
}

}  // namespace ost
