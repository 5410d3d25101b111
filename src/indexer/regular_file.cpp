#include "indexer/regular_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ost {

namespace {

// Opens path, checks it and reads at most the size it had then into the buffer that make(size)
// gives; the buffer is cut to what was read.
template <class Buffer, class Make>
std::expected<Buffer, std::string> read_checked(const std::filesystem::path& path,
                                                std::uint64_t max_size, Make&& make) {
  // Without O_NONBLOCK, opening a FIFO waits for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::unexpected(std::string(std::strerror(errno)));
  if (S_ISDIR(st.st_mode)) return std::unexpected(std::string(std::strerror(EISDIR)));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string(kNotRegularFile));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > max_size || size > std::string().max_size())
    return std::unexpected(std::string(std::strerror(EFBIG)));
  Buffer out = make(static_cast<std::size_t>(size));
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::read(fd, out.data() + got, size - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::string(std::strerror(errno)));
    }
    if (n == 0) break;  // the file shrank since it was opened
    got += static_cast<std::size_t>(n);
  }
  if constexpr (requires { out.shrink(got); })
    out.shrink(got);
  else
    out.resize(got);
  return out;
}

}  // namespace

std::expected<std::string, std::string> read_regular_file(const std::filesystem::path& path,
                                                          std::uint64_t max_size) {
  return read_checked<std::string>(path, max_size,
                                   [](std::size_t size) { return std::string(size, '\0'); });
}

std::expected<PageBuffer, std::string> read_regular_file_large(const std::filesystem::path& path,
                                                                std::uint64_t max_size) {
  return read_checked<PageBuffer>(path, max_size,
                                   [](std::size_t size) { return PageBuffer(size); });
}

}  // namespace ost
