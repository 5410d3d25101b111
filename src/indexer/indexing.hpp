#pragma once
// Building the index from a folder in the background: one run at a time, on its own thread and
// its own copy of the index, published and saved when it ends.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "indexer/index.hpp"

namespace ost {

inline constexpr std::uintmax_t kOfficeSizeLimit = 20'000'000;
inline constexpr std::size_t kEmbedBatch = 64;
inline constexpr std::size_t kEmbedChars = 512;

using KnownPaths = std::unordered_set<std::string, SeededHash, std::equal_to<>>;

// Claims the run and starts the indexing thread; answers "Indexing started: {}",
// "Indexing already in progress" or "Path not found: {}".
std::string start_indexing(const std::string& path);
std::string index_start_body(std::string path);

// The body of the indexing thread: walk, graph, vectors, publish, save, and clear INDEXING.
void run_indexing(std::string path, std::optional<DocumentIndex> start);

// Walks a folder depth first and adds a document for every accepted file not yet known.
void index_directory(const std::filesystem::path& dir, DocumentIndex& index,
                     const KnownPaths& known);

// Whether the walk takes a file of this name and size.
bool accepted_file(const std::filesystem::path& path, std::uintmax_t size);

std::string indexing_status();

}  // namespace ost
