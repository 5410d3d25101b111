/*
 * Runs the start-up steps in order: data folder, history, an index auto-load when its file exists,
 * and then the session banner.
 */
#include "app/startup.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include "app/history.hpp"
#include "common/files.hpp"
#include "common/paths.hpp"
#include "common/session_log.hpp"
#include "indexer/index_file.hpp"

namespace ost {

void auto_load_index() {
  const std::string path = auto_index_path();
  // What a save that died half-way left beside the file.
  remove_stale_temporaries(path);
  struct stat meta;
  // stat serves only as an existence test; any failure skips the load silently.
  if (::stat(path.c_str(), &meta) != 0) return;
  fmt::print(stderr, "[Indexer] Auto-load: {}\n", load_index(path));
}

void prepare_startup() {
  // Called only for its effect, ahead of the steps that use the folder.
  data_dir();
  load_history_file();
  auto_load_index();
  append_session_log(kSessionBanner);
}

}  // namespace ost
