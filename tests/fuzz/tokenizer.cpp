// tokenizer.json loading, encoding and decoding. An input is a tokenizer.json, a NUL byte, and a
// text: the text is encoded (with and without special tokens), the ids decoded back, and ids
// taken from the text's bytes (mostly unknown ones) decoded too.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "tokenizer/tokenizer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view all(reinterpret_cast<const char*>(data), size);
  const size_t nul = all.find('\0');
  const std::string_view json = all.substr(0, nul);
  const std::string_view text = nul == std::string_view::npos ? "" : all.substr(nul + 1);
  auto tok = ost::tokenizer_from_json(json);
  if (!tok) return 0;
  for (bool special : {true, false}) {
    auto ids = ost::tokenizer_encode(**tok, text, special);
    if (!ids) continue;
    (void)ost::tokenizer_decode(**tok, *ids, true);
    (void)ost::tokenizer_decode(**tok, *ids, false);
  }
  std::vector<uint32_t> raw(text.size() / 2);
  for (size_t i = 0; i < raw.size(); ++i) {
    uint16_t v;
    std::memcpy(&v, text.data() + 2 * i, 2);
    raw[i] = v;
  }
  (void)ost::tokenizer_decode(**tok, raw, false);
  return 0;
}
