/*
 * Picks a page file's media type from the end of its path; matching is case-sensitive, so ".HTML"
 * gets octet-stream.
 */
#include "app/page_files.hpp"

namespace ost {

std::string_view page_media_type(std::string_view path) {
  if (path.ends_with(".html")) return "text/html";
  if (path.ends_with(".css")) return "text/css";
  if (path.ends_with(".js")) return "text/javascript";
  return "application/octet-stream";
}

}  // namespace ost
