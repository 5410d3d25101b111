#include "common/paths.hpp"

#include <system_error>

namespace ost {
namespace fs = std::filesystem;

fs::path exe_dir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty() || !exe.has_parent_path()) return fs::path(".");
  fs::path parent = exe.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

static fs::path made(const char* name) {
  fs::path p = exe_dir() / name;
  std::error_code ec;
  fs::create_directories(p, ec);
  return p;
}

fs::path data_dir() { return made("data"); }
fs::path logs_dir() { return made("logs"); }

}  // namespace ost
