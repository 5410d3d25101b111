#pragma once
// Temp folders, the engine's reference models and helpers shared by the runner's tests.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <random>
#include <string>

#include "common/files.hpp"
#include "common/paths.hpp"
#include "common/session_log.hpp"

namespace ost::testing {

namespace fs = std::filesystem;

// A fresh folder under the system temp folder, removed with its contents at the end of scope.
class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ =
        fs::temp_directory_path() / ("ost-quant-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

inline void touch(const fs::path& p, const std::string& bytes = "") {
  ASSERT_TRUE(write_file(p, bytes).has_value()) << p;
}

// The engine's reference data: small LLaMA models with random weights and one tokenizer file.
inline std::optional<fs::path> engine_fixtures() {
  fs::path dir = "/work/shared/fixtures/engine";
  if (const char* env = std::getenv("OSTRELLE_ENGINE_FIXTURES")) dir = env;
  if (!fs::exists(dir / "tiny" / "tiny-F32.gguf") || !fs::exists(dir / "tokenizer.json"))
    return std::nullopt;
  return dir;
}

#define OST_NEED_ENGINE_FIXTURES(var)                          \
  auto var##_opt = ::ost::testing::engine_fixtures();          \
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
inline fs::path session_log_path() { return logs_dir() / kSessionLogName; }

}  // namespace ost::testing
