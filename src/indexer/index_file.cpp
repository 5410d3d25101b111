#include "indexer/index_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <vector>
#include <filesystem>
#include <limits>

#include "common/files.hpp"
#include "common/paths.hpp"
#include "common/utf8.hpp"
#include "indexer/parallel.hpp"
#include "indexer/regular_file.hpp"

namespace ost {
namespace fs = std::filesystem;

namespace {

constexpr char kMagic[4] = {'O', 'I', 'D', 'X'};

void put_u32(std::string& out, std::uint32_t v) {
  char b[4] = {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
               static_cast<char>(v >> 24)};
  out.append(b, 4);
}

std::uint32_t get_u32(std::string_view bytes, std::uint64_t off) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + off);
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

// The bytes as UTF-8 text in out, every ill-formed sequence replaced by U+FFFD; a plain copy
// for the usual well-formed text, checked eight ASCII bytes at a time.
void as_utf8(std::string_view s, std::string& out) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    if (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, p + i, 8);
      if ((w & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    char32_t c;
    const std::size_t len = utf8_sequence(p + i, n - i, c);
    if (len == 0) {
      out = lossy_utf8(s);
      return;
    }
    i += len;
  }
  out.assign(s);
}

// Lengths and the count are stored in 32 bits; a larger index cannot be written faithfully.
std::optional<std::string> too_large(const DocumentIndex& index) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
  if (index.doc_count > kMax)
    return fmt::format("{} documents do not fit in an index file", index.doc_count);
  for (const auto& d : index.docs)
    if (d.path.size() > kMax || d.text.size() > kMax)
      return fmt::format("document {} is too large for an index file", d.path);
  return std::nullopt;
}

}  // namespace

std::string encode_index_file(const DocumentIndex& index) {
  std::size_t size = 8;
  for (const auto& d : index.docs) size += 8 + d.path.size() + d.text.size();
  std::string out;
  out.reserve(size);
  out.append(kMagic, 4);
  put_u32(out, static_cast<std::uint32_t>(index.doc_count));
  for (const auto& d : index.docs) {
    put_u32(out, static_cast<std::uint32_t>(d.path.size()));
    out += d.path;
    put_u32(out, static_cast<std::uint32_t>(d.text.size()));
    out += d.text;
  }
  return out;
}

std::optional<DocumentIndex> decode_index_file(std::string_view bytes) {
  return decode_index_file(bytes, 0);
}

std::optional<DocumentIndex> decode_index_file(std::string_view bytes, unsigned workers) {
  if (bytes.size() < 8 || std::memcmp(bytes.data(), kMagic, 4) != 0) return std::nullopt;
  const std::uint64_t count = get_u32(bytes, 4);
  const std::uint64_t end = bytes.size();
  // First where each complete record's path and text are, then their texts on all workers.
  struct Record {
    std::uint64_t path_at, path_len, text_at, text_len;
  };
  std::vector<Record> records;
  // A record takes at least 8 bytes, so a false count cannot make this large.
  records.reserve(std::min<std::uint64_t>(count, (end - 8) / 8));
  std::uint64_t off = 8;
  for (std::uint64_t read = 0; read < count; ++read) {
    if (off + 4 > end) break;
    const std::uint64_t path_len = get_u32(bytes, off);
    if (off + 4 + path_len + 4 > end) break;
    const std::uint64_t text_len = get_u32(bytes, off + 4 + path_len);
    if (off + 8 + path_len + text_len > end) break;
    records.push_back(Record{off + 4, path_len, off + 8 + path_len, text_len});
    off += 8 + path_len + text_len;
  }
  // Each path and text is copied (and allocated) by the worker that tokenizes it.
  std::vector<IndexedDocument> docs(records.size());
  return build_index(std::move(docs), workers, [&](std::size_t i, IndexedDocument& doc) {
    const Record& r = records[i];
    as_utf8(bytes.substr(r.path_at, r.path_len), doc.path);
    as_utf8(bytes.substr(r.text_at, r.text_len), doc.text);
  });
}

std::string save_index(const std::string& path) {
  auto held = INDEX.lock();
  if (!held->has_value()) return kNoIndexToSave;
  const DocumentIndex& index = **held;
  if (auto why = too_large(index)) return fmt::format("Save failed: {}", *why);
  remove_stale_temporaries(path);
  const std::string bytes = encode_index_file(index);
  if (auto ok = replace_file(path, bytes); !ok) return fmt::format("Save failed: {}", ok.error());
  return fmt::format("Index saved: {} docs, {}KB", index.doc_count, bytes.size() / 1024);
}

std::string load_index(const std::string& path) {
  std::optional<DocumentIndex> fresh;
  {
    auto bytes = read_regular_file_large(path);
    if (!bytes) return fmt::format("Load failed: {}", bytes.error());
    fresh = decode_index_file(bytes->view());
    if (!fresh) return kInvalidIndexFile;
  }
  const std::uint64_t count = fresh->doc_count;
  {
    auto held = INDEX.lock();
    held->swap(fresh);
  }
  // The replaced index (now in fresh) is freed here, after the lock is released, and the
  // memory the build used on its way goes back to the system.
  fresh.reset();
  ::malloc_trim(0);
  return fmt::format("Index loaded: {} docs", count);
}

std::string auto_index_path() { return lossy_utf8((data_dir() / kAutoIndexFileName).string()); }

}  // namespace ost
