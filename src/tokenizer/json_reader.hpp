#pragma once
// Reads a tokenizer.json text into a JSON document, except the model's vocabulary object and merge
// list, which are read straight into flat lists: building a document for their hundreds of
// thousands of entries would dominate the load time.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tokenizer/components.hpp"

namespace ost::tok {

struct TokenizerJson {
  json doc;  // without model.vocab / model.merges when those are in tables
  ModelTables tables;
};

Result<TokenizerJson> read_tokenizer_json(std::string_view text);

}  // namespace ost::tok
