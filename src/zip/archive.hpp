#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace ost::zip {

// One file of an archive, as its central directory describes it.
struct Entry {
  std::string name;  // the stored name, byte for byte
  std::uint16_t method = 0;
  std::uint16_t flags = 0;
  std::uint32_t crc32 = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t size = 0;  // uncompressed
  std::uint64_t header_offset = 0;

  bool encrypted() const { return flags & 0x0001; }
};

// A ZIP archive opened for reading. The archive keeps its file open for as long as it lives
// and closes it when destroyed; every read goes to the file (nothing is cached but the central
// directory).
//
// Failures come in two kinds, one per step: `find` fails when an entry cannot be read at all
// (missing, encrypted, or compressed with a method this reader does not decode), and
// `read`/`read_text` fail when an entry that should be readable is not (a read error, damaged
// data, a CRC-32 mismatch, a size other than declared, or for text, content that is not UTF-8).
class Archive {
 public:
  // Opens the file and reads its central directory. A file that is not a ZIP archive, or whose
  // directory is damaged, is a failure.
  static std::expected<Archive, std::string> open(const std::filesystem::path& path);

  Archive(Archive&& other) noexcept;
  Archive& operator=(Archive&& other) noexcept;
  Archive(const Archive&) = delete;
  Archive& operator=(const Archive&) = delete;
  ~Archive();

  // The first entry whose name is exactly `name`, when it can be decoded.
  std::expected<Entry, std::string> find(std::string_view name) const;
  // The entry's whole content, checked against its declared size and CRC-32.
  std::expected<std::string, std::string> read(const Entry& entry) const;
  // read(), and the content must be valid UTF-8 (a byte-order mark is kept).
  std::expected<std::string, std::string> read_text(const Entry& entry) const;

 private:
  Archive(int fd, std::uint64_t file_size, std::vector<Entry> entries);

  int fd_ = -1;
  std::uint64_t file_size_ = 0;
  std::vector<Entry> entries_;
};

}  // namespace ost::zip
