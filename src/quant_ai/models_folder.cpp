/*
 * Lists the .gguf files of the models folder under data_dir, tags each by a quantization digit
 * found in its name, and picks a default by a preference key. list_gguf_models gives the
 * name-sorted entries that default_gguf_model, quant_list_body and quantai_default_body all build
 * on. quant_models_dir creates the folder on every call.
 */
#include "quant_ai/models_folder.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include "common/paths.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"

namespace fs = std::filesystem;

namespace ost {

nlohmann::json to_json(const GgufListItem& item) {
  // A two-element array, not an object.
  return nlohmann::json::array({item.label, item.size});
}

fs::path quant_models_dir() {
  fs::path dir = data_dir() / "models";
  std::error_code ec;
  // A creation error is dropped through ec, and the path is returned anyway.
  fs::create_directories(dir, ec);
  return dir;
}

std::string quant_tag(const fs::path& path) {
  const std::string name = lower_text(lossy_utf8(path.filename().native()));
  // The pattern order decides, not the position in the name: "mix-q8_0-q4.gguf" tags "Q4".
  for (const char* pattern : {"q2", "q3", "q4", "q5", "q6", "q8"}) {
    if (name.find(pattern) != std::string::npos) return {'Q', pattern[1]};
  }
  return "GGUF";
}

QuantPreference quant_preference(std::string_view name) {
  std::string lower = lower_text(name);
  auto has = [&](const char* s) { return lower.find(s) != std::string::npos; };
  // Names with none of these, including q2, q3 and q6 ones, rank 5; "llama-Q4_K_M" ranks 0.
  int rank = 5;
  if (has("q4_k_m"))
    rank = 0;
  else if (has("q4_k_s"))
    rank = 1;
  else if (has("q4"))
    rank = 2;
  else if (has("q5"))
    rank = 3;
  else if (has("q8"))
    rank = 4;
  // Within a rank, the shorter name wins, then the smaller lower-cased name.
  return {rank, name.size(), std::move(lower)};
}

std::vector<GgufModelFile> list_gguf_models(const fs::path& folder) {
  std::vector<GgufModelFile> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path path = folder / it->path().filename();
    // extension() is empty for a name whose only dot leads it, as wanted.
    if (path.extension().native() != ".gguf") continue;
    struct stat st {};
    // When stat fails, the entry is still listed, with size 0.
    const std::uint64_t size = ::stat(path.c_str(), &st) == 0 ? st.st_size : 0;
    out.push_back(GgufModelFile{lossy_utf8(path.stem().native()), lossy_utf8(path.native()),
                                size_text(size), quant_tag(path)});
  }
  // Byte-wise order of the stems, with equal stems keeping their directory order.
  std::stable_sort(out.begin(), out.end(),
                   [](const GgufModelFile& a, const GgufModelFile& b) { return a.name < b.name; });
  return out;
}

std::optional<GgufModelFile> default_gguf_model(const fs::path& folder) {
  std::vector<GgufModelFile> models = list_gguf_models(folder);
  if (models.empty()) return std::nullopt;
  std::vector<std::pair<QuantPreference, std::size_t>> keys;
  keys.reserve(models.size());
  for (std::size_t i = 0; i < models.size(); ++i)
    keys.emplace_back(quant_preference(models[i].name), i);
  // Ties keep the name order, which the index breaks.
  auto best = std::min_element(keys.begin(), keys.end());
  return std::move(models[best->second]);
}

std::optional<GgufModelFile> find_default_model() { return default_gguf_model(quant_models_dir()); }

std::vector<GgufListItem> quant_list_body() {
  std::vector<GgufListItem> items;
  for (GgufModelFile& m : list_gguf_models(quant_models_dir()))
    items.push_back({fmt::format("{} [{}]", m.name, m.quant), std::move(m.size)});
  return items;
}

std::string quantai_default_body() {
  auto m = find_default_model();
  if (!m) return kNoGgufModels;
  return fmt::format("Default QuantAI: {} [{}] \u2014 {}", m->name, m->quant, m->size);
}

}  // namespace ost
