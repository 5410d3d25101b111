#pragma once
// Building the index from a folder in the background: one run at a time, on its own thread and
// its own copy of the index, published and saved when it ends. The run is a job: it can be asked
// to stop and waited for.
#include <filesystem>
#include <optional>
#include <stop_token>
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
// "Indexing already in progress" or "Path not found: {}". A run that was stopped but is still
// finishing (awaiting a batch of vectors, publishing, saving) is waited for first, so the new run
// starts from the index that one published and no document is lost between them.
std::string start_indexing(const std::string& path);
std::string index_start_body(std::string path);

// index_stop: clears INDEXING and asks the running run, if any, to end at its next check.
void stop_indexing();

// Returns once no indexing run is going (at once when none is).
void wait_indexing();

// The body of the indexing thread: walk, graph, vectors, publish, save, and clear INDEXING. The
// walk and the embedding step end early once stop is requested.
void run_indexing(std::string path, std::optional<DocumentIndex> start, std::stop_token stop = {});

// Walks a folder depth first and adds a document for every accepted file not yet known.
void index_directory(const std::filesystem::path& dir, DocumentIndex& index,
                     const KnownPaths& known, std::stop_token stop = {});

// Whether the walk takes a file of this name and size.
bool accepted_file(const std::filesystem::path& path, std::uintmax_t size);

std::string indexing_status();

}  // namespace ost
