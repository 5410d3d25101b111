#pragma once
// The models folder: its GGUF files with their size texts and quantization tags, and the choice of
// the default model.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace ost {

inline constexpr const char* kNoGgufModels = "No GGUF models found";

struct GgufModelFile {
  std::string name;   // the file stem
  std::string path;   // the folder as passed joined with the file name
  std::string size;   // size_text of the byte length
  std::string quant;  // quant_tag of the path
};

// One element of the model list reply: "{name} [{quant}]" and the size text.
struct GgufListItem {
  std::string label;
  std::string size;
};

// ["label", "size"].
nlohmann::json to_json(const GgufListItem& item);

// data/models, made with its parents on every call (a failure to make it is ignored).
std::filesystem::path quant_models_dir();

// "Q2", "Q3", "Q4", "Q5", "Q6" or "Q8": the first of "q2" .. "q8" (in that order) that the
// lower-cased file name contains; "GGUF" when it has none.
std::string quant_tag(const std::filesystem::path& path);

// The preference key of a model name, smaller first: (rank, byte length, lower-cased name).
using QuantPreference = std::tuple<int, std::size_t, std::string>;
QuantPreference quant_preference(std::string_view name);

// The entries of folder whose extension is exactly "gguf", in byte-wise name order. An unreadable
// folder lists as empty; an unreadable entry is skipped.
std::vector<GgufModelFile> list_gguf_models(const std::filesystem::path& folder);

// The most preferred model of the folder, or none.
std::optional<GgufModelFile> default_gguf_model(const std::filesystem::path& folder);

// default_gguf_model of the models folder (made first).
std::optional<GgufModelFile> find_default_model();

// The blocking body of the model list command: the models folder (made first) as list items.
std::vector<GgufListItem> quant_list_body();

// The reply of the default-model command.
std::string quantai_default_body();

}  // namespace ost
