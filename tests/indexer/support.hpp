#pragma once
// Helpers shared by the index tests: build an index from texts and make it the held one.
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "indexer/index.hpp"
#include "support/temp_dir.hpp"

namespace ost::test {

inline DocumentIndex make_index(const std::vector<std::pair<std::string, std::string>>& docs) {
  DocumentIndex index;
  for (const auto& [path, text] : docs) add_document(index, path, text);
  return index;
}

inline void hold(std::optional<DocumentIndex> index) {
  INDEX.with([&](std::optional<DocumentIndex>& held) { held = std::move(index); });
}

}  // namespace ost::test
