#pragma once
// The index file: "OIDX", a document count, then each document's path and text with their lengths
// (all integers unsigned 32-bit little-endian).
#include <optional>
#include <string>
#include <string_view>

#include "indexer/index.hpp"

namespace ost {

inline constexpr const char* kNoIndexToSave = "No index to save";
inline constexpr const char* kInvalidIndexFile = "Invalid index file";
inline constexpr const char* kAutoIndexFileName = "auto_index.oidx";

// The whole file image of an index.
std::string encode_index_file(const DocumentIndex& index);

// The index an image describes: complete records only, at most the count it states. No value when
// the image is shorter than 8 bytes or lacks the magic.
std::optional<DocumentIndex> decode_index_file(std::string_view bytes);
// The same, built on `workers` threads (0: one per core, fewer for a small file).
std::optional<DocumentIndex> decode_index_file(std::string_view bytes, unsigned workers);

// Writes the held index to path through a temporary file in the same folder that replaces the
// target only once it is complete. Answers "No index to save", "Index saved: {} docs, {}KB" or
// "Save failed: {}".
std::string save_index(const std::string& path);

// Reads and parses path without the lock, then swaps the new index in. Answers
// "Load failed: {}", "Invalid index file" or "Index loaded: {} docs". Only a regular file is read
// ("Load failed: Not a regular file" otherwise), and only as many bytes as it had when opened.
std::string load_index(const std::string& path);

// data/auto_index.oidx next to the executable; makes the data folder.
std::string auto_index_path();

}  // namespace ost
