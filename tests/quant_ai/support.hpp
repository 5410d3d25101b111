#pragma once
// Temp folders, the engine's reference models and helpers shared by the runner's tests.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "common/files.hpp"
#include "common/paths.hpp"
#include "common/session_log.hpp"
#include "support/session_log.hpp"
#include "support/temp_dir.hpp"

namespace ost::test {

namespace fs = std::filesystem;

inline void touch(const fs::path& p, const std::string& bytes = "") {
  ASSERT_TRUE(write_file(p, bytes).has_value()) << p;
}

// The engine's reference data: small LLaMA models with random weights and one tokenizer file.
inline std::optional<fs::path> engine_fixtures() {
  const fs::path dir = OST_ENGINE_FIXTURES;
  if (!fs::exists(dir / "tiny" / "tiny-F32.gguf") || !fs::exists(dir / "tokenizer.json"))
    return std::nullopt;
  return dir;
}

#define OST_NEED_ENGINE_FIXTURES(var)                          \
  auto var##_opt = ::ost::test::engine_fixtures();          \
  if (!var##_opt) GTEST_SKIP() << "engine fixtures not found"; \
  const std::filesystem::path var = *var##_opt

// Puts a model of the fixtures into folder (as a link) with the tokenizer beside it.
inline fs::path place_model(const fs::path& fixtures, const std::string& rel,
                            const fs::path& folder, bool with_tokenizer = true) {
  fs::create_directories(folder);
  fs::path target = folder / fs::path(rel).filename();
  fs::create_symlink(fixtures / rel, target);
  if (with_tokenizer && !fs::exists(folder / "tokenizer.json"))
    fs::create_symlink(fixtures / "tokenizer.json", folder / "tokenizer.json");
  return target;
}

inline fs::path models_folder() { return data_dir() / "models"; }

}  // namespace ost::test
