#pragma once
// A fresh folder of the test's own under the system's temporary folder.
#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <system_error>

namespace ost::test {

// Made on construction with a name no other test process picks, removed with its contents when
// the object goes.
class TempDir {
 public:
  explicit TempDir(std::string_view tag = "ost-test") {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() /
            (std::string(tag) + "-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }
  // The path of name inside, as text.
  std::string file(std::string_view name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace ost::test
