/*
 * Resolves the data and logs folders, beside the executable (found through /proc/self/exe) unless
 * a state root was set, and creates them on each request.
 */
#include "common/paths.hpp"

#include <mutex>
#include <system_error>

namespace ost {
namespace fs = std::filesystem;

namespace {

std::mutex root_lock;
// Empty: next to the executable.
fs::path& state_root() {
  static fs::path* root = new fs::path();  // never destroyed: read until the process ends
  return *root;
}

fs::path made(const char* name) {
  fs::path base;
  {
    std::lock_guard lock(root_lock);
    base = state_root();
  }
  // The root is copied under the lock, so creating the folders below never holds it; a failure to
  // create is ignored and the path is still returned.
  fs::path p = (base.empty() ? exe_dir() : base) / name;
  std::error_code ec;
  fs::create_directories(p, ec);
  return p;
}

}  // namespace

fs::path exe_dir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty() || !exe.has_parent_path()) return fs::path(".");
  fs::path parent = exe.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

fs::path data_dir() { return made("data"); }
fs::path logs_dir() { return made("logs"); }

void set_state_root(fs::path root) {
  std::lock_guard lock(root_lock);
  state_root() = std::move(root);
}

}  // namespace ost
