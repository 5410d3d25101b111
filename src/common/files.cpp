/*
 * Holds file helpers: a whole-file read and write through stdio, and a replace that writes a
 * pid-named temporary beside the target, syncs it and renames it over the target. A sweep deletes
 * the temporaries of processes that no longer run. temporary_beside and temporary_pid share the
 * "{name}.{pid}.tmp" form, so the sweep matches only names that replace_file makes.
 */
#include "common/files.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>
#include <system_error>

namespace ost {

namespace {
struct FileCloser {
  // fclose's result is ignored, so write_file checks its fflush instead.
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;
// This reads errno at the moment of the call, so it must run before any later call can change
// errno.
std::string sys_error() { return std::strerror(errno); }

std::filesystem::path temporary_beside(const std::filesystem::path& path, pid_t pid) {
  std::filesystem::path tmp = path;
  // For example, "data/cmd_history.txt" with pid 4321 becomes "data/cmd_history.txt.4321.tmp".
  tmp += "." + std::to_string(pid) + ".tmp";
  return tmp;
}

// The pid of a temporary of path named "{name}.{pid}.tmp", or 0 when the name is not one.
pid_t temporary_pid(std::string_view name, std::string_view base) {
  constexpr std::string_view kSuffix = ".tmp";
  // The length test requires at least one character between the dot and ".tmp": with base "a.txt",
  // "a.txt.12.tmp" gives the digits "12".
  if (name.size() <= base.size() + 1 + kSuffix.size() || !name.starts_with(base) ||
      name[base.size()] != '.' || !name.ends_with(kSuffix))
    return 0;
  std::string_view digits =
      name.substr(base.size() + 1, name.size() - base.size() - 1 - kSuffix.size());
  pid_t pid = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  // Non-digits, trailing characters, overflow, zero and negative values all give 0, so no such
  // name counts as a temporary.
  if (ec != std::errc() || end != digits.data() + digits.size() || pid <= 0) return 0;
  return pid;
}
}  // namespace

std::expected<std::string, std::string> read_file(const std::filesystem::path& path) {
  File f(std::fopen(path.c_str(), "rb"));
  if (!f) return std::unexpected(sys_error());
  std::string out;
  char buf[1 << 16];
  for (;;) {
    std::size_t n = std::fread(buf, 1, sizeof buf, f.get());
    out.append(buf, n);
    // A short read ends the loop at end of file or on error, and ferror below tells the two apart;
    // an empty file gives "".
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

std::expected<void, std::string> replace_file(const std::filesystem::path& path,
                                              std::string_view bytes) {
  const std::filesystem::path tmp = temporary_beside(path, ::getpid());
  // O_TRUNC overwrites any leftover temporary of this same pid; 0666 is reduced by the umask.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(sys_error());
  auto fail = [&](bool close_it) -> std::expected<void, std::string> {
    // errno is captured before close and unlink can overwrite it.
    std::string why = sys_error();
    if (close_it) ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(std::move(why));
  };
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      // An interrupted write is retried, and a partial write advances p so the rest is written
      // next.
      if (errno == EINTR) continue;
      return fail(true);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  // Syncing before the rename means that, after a crash, the path holds either the old content or
  // the whole new content.
  if (::fsync(fd) != 0) return fail(true);
  // A failed close has already released fd, so it is not closed again.
  if (::close(fd) != 0) return fail(false);
  // The temporary sits in the target's directory, so rename stays on one file system and swaps the
  // file in one step.
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(false);
  return {};
}

void remove_stale_temporaries(const std::filesystem::path& path) {
  std::error_code ec;
  const std::string base = path.filename().string();
  std::filesystem::path dir = path.parent_path();
  // A bare file name has no parent path, so the current directory is searched.
  if (dir.empty()) dir = ".";
  // Any iteration error, including a missing directory, ends the sweep quietly.
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const pid_t pid = temporary_pid(name, base);
    if (pid == 0) continue;
    // A process that still runs (ours included) may be writing it right now.
    if (pid != ::getpid() && ::kill(pid, 0) != 0 && errno == ESRCH) {
      std::error_code ignored;
      std::filesystem::remove(it->path(), ignored);
    }
  }
}

}  // namespace ost
