#include "app/startup.hpp"

#include "app/history.hpp"
#include "common/paths.hpp"
#include "common/session_log.hpp"

namespace ost {

extern const unsigned char kIndexHtml[];
extern const std::size_t kIndexHtmlSize;

void auto_load_index() {
  // The index loader takes this step over once the document index is built.
}

void prepare_startup() {
  data_dir();
  load_history_file();
  auto_load_index();
  append_session_log(kSessionBanner);
}

AssetTable frontend_assets() {
  return AssetTable{
      {"/index.html", std::string_view(reinterpret_cast<const char*>(kIndexHtml), kIndexHtmlSize)}};
}

}  // namespace ost
