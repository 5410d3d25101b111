#pragma once
// Helpers shared by the index tests: build an index from texts, make it the held one, and compare
// search hits with the sources and scores expected.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "indexer/index.hpp"
#include "indexer/search.hpp"
#include "support/temp_dir.hpp"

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

struct Expected {
  std::string source;
  float score;
};

inline void expect_hits(const std::vector<SearchHit>& hits, const std::vector<Expected>& want,
                        const std::string& what) {
  ASSERT_EQ(hits.size(), want.size()) << what;
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(hits[i].source, want[i].source) << what << " #" << i;
    EXPECT_EQ(hits[i].score, want[i].score) << what << " #" << i;
  }
}

}  // namespace ost::test
