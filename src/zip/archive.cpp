/*
 * Reads entries of a ZIP archive from a regular file using positioned reads. open finds the end of
 * central directory record near the end of the file, follows the ZIP64 locator when one is
 * present, and parses the whole central directory into Entry values kept by the Archive. find
 * looks an entry up by name and rejects encrypted or unsupported ones. read locates the data
 * through the entry's local header, decodes it and checks its size and CRC-32. The Archive owns
 * the descriptor and closes it on destruction; moving transfers it.
 */
#include "zip/archive.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "common/utf8.hpp"
#include "zip/decode.hpp"

namespace ost::zip {

namespace {

using Error = std::unexpected<std::string>;

constexpr std::uint32_t kLocalSig = 0x04034b50;
constexpr std::uint32_t kCentralSig = 0x02014b50;
constexpr std::uint32_t kEndSig = 0x06054b50;
constexpr std::uint32_t kEnd64Sig = 0x06064b50;
constexpr std::uint32_t kLocator64Sig = 0x07064b50;
// These are the fixed sizes, without any variable-length name, extra or comment fields, of the
// local header, central directory entry, end record, ZIP64 end record and ZIP64 locator.
constexpr std::size_t kLocalSize = 30;
constexpr std::size_t kCentralSize = 46;
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kEnd64Size = 56;
constexpr std::size_t kLocator64Size = 20;
// This is the largest comment an end record's 16-bit length field can declare, and it bounds how
// far back from the end of the file the record can sit.
constexpr std::size_t kMaxComment = 0xffff;
constexpr std::uint16_t kZip64Extra = 0x0001;
constexpr std::uint16_t kFlagStrongEncryption = 0x0040;
constexpr std::uint16_t kFlagLzmaEndMarker = 0x0002;

const char* const kNotZip = "not a ZIP archive";

Error damaged_directory(const char* what) {
  return Error(fmt::format("damaged ZIP central directory: {}", what));
}

// Little-endian fields of a byte buffer; the caller checks the bounds.
class Fields {
 public:
  Fields(std::string_view s, std::size_t at = 0) : s_(s), at_(at) {}
  // Assembles bytes least significant first, so 50 4b 03 04 reads as 0x04034b50, which is
  // kLocalSig. The cursor then advances by the width read.
  std::uint64_t le(int bytes) {
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i)
      v |= std::uint64_t{static_cast<std::uint8_t>(s_[at_ + i])} << (8 * i);
    at_ += bytes;
    return v;
  }
  std::uint16_t u16() { return static_cast<std::uint16_t>(le(2)); }
  std::uint32_t u32() { return static_cast<std::uint32_t>(le(4)); }
  std::uint64_t u64() { return le(8); }
  void skip(std::size_t n) { at_ += n; }
  std::size_t at() const { return at_; }

 private:
  std::string_view s_;
  std::size_t at_;
};

std::uint32_t sig_at(std::string_view s, std::size_t at) { return Fields(s, at).u32(); }

// Reads exactly n bytes at offset, looping over short reads and retrying on EINTR. Reaching end of
// file before n bytes is an error. pread leaves the descriptor's own file offset untouched.
std::expected<std::string, std::string> pread_all(int fd, std::uint64_t offset, std::uint64_t n) {
  std::string out(n, '\0');
  std::size_t done = 0;
  while (done < n) {
    ssize_t got = ::pread(fd, out.data() + done, n - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return Error(fmt::format("read error: {}", std::strerror(errno)));
    if (got == 0) return Error("read error: the file ended early");
    done += static_cast<std::size_t>(got);
  }
  return out;
}

std::string shown(std::string_view name) { return lossy_utf8(name); }

struct Directory {
  std::uint64_t entries = 0;
  std::uint64_t size = 0;
  std::uint64_t offset = 0;
  std::uint64_t end = 0;  // where the directory must end: the first end record
};

// Finds the end of central directory record (searching back over a comment of up to 64 KiB),
// and the ZIP64 end record when the locator before it points to one.
std::expected<Directory, std::string> find_directory(int fd, std::uint64_t file_size) {
  if (file_size < kEndSize) return Error(kNotZip);
  // The end record is 22 bytes plus a comment of at most 65535 bytes, so it must lie within the
  // last 65557 bytes, or within the whole file if that is smaller.
  std::uint64_t tail_size = std::min<std::uint64_t>(file_size, kEndSize + kMaxComment);
  std::uint64_t tail_at = file_size - tail_size;
  auto tail = pread_all(fd, tail_at, tail_size);
  if (!tail) return Error(tail.error());

  // The record whose comment reaches exactly to the end of the file; failing that, the last one
  // whose comment fits (the file may carry bytes after the archive).
  std::size_t found = std::string::npos, loose = std::string::npos;
  // Scans backwards, starting at the last offset where a full 22-byte record fits.
  for (std::size_t i = tail->size() - kEndSize + 1; i-- > 0;) {
    if (sig_at(*tail, i) != kEndSig) continue;
    // The comment length is stored at byte 20 of the record.
    std::size_t comment = Fields(*tail, i + 20).u16();
    if (i + kEndSize + comment == tail->size()) {
      found = i;
      break;
    }
    if (i + kEndSize + comment < tail->size() && loose == std::string::npos) loose = i;
  }
  if (found == std::string::npos) found = loose;
  if (found == std::string::npos) return Error(kNotZip);

  // After the signature come this disk, the directory's disk, entries on this disk (skipped),
  // total entries, directory size and directory offset.
  Fields end(*tail, found + 4);
  std::uint16_t disk = end.u16(), dir_disk = end.u16();
  end.skip(2);
  Directory d;
  d.entries = end.u16();
  d.size = end.u32();
  d.offset = end.u32();
  // This is the absolute position of the end record, and the directory must finish before it.
  d.end = tail_at + found;

  // A ZIP64 locator, if there is one, occupies the 20 bytes just before the end record.
  if (d.end >= kLocator64Size) {
    auto loc = pread_all(fd, d.end - kLocator64Size, kLocator64Size);
    if (!loc) return Error(loc.error());
    if (sig_at(*loc, 0) == kLocator64Sig) {
      Fields l(*loc, 4);
      std::uint32_t end64_disk = l.u32();
      std::uint64_t end64_at = l.u64();
      std::uint32_t disks = l.u32();
      if (end64_disk != 0 || disks > 1) return Error("multi-volume archives are not supported");
      // The 56-byte ZIP64 end record must fit between its stated offset and the locator. The test
      // subtracts instead of adding, so a huge offset cannot wrap around.
      if (end64_at > d.end - kLocator64Size || d.end - kLocator64Size - end64_at < kEnd64Size)
        return damaged_directory("ZIP64 end record out of place");
      auto rec = pread_all(fd, end64_at, kEnd64Size);
      if (!rec) return Error(rec.error());
      if (sig_at(*rec, 0) != kEnd64Sig) return damaged_directory("ZIP64 end record missing");
      // Offset 16 skips the signature, the 8-byte record size and two version fields. Then come
      // two disk numbers, entries on this disk (skipped), total entries, size and offset.
      Fields e(*rec, 16);
      // The ZIP64 record's disk numbers replace the 16-bit ones from the plain end record.
      disk = 0;
      dir_disk = 0;
      if (e.u32() != 0 || e.u32() != 0) return Error("multi-volume archives are not supported");
      e.skip(8);
      d.entries = e.u64();
      d.size = e.u64();
      d.offset = e.u64();
      // The directory must now end before the ZIP64 record rather than before the plain end
      // record.
      d.end = end64_at;
    }
  }
  if (disk != 0 || dir_disk != 0) return Error("multi-volume archives are not supported");
  // The directory must lie wholly between its offset and d.end. The check is written without a sum
  // so it cannot overflow.
  if (d.offset > d.end || d.size > d.end - d.offset)
    return damaged_directory("directory out of place");
  return d;
}

// Replaces the 32-bit fields that say "see the ZIP64 extra field" by the values found there.
std::expected<void, std::string> apply_zip64(Entry& e, std::string_view extra, bool need_size,
                                             bool need_csize, bool need_offset) {
  if (!need_size && !need_csize && !need_offset) return {};
  // An extra field is a sequence of blocks, each with an id, a length and data. The ZIP64 block
  // carries 64-bit values only for the fields marked 0xffffffff, in the order size, compressed
  // size, offset. If only compressed size and offset are marked, the block needs 16 bytes and its
  // first value is the compressed size.
  for (std::size_t at = 0; at + 4 <= extra.size();) {
    Fields f(extra, at);
    std::uint16_t id = f.u16();
    std::size_t len = f.u16();
    // A block that runs past the end of the extra field stops the search, which then reports the
    // ZIP64 field as missing.
    if (at + 4 + len > extra.size()) break;
    if (id == kZip64Extra) {
      std::size_t need = 8 * (need_size + need_csize + need_offset);
      if (len < need) return damaged_directory("ZIP64 extra field too short");
      if (need_size) e.size = f.u64();
      if (need_csize) e.compressed_size = f.u64();
      if (need_offset) e.header_offset = f.u64();
      return {};
    }
    at += 4 + len;
  }
  return damaged_directory("ZIP64 extra field missing");
}

std::expected<std::vector<Entry>, std::string> read_entries(int fd, const Directory& d) {
  auto dir = pread_all(fd, d.offset, d.size);
  if (!dir) return Error(dir.error());
  std::vector<Entry> entries;
  // Each entry takes at least 46 bytes, so the directory size caps the reservation whatever count
  // the end record claims.
  entries.reserve(std::min<std::uint64_t>(d.entries, d.size / kCentralSize));
  std::size_t at = 0;
  for (std::uint64_t i = 0; i < d.entries; ++i) {
    // Before each 46-byte fixed part is read, the bounds are checked by subtracting from the
    // buffer size.
    if (dir->size() - at < kCentralSize) return damaged_directory("fewer entries than declared");
    Fields f(*dir, at);
    if (f.u32() != kCentralSig) return damaged_directory("bad entry signature");
    f.skip(4);  // versions
    Entry e;
    e.flags = f.u16();
    e.method = f.u16();
    f.skip(4);  // time and date
    e.crc32 = f.u32();
    std::uint32_t csize = f.u32(), size = f.u32();
    std::size_t name_len = f.u16(), extra_len = f.u16(), comment_len = f.u16();
    std::uint16_t disk = f.u16();
    f.skip(6);  // attributes
    std::uint32_t offset = f.u32();
    if (dir->size() - at - kCentralSize < name_len + extra_len + comment_len)
      return damaged_directory("entry runs past the directory");
    e.name = dir->substr(at + kCentralSize, name_len);
    e.size = size;
    e.compressed_size = csize;
    e.header_offset = offset;
    std::string_view extra = std::string_view(*dir).substr(at + kCentralSize + name_len, extra_len);
    if (auto r =
            apply_zip64(e, extra, size == 0xffffffff, csize == 0xffffffff, offset == 0xffffffff);
        !r)
      return Error(r.error());
    // Disk 0 and the ZIP64 marker 0xffff are accepted; any other disk number is refused.
    if (disk != 0 && disk != 0xffff) return Error("multi-volume archives are not supported");
    entries.push_back(std::move(e));
    // The next entry starts after this one's name, extra and comment. Any bytes after the declared
    // number of entries are ignored.
    at += kCentralSize + name_len + extra_len + comment_len;
  }
  return entries;
}

}  // namespace

Archive::Archive(int fd, std::uint64_t file_size, std::vector<Entry> entries)
    : fd_(fd), file_size_(file_size), entries_(std::move(entries)) {}

// The moved-from archive is left holding -1, so its destructor closes nothing.
Archive::Archive(Archive&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      file_size_(other.file_size_),
      entries_(std::move(other.entries_)) {}

Archive& Archive::operator=(Archive&& other) noexcept {
  if (this != &other) {
    // Closes the descriptor it held before taking over the other one's.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    file_size_ = other.file_size_;
    entries_ = std::move(other.entries_);
  }
  return *this;
}

Archive::~Archive() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<Archive, std::string> Archive::open(const std::filesystem::path& path) {
  // Non-blocking so that a named pipe is refused below instead of waiting for a writer; reads
  // of a regular file are not affected.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Error(fmt::format("cannot open the archive: {}", std::strerror(errno)));
  // Owns the descriptor until the archive does.
  Archive archive(fd, 0, {});
  struct stat st {};
  if (::fstat(fd, &st) != 0)
    return Error(fmt::format("cannot open the archive: {}", std::strerror(errno)));
  // Only regular files are accepted, and the size from fstat bounds every later read.
  if (!S_ISREG(st.st_mode)) return Error("cannot open the archive: not a regular file");
  archive.file_size_ = static_cast<std::uint64_t>(st.st_size);
  auto dir = find_directory(fd, archive.file_size_);
  if (!dir) return Error(dir.error());
  auto entries = read_entries(fd, *dir);
  if (!entries) return Error(entries.error());
  archive.entries_ = std::move(*entries);
  return archive;
}

std::expected<Entry, std::string> Archive::find(std::string_view name) const {
  // A linear search: with duplicate names, the first entry in directory order is returned, as a
  // copy.
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&](const Entry& e) { return e.name == name; });
  if (it == entries_.end()) return Error(fmt::format("no entry named {}", shown(name)));
  // The entry is refused if either the general encryption test or the strong-encryption flag bit
  // says it is encrypted.
  if (it->encrypted() || (it->flags & kFlagStrongEncryption))
    return Error(fmt::format("entry {} is encrypted", shown(name)));
  if (!method_supported(it->method))
    return Error(
        fmt::format("entry {} uses unsupported compression method {}", shown(name), it->method));
  return *it;
}

std::expected<std::string, std::string> Archive::read(const Entry& entry) const {
  auto fail = [&](std::string_view why) {
    return Error(fmt::format("entry {}: {}", shown(entry.name), why));
  };
  if (entry.encrypted() || (entry.flags & kFlagStrongEncryption)) return fail("encrypted");
  if (!method_supported(entry.method))
    return fail(fmt::format("unsupported compression method {}", entry.method));
  // Checked by subtraction, so a header_offset near the maximum cannot wrap around.
  if (entry.header_offset > file_size_ || file_size_ - entry.header_offset < kLocalSize)
    return fail("local header out of place");
  auto local = pread_all(fd_, entry.header_offset, kLocalSize);
  if (!local) return fail(local.error());
  if (sig_at(*local, 0) != kLocalSig) return fail("bad local header signature");
  // The local header's own name and extra lengths place the data; sizes and CRC come from the
  // central directory, which is complete even when the local header defers them to a data
  // descriptor after the data.
  Fields f(*local, 26);
  // The name and extra lengths sit at bytes 26–29 of the local header.
  std::uint64_t name_len = f.u16(), extra_len = f.u16();
  std::uint64_t data_at = entry.header_offset + kLocalSize + name_len + extra_len;
  if (data_at > file_size_ || file_size_ - data_at < entry.compressed_size)
    return fail("data runs past the end of the archive");
  auto data = pread_all(fd_, data_at, entry.compressed_size);
  if (!data) return fail(data.error());
  // decode receives the declared size and whether flag bit 1, the LZMA end-marker bit, is set.
  auto out = decode(entry.method, *data, entry.size, entry.flags & kFlagLzmaEndMarker);
  if (!out) return fail(out.error());
  // The output must have exactly the declared size. Only then is its CRC-32, computed by zlib from
  // an initial value of 0, compared with the directory's.
  if (out->size() != entry.size) return fail("data decodes to less than the declared size");
  std::uint32_t crc = static_cast<std::uint32_t>(
      crc32_z(0, reinterpret_cast<const Bytef*>(out->data()), out->size()));
  if (crc != entry.crc32) return fail("CRC-32 mismatch");
  return out;
}

std::expected<std::string, std::string> Archive::read_text(const Entry& entry) const {
  auto out = read(entry);
  if (!out) return out;
  // Adds a UTF-8 check on top of read and returns the bytes unchanged.
  if (!valid_utf8(*out))
    return Error(fmt::format("entry {}: content is not valid UTF-8", shown(entry.name)));
  return out;
}

}  // namespace ost::zip
