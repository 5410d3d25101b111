#pragma once
// Helpers shared by the index tests: build an index from texts and make it the held one.
#include <filesystem>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "indexer/index.hpp"

namespace ost::test {

using Docs = std::vector<std::pair<std::string, std::string>>;

inline DocumentIndex make_index(const Docs& docs) {
  DocumentIndex index;
  for (const auto& [path, text] : docs) add_document(index, path, text);
  return index;
}

inline void hold(std::optional<DocumentIndex> index) {
  INDEX.with([&](std::optional<DocumentIndex>& held) { held = std::move(index); });
}

// A fresh folder under the system's temporary folder, removed with the object.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::random_device rd;
    path = std::filesystem::temp_directory_path() /
           ("ost-index-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(path);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string file(const std::string& name) const { return (path / name).string(); }
};

}  // namespace ost::test
