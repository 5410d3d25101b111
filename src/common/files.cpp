#include "common/files.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace ost {

namespace {
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;
std::string sys_error() { return std::strerror(errno); }
}  // namespace

std::expected<std::string, std::string> read_file(const std::filesystem::path& path) {
  File f(std::fopen(path.c_str(), "rb"));
  if (!f) return std::unexpected(sys_error());
  std::string out;
  char buf[1 << 16];
  for (;;) {
    std::size_t n = std::fread(buf, 1, sizeof buf, f.get());
    out.append(buf, n);
    if (n < sizeof buf) break;
  }
  if (std::ferror(f.get())) return std::unexpected(sys_error());
  return out;
}

std::expected<void, std::string> write_file(const std::filesystem::path& path,
                                            std::string_view bytes) {
  File f(std::fopen(path.c_str(), "wb"));
  if (!f) return std::unexpected(sys_error());
  if (std::fwrite(bytes.data(), 1, bytes.size(), f.get()) != bytes.size())
    return std::unexpected(sys_error());
  if (std::fflush(f.get()) != 0) return std::unexpected(sys_error());
  return {};
}

}  // namespace ost
